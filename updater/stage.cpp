#include "updater/stage.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/io.h"
#include "lib/base/path_exists.h"
#include "lib/base/temp_file.h"
#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/proc_run.h"
#include "lib/system/cksum.h"
#include "lib/system/cksum_programs.h"
#include "updater/execute.h"
#include "updater/settings.h"
#include "updater/status.h"

namespace {

constexpr char kModule[] = "stage";

constexpr char kRootArchive[] = "hda1.tgz";
constexpr char kStagedTar[] = "VornUpgrade.tar";
constexpr char kStagedTarGz[] = "VornUpgrade.tar.gz";
constexpr char kStagedPackages[] = "VornUpgradePackages";
constexpr char kStagedIndexDb[] = "VornUpgradeIndexdb.txz";
constexpr char kStagedHdpackImg[] = "VornUpgradeVornhdpackImg.txz";
constexpr char kStagedChecksum[] = "checksum.vorn";
constexpr const char* kStagedNames[] = {kStagedTar,      kStagedTarGz,   kStagedChecksum,
                                        kStagedPackages, kStagedIndexDb, kStagedHdpackImg};

// Paths of this unit hold at most this many characters. A longer one is
// refused: cut, it would name another file.
constexpr size_t kPathMax = 4095;

// Free space the volume keeps beyond the decompressed archives, KiB.
constexpr int64_t kSpareKiB = 10240;

// The share of stage C the decompression covers.
constexpr double kDecompressShare = 0.7;
constexpr int kStagedProgress = 70;

struct Companion {
  const char* source;  // in the update directory
  const char* staged;  // under the upgrade volume path
};

constexpr Companion kCompanions[] = {
    {"packages", kStagedPackages},
    {"indexdb.txz", kStagedIndexDb},
    {"vornhdpack_img.txz", kStagedHdpackImg},
};

std::string Quote(std::string_view word) { return vorn::proc::ShellQuote(word); }

// The sum of the patch's four extract sizes; false when it does not fit.
bool ExtractSizeSum(const PATCH_VERSION_INFO& patch, int64_t& sum) {
  sum = 0;
  for (const int64_t size : {patch.llExtractSize, patch.llPackageExtractSize, patch.llIndexDbExtractSize,
                             patch.llHdpackImgExtractSize}) {
    if (__builtin_add_overflow(sum, size, &sum)) return false;
  }
  return true;
}

// Whether the root archive is to be decompressed rather than moved.
bool ShouldDecompress(const std::string& volume, bool isDecompress, const PATCH_VERSION_INFO& patch) {
  if (isDecompress) return true;
  int64_t sum = 0;
  if (!ExtractSizeSum(patch, sum) || sum <= 0) {
    VLOG_ERR("Bad parameters %lld", static_cast<long long>(sum));
    return false;
  }
  struct statfs fs;
  if (statfs(volume.c_str(), &fs) != 0) {
    VLOG_ERR("Failed to statfs %s [%m]", volume.c_str());
    return false;
  }
  const unsigned long long freeKiB =
      static_cast<unsigned long long>(fs.f_bsize) * static_cast<unsigned long long>(fs.f_bavail) / 1024;
  const unsigned long long needKiB = static_cast<unsigned long long>(sum) + kSpareKiB;
  if (freeKiB >= needKiB) return true;
  VLOG_ERR("Require %llu KB > free space %llu KB", needKiB, freeKiB);
  return false;
}

// Progress of the decompression: 70 percent of the share of the extracted
// size written so far, in whole KiB and whole percent.
int DecompressProgress(long long bytes, int64_t extractKiB) {
  if (extractKiB <= 0) return 0;
  const long long percent = 100 * (bytes / 1024) / extractKiB;
  return static_cast<int>(kDecompressShare * static_cast<double>(percent));
}

// Waits up to one second for the child to end, so that an ended child is
// noticed at once while progress is still reported once a second.
void WaitASecond(int pidFd) {
  if (pidFd >= 0) {
    pollfd ready{pidFd, POLLIN, 0};
    if (poll(&ready, 1, 1000) >= 0) return;
  }
  sleep(1);
}

// Removes whatever stands at path, a folder with all it holds. false when it
// stays.
bool RemoveStagedName(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  const bool removed = S_ISDIR(st.st_mode) ? VLIBCExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) == 0
                                           : unlink(path.c_str()) == 0;
  if (!removed) VLOG_ERR("remove %s fail [%m]", path.c_str());
  return removed;
}

// The mode a file or folder made by the shell or mkdir would have: what
// mkstemp and mkdtemp make private, the next boot and the web interface
// read as any staged name.
void OpenUp(const std::string& path, mode_t mode) {
  const mode_t mask = umask(0);
  umask(mask);
  (void)chmod(path.c_str(), mode & ~mask);
}

