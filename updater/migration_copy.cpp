#include "updater/migration_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/path_exists.h"
#include "lib/base/scope_exit.h"
#include "lib/disk/disk.h"
#include "lib/fs.h"
#include "lib/list.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/system/system_patch_file_get.h"
#include "lib/unique_list.h"
#include "updater/execute.h"
#include "updater/patch_files.h"
#include "updater/settings.h"

namespace {

constexpr char kModule[] = "boot_flash";

constexpr char kChecksumName[] = "checksum.vorn";
constexpr char kRecoverChecksum[] = "/tmp/checksum.vorn.recover";
constexpr char kRecoverPatchDir[] = "/.vorn/patch";
constexpr size_t kSystemPatchSlots = 32;

using vorn::updater::ChecksumCut;
using vorn::updater::SyncFileSystem;

// Room on the file system of "/tmpRoot" for a new copy of the listed patch
// files.
enum class Room {
  kBoth,  // beside the copy in place, which stays until the new one is whole
  kOne,   // only once the copy in place is gone
  kNone   // not even then, as far as the files' own blocks tell
};

Room RoomFor(const char (*names)[VORN_PATCH_FILE_NAME_SLOT], int count) {
  struct statfs fs;
  if (statfs(UPDT_ROOT_MOUNT_POINT, &fs) != 0) {
    VLOG_ERR("failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
    return Room::kNone;
  }
  const long double block = static_cast<long double>(fs.f_bsize);
  long double room = block * static_cast<long double>(fs.f_bavail);
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (stat(names[i], &st) != 0) {
      VLOG_ERR("can't stat file %s", names[i]);
      return Room::kNone;
    }
    room -= static_cast<long double>(st.st_blocks) * 512;
  }
  if (room < 0) {
    VLOG_ERR("not enough space.");
    return Room::kNone;
  }
  // The files' blocks are not all a copy takes: its checksum file (at most
  // the patch's whole list) and its folder take blocks too, which the old
  // copy's removal would give back.
  struct stat list;
  const long double listBytes = stat(kChecksumName, &list) == 0 ? static_cast<long double>(list.st_size) : 0;
  const long double extra = (listBytes + block - 1) / block * block + block;
  return room >= extra ? Room::kBoth : Room::kOne;
}

// Copies the listed files with their checksum lines into szFolder.
bool CopyWithChecksums(const char (*names)[VORN_PATCH_FILE_NAME_SLOT], int count, const char* szFolder) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    VLOG_ERR("fail to backup image files. file(%s), to path(%s)", count > 0 ? names[0] : "", szFolder);
    return false;
  }
  ChecksumCut cut(kChecksumName, kRecoverChecksum);
  for (int i = 0; i < count; ++i) {
    // The program runner starts its child in "/": the source is named whole.
    const std::string source = std::string(cwd) + "/" + names[i];
    if (VLIBCExec("/bin/cp", "-f", source.c_str(), szFolder, nullptr) != 0) {
      VLOG_ERR("fail to backup image files. file(%s), to path(%s)", names[i], szFolder);
      return false;
    }
    const int status = cut.Cut(names[i]);
    if (status != 0) {
      VLOG_ERR("failed to get checksum, file(%s), Error[%d]", names[i], status);
      return false;
    }
  }
  const std::string list = std::string(szFolder) + "/" + kChecksumName;
  if (!cut.Close() || VLIBCExec("/bin/cp", "-af", kRecoverChecksum, list.c_str(), nullptr) != 0) {
    VLOG_ERR("failed to update recover patch checksum");
    return false;
  }
  return true;
}

// Removes a copy of the recovery folder with everything in it.
void RemoveCopy(const std::string& path) {
  const int status = vorn::updater::RemoveTree(path);
  if (status != 0) VLOG_ERR("fail to clear vorn boot folder (%s). WEXITSTATUS()=%d", path.c_str(), status);
}

// Removes what runs that ended while refreshing folder left beside it
// ("<folder>.XXXXXX"): a copy being built, or the old copy after the swap.
void RemoveLeftoverCopies(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  const std::string parent = folder.substr(0, slash);
  const std::string prefix = folder.substr(slash + 1) + ".";
  vorn::UniqueList names(VLIBCListAlloc(512));
  if (!names || VLIBCFileEnumDir(parent.c_str(), prefix.c_str(), names.slot(),
                                 VLIBC_ENUM_DIR | VLIBC_MATCH_PREFIX) <= 0) {
    return;
  }
  for (int i = 0; i < names.get()->nItem; ++i) {
    const std::string_view name = VLIBCListGet(names.get(), i);
    if (name.size() != prefix.size() + 6) continue;
    const std::string path = parent + "/" + std::string(name);
    VLOG_ERR("remove %s left by an earlier run", path.c_str());
    RemoveCopy(path);
  }
}

