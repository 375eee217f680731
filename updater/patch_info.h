// The boot image table: one record per image a patch may carry, shared by
// the boot-partition update and the flash update of appliances with raw
// flash partitions.
#pragma once

#include <cstdint>

// One image of a patch and the place it goes to.
struct PATCHINFO {
  const char* part;     // where the image goes: its name on the boot partition, or a flash partition name
  const char* file;     // the image file's name in the update directory
  uint32_t start;       // flash only: start of the partition, bytes
  int64_t datalen;      // flash only: length of the image data, bytes
  uint32_t size;        // flash only: partition size, bytes
  int32_t balance;      // flash only: spare erase blocks (negative: the partition is too small)
  int32_t nadjust;      // flash only: erase blocks given (+) or taken (-) by the size adjustment
  int32_t fneedupdate;  // the entry must be written (boot partition: the patch carries the file)
  int32_t frequired;    // the file must be in the patch and its backup must succeed
};

// Records in the table.
inline constexpr int UPDT_PATCHINFO_COUNT = 8;

// The table as a fresh update starts with it: names set, all flags clear
// except the required ones.
inline constexpr PATCHINFO UPDT_PATCHINFO_DEFAULT[UPDT_PATCHINFO_COUNT] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
    {"grub_cksum.vorn", "grub_cksum.vorn", 0, 0, 0, 0, 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"updater", "updater", 0, 0, 0, 0, 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0},
    {"checksum.vorn", "checksum.vorn", 0, 0, 0, 0, 0, 0, 0},
};
