#include "updater/boot_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/io.h"
#include "lib/base/path_exists.h"
#include "lib/base/temp_file.h"
#include "lib/base/unique_fd.h"
#include "lib/boot/boot_lock.h"
#include "lib/boot/boot_mount.h"
#include "lib/error.h"
#include "lib/fs.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/system/cksum.h"
#include "updater/bios_update.h"
#include "updater/execute.h"
#include "updater/factory.h"
#include "updater/patch_files.h"
#include "updater/result.h"
#include "updater/settings.h"
#include "updater/status.h"
#include "updater/update_dir.h"
#include "updater/updater_util.h"

namespace {

constexpr char kModule[] = "boot_flash";

using vorn::updater::ChecksumCut;
using vorn::updater::SyncFileSystem;

constexpr char kBackupFolder[] = "vornb@ckup";
// In the backup folder, written once its copies are on disk: the boot the
// backup was taken in and the boot names it covers. For each of them the
// folder holds the boot partition's file as it was, or none when the
// partition held none.
constexpr char kBackupRecord[] = ".complete";
// Beside the record, from the moment the next boot runs the new system whole
// (the new images, and the new root staged when the update stages one)
// until a rollback begins. A file of its own, so that taking it back is an
// unlink, which even a full volume allows.
constexpr char kNewSystemMark[] = ".installed";
constexpr char kBootId[] = "/proc/sys/kernel/random/boot_id";
constexpr char kChecksumName[] = "checksum.vorn";
constexpr char kScratchChecksum[] = "/tmp/checksum.vorn.tmp";
constexpr char kFactoryMarker[] = ".update_vornboot1";
constexpr const char* kObsoleteFiles[] = {"i211Tools.tgz", "i211-tools.txz"};

constexpr unsigned kVerifyPauseSeconds = 5;
constexpr int kInstallPasses = 5;

constexpr std::array<PATCHINFO, UPDT_PATCHINFO_COUNT> FreshTable() {
  std::array<PATCHINFO, UPDT_PATCHINFO_COUNT> table{};
  std::copy(std::begin(UPDT_PATCHINFO_DEFAULT), std::end(UPDT_PATCHINFO_DEFAULT), table.begin());
  return table;
}

std::string BootPath(const char* szName) { return std::string(VORN_BOOT_MOUNT_POINT) + "/" + szName; }

std::string BackupDir(const std::string& volume) { return volume + "/" + kBackupFolder; }

bool IsPresent(const PATCHINFO& entry) { return entry.fneedupdate != 0; }

// The entry's file as the installation writes it onto the boot partition.
// For every entry but one this is also its boot name; "vender" keeps its
// patch name there, so backing up or restoring "vendor" instead would leave
// the copied file behind after a rollback.
const char* BootName(const PATCHINFO& entry) { return entry.file; }

// The file work runs without a shell: names come from the patch and the
// volume path from the command line, and each shell would be one more
// process per file.

// "cp -f source target" in the current directory: its exit status (255 when
// it cannot be run), -1 when it could not be started or waited for.
int CopyFile(const std::string& source, const std::string& target) {
  return VLIBCExecl("/bin/cp", VLIBC_FORK_NULL_STDIO, "-f", source.c_str(), target.c_str(), nullptr);
}

// "rm -f path": 0 once the file is gone, else the error number.
int RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno; }