// Puts the folder built in its place: exchanged with the one there in one
// step, or renamed when there is none yet. A file system that cannot
// exchange (EINVAL: the ext2 driver, vfat before Linux 6.0; ENOSYS: kernels
// before 3.15) gets the copy in place renamed aside first, then the built
// one renamed in. old names where the copy that was in place now is, for the
// caller to remove once the new one is on disk; empty when there was none.
bool SwapIn(const std::string& built, const std::string& folder, std::string& old) {
  if (renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
    old = built;
    return true;
  }
  old.clear();
  if (errno == ENOENT) return rename(built.c_str(), folder.c_str()) == 0;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Between the two renames the folder is missing: a run cut short there
  // leaves both copies under leftover names, which the next run removes
  // before it builds its own.
  std::string aside = folder + ".XXXXXX";
  if (mkdtemp(aside.data()) == nullptr) return false;
  if (rename(folder.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    (void)rmdir(aside.c_str());
    errno = error;
    if (errno != ENOENT) return false;
    aside.clear();
  }
  if (rename(built.c_str(), folder.c_str()) != 0) {
    const int error = errno;
    if (!aside.empty()) (void)rename(aside.c_str(), folder.c_str());
    errno = error;
    return false;
  }
  old = aside;
  return true;
}

}  // namespace

namespace vorn::updater {

int MigrationBackup(bool networkInstall) {
  char names[kSystemPatchSlots][VORN_PATCH_FILE_NAME_SLOT];
  int count = 0;
  if (VORNSystemPatchFileGet(".", names, sizeof names, &count) != 0) {
    VLOG_ERR("fail to get system patch file names");
    return -1;
  }
  char device[32] = "";
  if (VORNDiskSysDevicePathGet(device, sizeof device) != 0) {
    VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    return -1;
  }
  RootMount root(networkInstall);
  if (root.Mount(device) != 0) {
    VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    return -1;
  }

  const std::string folder = std::string(UPDT_ROOT_MOUNT_POINT) + kRecoverPatchDir;
  RemoveLeftoverCopies(folder);
  const Room room = RoomFor(names, count);
  if (room == Room::kNone) {
    VLOG_ERR("not enough space for backup vorn image.");
    return -1;
  }
  const std::string parent = folder.substr(0, folder.rfind('/'));
  if (room == Room::kOne && PathExists(folder)) {
    // No room for the new copy beside the old one: the old one goes first,
    // and the new one appears whole under its name once built.
    VLOG_ERR("no room for two copies in %s: remove the old one first", parent.c_str());
    RemoveCopy(folder);
  }
  // The installer environment may need the copy at any moment: it is built
  // whole beside the one in place and swapped in, so that the folder always
  // holds the complete old copy or the complete new one.
  std::string built = folder + ".XXXXXX";
  if (VORNFSMkdirP(parent.c_str(), nullptr, 0, -1, -1, -1) != 0 || mkdtemp(built.data()) == nullptr) {
    VLOG_ERR("fail to create vorn boot folder (%s). WEXITSTATUS()=%d", folder.c_str(), 1);
    VLOG_ERR("fail to make vorn boot folder (%s).", folder.c_str());
    return -1;
  }
  // mkdtemp makes the folder private; the copy keeps the mode mkdir gives.
  const mode_t mask = umask(0);
  umask(mask);
  (void)chmod(built.c_str(), 0777 & ~mask);
  bool swapped = false;
  const vorn::ScopeExit removeBuilt([&] {
    if (!swapped) RemoveCopy(built);
  });
  if (!CopyWithChecksums(names, count, built.c_str()) || !SyncFileSystem(built.c_str())) {
    VLOG_ERR("fail to back up image to %s", folder.c_str());
    return -1;
  }
  std::string old;
  swapped = SwapIn(built, folder, old);
  if (!swapped) {
    VLOG_ERR("fail to swap %s in as %s [%m]", built.c_str(), folder.c_str());
    VLOG_ERR("fail to back up image to %s", folder.c_str());
    return -1;
  }
  // The new copy is on disk for good before the old one goes and the update
  // goes on.
  const bool synced = SyncFileSystem(folder.c_str());
  if (!old.empty()) RemoveCopy(old);
  if (!synced) {
    VLOG_ERR("fail to back up image to %s", folder.c_str());
    return -1;
  }
  VLOG_ERR("successfully backup image for System Migration in path (%s).", folder.c_str());
  return 0;
}

}  // namespace vorn::updater

int VORNBootMigrationBackup() {
  return vorn::updater::MigrationBackup(UPDTSettingsGet()->isNetworkInstall != 0);
}
