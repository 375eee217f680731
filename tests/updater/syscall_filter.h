// A seccomp filter a test puts on itself to make chosen system calls fail, or
// to stop at them, in code that offers no other way in: the updater's syncs,
// the pauses between lock tries, the boot lock's semaphore operations.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "lib/base/unique_fd.h"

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

// A child process that stops at each call of chosen system calls, its own and
// its descendants', until the test lets the call go on: the child installs
// the filter on itself and the test takes over its listener, so that the
// test process itself stays unfiltered. A stop holds the caller before the
// call has done anything, with its arguments in place.
class StoppingChild {
 public:
  // Forks the child, which installs the filter for calls and then runs body;
  // body's result is the child's exit status.
  StoppingChild(std::initializer_list<int> calls, const std::function<int()>& body) {
    int ready[2];
    int taken[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(taken, O_CLOEXEC) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      const int listener = FilterSyscalls(calls, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
      char byte = 0;
      // The listener stays open here until the test holds its own copy.
      if (write(ready[1], &listener, sizeof listener) != sizeof listener || listener < 0 ||
          read(taken[0], &byte, 1) != 1) {
        _exit(125);
      }
      close(listener);
      _exit(body());
    }
    close(ready[1]);
    close(taken[0]);
    int childListener = -1;
    if (pid_ > 0 && read(ready[0], &childListener, sizeof childListener) == sizeof childListener &&
        childListener >= 0) {
      pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
      if (pidfd_) listener_.reset(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd_.get(), childListener, 0)));
    }
    (void)!write(taken[1], "t", 1);
    close(ready[0]);
    close(taken[1]);
  }
  StoppingChild(const StoppingChild&) = delete;
  StoppingChild& operator=(const StoppingChild&) = delete;
  ~StoppingChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // Whether the child runs with the test holding its listener.
  [[nodiscard]] bool started() const { return static_cast<bool>(listener_); }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Whether the child has not ended yet.
  [[nodiscard]] bool Running() const {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    return pid_ > 0 && poll(&ended, 1, 0) == 0;
  }

  // Waits for the next stop; false when the child ends first.
  [[nodiscard]] bool NextStop(seccomp_notif* stop) {
    while (started()) {
      pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
      if (poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if ((ready[0].revents & POLLIN) != 0) {
        *stop = {};
        if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, stop) == 0) return true;
        continue;  // the caller was gone before the stop could be taken
      }
      if (ready[1].revents != 0 || ready[0].revents != 0) return false;
    }
    return false;
  }

  // Lets the stopped call go on.
  void Continue(const seccomp_notif& stop) {
    seccomp_notif_resp goOn{};
    goOn.id = stop.id;
    goOn.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, &goOn);
  }

  // Lets every further stop go on until the child ends; its exit status, or
  // 128 + the signal that ended it, or -1.
  int Wait() {
    seccomp_notif stop;
    while (NextStop(&stop)) Continue(stop);
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads a T at address in the memory of the stopped process pid.
  template <typename T>
  static bool Read(pid_t pid, uint64_t address, T* value) {
    iovec local{value, sizeof(T)};
    iovec remote{reinterpret_cast<void*>(address), sizeof(T)};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof(T));
  }

 private:
  pid_t pid_ = -1;
  vorn::UniqueFd pidfd_;
  vorn::UniqueFd listener_;
};

}  // namespace vorn::test