// A staged name being built under "<staged>.XXXXXX" beside it, so that the
// staged name appears only whole: renamed over it at the end, and removed on
// every way out before that.
class PendingName {
 public:
  explicit PendingName(std::string staged) : staged_(std::move(staged)), path_(staged_ + ".XXXXXX") {}
  PendingName(const PendingName&) = delete;
  PendingName& operator=(const PendingName&) = delete;
  ~PendingName() {
    if (made_) RemoveStagedName(path_);
  }

  // Makes the temporary an empty file, or an empty folder with folder.
  [[nodiscard]] bool Make(bool folder) {
    if (folder) {
      made_ = mkdtemp(path_.data()) != nullptr;
    } else {
      const vorn::UniqueFd fd(mkostemp(path_.data(), O_CLOEXEC));
      made_ = fd.valid();
    }
    if (!made_) VLOG_ERR("fail to create %s [%m]", path_.c_str());
    if (made_) OpenUp(path_, folder ? 0777 : 0666);
    return made_;
  }

  // Forces the temporary's data onto the disk, for a name that must not
  // appear with less than all of it after a power cut.
  [[nodiscard]] bool Sync() const {
    const vorn::UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd && fsync(fd.get()) == 0) return true;
    VLOG_ERR("fail to sync %s [%m]", path_.c_str());
    return false;
  }

  // Renames the temporary over the staged name.
  [[nodiscard]] bool Commit() {
    if (rename(path_.c_str(), staged_.c_str()) != 0) {
      VLOG_ERR("fail to rename %s to %s [%m]", path_.c_str(), staged_.c_str());
      return false;
    }
    made_ = false;
    return true;
  }

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& staged() const { return staged_; }

 private:
  std::string staged_;
  std::string path_;
  bool made_ = false;
};

