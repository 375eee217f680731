// The flash update of appliances whose boot loader, kernel and ramdisk live
// in raw MTD flash partitions: planning how the patch's images fit into the
// partitions (in erase blocks, moving spare blocks between partitions when an
// image has outgrown its own), backing up the old contents, writing the
// images with dd, and rolling back. Two forms: flash described by a RedBoot
// FIS directory, and the MSys flash whose partition table the appliance
// kernel keeps through its own requests on "/dev/mtd0".
//
// The operations work on this module's boot image table (see
// UPDTMtdPatchInfoGet), whose `part` names are flash partition names and
// whose `file` names are image files in the update directory
// (UPDT_SETTINGS::szUpdateDir). Backups go to "<update dir>/b@ckup/mtd_<name>".
// Diagnostics go to the system log; progress is reported under stage P.
#pragma once

#include <mtd/mtd-user.h>

#include <bit>
#include <cstdint>

#include "updater/patch_info.h"

static_assert(std::endian::native == std::endian::little, "flash tables are little-endian");

// One entry of a flash partition table, laid out like a RedBoot FIS directory
// entry (256 bytes, little-endian).
struct MTD_FIS_ENTRY {
  char name[16];         // zero-terminated
  uint32_t flash_base;   // byte 16: start of the partition in flash
  uint32_t mem_base;     // byte 20: not used here
  uint32_t size;         // byte 24: partition size
  uint32_t entry_point;  // byte 28: not used here
  uint32_t data_length;  // byte 32: length of the data it holds
  uint8_t unused[220];
};
static_assert(sizeof(MTD_FIS_ENTRY) == 256);

// One pair of the device table: a flash partition name and the MTD device
// node that holds it.
struct MTD_DEVICE {
  const char* szName;
  const char* szPath;
};

// Erase blocks and erase block size of the MSys flash.
inline constexpr int UPDT_MSYS_FLASH_UNITS = 967;
inline constexpr int UPDT_MSYS_ERASE_BLOCK = 16384;

// Fills the device table from pTable, read up to the first pair without a
// name (copied, so the caller's strings need not outlive the call); null
// empties it. Nothing on this platform describes its flash, so the table is
// empty until the platform code fills it. Returns the pairs stored, or -1 when
// a named pair has no path (the table is then left as it was).
[[nodiscard]] int UPDTMtdDeviceTableSet(const MTD_DEVICE* pTable);

// The module's boot image table: UPDT_PATCHINFO_COUNT records, starting as
// UPDT_PATCHINFO_DEFAULT. The platform points `part` and `file` at its flash
// partition and image names (the strings must outlive the update); the plans
// fill the other fields.
[[nodiscard]] PATCHINFO* UPDTMtdPatchInfoGet();

// Sets the counters behind the progress of UPDTCopyFile and UPDTVerifyFile:
// bytes already done and bytes of the whole job. With llTotal not above 0 the
// loops report no progress.
void UPDTCopyProgressSet(int64_t llDone, int64_t llTotal);

// The device node of the partition szName (compared case-insensitively), or
// null for a null name or a name the device table does not hold (both
// logged). The text stays valid until the device table is set again.
[[nodiscard]] const char* SzUPDTGetDeviceByName(const char* szName);

// The index of the partition szName (compared case-insensitively) among the
// count entries of pTable, or -1 for a null name or table (logged as a
// parameter error) or an unknown name (logged).
[[nodiscard]] int GetIdxByName(const char* szName, const MTD_FIS_ENTRY* pTable, int count);

// Asks the device node szDevice for its flash geometry (MEMGETINFO) and
// stores it in *pInfo (cbInfo bytes, at least sizeof(mtd_info_user)), which
// is zeroed first. Returns 0; -1 for a null argument or a short record, a
// node that cannot be opened or does not answer (each logged).
[[nodiscard]] int VORNMTDGetDeviceInfo(const char* szDevice, mtd_info_user* pInfo, int cbInfo);

// Runs "/usr/bin/cksum" on szPath and writes the first two words of its
// answer, the CRC and the size (decimal texts), into szCksum (cbCksum bytes)
// and szSize (cbSize bytes). A missing word is logged and written as an empty
// text, and still counts as success. Returns 0; -1 for a null argument, a
// program that cannot be started or a word too long for its buffer (the
// buffers are then untouched).
[[nodiscard]] int UPDTGetFileCksum(const char* szPath, char* szCksum, int cbCksum, char* szSize, int cbSize);

