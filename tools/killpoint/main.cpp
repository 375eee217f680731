// vorn-killpoint: runs a program with its whole process tree under ptrace and
// numbers, in the order they happen across the tree, the points at which the
// run could be cut short: every program about to start and, with --calls,
// every system call about to change a file or a mount. At a chosen point it
// kills the whole tree at once, or it starts a chosen program as a failing
// stand-in, so that a test can see what an interrupted or failed run leaves
// behind.
//
//   vorn-killpoint [--calls] [--reads DIR] [--closes] [--kill N]
//                  [--kill-match TEXT] [--fail N] [--fail-match TEXT]
//                  [--fail-call N] [--fail-call-match TEXT]
//                  [--fail-call-line TEXT] [--errno E]
//                  [--nth N] [--points FILE] [--with-errnos] [--no-pauses]
//                  -- PROGRAM [ARGS...]
//
//   --calls       besides the programs started, every file-changing call is a
//                 point: writes to files and block devices, copy_file_range,
//                 sendfile, truncation, renames, links, removals, directory
//                 creation, opens that create or truncate, fsync, fdatasync,
//                 syncfs, sync, mount and umount
//   --reads DIR   with --calls, reads of regular files below DIR are points
//                 too (read, pread64, readv, preadv, preadv2)
//   --closes      with --calls, closing a descriptor that this process
//                 wrote through since it opened it is a point too; failed,
//                 the close still runs (the descriptor is gone, as the
//                 kernel always releases it) and returns the error number
//   --kill N      SIGKILL the whole tree just before point N runs
//   --kill-match TEXT  the same before the first point whose line (as
//                 --points writes it, without the number) holds TEXT
//   --fail N      the N-th program started (programs only, whatever --calls
//                 says) runs /bin/false in its place: it exits with 1
//   --fail-match TEXT  the first program started whose command line holds
//                 TEXT runs /bin/false in its place
//   --fail-call N point N does not run but fails with the error number of
//                 --errno, once: a call returns it, a program start fails
//                 with it; the process goes on
//   --fail-call-match TEXT  the same for the first point whose line holds TEXT
//   --fail-call-line TEXT  the same for the first point whose line is TEXT,
//                 where ".XXXXXX" stands for the suffix mkstemp and mkdtemp
//                 give a name: counted this way, a point is the same call in
//                 every run, however the run's processes interleave and
//                 whatever names its temporaries get
//   --nth N       --kill-match, --fail-call-match and --fail-call-line take
//                 the N-th point whose line holds or is their text rather
//                 than the first
//   --errno E     the error number of a failed call, by name (EIO, ENOSPC,
//                 EROFS, EBUSY, EINVAL, ENOSYS, ...) or number (default EIO)
//   --points FILE writes one line per point, tab-separated: its number, "exec"
//                 or the call's name, and what it names (the program with
//                 its arguments, or the file)
//   --with-errnos the lines of --points carry a fourth column: the error
//                 numbers a failure of the point is meant to be tried with,
//                 by name, comma-separated (empty for a call that cannot
//                 fail, as sync)
//   --no-pauses   sleeps of the tree return at once: the points are counted,
//                 not timed, and an update's pauses would only cost time
//
// Counting is global because the tracer sees every process of the tree; a
// count kept per process (as strace's fault injection keeps it) cannot name
// "the fifth program the run starts". The tree lives in a PID namespace of
// its own whose first process is a small reaper; killing that reaper makes
// the kernel kill every other process of the namespace in the same step, so
// no process of the tree sees another one die and goes on.
//
// The program's own start is not a point. Exit status: the program's own;
// 137 when the tree was killed (the point is also named on stderr); 125 when
// the program could not be run under the tracer.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"

