// Staging of the patch's archives on the upgrade volume, where the next boot
// unpacks them.
//
// Staged names, all directly under the upgrade volume path:
//   "VornUpgrade.tar"               hda1.tgz decompressed by "/usr/bin/xz -cd"
//   "VornUpgrade.tar.gz"            hda1.tgz unchanged
//   "checksum.vorn"                 the data line of the staged root archive
//   "VornUpgradePackages"           the "packages" folder
//   "VornUpgradeIndexdb.txz"        "indexdb.txz"
//   "VornUpgradeVornhdpackImg.txz"  "vornhdpack_img.txz"
//
// Each is built under "<name>.XXXXXX" beside its staged name and renamed in
// whole; the root archive only once it is on disk and "checksum.vorn" holds
// its line, so that the next boot never finds it without its line. What
// goes unchanged is given a second name (a copy on another file system),
// never taken from the patch: a run cut short, or one that removed what it
// staged, leaves the patch whole for the next attempt, which stages it
// again. Pending names that a run cut short left are removed.
#pragma once

#include <string>

#include "updater/updater_util.h"

// Stages the patch in szUpdateDir under szVolume. The root archive is
// decompressed when isDecompress is non-zero, or when the volume has at least
// 10240 KiB more free space than the four extract sizes of *pPatch add up
// to; otherwise it is moved. While an "xz" child decompresses, the progress
// record C is written once a second with 70 percent of the share written so
// far; C 70 follows the checksum line. Companion archives that cannot be
// staged are only logged. A patch without "hda1.tgz" stages only the
// companions. Returns 0; -1 when the root archive could not be staged (also
// for a null argument; nothing of it is then left under a staged name, and
// what an earlier run staged may still be there for the caller to drop) or
// the staging could not be synced (every staged archive is then removed
// again).
[[nodiscard]] int UPDTStagePatch(const char* szUpdateDir, const char* szVolume, int isDecompress,
                                 const PATCH_VERSION_INFO* pPatch);

// Writes the data line of the staged archive szPath as the whole content of
// "checksum.vorn" in the archive's directory, replaced whole and on disk
// when this returns 0. Returns 0, or -1 after a
// message (null path, no regular file at szPath, "/usr/bin/cksum" failed,
// the sample or the file write failed).
[[nodiscard]] int UPDTWriteStagedChecksum(const char* szPath);

// Removes every staged archive under the process's upgrade volume path except
// "checksum.vorn"; failures are logged and the removal goes on.
void UPDTRemoveStagedUpgrade();

namespace vorn::updater {

// UPDTRemoveStagedUpgrade under the upgrade volume path volume; false when
// some staged name stays.
bool RemoveStagedUpgrade(const std::string& volume);

// Removes every staged name but "checksum.vorn" for good: on disk before it
// returns true. What a rollback runs before it puts the old images back.
[[nodiscard]] bool DropStagedUpgrade(const std::string& volume);

}  // namespace vorn::updater
