// A seccomp filter a test puts on itself to make chosen system calls fail, or
// to stop at them, in code that offers no other way in: the updater's syncs,
// the pauses between lock tries.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vorn::test {

// Installs on the calling thread, and on every process it starts from now on,
// a filter that answers the system calls numbered in calls with action
// (SECCOMP_RET_ERRNO | an error number, SECCOMP_RET_USER_NOTIF, ...) and lets
// every other call through. flags as for seccomp(2). Returns what seccomp(2)
// returns: the listener with SECCOMP_FILTER_FLAG_NEW_LISTENER, else 0; -1 when
// the filter cannot be installed.
inline int FilterSyscalls(std::initializer_list<int> calls, uint32_t action, unsigned flags = 0) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const int call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter));
}

}  // namespace vorn::test