namespace {

constexpr int kCannotRun = 125;
constexpr int kKilledStatus = 128 + SIGKILL;
constexpr char kStandIn[] = "/bin/false";

// What the filter hands the tracer as the stop's data.
enum Kind : unsigned { kExec = 1, kPause = 2, kCall = 3, kRead = 4, kClose = 5 };

struct Options {
  bool calls = false;
  std::string reads;  // --reads: the folder whose files' reads are points
  bool closes = false;
  bool with_errnos = false;
  long kill_at = 0;
  std::string kill_match;
  long fail_at = 0;
  std::string fail_match;
  long fail_call_at = 0;
  std::string fail_call_match;
  std::string fail_call_line;
  int error = EIO;
  long nth = 1;
  bool no_pauses = false;
  std::string points_file;
  std::vector<char*> program;
};

struct TracedCall {
  long nr;
  const char* name;
  // The failures a point of this call is meant to be tried with: what a
  // full volume, a volume gone read-only, a tired disk or a busy mount
  // answers it.
  const char* errnos;
};

// The calls that change a file or a mount. Opens count only when they
// create or truncate, which the tracer decides from their flags.
constexpr TracedCall kFileCalls[] = {
    {SYS_write, "write", "EIO,ENOSPC"},
    {SYS_pwrite64, "pwrite64", "EIO,ENOSPC"},
    {SYS_writev, "writev", "EIO,ENOSPC"},
    {SYS_pwritev, "pwritev", "EIO,ENOSPC"},
    {SYS_pwritev2, "pwritev2", "EIO,ENOSPC"},
    {SYS_copy_file_range, "copy_file_range", "EIO,ENOSPC"},
    {SYS_sendfile, "sendfile", "EIO,ENOSPC"},
    {SYS_truncate, "truncate", "EIO"},
    {SYS_ftruncate, "ftruncate", "EIO"},
    {SYS_fallocate, "fallocate", "ENOSPC"},
    {SYS_rename, "rename", "ENOSPC,EROFS"},
    {SYS_renameat, "renameat", "ENOSPC,EROFS"},
    {SYS_renameat2, "renameat2", "ENOSPC,EROFS"},
    {SYS_link, "link", "ENOSPC,EROFS"},
    {SYS_linkat, "linkat", "ENOSPC,EROFS"},
    {SYS_symlink, "symlink", "ENOSPC,EROFS"},
    {SYS_symlinkat, "symlinkat", "ENOSPC,EROFS"},
    {SYS_unlink, "unlink", "EIO"},
    {SYS_unlinkat, "unlinkat", "EIO"},
    {SYS_rmdir, "rmdir", "EIO"},
    {SYS_mkdir, "mkdir", "ENOSPC,EROFS"},
    {SYS_mkdirat, "mkdirat", "ENOSPC,EROFS"},
    {SYS_creat, "creat", "ENOSPC,EROFS"},
    {SYS_open, "open", "ENOSPC,EROFS"},
    {SYS_openat, "openat", "ENOSPC,EROFS"},
    {SYS_fsync, "fsync", "EIO"},
    {SYS_fdatasync, "fdatasync", "EIO"},
    {SYS_syncfs, "syncfs", "EIO"},
    {SYS_sync, "sync", ""},  // cannot fail
    {SYS_mount, "mount", "EBUSY"},
    {SYS_umount2, "umount", "EBUSY"},
};

// With --reads: reads of the files below a folder (a patch's files, which a
// tired disk may no longer give back).
constexpr TracedCall kReadCalls[] = {
    {SYS_read, "read", "EIO"},     {SYS_pread64, "pread64", "EIO"}, {SYS_readv, "readv", "EIO"},
    {SYS_preadv, "preadv", "EIO"}, {SYS_preadv2, "preadv2", "EIO"},
};

// With --closes: the close that ends writing through a descriptor, where
// a file system that writes back late reports what it could not write.
constexpr TracedCall kCloseCall = {SYS_close, "close", "EIO"};

// The errors an exec point is tried with: its program cannot be read.
constexpr char kExecErrnos[] = "EIO";

const TracedCall* FindCall(long nr) {
  for (const TracedCall& call : kFileCalls) {
    if (call.nr == nr) return &call;
  }
  for (const TracedCall& call : kReadCalls) {
    if (call.nr == nr) return &call;
  }
  return nr == kCloseCall.nr ? &kCloseCall : nullptr;
}

// A seccomp filter that stops the tracee (SECCOMP_RET_TRACE) at the calls
// the tracer looks at and lets everything else through without a stop, so
// that tracing a whole update costs a few hundred stops, not millions.
std::vector<sock_filter> Filter(const Options& options) {
  std::vector<std::pair<long, unsigned>> traced = {
      {SYS_execve, kExec}, {SYS_execveat, kExec}, {SYS_nanosleep, kPause}, {SYS_clock_nanosleep, kPause}};
  if (options.calls) {
    for (const TracedCall& call : kFileCalls) traced.emplace_back(call.nr, kCall);
    if (!options.reads.empty()) {
      for (const TracedCall& call : kReadCalls) traced.emplace_back(call.nr, kRead);
    }
    if (options.closes) traced.emplace_back(kCloseCall.nr, kClose);
  }
  const auto n = static_cast<unsigned char>(traced.size());
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Another architecture's calls (a 32-bit program) are let through.
  prog.push_back(
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, static_cast<unsigned char>(2 * n + 1)));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const auto& [nr, kind] : traced) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | kind));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return prog;
}

