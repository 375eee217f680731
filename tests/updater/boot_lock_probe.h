// Looking at the boot lock from outside, inside the appliance sandbox: the
// semaphore, the mount at "/tmp/bootmnt", the install-flag count, and what
// a process stopped at one of its semaphore operations was about to do.
#pragma once

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>

#include "tests/support/files.h"
#include "tests/updater/syscall_filter.h"

namespace vorn::test {

inline constexpr key_t kBootSemKey = 0x09335808;
inline constexpr char kBootMountPoint[] = "/tmp/bootmnt";

// The semaphore's value, or -1 when the set does not exist.
inline int BootSemValue() {
  const int id = semget(kBootSemKey, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Processes blocked in a wait on the semaphore.
inline int BootSemWaiters() {
  const int id = semget(kBootSemKey, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

// The identity of what the mount point shows, which a mount made again in
// its place does not share.
inline uint64_t BootMountId() {
  struct statx stx = {};
  return statx(AT_FDCWD, kBootMountPoint, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 ? stx.stx_mnt_id : 0;
}

// The install-flag count the kernel interface reports.
inline int InstallFlagCount() { return std::atoi(ReadFile("/proc/sys/kernel/vorn_install_flag").c_str()); }

// A semaphore operation a process was stopped at on its way into the kernel:
// -1 to wait or +1 to signal, and the install-flag count at that moment.
struct SemStop {
  int op = 0;
  int count = 0;
  bool operator==(const SemStop&) const = default;
};

inline void PrintTo(const SemStop& stop, std::ostream* out) {
  *out << "{" << stop.op << ", count " << stop.count << "}";
}

// The stop at semop or semtimedop (both take the operations second).
inline SemStop AtSemop(const seccomp_notif& stop) {
  sembuf op = {};
  if (!StoppingChild::Read(static_cast<pid_t>(stop.pid), stop.data.args[1], &op)) return {0, -1};
  return {op.sem_op, InstallFlagCount()};
}

}  // namespace vorn::test
