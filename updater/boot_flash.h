// The boot-device phase of an update: the boot images on the boot partition,
// their backup and rollback, and the System Migration copy of the patch.
//
// The phase works in the update directory on a fresh copy of the boot image
// table (UPDT_PATCHINFO_DEFAULT) that it keeps for the rollback, which reads
// which entries the patch carried. An entry's file is copied onto the boot
// partition under its patch name (`file`), so that is the name the
// installation, the backup in "<volume>/vornb@ckup" and the restore all use
// for it.
//
// Messages go to the system log at error priority ("boot_flash:<line> ...").
#pragma once

#include <array>
#include <functional>
#include <string>

#include "updater/patch_info.h"
#include "updater/status.h"
#include "updater/updater_util.h"

// The flash-update phase. szVolume is the upgrade volume path, szProgramPath
// the path of the running program (its directory is the update directory;
// without a "/" it is "<szVolume>/upd@te"), isGroupUpdate (-g) skips the
// backup and every retry, isSmallUpdate (-r) installs without checksum lines
// and without verification, isEmmcBoot installs "hda1.tgz" instead of
// removing it.
//
// Progress: A 10, P 0, P 10, P 30, P 40, P 60 (once per installation pass),
// P 70, P 80, P 100. Between installing and verifying, the boot partition is
// unmounted for a 5-second pause; at most five passes are made.
//
// Returns 0 or an update result code: 1 or 3 (the current or the update
// directory), 21 under A (a boot-partition file cannot be removed), 19 (the
// boot-loader script or a required patch file), 15 (backup), 16
// (installation; the old images are already back), 21 under P (mount,
// verification, factory refresh or BIOS; or an installation failed and not
// every old image could be put back). Stores the stage letter in force in
// *pStage, whether the boot partition holds new images that a later failure
// must roll back in *pRollbackArmed, and in *pSavedDirFd a descriptor of the
// directory that was current when the phase began (-1 when the failure came
// before it was opened), which the caller returns to and closes. Each
// out-pointer may be null. The process keeps the phase for VORNBootRollback.
[[nodiscard]] int VORNBootFlashUpdate(const char* szVolume, const char* szProgramPath, int isGroupUpdate,
                                      int isSmallUpdate, int isEmmcBoot, char* pStage, int* pRollbackArmed,
                                      int* pSavedDirFd);

// Removes szName from the boot partition, mounting and unmounting it around
// the removal. Returns -1 when the partition cannot be mounted; 0 when the
// file is gone or was not there; otherwise the (positive) error number of the
// failed removal, after which the caller goes on.
[[nodiscard]] int VORNBootRemoveFile(const char* szName);

// With the boot partition mounted and the update directory current: sets the
// present flag (`fneedupdate`) of each of the count entries of pTable whose
// patch file is in the update directory, clears it for the others. Returns 0;
// -1 when a required file is missing ("Lake of <name> for upgrade") or a file
// cannot be examined.
[[nodiscard]] int VORNBootInitPatch(PATCHINFO* pTable, int count);

// With the boot partition mounted: copies the boot partition's file of every
// present entry into "vornb@ckup" under the process's upgrade volume path,
// forces the copies to disk and then records in the folder that the backup
// is complete. An entry whose file the partition does not hold gets no copy
// (a restore removes its file instead). A complete backup recorded by a run
// that did not finish is kept as it is, unless its record says the new
// images were installed whole in an earlier boot: only the present entries
// it does not cover are backed up. Returns 0; -1 when the folder
// cannot be made, a file the partition holds cannot be copied (the backup
// then holds no copy of that name), a required entry's file is missing, or
// the copies cannot be synced.
[[nodiscard]] int VORNBootBackupPatch(PATCHINFO* pTable, int count);

// With the boot partition mounted and the update directory current: for each
// present entry but "checksum.vorn", removes "updater", "VERSION" and (without
// eMMC boot) "hda1.tgz" from the boot partition and copies the others there,
// gathering their lines of the patch's "checksum.vorn" (matched by patch name)
// into "/tmp/checksum.vorn.tmp", which then replaces the boot partition's
// "checksum.vorn". isSmallUpdate copies without gathering or replacing the
// checksum file. Ends with a sync. Returns 0; -1 (or the update result code of
// an unreadable VERSION) on failure.
[[nodiscard]] int VORNBootInstallPatch(PATCHINFO* pTable, int count, int isSmallUpdate);