// Sleeps the whole time even when signals arrive.
void Pause(unsigned seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int InitPatch(PATCHINFO* pTable, int count) {
  for (int i = 0; i < count; ++i) {
    PATCHINFO& entry = pTable[i];
    entry.fneedupdate = 0;
    struct stat st;
    if (lstat(entry.file, &st) != 0) {
      if (entry.frequired != 0) {
        VLOG_ERR("Lake of %s for upgrade", entry.file);
        return -1;
      }
      const std::string onBoot = BootPath(entry.file);
      if (stat(onBoot.c_str(), &st) != 0 && errno != ENOENT) {
        VLOG_ERR("Failed to stat file %s", onBoot.c_str());
        return -1;
      }
      continue;
    }
    if (stat(entry.file, &st) != 0) {
      VLOG_ERR_IN("VORNBootInitPatch", "failed to stat file %s", entry.file);
      return -1;
    }
    entry.fneedupdate = 1;
  }
  return 0;
}

// The boot the appliance is in; empty when it cannot be read.
std::string BootId() {
  std::string id;
  const vorn::UniqueFd fd(open(kBootId, O_RDONLY | O_CLOEXEC));
  if (!fd || !vorn::ReadToEnd(fd.get(), id)) return {};
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// What the record of a backup folder says: the boot it was written in, the
// boot names whose copies in the folder are complete, and whether the next
// boot would run the new system whole (the folder's mark).
struct BackupRecord {
  std::string bootId;
  std::set<std::string> names;
  bool newSystem = false;
  bool legacyMark = false;  // the mark as a line of the record, as earlier releases wrote it
};

// The line that followed the boot line in records of earlier releases once
// the new images were installed whole; no boot name reads so.
constexpr char kInstalledLine[] = "installed";

std::string RecordPath(const std::string& folder) { return folder + "/" + kBackupRecord; }
std::string MarkPath(const std::string& folder) { return folder + "/" + kNewSystemMark; }

// The record of folder, if it has one that can be read.
std::optional<BackupRecord> ReadBackupRecord(const std::string& folder) {
  std::string text;
  const vorn::UniqueFd fd(open(RecordPath(folder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || !vorn::ReadToEnd(fd.get(), text)) return std::nullopt;
  constexpr std::string_view kBootLine = "boot_id ";
  const size_t bootEnd = text.find('\n');
  if (!text.starts_with(kBootLine) || bootEnd == std::string::npos) return std::nullopt;
  BackupRecord record;
  record.bootId = text.substr(kBootLine.size(), bootEnd - kBootLine.size());
  for (size_t start = bootEnd + 1; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (start == bootEnd + 1 && line == kInstalledLine) {
      record.legacyMark = true;
    } else if (!line.empty()) {
      record.names.insert(line);
    }
    start = end + 1;
  }
  struct stat st;
  record.newSystem = record.legacyMark || lstat(MarkPath(folder).c_str(), &st) == 0;
  return record;
}

// Records that folder, on disk as it is, is a complete backup as record
// says: replaced whole, so that a run cut short leaves the earlier record or
// this one, and on disk before the caller goes on.
bool WriteBackupRecord(const std::string& folder, const BackupRecord& record) {
  const std::string path = RecordPath(folder);
  std::string text = "boot_id " + record.bootId + "\n";
  for (const std::string& name : record.names) text.append(name).append(1, '\n');
  vorn::TempFileBeside temp;
  if (!temp.Create(path.c_str()) || !vorn::WriteAll(temp.fd().get(), text) || fsync(temp.fd().get()) != 0 ||
      temp.fd().close() != 0 || !temp.RenameOver(path.c_str())) {
    VLOG_ERR("fail to record the backup in %s [%m]", path.c_str());
    return false;
  }
  return SyncFileSystem(folder.c_str());
}

// Removes the record of folder for good: no part of the folder may still
// say it is complete once the rest goes. false when it may still be there.
bool RemoveBackupRecord(const std::string& folder) {
  const std::string path = RecordPath(folder);
  if (RemoveFile(path) != 0) {
    VLOG_ERR("fail to remove %s [%m]", path.c_str());
    return false;
  }
  return SyncFileSystem(folder.c_str());
}

// Takes back, for good, the folder's mark that the next boot would run the
// new system: from here on the boot partition is rewritten or the new root
// goes, and a run started after a power cut must keep this backup whatever
// the boot. An unlink, which a full volume allows. false when the mark may
// still be there.
bool DropNewSystemMark(const std::string& folder) {
  std::optional<BackupRecord> record = ReadBackupRecord(folder);
  if (!record || !record->newSystem) return true;
  if (RemoveFile(MarkPath(folder)) != 0) {
    VLOG_ERR("fail to remove %s [%m]", MarkPath(folder).c_str());
    return false;
  }
  if (record->legacyMark) return WriteBackupRecord(folder, *record);
  return SyncFileSystem(folder.c_str());
}

int BackupPatch(const PATCHINFO* pTable, int count, const std::string& volume, bool* pKept) {
  const std::string folder = BackupDir(volume);
  *pKept = false;
  if (VORNFSMkdirP(folder.c_str(), nullptr, 0, -1, -1, -1) != 0) {
    VLOG_ERR("fail to create %s.", kBackupFolder);
    return -1;
  }
  // A record left in place belongs to a run that did not finish (a finished
  // run removes it first). Until that run had the new system whole for the
  // next boot, it may have left the boot partition half rewritten, or the
  // new images without the new root, in this boot or before a power cut:
  // its copies are the old images, so the backup is kept. Once the new
  // system was whole, a backup of an earlier boot is rebuilt: the new system
  // may have been booted and updated since, making its images obsolete; one
  // of this boot is kept, so that a failing restart still rolls back to the
  // old images.
  const std::string bootId = BootId();
  std::set<std::string> covered;
  if (const std::optional<BackupRecord> record = ReadBackupRecord(folder);
      record && (!record->newSystem || (!bootId.empty() && record->bootId == bootId))) {
    covered = record->names;
  }
  if (!covered.empty()) {
    VLOG_ERR("keep the backup in %s of a run that did not finish", folder.c_str());
    *pKept = true;
    // This run rewrites the partition next: a mark that says the new system
    // is whole would give the backup up after a power cut.
    if (!DropNewSystemMark(folder)) return -1;
  } else if (!RemoveBackupRecord(folder) || RemoveFile(MarkPath(folder)) != 0) {
    // Rebuilt from here on: no record may vouch for it until it is whole,
    // and no mark of the record given up may speak for the new one.
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const PATCHINFO& entry = pTable[i];
    if (!IsPresent(entry) || covered.contains(BootName(entry))) continue;
    const std::string saved = folder + "/" + BootName(entry);
    // The folder may still hold a copy from an earlier run; the restore must
    // find this run's copy or none at all.
    (void)RemoveFile(saved);
    const std::string source = BootPath(BootName(entry));
    // Only a file the boot partition does not hold goes without a copy (the
    // restore then removes it); one it holds but that cannot be copied
    // would be lost by that removal.
    if (vorn::PathExists(source) ? CopyFile(source, saved) != 0 : entry.frequired != 0) {
      // A copy cut short must not be restored over the boot image later.
      (void)RemoveFile(saved);
      VLOG_ERR("fail to backup images. cp -f %s %s", source.c_str(), saved.c_str());
      return -1;
    }
    covered.insert(BootName(entry));
  }
  // The boot images are overwritten next: the backup must survive a power
  // cut during that, or neither the old nor the new images remain. Without
  // its record a later run would not trust it, so no record, no rewrite.
  if (!SyncFileSystem(folder.c_str())) return -1;
  if (!covered.empty() && !WriteBackupRecord(folder, {bootId, covered, false, false})) return -1;
  return 0;
}

// The next boot runs the new system whole and on disk: the new images and,
// for an update that stages one, the new root. The backup's mark says so,
// so that a run started in a later boot (the new system booted) rebuilds
// it. A mark that cannot be made leaves the backup kept by later runs, as
// one of a run that did not finish.
void MarkNewSystem(const std::string& volume) {
  const std::string folder = BackupDir(volume);
  if (!ReadBackupRecord(folder)) return;
  const std::string path = MarkPath(folder);
  const vorn::UniqueFd mark(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!mark || !SyncFileSystem(folder.c_str())) VLOG_ERR("fail to mark %s [%m]", path.c_str());
}

bool IsRemoval(const PATCHINFO& entry, bool isEmmcBoot) {
  const std::string_view name = entry.file;
  return name == "updater" || name == "VERSION" || (name == "hda1.tgz" && !isEmmcBoot);
}

// The installation needs both version records readable, though it reads
// nothing from them.
int InstallPatch(const PATCHINFO* pTable, int count, bool isSmallUpdate, bool isEmmcBoot,
                 vorn::updater::VersionRecords& versions) {
  int errNo = 0;
  if (versions.ReadSystem(&errNo) == nullptr) {
    VLOG_ERR("Failed to get sys (/) info");
    return errNo != 0 ? errNo : -1;
  }
  if (versions.ReadPatch(&errNo) == nullptr) {
    VLOG_ERR("Failed to get patch (%s) info", versions.patchDir().c_str());
    return errNo != 0 ? errNo : -1;
  }

  ChecksumCut cut(kChecksumName, kScratchChecksum);
  for (int i = 0; i < count; ++i) {
    const PATCHINFO& entry = pTable[i];
    if (!IsPresent(entry) || std::strcmp(entry.part, kChecksumName) == 0) continue;
    int status;
    if (IsRemoval(entry, isEmmcBoot)) {
      VLOG_ERR("file [%s/%s] is being removed", VORN_BOOT_MOUNT_POINT, entry.file);
      status = RemoveFile(BootPath(entry.file));
    } else {
      if (!isSmallUpdate) {
        // The lines are looked up by the name the file is copied under, the
        // name the patch's checksum file lists it by.
        // The messages name the grep line that this cut stands for.
        if (cut.Cut(entry.file) != 0) {
          VLOG_ERR("Fail to get checksum. [/bin/grep -i %s %s >> %s]", entry.file, kChecksumName,
                   kScratchChecksum);
          return -1;
        }
        VLOG_ERR("checksum generated by [/bin/grep -i %s %s >> %s]", entry.file, kChecksumName,
                 kScratchChecksum);
      }
      VLOG_ERR("file [%s] is being copied to [%s]", entry.file, VORN_BOOT_MOUNT_POINT);
      status = CopyFile(entry.file, VORN_BOOT_MOUNT_POINT);
    }
    if (status != 0) {
      VLOG_ERR("fail to install patch.");
      return -1;
    }
    VLOG_ERR("file [%s/%s] process done.", VORN_BOOT_MOUNT_POINT, entry.file);
  }

  if (!isSmallUpdate) {
    if (!cut.Close()) {
      VLOG_ERR("Cmd [%s] fail, ret = %d [%m]", kScratchChecksum, -1);
      return -1;
    }
    const std::string target = BootPath(kChecksumName);
    const int status = CopyFile(kScratchChecksum, target);
    if (status != 0) {
      VLOG_ERR("Cmd [/bin/cp -f %s %s] fail, ret = %d [%m]", kScratchChecksum, target.c_str(), status);
      return -1;
    }
    VLOG_ERR("checksum file updated by [/bin/cp -f %s %s]", kScratchChecksum, target.c_str());
  }
  return SyncFileSystem(VORN_BOOT_MOUNT_POINT) ? 0 : -1;
}

// Puts back the file of every present entry from the backup folder, or
// removes it when the folder holds none. Every entry is tried.
int RestoreImages(const PATCHINFO* pTable, int count, const std::string& volume) {
  const std::string folder = BackupDir(volume);
  int result = 0;
  for (int i = 0; i < count; ++i) {
    const PATCHINFO& entry = pTable[i];
    const char* name = BootName(entry);
    if (!IsPresent(entry)) {
      VLOG_ERR("Skip restoring [%s]", name);
      continue;
    }
    VLOG_ERR("Restoring [%s]", name);
    const std::string saved = folder + "/" + name;
    const std::string onBoot = BootPath(name);
    int status;
    if (vorn::PathExists(saved)) {
      status = CopyFile(saved, onBoot);
      VLOG_ERR("Copying file [%s] as [%s], result[%d]", saved.c_str(), onBoot.c_str(), status);
    } else {
      // A file the boot partition did not hold before the update is gone
      // once it is absent, whether or not this run had copied it yet.
      status = RemoveFile(onBoot);
      VLOG_ERR("Removing file [%s], result[%d]", onBoot.c_str(), status);
    }
    if (status != 0) {
      VLOG_ERR("Restore [%s] fail, remove it from vornboot", name);
      result = -1;
    }
  }
  return result;
}

// Whether putting back the images of the backup would change nothing: the
// boot partition holds every present entry's backed-up file as it is, and
// none the backup has no copy of. So it is when a run started again over
// an update that had finished backed up the new images themselves.
bool RestoreChangesNothing(const PATCHINFO* pTable, int count, const std::string& volume) {
  const std::string folder = BackupDir(volume);
  for (int i = 0; i < count; ++i) {
    const PATCHINFO& entry = pTable[i];
    if (!IsPresent(entry)) continue;
    std::string saved;
    std::string onBoot;
    const vorn::UniqueFd savedFd(open((folder + "/" + BootName(entry)).c_str(), O_RDONLY | O_CLOEXEC));
    const vorn::UniqueFd bootFd(open(BootPath(BootName(entry)).c_str(), O_RDONLY | O_CLOEXEC));
    if (savedFd.valid() != bootFd.valid()) return false;
    if (savedFd && (!vorn::ReadToEnd(savedFd.get(), saved) || !vorn::ReadToEnd(bootFd.get(), onBoot) ||
                    saved != onBoot)) {
      return false;
    }
  }
  return true;
}

// Until the restore ends the partition is a mix again: a run started after
// a power cut must keep the backup, whatever the boot. Nothing is restored
// while the mark may still say otherwise.
int RestorePatch(const PATCHINFO* pTable, int count, const std::string& volume) {
  if (!DropNewSystemMark(BackupDir(volume))) return -1;
  return RestoreImages(pTable, count, volume);
}

const char* VolumeSetting() { return UPDTSettingsGet()->szUpgradeVolume; }

}  // namespace

namespace vorn::updater {

BootPhase::BootPhase(BootPhaseOptions options) : options_(std::move(options)), table_(FreshTable()) {}

int BootPhase::Fail(int result, char stage) {
  stage_ = stage;
  return result;
}

int BootPhase::Run(VersionRecords& versions) {
  const int result = Begin();
  return result != 0 ? result : Flash(versions);
}

int BootPhase::Begin() {
  VLOG_ERR("==== Start flash update ====");
  VLOG_ERR("This is X86 platform");
  table_ = FreshTable();
  stage_ = UPDT_STAGE_ANALYZE;
  armed_ = false;
  keptBackup_ = false;
  if (VORNBootPartitionsExist() != 0) {
    for (const char* name : kObsoleteFiles) {
      if (VORNBootRemoveFile(name) < 0) return Fail(UPDT_RESULT_BOOT_FAILED, UPDT_STAGE_ANALYZE);
    }
    VLOG_ERR("The VornBoot partitions exist.");
  }
  return 0;
}

// Installs and verifies until the images match, five passes at most.
int BootPhase::InstallAndVerify(BootMount& boot, VersionRecords& versions) {
  PATCHINFO* table = table_.data();
  const int count = static_cast<int>(table_.size());
  for (int retry = 0;;) {
    if (InstallPatch(table, count, options_.smallUpdate, options_.emmcBoot, versions) != 0) {
      VLOG_ERR("failed to install images");
      // What an earlier run of this update staged (its backup is the one
      // kept) goes with its images: the old kernel must not boot the new
      // root.
      if (!options_.groupUpdate && !PutBack(keptBackup_)) {
        // The old images are not all back: the backup folder, which stays,
        // holds the only copy of some of them.
        VLOG_ERR("fail to rollback flash (restore)");
        return Fail(UPDT_RESULT_BOOT_FAILED, UPDT_STAGE_PARTITION);
      }
      return Fail(UPDT_RESULT_CANNOT_INSTALL, UPDT_STAGE_PARTITION);
    }
    UPDTProgressSet(UPDT_STAGE_PARTITION, 60);
    if (options_.smallUpdate) return 0;

    // Read back from a fresh mount, not from what the cache still holds.
    boot.Unmount();
    Pause(kVerifyPauseSeconds);
    if (!boot.Mount()) {
      VLOG_ERR("fail to unlock boot partition");
      // The new images are on the partition, unverified: a rollback must
      // still try to put the old ones back.
      armed_ = true;
      return Fail(UPDT_RESULT_BOOT_FAILED, UPDT_STAGE_PARTITION);
    }
    if (VORNBootVerifyPatch(VORN_BOOT_MOUNT_POINT) == 0) return 0;
    VLOG_ERR("failed to verify images, retry %d", retry);
    if (options_.groupUpdate) return Fail(UPDT_RESULT_BOOT_FAILED, UPDT_STAGE_PARTITION);
    if (++retry == kInstallPasses) {
      armed_ = true;
      return Fail(UPDT_RESULT_BOOT_FAILED, UPDT_STAGE_PARTITION);
    }
  }
}

int BootPhase::Flash(VersionRecords& versions) {
  UPDTProgressSet(UPDT_STAGE_ANALYZE, 10);
  UPDTProgressSet(UPDT_STAGE_PARTITION, 0);
  stage_ = UPDT_STAGE_PARTITION;

  if (VORNRedBootUpdCheckAndApply() != 0) {
    VLOG_ERR("fail to check if the uboot update is needed");
    return Fail(UPDT_RESULT_PATCH_NOT_READY, UPDT_STAGE_PARTITION);
  }
  BootMount boot(VORN_BOOT_PARTITION_DEVICE);
  if (!boot) {
    VLOG_ERR("fail to unlock boot partition");
    return Fail(UPDT_RESULT_BOOT_FAILED, UPDT_STAGE_PARTITION);
  }

  PATCHINFO* table = table_.data();
  const int count = static_cast<int>(table_.size());
  UPDTProgressSet(UPDT_STAGE_PARTITION, 10);
  if (InitPatch(table, count) != 0) {
    VLOG_ERR("fail to initialize patch info");
    return Fail(UPDT_RESULT_PATCH_NOT_READY, UPDT_STAGE_PARTITION);
  }
  UPDTProgressSet(UPDT_STAGE_PARTITION, 30);
  if (!options_.groupUpdate && BackupPatch(table, count, options_.volume, &keptBackup_) != 0) {
    VLOG_ERR("failed to backup images");
    return Fail(UPDT_RESULT_BACKUP_FAILED, UPDT_STAGE_PARTITION);
  }
  UPDTProgressSet(UPDT_STAGE_PARTITION, 40);
  if (const int result = InstallAndVerify(boot, versions); result != 0) return result;

  UPDTProgressSet(UPDT_STAGE_PARTITION, 70);
  boot.Unmount();
  UPDTProgressSet(UPDT_STAGE_PARTITION, 80);
  (void)VORNFactoryUpdate();
  if (options_.groupUpdate && PathExists(kFactoryMarker) && VORNFactoryRefresh() != 0) {
    armed_ = true;
    return Fail(UPDT_RESULT_BOOT_FAILED, UPDT_STAGE_PARTITION);
  }
  if (VORNBiosUpdate() == -1) {
    VLOG_ERR("fail to upgrade BIOS");
    armed_ = true;
    return Fail(UPDT_RESULT_BOOT_FAILED, UPDT_STAGE_PARTITION);
  }
  UPDTProgressSet(UPDT_STAGE_PARTITION, 100);
  VLOG_ERR("==== Finish flash update ====");
  armed_ = true;
  return 0;
}

RollbackResult BootPhase::Rollback() {
  if (!armed_ || options_.groupUpdate) return RollbackResult::kNotArmed;
  return Restore();
}

RollbackResult BootPhase::Restore() {
  const BootMount boot(VORN_BOOT_PARTITION_DEVICE);
  if (!boot) {
    VLOG_ERR("fail to rollback flash (mount)");
    return RollbackResult::kNoBootPartition;
  }
  if (!PutBack(true)) {
    VLOG_ERR("fail to rollback flash (restore)");
    return RollbackResult::kRestoreFailed;
  }
  return RollbackResult::kRestored;
}

// The order keeps the next boot whole at every step: first the mark that
// the new system is whole goes (a run after a power cut then keeps this
// backup), then, on disk, what the next boot would unpack, and only then
// the old images come back. Nothing is restored while the mark or the
// staged root may stay.
bool BootPhase::PutBack(bool dropStaged) {
  const PATCHINFO* table = table_.data();
  const int count = static_cast<int>(table_.size());
  if (!DropNewSystemMark(BackupDir(options_.volume))) return false;
  // Images already back need nothing staged to go: what is staged goes with
  // them (a run started again over an update that had finished).
  if (dropStaged && options_.dropStaged && !RestoreChangesNothing(table, count, options_.volume) &&
      !options_.dropStaged()) {
    return false;
  }
  return RestoreImages(table, count, options_.volume) == 0;
}

void BootPhase::RecordNewSystem() {
  if (!options_.groupUpdate) MarkNewSystem(options_.volume);
}

BootPhase& ProcessBootPhase() {
  static BootPhase phase;
  return phase;
}

}  // namespace vorn::updater

int VORNBootFlashUpdate(const char* szVolume, const char* szProgramPath, int isGroupUpdate, int isSmallUpdate,
                        int isEmmcBoot, char* pStage, int* pRollbackArmed, int* pSavedDirFd) {
  vorn::updater::BootPhaseOptions options;
  options.volume = szVolume != nullptr ? szVolume : VolumeSetting();
  options.groupUpdate = isGroupUpdate != 0;
  options.smallUpdate = isSmallUpdate != 0;
  options.emmcBoot = isEmmcBoot != 0;
  vorn::updater::BootPhase& phase = vorn::updater::ProcessBootPhase();
  phase = vorn::updater::BootPhase(options);

  vorn::UniqueFd savedDir;
  int result = phase.Begin();
  if (result == 0) {
    savedDir = vorn::updater::OpenCurrentDirectory();
    if (!savedDir) {
      VLOG_ERR("fail to open current directory. errno=%d, %s", errno, std::strerror(errno));
      result = UPDT_RESULT_NO_CURRENT_DIR;
    }
  }
  std::string updateDir;
  if (result == 0) {
    updateDir = vorn::updater::EnterUpdateDirectory(
        vorn::updater::UpdateDirOf(szProgramPath != nullptr ? szProgramPath : "", options.volume.c_str()));
    if (updateDir.empty()) result = UPDT_RESULT_NO_UPDATE_DIR;
  }
  if (result == 0) {
    vorn::updater::VersionRecords versions(updateDir);
    result = phase.Flash(versions);
    // Run on its own, the phase stages nothing: its images are the new
    // system.
    if (result == 0) phase.RecordNewSystem();
  }
  if (pStage != nullptr) *pStage = phase.stage();
  if (pRollbackArmed != nullptr) *pRollbackArmed = phase.armed() ? 1 : 0;
  if (pSavedDirFd != nullptr) *pSavedDirFd = savedDir.release();
  return result;
}

int VORNBootRemoveFile(const char* szName) {
  if (szName == nullptr || *szName == '\0') return -1;
  const vorn::BootMount boot(VORN_BOOT_PARTITION_DEVICE);
  if (!boot) {
    VLOG_ERR("Failed to mount boot partition");
    return -1;
  }
  const std::string path = BootPath(szName);
  if (!vorn::PathExists(path)) return 0;
  const int status = RemoveFile(path);
  if (status != 0) VLOG_ERR("Failed to remove file:%s, Err[%d]", path.c_str(), status);
  return status;
}

int VORNBootInitPatch(PATCHINFO* pTable, int count) {
  if (pTable == nullptr || count < 0) return -1;
  return InitPatch(pTable, count);
}

int VORNBootBackupPatch(PATCHINFO* pTable, int count) {
  if (pTable == nullptr || count < 0) return -1;
  bool kept = false;
  return BackupPatch(pTable, count, VolumeSetting(), &kept);
}

int VORNBootInstallPatch(PATCHINFO* pTable, int count, int isSmallUpdate) {
  if (pTable == nullptr || count < 0) return -1;
  char cwd[4096];
  vorn::updater::VersionRecords versions(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".");
  return InstallPatch(pTable, count, isSmallUpdate != 0, UPDTSettingsGet()->isEmmcBoot != 0, versions);
}

int VORNBootRestorePatch(PATCHINFO* pTable, int count) {
  if (pTable == nullptr || count < 0) return -1;
  return RestorePatch(pTable, count, VolumeSetting());
}

void VORNBootRemoveBackup(const char* szVolume) {
  if (szVolume == nullptr) return;
  const std::string folder = BackupDir(szVolume);
  // First the record, for good: a removal cut short must not leave a part
  // of the folder that still says it is complete.
  if (!RemoveBackupRecord(folder)) {
    VLOG_ERR("fail to remove %s [%d]", folder.c_str(), -1);
    return;
  }
  const int result = vorn::updater::RemoveTree(folder);
  if (result != 0) VLOG_ERR("fail to remove %s [%d]", folder.c_str(), result);
}
