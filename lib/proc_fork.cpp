#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/wait_child.h"
#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/log.h"
#include "lib/proc.h"

namespace {

constexpr char kModule[] = "proc_fork";

// Gives "/dev/null" to the standard descriptors; when it cannot be opened
// they stay as they are.
void NullStdio() {
  const int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target) {
    if (fd != target) (void)dup2(fd, target);
  }
  if (fd > 2) (void)close(fd);
}

void ClearEnvironmentButPath() {
  const char* szPath = getenv("PATH");
  const bool fHadPath = szPath != nullptr;
  std::string path = fHadPath ? szPath : "";
  (void)clearenv();
  if (fHadPath) (void)setenv("PATH", path.c_str(), 1);
}

void CloseFdsFromThree() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= 3) return;
  const unsigned int last =
      limit.rlim_cur > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(limit.rlim_cur - 1);
  // One call instead of one per possible descriptor; kernels without it get
  // the loop.
  if (close_range(3, last, 0) == 0) return;
  for (unsigned int fd = 3; fd <= last; ++fd) (void)close(static_cast<int>(fd));
}

// Parent side of a detached fork: the intermediate child only forks and ends.
int WaitForIntermediate(pid_t pid) {
  int status = 0;
  if (vorn::WaitChild(pid, &status) < 0) return errno == ECHILD ? 1 : -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

}  // namespace

int VLIBCProcFork(unsigned int flags) {
  // Buffered output would otherwise be written once by each process.
  (void)std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_FORK);
    return -1;
  }
  if (pid > 0) return (flags & VLIBC_FORK_DETACH) != 0 ? WaitForIntermediate(pid) : pid;

  if ((flags & VLIBC_FORK_RESET_PRIORITY) != 0) (void)setpriority(PRIO_PROCESS, 0, 0);
  if ((flags & VLIBC_FORK_CLEAR_ENV) != 0) ClearEnvironmentButPath();
  if ((flags & (VLIBC_FORK_RELEASE_LOCKS | VLIBC_FORK_CLOSE_FDS)) != 0) (void)VLIBCFileLockTableRelease();
  if ((flags & VLIBC_FORK_NULL_STDIO) != 0) NullStdio();
  if ((flags & VLIBC_FORK_CLOSE_FDS) != 0) CloseFdsFromThree();
  if ((flags & VLIBC_FORK_DETACH) != 0) {
    const pid_t grandchild = fork();
    if (grandchild < 0) {
      VLOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
      _exit(255);
    }
    if (grandchild > 0) _exit(0);
    usleep(1);
  }
  if ((flags & VLIBC_FORK_SETSID) != 0) (void)setsid();
  if ((flags & VLIBC_FORK_CHDIR_ROOT) != 0 && chdir("/") != 0) {
    // The child still runs, where it was: leaving the caller's directory
    // keeps it from holding a mount busy, which is no reason to fail it.
  }
  return 0;
}

int VLIBCProcForkCloseIO() {
  const pid_t pid = fork();
  if (pid < 0) {
    VLOG_ERR("fork error, errno=%m");
    return -1;
  }
  if (pid == 0) NullStdio();
  return pid;
}
