#include "lib/proc_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <span>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "lib/base/wait_child.h"
#include "lib/credentials.h"
#include "lib/proc.h"

namespace {

constexpr char kShell[] = "/bin/sh";
// What a shell that cannot be executed ends with, as system() has it.
constexpr int kShellNotExecuted = 127;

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

// reportFd, when not -1, is the write end of a close-on-exec pipe: a failed
// exec leaves its errno there for the parent.
[[noreturn]] void Exec(const char* szPath, const char* const argv[], bool ownerCredentials, int cannotExecute,
                       int reportFd) {
  if (!ownerCredentials || ApplyCredentialsByExecutable(szPath, true)) {
    execv(szPath, const_cast<char* const*>(argv));
  }
  if (reportFd >= 0) {
    const int err = errno;
    (void)!write(reportFd, &err, sizeof err);
  }
  _exit(cannotExecute);
}

}  // namespace

namespace vorn::proc {

void ExecInChild(const char* szPath, const char* const argv[], bool ownerCredentials, int cannotExecute) {
  Exec(szPath, argv, ownerCredentials, cannotExecute, -1);
}

Ended Run(const char* szPath, const char* const argv[], unsigned int flags, int cannotExecute) {
  // The exec closes the report pipe: the parent reads an errno when it
  // failed and the end of the pipe when it worked. A child that closes its
  // descriptors or hands over to a detached grandchild cannot keep the pipe;
  // its exit status alone tells then.
  UniqueFd readEnd;
  UniqueFd writeEnd;
  if ((flags & (VLIBC_FORK_CLOSE_FDS | VLIBC_FORK_DETACH)) == 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      readEnd.reset(fds[0]);
      writeEnd.reset(fds[1]);
    }
  }

  ChildStatusKept kept;
  const int pid = VLIBCProcFork(flags);
  if (pid == 0) {
    Exec(szPath, argv, (flags & VLIBC_EXEC_OWNER_CREDENTIALS) != 0, cannotExecute, writeEnd.get());
  }
  if (pid < 0) return {Ended::How::kNoChild, errno};
  writeEnd.reset();
  int execError = 0;
  const std::span<char> report(reinterpret_cast<char*>(&execError), sizeof execError);
  const bool notExecuted = readEnd && ReadFull(readEnd.get(), report) == static_cast<ssize_t>(report.size());
  readEnd.reset();
  int status = 0;
  if (WaitChild(pid, &status) < 0) return {Ended::How::kNotWaited, errno};
  if (notExecuted) return {Ended::How::kNotExecuted, execError};
  if (WIFSIGNALED(status)) return {Ended::How::kSignaled, WTERMSIG(status)};
  return {Ended::How::kExited, WEXITSTATUS(status)};
}

int Shell(const char* szCommand) {
  if (szCommand == nullptr) return -1;
  const char* const argv[] = {"sh", "-c", szCommand, nullptr};
  const Ended ended = Run(kShell, argv, 0, kShellNotExecuted);
  switch (ended.how) {
    case Ended::How::kExited:
      return ended.value;
    case Ended::How::kSignaled:
      return 128 + ended.value;
    default:
      return -1;
  }
}

std::string ShellQuote(std::string_view word) {
  std::string quoted;
  quoted.reserve(word.size() + 2);
  quoted.push_back('\'');
  for (const char c : word) {
    if (c == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace vorn::proc