// Reads a tracee's memory through its mem file, which reaches every mapped
// page whatever its protection.
class TraceeMemory {
 public:
  explicit TraceeMemory(pid_t pid)
      : fd_(open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC)) {}

  // The string at addr, at most 4096 bytes; empty when it cannot be read.
  std::string String(unsigned long long addr) const {
    std::string text;
    char chunk[256];
    while (fd_ && addr != 0 && text.size() < 4096) {
      // Reads stop at page ends, so that a string just before an unmapped
      // page is still read.
      const size_t to_page_end = 4096 - (addr % 4096);
      const ssize_t n =
          pread(fd_.get(), chunk, std::min(sizeof chunk, to_page_end), static_cast<off_t>(addr));
      if (n <= 0) break;
      const void* end = std::memchr(chunk, '\0', static_cast<size_t>(n));
      if (end != nullptr) {
        text.append(chunk, static_cast<size_t>(static_cast<const char*>(end) - chunk));
        return text;
      }
      text.append(chunk, static_cast<size_t>(n));
      addr += static_cast<unsigned long long>(n);
    }
    return text;
  }

  unsigned long long Word(unsigned long long addr) const {
    unsigned long long word = 0;
    if (!fd_ || pread(fd_.get(), &word, sizeof word, static_cast<off_t>(addr)) != sizeof word) return 0;
    return word;
  }

  bool Write(unsigned long long addr, const void* data, size_t size) const {
    return fd_ && pwrite(fd_.get(), data, size, static_cast<off_t>(addr)) == static_cast<ssize_t>(size);
  }

 private:
  vorn::UniqueFd fd_;
};