bool Decompress(const std::string& archive, const PendingName& pending, int64_t extractKiB) {
  VLOG_ERR("Decompress hda1.tgz to VornUpgrade.tar");
  const std::string command = "/usr/bin/xz -cd " + Quote(archive) + " > " + Quote(pending.path());
  const pid_t pid = VLIBCProcForkCloseIO();
  if (pid < 0) {
    VLOG_ERR("VLIBCProcFork fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return false;
  }
  if (pid == 0) {
    // The child shares the parent's unflushed streams and exit handlers:
    // it leaves without running either.
    if (UPDTExecute(command.c_str()) != 0) {
      VLOG_ERR("UPDTExecute(%s) fail.", command.c_str());
      _exit(1);
    }
    _exit(0);
  }

  const vorn::UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  long long size = 0;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0) {
      if (errno == EINTR) continue;
      // Collected elsewhere: there is nothing left to wait for, and no exit
      // status that could tell success.
      VLOG_ERR("failed to wait for the decompression [%m]");
      return false;
    }
    struct stat st;
    if (stat(pending.path().c_str(), &st) == 0) {
      size = st.st_size;
    } else if (errno != ENOENT) {
      VLOG_ERR("failed to stat %s, err=%m", pending.path().c_str());
    }
    UPDTProgressSet(UPDT_STAGE_COPY, DecompressProgress(size, extractKiB));
    WaitASecond(pidFd.get());
  }
  if (WIFSIGNALED(status)) {
    VLOG_ERR("decompression ended by signal %d", WTERMSIG(status));
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Puts the patch's source under the pending name without taking it from
// the patch: a run cut short, or rolled back after it removed what it
// staged, leaves the patch whole for the next attempt. On the same file
// system a second name for the same data, which costs no room and no time;
// on another, a copy. A folder is linked file by file ("cp -al"). Returns
// false after its message; command names what was run for it.
bool Place(const std::string& source, const PendingName& pending, bool folder, std::string& command) {
  if (folder) {
    // Into the empty folder made for it: "SOURCE/." copies what is in it.
    const std::string from = source + "/.";
    command = "/bin/cp -al " + Quote(from) + " " + Quote(pending.path());
    if (VLIBCExecl("/bin/cp", VLIBC_FORK_NULL_STDIO, "-al", from.c_str(), pending.path().c_str(), nullptr) ==
        0) {
      return true;
    }
    // Another file system: a copy, in place of what the links left half
    // done.
    command = "/bin/cp -a " + Quote(source) + " " + Quote(pending.path());
    return VLIBCExecl("/bin/rm", VLIBC_FORK_NULL_STDIO, "-rf", pending.path().c_str(), nullptr) == 0 &&
           UPDTExecute(command.c_str()) == 0;
  }
  command = "ln " + Quote(source) + " " + Quote(pending.path());
  if (unlink(pending.path().c_str()) != 0) return false;
  if (link(source.c_str(), pending.path().c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  command = "/bin/cp -f " + Quote(source) + " " + Quote(pending.path());
  return UPDTExecute(command.c_str()) == 0;
}

// Writes the line of the archive built at pending as the whole of
// "checksum.vorn" beside it, naming the archive's staged name: replaced
// whole and on disk, so that the staged name, renamed in after it, never
// stands without its line. Logs as UPDTWriteStagedChecksum does.
bool WriteChecksumFor(const std::string& archive, const std::string& staged) {
  const size_t slash = staged.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : staged.substr(0, slash);
  const std::string name = slash == std::string::npos ? staged : staged.substr(slash + 1);
  const std::string list = dir + "/" + kStagedChecksum;
  std::string line;
  if (vorn::cksum::DataLine(archive.c_str(), vorn::cksum::kAppliancePrograms.cksum, name.c_str(), line) !=
      0) {
    switch (VLIBCErrGet()) {
      case VLIBC_ERR_SYSCALL:  // cksum could not be started
        VLOG_ERR("cksum popen failed!");
        break;
      default:  // cksum or the sample could not read the archive
        VLOG_ERR("Failed to calculate checksum of %s", staged.c_str());
        break;
    }
    return false;
  }
  vorn::TempFileBeside temp;
  if (!temp.Create(list.c_str())) {
    VLOG_ERR("Failed to open file %s", list.c_str());
    return false;
  }
  if (!vorn::WriteAll(temp.fd().get(), line) || fchmod(temp.fd().get(), 0644) != 0 ||
      fsync(temp.fd().get()) != 0 || temp.fd().close() != 0) {
    VLOG_ERR("writing unequal bytes to file");
    return false;
  }
  if (!temp.RenameOver(list.c_str()) || !vorn::SyncFolder(dir.c_str())) {
    VLOG_ERR("Failed to open file %s", list.c_str());
    return false;
  }
  VLOG_ERR("checksum of %s is written", staged.c_str());
  return true;
}

// Removes what an earlier run staged under a name this run stages again: an
// old archive left beside the new one of the other kind could be unpacked
// in its place. A name whose source is no longer in the patch is not
// touched: an earlier run of this very patch may have staged it there.
// false when it stays.
bool ClearEarlierStaged(const std::string& path) {
  if (!vorn::PathExists(path)) return true;
  VLOG_ERR("remove %s staged by an earlier run", path.c_str());
  return RemoveStagedName(path);
}

// Stages the root archive with its checksum line: built beside its staged
// name, on disk, its line written, and only then renamed in.
bool StageRootArchive(const std::string& updateDir, const std::string& volume, bool isDecompress,
                      const PATCH_VERSION_INFO& patch) {
  const std::string source = updateDir + "/" + kRootArchive;
  const bool decompress = ShouldDecompress(volume, isDecompress, patch);
  PendingName pending(volume + "/" + (decompress ? kStagedTar : kStagedTarGz));
  if (!pending.Make(false)) return false;
  if (decompress) {
    if (!Decompress(source, pending, patch.llExtractSize)) return false;
  } else {
    VLOG_ERR("Move hda1.tgz to %s", kStagedTarGz);
    std::string command;
    if (!Place(source, pending, false, command)) {
      VLOG_ERR("UPDTExecute(%s) fail.", command.c_str());
      return false;
    }
  }
  if (!pending.Sync()) {
    VLOG_ERR("Failed to write checksum of %s under %s", pending.staged().c_str(), volume.c_str());
    return false;
  }
  // What an earlier run staged stays until the new archive is whole: an
  // update started again over one that had finished keeps the finished
  // staging when this one fails before here.
  if (!ClearEarlierStaged(volume + "/" + kStagedTar) || !ClearEarlierStaged(volume + "/" + kStagedTarGz)) {
    return false;
  }
  if (!WriteChecksumFor(pending.path(), pending.staged())) {
    VLOG_ERR("Failed to write checksum of %s under %s", pending.staged().c_str(), volume.c_str());
    return false;
  }
  return pending.Commit() && vorn::SyncFolder(volume.c_str());
}

void StageCompanions(const std::string& updateDir, const std::string& volume) {
  for (const Companion& companion : kCompanions) {
    const std::string source = updateDir + "/" + companion.source;
    struct stat st;
    if (lstat(source.c_str(), &st) != 0) continue;
    const bool folder = S_ISDIR(st.st_mode);
    PendingName pending(volume + "/" + companion.staged);
    std::string command;
    if (!ClearEarlierStaged(pending.staged()) || !pending.Make(folder) ||
        !Place(source, pending, folder, command) || !pending.Commit()) {
      VLOG_ERR("mv %s to %s/%s fail.", companion.source, volume.c_str(), companion.staged);
    }
  }
}

// Whether name is one this unit builds beside a staged name before it
// renames it in: "<staged name>.XXXXXX".
bool IsPendingName(std::string_view name) {
  for (const char* staged : kStagedNames) {
    const std::string_view prefix(staged);
    if (name.size() == prefix.size() + 7 && name.starts_with(prefix) && name[prefix.size()] == '.')
      return true;
  }
  return false;
}

// Removes what runs that ended while staging left under pending names. The
// patch still holds every source, so the staging starts over.
void RemovePendingNames(const std::string& volume) {
  std::error_code error;
  std::vector<std::string> pending;
  for (const auto& entry : std::filesystem::directory_iterator(volume, error)) {
    const std::string name = entry.path().filename().string();
    if (IsPendingName(name)) pending.push_back(entry.path().string());
  }
  for (const std::string& path : pending) {
    VLOG_ERR("remove %s left by an earlier run", path.c_str());
    RemoveStagedName(path);
  }
}

bool UnlinkStaged(const std::string& path) {
  if (!vorn::PathExists(path) || unlink(path.c_str()) == 0) return true;
  VLOG_ERR("unlink %s fail [%m]", path.c_str());
  return false;
}

bool FitsPath(const std::string& dir) {
  // The longest name joined to the folder, with a pending name's suffix.
  return dir.size() + 1 + std::string_view(kStagedHdpackImg).size() + 7 <= kPathMax;
}

}  // namespace

int UPDTStagePatch(const char* szUpdateDir, const char* szVolume, int isDecompress,
                   const PATCH_VERSION_INFO* pPatch) {
  if (szUpdateDir == nullptr || szVolume == nullptr || pPatch == nullptr) return -1;
  const std::string updateDir = szUpdateDir;
  const std::string volume = szVolume;
  if (!FitsPath(updateDir) || !FitsPath(volume)) {
    VLOG_ERR("path too long: %s, %s", szUpdateDir, szVolume);
    return -1;
  }
  RemovePendingNames(volume);
  // A root archive that fails leaves nothing of its own under a staged name:
  // it is built under its pending name, which goes again.
  if (vorn::PathExists(updateDir + "/" + kRootArchive) &&
      !StageRootArchive(updateDir, volume, isDecompress != 0, *pPatch)) {
    return -1;
  }
  UPDTProgressSet(UPDT_STAGE_COPY, kStagedProgress);
  StageCompanions(updateDir, volume);
  // The next boot unpacks what is staged, and the update reports success
  // next: a power cut from then on must not lose it to the page cache.
  if (!vorn::SyncFileSystemOf(volume.c_str())) {
    VLOG_ERR("Failed to sync %s [%m]", volume.c_str());
    (void)vorn::updater::RemoveStagedUpgrade(volume);
    return -1;
  }
  return 0;
}

int UPDTWriteStagedChecksum(const char* szPath) {
  if (szPath == nullptr || VLIBCFileIsRegular(szPath) != 1) {
    VLOG_ERR("%s not exists!", szPath != nullptr ? szPath : "(null)");
    return -1;
  }
  return WriteChecksumFor(szPath, szPath) ? 0 : -1;
}

void UPDTRemoveStagedUpgrade() {
  (void)vorn::updater::RemoveStagedUpgrade(UPDTSettingsGet()->szUpgradeVolume);
}

namespace vorn::updater {

bool RemoveStagedUpgrade(const std::string& volume) {
  bool removed = UnlinkStaged(volume + "/" + kStagedTar);
  removed = UnlinkStaged(volume + "/" + kStagedTarGz) && removed;
  const std::string packages = volume + "/" + kStagedPackages;
  if (vorn::PathExists(packages) && VLIBCExec("/bin/rm", "-rf", packages.c_str(), nullptr, nullptr) != 0) {
    VLOG_ERR("remove %s fail [%m]", packages.c_str());
    removed = false;
  }
  removed = UnlinkStaged(volume + "/" + kStagedIndexDb) && removed;
  return UnlinkStaged(volume + "/" + kStagedHdpackImg) && removed;
}

bool DropStagedUpgrade(const std::string& volume) {
  if (!RemoveStagedUpgrade(volume)) return false;
  if (vorn::SyncFileSystemOf(volume.c_str())) return true;
  VLOG_ERR("Failed to sync %s [%m]", volume.c_str());
  return false;
}

}  // namespace vorn::updater