// Plans the RedBoot form: the erase block size from the geometry of the
// "FIS Directory" device, the flash size from the "RedBoot" and
// "FIS Directory" entries of pTable (count entries), and for each record of
// the boot image table its partition's place and size, its data length, its
// spare blocks and whether it is to be written. A "RedBoot.msys" image that
// equals the content of "/dev/mtd0" once padded with 0xFF is not written.
// Returns 0; -1 when a partition is unknown, the geometry cannot be had, or
// the images need more erase blocks than the flash holds.
[[nodiscard]] int UPDTInitPatchInfo(const MTD_FIS_ENTRY* pTable, int count);

// Gives each of the count records of pInfo that lacks erase blocks (negative
// `balance`) blocks of the others, one at a time, always from the first record
// with the most spare blocks that may give ("vendor", "RedBoot Config",
// "FIS Directory" and "RedBoot.msys" never give). Then moves the records
// behind a resized partition (up to the first record without a name; those
// three partitions keep their place) and marks them to be written. Returns 0;
// -1 when a block is needed and nobody has one to spare, or one of those
// three partitions lacks blocks (both "negative balance"; in the latter case
// before any block moves), or for a null table.
[[nodiscard]] int ErrUPDTAdjustPartitionSize(PATCHINFO* pInfo, int count);

// Copies the content of each of the count partitions of pTable from its
// device to "<update dir>/b@ckup/mtd_<name>", after emptying that folder.
// Progress P 30 + 5 per partition. Returns 0; -1 at the first partition
// without a device or copy that fails.
[[nodiscard]] int UPDTBackupOldPartition(const MTD_FIS_ENTRY* pTable, int count);

// Fills the first UPDT_PATCHINFO_COUNT entries of pTable (count entries) from
// the MSys flash: names from the boot image table, sizes and data lengths
// from the driver, each partition starting where the one before ends.
// Returns UPDT_PATCHINFO_COUNT; -1 when the table is null or too short, or
// the driver cannot be opened or asked (pTable is then untouched).
[[nodiscard]] int UPDTMSysGetPartitionInfo(MTD_FIS_ENTRY* pTable, int count);

// Plans the MSys form (erase blocks of 16384 bytes, 967 of them) for each
// record of the boot image table with the entry of the same index in pTable
// (count entries, at least UPDT_PATCHINFO_COUNT). Returns 0; -1 for a short
// table or when the images need more than the flash holds.
[[nodiscard]] int UPDTMSysInitPatchInfo(const MTD_FIS_ENTRY* pTable, int count);

// Formats the MSys flash and divides it into eight partitions of the block
// counts in pBlocks (count must be 8). Returns 0 or -1 (logged).
[[nodiscard]] int UPDTMSysFormat(const uint32_t* pBlocks, int count);

// Writes the planned images to "/dev/mtd<i>". When a partition is too small
// the flash is first repartitioned (ErrUPDTAdjustPartitionSize, then
// UPDTMSysFormat), *pRepartitioned is set to 1 and every partition is then
// written: from its image, or from its backup when the patch has none (in a
// group update every image must be there). A backup goes back cut to the
// partition's size in the plan, and the partition is read back to check it
// holds the backup's first `datalen` bytes. Progress P 65 + 5 per partition.
// Returns 0; -1 at the first failure, leaving earlier partitions written (the
// caller runs UPDTMSysRollBack).
[[nodiscard]] int UPDTMSysDoPatch(const MTD_FIS_ENTRY* pTable, int count, int* pRepartitioned);

// Puts the old flash back: the old partition sizes of pTable when
// isRepartitioned is set, then every backup to "/dev/mtd<i>". Progress
// P 65 + 5 per partition. Returns 0; -1 at the first failure.
[[nodiscard]] int UPDTMSysRollBack(const MTD_FIS_ENTRY* pTable, int count, int isRepartitioned);

// Copies szSource into the existing file szDestination in chunks of cbChunk
// bytes, adding each chunk to the progress counters (P 60 to 100). Returns 0
// when llExpected bytes were copied; -1 when a file cannot be opened, read or
// written, no chunk can be allocated, or the source held a different number
// of bytes (logged, the destination then holds what was copied).
[[nodiscard]] int UPDTCopyFile(const char* szSource, const char* szDestination, int64_t llExpected,
                               int cbChunk);

// Compares szFirst with the start of szSecond in chunks of cbChunk bytes,
// with the same progress as UPDTCopyFile. Returns 0 when all of szFirst,
// llExpected bytes, is found at the start of szSecond; -1 at the first
// difference (logged with its offset), when szFirst is of another length, or
// a file cannot be opened or read.
[[nodiscard]] int UPDTVerifyFile(const char* szFirst, const char* szSecond, int64_t llExpected, int cbChunk);
