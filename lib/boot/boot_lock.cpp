#include "lib/boot/boot_lock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/log.h"
#include "lib/proc.h"

namespace {

constexpr char kModule[] = "boot/boot_lock";

// Shared with every other program that works on the boot device.
constexpr key_t kSemKey = 0x09335808;
constexpr int kSemMode = 0666;
constexpr char kInstallFlag[] = "/proc/sys/kernel/vorn_install_flag";
constexpr size_t kDeviceMax = 4096;
// Mounts stacked at the mount point that one mount clears at most.
constexpr int kLeftMountsMax = 16;

// The caller of semctl(SETVAL) must define it.
union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

int SemOp(short delta) {
  int semId = -1;
  if (VORNBootSemGet(&semId) == 0) {
    VLOG_PLAIN(LOG_ERR, "VORNBootSemGet fail\n");
    return 0;
  }
  struct sembuf op = {};
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  if (semop(semId, &op, 1) != 0) {
    VLOG_PLAIN(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
    VLIBC_ERR_SET(VLIBC_ERR_EXEC);
    return 0;
  }
  return 1;
}

// Writes the one byte that raises ("1") or lowers ("0") the install-flag
// count. false after logging why.
bool WriteInstallFlag(const char* szByte, const char* szFailure) {
  vorn::UniqueFd fd(open(kInstallFlag, O_RDWR | O_CLOEXEC));
  if (!fd) {
    VLOG_PAREN(LOG_ERR, "failed to open %s", kInstallFlag);
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return false;
  }
  if (VLIBCProcWrite(fd.get(), szByte, 1) != 1) {
    VLOG_PAREN(LOG_ERR, "%s %s", szFailure, kInstallFlag);
    VLIBC_ERR_SET(VLIBC_ERR_WRITE);
    return false;
  }
  return true;
}

// Whether the file system mounted at szDir itself (the topmost, when mounts
// are stacked there) is one of the boot device's partitions; a symbolic link
// there is not followed.
bool IsBootPartitionMount(const char* szDir) {
  struct statx stx = {};
  if (statx(AT_FDCWD, szDir, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &stx) != 0 ||
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
      (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) {
    return false;
  }
  const dev_t mounted = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  for (const char* device : {VORN_FACTORY_PARTITION_DEVICE, VORN_BOOT_PARTITION_DEVICE}) {
    struct stat st = {};
    if (stat(device, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == mounted) return true;
  }
  return false;
}

// Called with the lock held. Every process mounts the boot device here only
// under the lock and unmounts it before letting go, so a boot partition found
// mounted now was left by a run that ended without its unmount (killed, or
// crashed); left in place, it would refuse every later mount of it until a
// reboot. Anything else mounted there is not ours to take away: the boot
// partition then mounts over it (or fails, if the kernel refuses). One still
// in use (a file open in it) is left alone, and the mount then fails as
// before.
void ClearLeftMount() {
  for (int i = 0; i < kLeftMountsMax && IsBootPartitionMount(VORN_BOOT_MOUNT_POINT); ++i) {
    VLOG_PAREN(LOG_ERR, "unmount %s left mounted by an ended run", VORN_BOOT_MOUNT_POINT);
    if (umount2(VORN_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0) {
      VLOG_PAREN(LOG_ERR, "failed to umount %s (errno:%d)", VORN_BOOT_MOUNT_POINT, errno);
      return;
    }
  }
}

}  // namespace

int VORNBootPartitionsExist() { return 1; }

int VORNBootSemGet(int* pSemId) {
  if (pSemId == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return 0;
  }
  int semId = semget(kSemKey, 1, IPC_CREAT | IPC_EXCL | kSemMode);
  if (semId >= 0) {
    SemArg arg = {};
    arg.val = 1;
    if (semctl(semId, 0, SETVAL, arg) != 0) {
      VLIBC_ERR_SET(VLIBC_ERR_EXEC);
      return 0;
    }
  } else if (errno == EEXIST) {
    semId = semget(kSemKey, 1, kSemMode);
  }
  if (semId < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_EXEC);
    return 0;
  }
  *pSemId = semId;
  return 1;
}

int VORNBootSemWait() { return SemOp(-1); }

int VORNBootSemSignal() { return SemOp(1); }

int VORNBootLock() {
  if (VORNBootSemWait() == 0) {
    VLOG_PLAIN(LOG_ERR, "Wait fail");
    return 0;
  }
  if (VORNBootPartitionsExist() == 0) return 1;
  if (!WriteInstallFlag("1", "failed to inc refcnt on")) {
    if (VORNBootSemSignal() == 0) VLOG_PLAIN(LOG_ERR, "Signal fail");
    return 0;
  }
  return 1;
}

int VORNBootUnlock() {
  int result = 1;
  // The count goes down before the semaphore lets the next holder in.
  if (VORNBootPartitionsExist() != 0 && !WriteInstallFlag("0", "failed to dec refcnt on")) result = 0;
  if (VORNBootSemSignal() == 0) VLOG_PLAIN(LOG_ERR, "Signal fail");
  return result;
}

int VORNBootMountAt(const char* szDevice, const char* szDir) {
  if (szDevice == nullptr || szDir == nullptr || *szDir == '\0') {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  if (VLIBCExec("/bin/mkdir", "-p", szDir, nullptr, nullptr) != 0) {
    VLOG_PAREN(LOG_ERR, "failed to mkdir.");
    VLIBC_ERR_SET(VLIBC_ERR_MKDIR);
    return -1;
  }
  // The mount point usually sits in /tmp, where anyone may have planted a
  // symbolic link or a directory of their own under that name beforehand;
  // mounting through the opened directory pins the mount to what was checked.
  vorn::UniqueFd dir(open(szDir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st = {};
  if (!dir || fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    VLOG_PAREN(LOG_ERR, "mount point %s is not a directory of ours", szDir);
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  char target[64];
  std::snprintf(target, sizeof target, "/proc/self/fd/%d", dir.get());

  if (mount(szDevice, target, "ext2", MS_SILENT, nullptr) == 0) return 0;
  if (errno == EBUSY) {
    VLIBC_ERR_SET(VLIBC_ERR_EXEC);
    return -1;
  }
  if (mount(szDevice, target, "vfat", MS_SILENT, nullptr) == 0) return 0;
  if (errno != EBUSY)
    VLOG_PAREN(LOG_ERR, "failed to mount boot device %s %s (errno:%d)", szDevice, szDir, errno);
  VLIBC_ERR_SET(VLIBC_ERR_EXEC);
  return -1;
}

int VORNBootDeviceMount(const char* szDevice, int mode) {
  if (mode == 1) {
    const char* device = szDevice != nullptr ? szDevice : VORN_BOOT_PARTITION_DEVICE;
    // A device name cut to fit would name another device.
    if (std::strlen(device) >= kDeviceMax) {
      VLIBC_ERR_SET(VLIBC_ERR_PARAM);
      return -1;
    }
    if (VORNBootLock() == 0) return -1;
    ClearLeftMount();
    if (VORNBootMountAt(device, VORN_BOOT_MOUNT_POINT) != 0) {
      (void)VORNBootUnlock();
      return -1;
    }
    return 0;
  }
  if (umount2(VORN_BOOT_MOUNT_POINT, 0) != 0) {
    VLOG_PAREN(LOG_ERR, "failed to umount %s (errno:%d)", VORN_BOOT_MOUNT_POINT, errno);
  }
  (void)VORNBootUnlock();
  return 0;
}

int VORNBootPartitionMount() { return VORNBootDeviceMount(VORN_BOOT_PARTITION_DEVICE, 1); }

int VORNBootPartitionUnmount() { return VORNBootDeviceMount(VORN_BOOT_PARTITION_DEVICE, 0); }

int VORNFactoryPartitionMount() { return VORNBootDeviceMount(VORN_FACTORY_PARTITION_DEVICE, 1); }

int VORNFactoryPartitionUnmount() { return VORNBootDeviceMount(VORN_FACTORY_PARTITION_DEVICE, 0); }