std::string Link(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

std::string FdPath(pid_t pid, unsigned long long fd) {
  return Link("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<int>(fd)));
}

// A path argument as the call sees it: relative ones joined to the directory
// they are taken from.
std::string PathAt(pid_t pid, const TraceeMemory& mem, long long dirfd, unsigned long long addr) {
  std::string path = mem.String(addr);
  // A directory named through a descriptor ("/proc/self/fd/N", as a mount
  // pinned to an opened directory names it) is named by what it is.
  constexpr std::string_view kOwnFd = "/proc/self/fd/";
  if (path.starts_with(kOwnFd))
    return Link("/proc/" + std::to_string(pid) + "/fd/" + path.substr(kOwnFd.size()));
  if (!path.empty() && path[0] == '/') return path;
  const std::string base = dirfd == AT_FDCWD ? Link("/proc/" + std::to_string(pid) + "/cwd")
                                             : FdPath(pid, static_cast<unsigned long long>(dirfd));
  return base + "/" + path;
}

// Whether a write to fd changes a file: a regular file or a block device,
// not a pipe, socket or terminal.
bool WritesAFile(pid_t pid, unsigned long long fd) {
  struct stat st;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<int>(fd));
  return stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// The file a read takes from when it is a regular file below dir, else
// empty.
std::string ReadTarget(pid_t pid, const user_regs_struct& regs, const std::string& dir) {
  struct stat st;
  const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<int>(regs.rdi));
  if (stat(fd.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const std::string path = Link(fd);
  return path.starts_with(dir + "/") ? path : "";
}

// The descriptor a counted call writes through, or -1 for a call that
// writes through none (renames, removals, syncs, ...).
int WrittenFd(const user_regs_struct& regs) {
  switch (static_cast<long>(regs.orig_rax)) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_ftruncate:
    case SYS_fallocate:
    case SYS_sendfile:
      return static_cast<int>(regs.rdi);
    case SYS_copy_file_range:
      return static_cast<int>(regs.rdx);
    default:
      return -1;
  }
}

// The call's target, or empty when the call changes nothing that counts.
std::string CallTarget(pid_t pid, const user_regs_struct& regs) {
  const TraceeMemory mem(pid);
  const long nr = static_cast<long>(regs.orig_rax);
  const auto a0 = regs.rdi, a1 = regs.rsi, a2 = regs.rdx, a3 = regs.r10;
  const auto dirfd = [](unsigned long long v) { return static_cast<long long>(static_cast<int>(v)); };
  switch (nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_ftruncate:
    case SYS_fallocate:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_syncfs:
      if (nr != SYS_syncfs && nr != SYS_fsync && nr != SYS_fdatasync && !WritesAFile(pid, a0)) return "";
      return FdPath(pid, a0);
    case SYS_sendfile:
      return WritesAFile(pid, a0) ? FdPath(pid, a0) : "";
    case SYS_copy_file_range:
      return WritesAFile(pid, a2) ? FdPath(pid, a2) : "";
    case SYS_open:
      return (a1 & (O_CREAT | O_TRUNC)) != 0 ? PathAt(pid, mem, AT_FDCWD, a0) : "";
    case SYS_openat:
      return (a2 & (O_CREAT | O_TRUNC)) != 0 ? PathAt(pid, mem, dirfd(a0), a1) : "";
    case SYS_creat:
    case SYS_truncate:
    case SYS_unlink:
    case SYS_rmdir:
    case SYS_mkdir:
    case SYS_umount2:
      return PathAt(pid, mem, AT_FDCWD, a0);
    case SYS_unlinkat:
    case SYS_mkdirat:
      return PathAt(pid, mem, dirfd(a0), a1);
    case SYS_rename:
    case SYS_link:
    case SYS_symlink:
      return PathAt(pid, mem, AT_FDCWD, a0) + " " + PathAt(pid, mem, AT_FDCWD, a1);
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_linkat:
      return PathAt(pid, mem, dirfd(a0), a1) + " " + PathAt(pid, mem, dirfd(a2), a3);
    case SYS_symlinkat:
      return mem.String(a0) + " " + PathAt(pid, mem, dirfd(a1), a2);
    case SYS_mount:
      return mem.String(a0) + " " + PathAt(pid, mem, AT_FDCWD, a1);
    case SYS_sync:
      return "all";
    default:
      return "";
  }
}

// The program an execve is about to start, with its arguments.
std::string ExecTarget(pid_t pid, const user_regs_struct& regs) {
  const TraceeMemory mem(pid);
  const bool at = static_cast<long>(regs.orig_rax) == SYS_execveat;
  std::string text = at ? PathAt(pid, mem, static_cast<int>(regs.rdi), regs.rsi) : mem.String(regs.rdi);
  const unsigned long long argv = at ? regs.rdx : regs.rsi;
  for (int i = 1; argv != 0 && i < 64; ++i) {
    const unsigned long long arg = mem.Word(argv + 8ULL * static_cast<unsigned>(i));
    if (arg == 0) break;
    text += " " + mem.String(arg);
  }
  return text;
}

// Points the execve at the stand-in. The path is put below the stack
// pointer, which the process about to be replaced no longer needs (a child
// that shares its parent's memory runs on a stack of its own there). When
// that cannot be written, the start fails instead, which its caller sees as
// the program ending with a failure all the same.
void StartStandIn(pid_t pid, user_regs_struct& regs) {
  const unsigned long long addr = (regs.rsp - 512) & ~15ULL;
  if (static_cast<long>(regs.orig_rax) == SYS_execve &&
      TraceeMemory(pid).Write(addr, kStandIn, sizeof kStandIn)) {
    regs.rdi = addr;
  } else {
    regs.orig_rax = static_cast<unsigned long long>(-1);
    regs.rax = static_cast<unsigned long long>(-ENOEXEC);
  }
  (void)ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
}

// The first process of the new PID namespace: starts the program under the
// filter once the tracer has attached, reaps whatever is left to it, and
// ends with the program's status.
[[noreturn]] void Reaper(int go_fd, const Options& options) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  char byte;
  if (read(go_fd, &byte, 1) != 1) _exit(kCannotRun);
  close(go_fd);
  const pid_t child = fork();
  if (child < 0) _exit(kCannotRun);
  if (child == 0) {
    // LeakSanitizer stops the world with ptrace, which a traced process
    // cannot do: its check at exit would turn every status of a program
    // built with it into a failure.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    std::vector<sock_filter> filter = Filter(options);
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      std::fprintf(stderr, "vorn-killpoint: seccomp: %s\n", std::strerror(errno));
      _exit(kCannotRun);
    }
    execvp(options.program[0], options.program.data());
    std::fprintf(stderr, "vorn-killpoint: cannot run %s: %s\n", options.program[0], std::strerror(errno));
    _exit(kCannotRun);
  }
  for (;;) {
    int status = 0;
    const pid_t ended = wait(&status);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) _exit(kCannotRun);
    if (ended == child) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
}

