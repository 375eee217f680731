#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <vector>

#include "lib/base/arg_vector.h"
#include "lib/base/wait_child.h"
#include "lib/credentials.h"
#include "lib/error.h"
#include "lib/proc.h"

namespace {

constexpr char kModule[] = "proc_exec";

constexpr unsigned int kExecFlags = 0x0BB;
constexpr int kCannotExecute = 255;

// With SA_NOCLDWAIT the kernel discards the exit status of ended children,
// which is the one thing the runner is after; the flag is put back as found.
class ChildStatusKept {
 public:
  ChildStatusKept() {
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0 || (saved_.sa_flags & SA_NOCLDWAIT) == 0) return;
    struct sigaction kept = saved_;
    kept.sa_flags &= ~SA_NOCLDWAIT;
    restore_ = sigaction(SIGCHLD, &kept, nullptr) == 0;
  }
  ChildStatusKept(const ChildStatusKept&) = delete;
  ChildStatusKept& operator=(const ChildStatusKept&) = delete;
  ~ChildStatusKept() {
    if (restore_) (void)sigaction(SIGCHLD, &saved_, nullptr);
  }

 private:
  struct sigaction saved_ {};
  bool restore_ = false;
};

[[noreturn]] void ExecuteInChild(const char* szPath, unsigned int flags,
                                 const std::vector<const char*>& argv) {
  if ((flags & VLIBC_EXEC_OWNER_CREDENTIALS) == 0 || ApplyCredentialsByExecutable(szPath, true)) {
    execv(szPath, const_cast<char* const*>(argv.data()));
  }
  _exit(kCannotExecute);
}

int WaitForExit(pid_t pid) {
  int status = 0;
  if (vorn::WaitChild(pid, &status) < 0) return errno == ECHILD ? 0 : -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const char* szPath, unsigned int flags, const std::vector<const char*>& argv) {
  int result;
  {
    ChildStatusKept kept;
    const int pid = VLIBCProcFork(flags);
    if (pid == 0) ExecuteInChild(szPath, flags, argv);
    result = pid < 0 ? -1 : WaitForExit(pid);
  }
  if (result == -1) VLIBC_ERR_SET(VLIBC_ERR_EXEC);
  return result;
}

}  // namespace

int VLIBCExecl(const char* szPath, unsigned int flags, ...) {
  // The vector is built before the fork so that the child does no more than
  // it must between fork and exec.
  std::vector<const char*> argv;
  va_list args;
  va_start(args, flags);
  const bool fCollected = vorn::CollectArgs(szPath, args, argv);
  va_end(args);
  if (!fCollected) {
    VLIBC_ERR_SET(VLIBC_ERR_EXEC);
    return -1;
  }
  return Run(szPath, flags, argv);
}

int VLIBCExec(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3,
              const char* szArg4) {
  return VLIBCExecl(szPath, kExecFlags, szArg1, szArg2, szArg3, szArg4, nullptr);
}
