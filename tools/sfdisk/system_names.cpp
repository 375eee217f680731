/*
 * Maps a DOS partition type id to the system name vorn-sfdisk prints after it, by a linear search
 * of a fixed table; any id missing from the table gives "Unknown".
 */
#include <array>
#include <utility>

#include "tools/sfdisk/mbr.h"

namespace vorn::sfdisk {
namespace {

// Ids are unique and ascending, so the first match is the only one; two ids, 0x86 and 0x87, share
// one name.
constexpr std::pair<uint8_t, const char*> kNames[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS/exFAT"},
    {0x0b, "W95 FAT32"},
    {0x0c, "W95 FAT32 (LBA)"},
    {0x0e, "W95 FAT16 (LBA)"},
    {0x0f, "W95 Ext'd (LBA)"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x1b, "Hidden W95 FAT32"},
    {0x1c, "Hidden W95 FAT32 (LBA)"},
    {0x1e, "Hidden W95 FAT16 (LBA)"},
    {0x27, "Hidden NTFS WinRE"},
    {0x39, "Plan 9"},
    {0x3c, "PartitionMagic recovery"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap / Solaris"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden or Intel hibernation"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x88, "Linux plaintext"},
    {0x8e, "Linux LVM"},
    {0xa0, "IBM Thinkpad hibernation"},
    {0xa5, "FreeBSD"},
    {0xa6, "OpenBSD"},
    {0xa8, "Darwin UFS"},
    {0xa9, "NetBSD"},
    {0xab, "Darwin boot"},
    {0xaf, "HFS / HFS+"},
    {0xbe, "Solaris boot"},
    {0xbf, "Solaris"},
    {0xda, "Non-FS data"},
    {0xde, "Dell Utility"},
    {0xeb, "BeOS fs"},
    {0xee, "GPT"},
    {0xef, "EFI (FAT-12/16/32)"},
    {0xf0, "Linux/PA-RISC boot"},
    {0xfb, "VMware VMFS"},
    {0xfc, "VMware VMKCORE"},
    {0xfd, "Linux raid autodetect"},
};

}  // namespace

// Returns a pointer to a string literal, which lives for the whole program, so a caller may keep
// it.
const char* SystemName(uint8_t type) {
  for (const auto& [id, name] : kNames) {
    if (id == type) return name;
  }
  // Any id not listed, such as 0x42, ends here.
  return "Unknown";
}

}  // namespace vorn::sfdisk