class Tracer {
 public:
  Tracer(const Options& options, pid_t reaper) : options_(options), reaper_(reaper) {
    if (!options.points_file.empty()) {
      points_.reset(open(options.points_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
  }

  // Follows the tree until every process of it has ended; the reaper's
  // status, or 137 after a kill.
  int Run() {
    int reaper_status = kCannotRun;
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, __WALL);
      if (pid < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        ForgetWrites(pid);
        if (pid == reaper_) {
          reaper_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        continue;
      }
      if (WIFSTOPPED(status)) Stopped(pid, status);
    }
    return killed_ ? kKilledStatus : reaper_status;
  }

 private:
  void Stopped(pid_t pid, int status) {
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (event == PTRACE_EVENT_SECCOMP) {
      Seccomp(pid);
    } else if (event == PTRACE_EVENT_STOP) {
      // A group stop is left as it is until the process is continued by a
      // signal; any other event stop (a new process) goes on at once.
      const bool group_stop =
          signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
      (void)ptrace(group_stop ? PTRACE_LISTEN : PTRACE_CONT, pid, nullptr, nullptr);
    } else if (event != 0) {
      // The first program image loaded is the program itself; what it
      // starts from then on are the points.
      if (event == PTRACE_EVENT_EXEC) {
        started_ = true;
        // Descriptors written before are another program's business now.
        ForgetWrites(pid);
      }
      (void)ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else if (signal == (SIGTRAP | 0x80)) {
      SyscallExit(pid);
    } else {
      // A signal on its way to the process: deliver it.
      (void)ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
  }

  void Seccomp(pid_t pid) {
    unsigned long kind = 0;
    user_regs_struct regs{};
    if (killed_ || ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &kind) != 0 ||
        ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
      (void)ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      return;
    }
    if (kind == kPause) {
      if (options_.no_pauses) {
        regs.orig_rax = static_cast<unsigned long long>(-1);
        regs.rax = 0;
        (void)ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
      }
    } else if (kind == kExec) {
      if (started_) {
        ++programs_;
        const std::string target = ExecTarget(pid, regs);
        const bool fail_call = Point(pid, "exec", target, kExecErrnos);
        if (killed_) return;
        if (fail_call) {
          FailCall(pid, regs);
        } else if (programs_ == options_.fail_at || (!failed_ && Holds(target, options_.fail_match))) {
          failed_ = true;
          StartStandIn(pid, regs);
        }
      }
    } else if (kind == kCall && options_.calls) {
      const std::string target = CallTarget(pid, regs);
      if (!target.empty()) {
        const TracedCall* call = FindCall(static_cast<long>(regs.orig_rax));
        if (const int fd = WrittenFd(regs); fd >= 0) written_.insert({pid, fd});
        const bool fail_call = Point(pid, call->name, target, call->errnos);
        if (killed_) return;
        if (fail_call) FailCall(pid, regs);
      }
    } else if (kind == kRead && options_.calls) {
      const std::string target = ReadTarget(pid, regs, options_.reads);
      if (!target.empty()) {
        const TracedCall* call = FindCall(static_cast<long>(regs.orig_rax));
        const bool fail_call = Point(pid, call->name, target, call->errnos);
        if (killed_) return;
        if (fail_call) FailCall(pid, regs);
      }
    } else if (kind == kClose && options_.calls) {
      const int fd = static_cast<int>(regs.rdi);
      if (written_.erase({pid, fd}) != 0) {
        const bool fail_call = Point(pid, kCloseCall.name, FdPath(pid, regs.rdi), kCloseCall.errnos);
        if (killed_) return;
        if (fail_call) {
          // The close runs: the kernel releases the descriptor whatever it
          // reports. Its result is replaced at the call's exit.
          failing_exit_ = pid;
          (void)ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
          return;
        }
      }
    }
    (void)ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  }

  // The exit of a call that runs and then fails: it returns the chosen
  // error number instead of what it returned.
  void SyscallExit(pid_t pid) {
    user_regs_struct regs{};
    if (pid == failing_exit_ && ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
      regs.rax = static_cast<unsigned long long>(-static_cast<long long>(options_.error));
      (void)ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
      failing_exit_ = 0;
    }
    (void)ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  }

  void ForgetWrites(pid_t pid) {
    written_.erase(written_.lower_bound({pid, 0}), written_.lower_bound({pid + 1, 0}));
  }

  static bool Holds(const std::string& target, const std::string& text) {
    return !text.empty() && target.find(text) != std::string::npos;
  }

  // Whether line is pattern, where ".XXXXXX" in pattern stands for a dot and
  // six letters or digits.
  static bool LineIs(const std::string& line, const std::string& pattern) {
    constexpr std::string_view kTemporary = ".XXXXXX";
    if (pattern.empty()) return false;
    size_t i = 0;
    for (size_t j = 0; j < pattern.size();) {
      if (std::string_view(pattern).substr(j, kTemporary.size()) == kTemporary) {
        if (line.size() < i + kTemporary.size() || line[i] != '.') return false;
        for (size_t k = 1; k < kTemporary.size(); ++k) {
          if (std::isalnum(static_cast<unsigned char>(line[i + k])) == 0) return false;
        }
        i += kTemporary.size();
        j += kTemporary.size();
      } else {
        if (i >= line.size() || line[i] != pattern[j]) return false;
        ++i;
        ++j;
      }
    }
    return i == line.size();
  }

  // Numbers one point, and kills the tree there when asked to. The stopped
  // process stays stopped until the kill ends it: the call never runs.
  // Whether the call is to fail instead.
  bool Point(pid_t pid, const char* what, const std::string& target, const char* errnos) {
    ++points_count_;
    if (points_) {
      std::string line = std::to_string(points_count_) + "\t" + what + "\t" + target;
      if (options_.with_errnos) line.append("\t").append(errnos);
      line += "\n";
      (void)vorn::WriteAll(points_.get(), line);
    }
    const std::string line = what + std::string(" ") + target;
    if (!call_failed_ && (points_count_ == options_.fail_call_at ||
                          ((Holds(line, options_.fail_call_match) || LineIs(line, options_.fail_call_line)) &&
                           ++fail_call_matches_ == options_.nth))) {
      call_failed_ = true;
      std::fprintf(stderr, "vorn-killpoint: failed point %ld with errno %d (%s, pid %d)\n", points_count_,
                   options_.error, line.c_str(), pid);
      return true;
    }
    if (points_count_ != options_.kill_at &&
        !(Holds(line, options_.kill_match) && ++kill_matches_ == options_.nth)) {
      return false;
    }
    std::fprintf(stderr, "vorn-killpoint: killed before point %ld (%s, pid %d)\n", points_count_,
                 line.c_str(), pid);
    kill(reaper_, SIGKILL);
    killed_ = true;
    return false;
  }

  // Skips the call the process is stopped at and gives it the chosen error
  // number as its result.
  void FailCall(pid_t pid, user_regs_struct& regs) const {
    regs.orig_rax = static_cast<unsigned long long>(-1);
    regs.rax = static_cast<unsigned long long>(-static_cast<long long>(options_.error));
    (void)ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
  }

  const Options& options_;
  pid_t reaper_;
  vorn::UniqueFd points_;
  bool started_ = false;
  bool killed_ = false;
  bool failed_ = false;
  bool call_failed_ = false;
  long kill_matches_ = 0;
  long fail_call_matches_ = 0;
  long programs_ = 0;
  long points_count_ = 0;
  // The descriptors each process wrote through since it opened them, by
  // process: their close is a point with --closes.
  std::set<std::pair<pid_t, int>> written_;
  pid_t failing_exit_ = 0;  // the process whose call fails at its exit
};

[[noreturn]] void Usage() {
  std::fprintf(
      stderr,
      "usage: vorn-killpoint [--calls] [--reads DIR] [--closes] [--kill N] [--kill-match TEXT] [--fail N] "
      "[--fail-match TEXT] [--fail-call N] [--fail-call-match TEXT] [--fail-call-line TEXT] [--errno E] "
      "[--nth N] "
      "[--points FILE] "
      "[--with-errnos] [--no-pauses] -- PROGRAM [ARGS...]\n");
  std::exit(2);
}

// An error number by its name or as a number.
int ErrorNumber(const char* text) {
  struct Named {
    const char* name;
    int number;
  };
  static constexpr Named kNames[] = {
      {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"EBUSY", EBUSY},   {"EINVAL", EINVAL},
      {"ENOSYS", ENOSYS}, {"EPERM", EPERM},   {"EACCES", EACCES}, {"ENOENT", ENOENT}, {"EDQUOT", EDQUOT},
      {"EXDEV", EXDEV},   {"EEXIST", EEXIST}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR},   {"ENOMEM", ENOMEM},
  };
  for (const Named& named : kNames) {
    if (std::strcmp(text, named.name) == 0) return named.number;
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 4095) Usage();
  return static_cast<int>(value);
}

long Number(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1) Usage();
  return value;
}

Options Parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--calls") {
      options.calls = true;
    } else if (arg == "--no-pauses") {
      options.no_pauses = true;
    } else if (arg == "--closes") {
      options.closes = true;
    } else if (arg == "--with-errnos") {
      options.with_errnos = true;
    } else if (i + 1 < argc && arg == "--reads") {
      options.reads = argv[++i];
      while (options.reads.size() > 1 && options.reads.back() == '/') options.reads.pop_back();
    } else if (i + 1 < argc && arg == "--kill") {
      options.kill_at = Number(argv[++i]);
    } else if (i + 1 < argc && arg == "--fail") {
      options.fail_at = Number(argv[++i]);
    } else if (i + 1 < argc && arg == "--kill-match") {
      options.kill_match = argv[++i];
    } else if (i + 1 < argc && arg == "--fail-match") {
      options.fail_match = argv[++i];
    } else if (i + 1 < argc && arg == "--fail-call") {
      options.fail_call_at = Number(argv[++i]);
    } else if (i + 1 < argc && arg == "--fail-call-match") {
      options.fail_call_match = argv[++i];
    } else if (i + 1 < argc && arg == "--fail-call-line") {
      options.fail_call_line = argv[++i];
    } else if (i + 1 < argc && arg == "--nth") {
      options.nth = Number(argv[++i]);
    } else if (i + 1 < argc && arg == "--errno") {
      options.error = ErrorNumber(argv[++i]);
    } else if (i + 1 < argc && arg == "--points") {
      options.points_file = argv[++i];
    } else {
      Usage();
    }
  }
  if (i >= argc) Usage();
  for (; i < argc; ++i) options.program.push_back(argv[i]);
  options.program.push_back(nullptr);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return kCannotRun;
  std::fflush(nullptr);
  // Only the reaper enters the new namespace, as a fork would start it: the
  // tracer stays where it can still see its own threads (a leak check of a
  // sanitizer build stops them with ptrace at exit).
  const auto reaper =
      static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (reaper < 0) {
    std::fprintf(stderr, "vorn-killpoint: new PID namespace: %s\n", std::strerror(errno));
    return kCannotRun;
  }
  if (reaper == 0) {
    close(go[1]);
    Reaper(go[0], options);
  }
  close(go[0]);
  // TRACESYSGOOD tells the exit of a call that runs and then fails from a
  // signal on its way.
  constexpr long kTraceOptions = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                                 PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL |
                                 PTRACE_O_TRACESYSGOOD;
  if (ptrace(PTRACE_SEIZE, reaper, nullptr, reinterpret_cast<void*>(kTraceOptions)) != 0) {
    std::fprintf(stderr, "vorn-killpoint: ptrace: %s\n", std::strerror(errno));
    kill(reaper, SIGKILL);
    (void)waitpid(reaper, nullptr, 0);
    return kCannotRun;
  }
  Tracer tracer(options, reaper);
  if (write(go[1], "g", 1) != 1) kill(reaper, SIGKILL);
  close(go[1]);
  return tracer.Run();
}
