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
#include <string>
#include <string_view>

#include "lib/base/io.h"
#include "lib/base/path_exists.h"
#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/proc_run.h"
#include "lib/system/cksum.h"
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

bool Decompress(const std::string& archive, const std::string& staged, int64_t extractKiB) {
  VLOG_ERR("Decompress hda1.tgz to VornUpgrade.tar");
  const std::string command = "/usr/bin/xz -cd " + Quote(archive) + " > " + Quote(staged);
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
    if (stat(staged.c_str(), &st) == 0) {
      size = st.st_size;
    } else if (errno != ENOENT) {
      VLOG_ERR("failed to stat %s, err=%m", staged.c_str());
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

// "/bin/mv -f source target" through the command runner; a rename when
// both are on one file system and nothing is in the way, which is all mv
// does then, without its two processes. Returns the command line and whether
// the move succeeded.
bool MoveOver(const std::string& source, const std::string& target, std::string& command) {
  command = "/bin/mv -f " + Quote(source) + " " + Quote(target);
  if (!vorn::PathExists(target) && rename(source.c_str(), target.c_str()) == 0) return true;
  return UPDTExecute(command.c_str()) == 0;
}

bool Move(const std::string& updateDir, const std::string& volume) {
  VLOG_ERR("Move hda1.tgz to %s", kStagedTarGz);
  std::string command;
  if (!MoveOver(updateDir + "/" + kRootArchive, volume + "/" + kStagedTarGz, command)) {
    VLOG_ERR("UPDTExecute(%s) fail.", command.c_str());
    return false;
  }
  return true;
}

// Stages the root archive with its checksum line.
bool StageRootArchive(const std::string& updateDir, const std::string& volume, bool isDecompress,
                      const PATCH_VERSION_INFO& patch) {
  std::string staged;
  if (ShouldDecompress(volume, isDecompress, patch)) {
    staged = volume + "/" + kStagedTar;
    if (!Decompress(updateDir + "/" + kRootArchive, staged, patch.llExtractSize)) return false;
  } else {
    staged = volume + "/" + kStagedTarGz;
    if (!Move(updateDir, volume)) return false;
  }
  if (UPDTWriteStagedChecksum(staged.c_str()) != 0) {
    VLOG_ERR("Failed to write checksum of %s under %s", staged.c_str(), volume.c_str());
    return false;
  }
  return true;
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

// Removes what an earlier run staged under a name this run stages again: mv
// would move a folder into an old one of that name, and an old archive left
// beside the new one of the other kind could be unpacked in its place. A
// name whose source is no longer in the patch is not touched: an earlier run
// of this very patch may have moved it there. false when it stays.
bool ClearEarlierStaged(const std::string& path) {
  if (!vorn::PathExists(path)) return true;
  VLOG_ERR("remove %s staged by an earlier run", path.c_str());
  return RemoveStagedName(path);
}

void MoveCompanions(const std::string& updateDir, const std::string& volume) {
  for (const Companion& companion : kCompanions) {
    const std::string source = updateDir + "/" + companion.source;
    if (!vorn::PathExists(source)) continue;
    const std::string staged = volume + "/" + companion.staged;
    std::string command;
    if (!ClearEarlierStaged(staged) || !MoveOver(source, staged, command)) {
      VLOG_ERR("mv %s to %s/%s fail.", companion.source, volume.c_str(), companion.staged);
      // Between file systems mv copies, and a copy that stops half-way (the
      // volume full) stays under the staged name, where the next boot would
      // unpack a cut archive. The patch keeps the whole one.
      RemoveStagedName(staged);
    }
  }
}

void UnlinkStaged(const std::string& path) {
  if (vorn::PathExists(path) && unlink(path.c_str()) != 0) VLOG_ERR("unlink %s fail [%m]", path.c_str());
}

bool FitsPath(const std::string& dir) {
  // The longest name joined to the folder.
  return dir.size() + 1 + std::string_view(kStagedHdpackImg).size() <= kPathMax;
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
  if (vorn::PathExists(updateDir + "/" + kRootArchive)) {
    if (!ClearEarlierStaged(volume + "/" + kStagedTar) || !ClearEarlierStaged(volume + "/" + kStagedTarGz) ||
        !StageRootArchive(updateDir, volume, isDecompress != 0, *pPatch)) {
      vorn::updater::RemoveStagedUpgrade(volume);
      return -1;
    }
  }
  UPDTProgressSet(UPDT_STAGE_COPY, kStagedProgress);
  MoveCompanions(updateDir, volume);
  // The next boot unpacks what is staged, and the update reports success
  // next: a power cut from then on must not lose it to the page cache.
  if (!vorn::SyncFileSystemOf(volume.c_str())) {
    VLOG_ERR("Failed to sync %s [%m]", volume.c_str());
    vorn::updater::RemoveStagedUpgrade(volume);
    return -1;
  }
  return 0;
}

int UPDTWriteStagedChecksum(const char* szPath) {
  if (szPath == nullptr || VLIBCFileIsRegular(szPath) != 1) {
    VLOG_ERR("%s not exists!", szPath != nullptr ? szPath : "(null)");
    return -1;
  }
  if (VORNCksumLineWrite(szPath) != 0) {
    switch (VLIBCErrGet()) {
      case VLIBC_ERR_SYSCALL:  // cksum could not be started
        VLOG_ERR("cksum popen failed!");
        break;
      case VLIBC_ERR_OPEN: {
        const std::string_view path(szPath);
        const size_t slash = path.rfind('/');
        const std::string list =
            (slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash))) +
            "/checksum.vorn";
        VLOG_ERR("Failed to open file %s", list.c_str());
        break;
      }
      case VLIBC_ERR_WRITE:
        VLOG_ERR("writing unequal bytes to file");
        break;
      default:  // cksum or the sample could not read the archive
        VLOG_ERR("Failed to calculate checksum of %s", szPath);
        break;
    }
    return -1;
  }
  VLOG_ERR("checksum of %s is written", szPath);
  return 0;
}

void UPDTRemoveStagedUpgrade() { vorn::updater::RemoveStagedUpgrade(UPDTSettingsGet()->szUpgradeVolume); }

namespace vorn::updater {

void RemoveStagedUpgrade(const std::string& volume) {
  UnlinkStaged(volume + "/" + kStagedTar);
  UnlinkStaged(volume + "/" + kStagedTarGz);
  const std::string packages = volume + "/" + kStagedPackages;
  if (vorn::PathExists(packages) && VLIBCExec("/bin/rm", "-rf", packages.c_str(), nullptr, nullptr) != 0) {
    VLOG_ERR("remove %s fail [%m]", packages.c_str());
  }
  UnlinkStaged(volume + "/" + kStagedIndexDb);
  UnlinkStaged(volume + "/" + kStagedHdpackImg);
}

}  // namespace vorn::updater