// With the boot partition mounted: puts back the file of every present entry
// from the backup folder, or removes it when the folder holds none, once the
// folder's mark no longer says the next boot would run the new system (it
// is taken back first, for good). Every entry is tried. Returns 0 when each
// present entry was restored, else -1 (also when the mark stays, before
// anything is restored).
[[nodiscard]] int VORNBootRestorePatch(PATCHINFO* pTable, int count);

// Removes the backup folder "vornb@ckup" under szVolume, its record of being
// complete first and on disk: when the record cannot go for good, the folder
// stays. Failures are logged.
void VORNBootRemoveBackup(const char* szVolume);

// In the update directory: copies the patch's system patch files with their
// checksum lines into "/.vorn/patch" on the root partition, mounted at
// "/tmpRoot" for the copy. The new copy is built in a folder
// "/.vorn/patch.XXXXXX" beside it, synced and swapped in whole, and the old
// one removed; such folders left by an earlier run are removed first.
// Returns 0, or -1 (the copy in place is then unchanged).
[[nodiscard]] int VORNBootMigrationBackup();

namespace vorn {
class BootMount;
}  // namespace vorn

namespace vorn::updater {

// What one boot-device phase is asked to do.
struct BootPhaseOptions {
  std::string volume;        // upgrade volume path: the backup folder lies under it
  bool groupUpdate = false;  // no backup, no retries, never rolled back
  bool smallUpdate = false;  // no checksum lines, no verification
  bool emmcBoot = false;     // "hda1.tgz" is installed rather than removed
  // Removes, for good, what this update staged for the next boot to unpack;
  // false when some of it may stay. Run before the old images are put back
  // by a rollback, or after a failed installation when an earlier run of
  // this update may have staged.
  std::function<bool()> dropStaged;
};

// How a rollback of the boot images ended.
enum class RollbackResult {
  kNotArmed,        // nothing to roll back: the phase did not arm it, or a group update
  kRestored,        // every present image is back
  kRestoreFailed,   // the partition was reached, but not every image came back (logged)
  kNoBootPartition  // the boot partition cannot be mounted: nothing was touched
};

// The boot-device phase of one update. It owns the boot image table it fills
// and whether the boot partition holds new images that a later failure must
// roll back, so the rollback works from what this phase did.
class BootPhase {
 public:
  explicit BootPhase(BootPhaseOptions options = {});

  // The whole phase in the update directory, which is current: what
  // VORNBootFlashUpdate does but for entering it. 0 or an update result code,
  // reported under stage().
  [[nodiscard]] int Run(VersionRecords& versions);

  // The two parts of Run, for a caller that enters the update directory
  // between them. Begin logs the phase's start, takes a fresh table and
  // removes the obsolete files from the boot partition (21 under A when it
  // cannot be mounted); Flash does the rest.
  [[nodiscard]] int Begin();
  [[nodiscard]] int Flash(VersionRecords& versions);

  // The stage letter in force after Run, Begin or Flash.
  [[nodiscard]] char stage() const { return stage_; }
  // Whether the boot partition may hold new images that a later failure must
  // roll back.
  [[nodiscard]] bool armed() const { return armed_; }

  // Puts the old boot images back from the backup folder when the phase
  // armed it and this is no group update, after what this update staged is
  // gone for good.
  [[nodiscard]] RollbackResult Rollback();
  // The same whether armed or not (for VORNBootRollback, which is told).
  [[nodiscard]] RollbackResult Restore();

  // Marks the backup as one of a run whose new system the next boot runs
  // whole: new images, and the new root staged when the update stages one.
  // A run started in a later boot then rebuilds the backup; until the mark,
  // any later run keeps it. Nothing for a group update, which keeps none.
  void RecordNewSystem();

  // What the rollback runs to drop what this update staged (see
  // BootPhaseOptions::dropStaged), for a phase made without it.
  void set_drop_staged(std::function<bool()> dropStaged) { options_.dropStaged = std::move(dropStaged); }

 private:
  int Fail(int result, char stage);
  int InstallAndVerify(BootMount& boot, VersionRecords& versions);
  bool PutBack(bool dropStaged);

  BootPhaseOptions options_;
  std::array<PATCHINFO, UPDT_PATCHINFO_COUNT> table_;
  char stage_ = UPDT_STAGE_ANALYZE;
  bool armed_ = false;
  // The backup was left by an earlier run of this update, which may have
  // staged.
  bool keptBackup_ = false;
};

// The phase of VORNBootFlashUpdate, which VORNBootRollback rolls back.
[[nodiscard]] BootPhase& ProcessBootPhase();

// VORNBootMigrationBackup; networkInstall chooses how "/tmpRoot" is unmounted.
[[nodiscard]] int MigrationBackup(bool networkInstall);

}  // namespace vorn::updater
