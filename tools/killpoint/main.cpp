// vorn-killpoint: runs a program with its whole process tree under ptrace and
// numbers, in the order they happen across the tree, the points at which the
// run could be cut short: every program about to start and, with --calls,
// every system call about to change a file or a mount. At a chosen point it
// kills the whole tree at once, or it starts a chosen program as a failing
// stand-in, so that a test can see what an interrupted or failed run leaves
// behind.
//
//   vorn-killpoint [--calls] [--kill N] [--kill-match TEXT] [--fail N]
//                  [--fail-match TEXT] [--points FILE] [--no-pauses]
//                  -- PROGRAM [ARGS...]
//
//   --calls       besides the programs started, every file-changing call is a
//                 point: writes to files and block devices, copy_file_range,
//                 sendfile, truncation, renames, links, removals, directory
//                 creation, opens that create or truncate, fsync, fdatasync,
//                 syncfs, sync, mount and umount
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
//   --nth N       --kill-match and --fail-call-match take the N-th point whose
//                 line holds their text rather than the first
//   --errno E     the error number of a failed call, by name (EIO, ENOSPC,
//                 EROFS, EBUSY, EINVAL, ENOSYS, ...) or number (default EIO)
//   --points FILE writes one line per point, tab-separated: its number, "exec"
//                 or the call's name, and what it names (the program with
//                 its arguments, or the file)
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
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"

namespace {

constexpr int kCannotRun = 125;
constexpr int kKilledStatus = 128 + SIGKILL;
constexpr char kStandIn[] = "/bin/false";

// What the filter hands the tracer as the stop's data.
enum Kind : unsigned { kExec = 1, kPause = 2, kCall = 3 };

struct Options {
  bool calls = false;
  long kill_at = 0;
  std::string kill_match;
  long fail_at = 0;
  std::string fail_match;
  long fail_call_at = 0;
  std::string fail_call_match;
  int error = EIO;
  long nth = 1;
  bool no_pauses = false;
  std::string points_file;
  std::vector<char*> program;
};

struct TracedCall {
  long nr;
  const char* name;
};

// The calls that change a file or a mount. Opens count only when they
// create or truncate, which the tracer decides from their flags.
constexpr TracedCall kFileCalls[] = {
    {SYS_write, "write"},         {SYS_pwrite64, "pwrite64"},   {SYS_writev, "writev"},
    {SYS_pwritev, "pwritev"},     {SYS_pwritev2, "pwritev2"},   {SYS_copy_file_range, "copy_file_range"},
    {SYS_sendfile, "sendfile"},   {SYS_truncate, "truncate"},   {SYS_ftruncate, "ftruncate"},
    {SYS_fallocate, "fallocate"}, {SYS_rename, "rename"},       {SYS_renameat, "renameat"},
    {SYS_renameat2, "renameat2"}, {SYS_link, "link"},           {SYS_linkat, "linkat"},
    {SYS_symlink, "symlink"},     {SYS_symlinkat, "symlinkat"}, {SYS_unlink, "unlink"},
    {SYS_unlinkat, "unlinkat"},   {SYS_rmdir, "rmdir"},         {SYS_mkdir, "mkdir"},
    {SYS_mkdirat, "mkdirat"},     {SYS_creat, "creat"},         {SYS_open, "open"},
    {SYS_openat, "openat"},       {SYS_fsync, "fsync"},         {SYS_fdatasync, "fdatasync"},
    {SYS_syncfs, "syncfs"},       {SYS_sync, "sync"},           {SYS_mount, "mount"},
    {SYS_umount2, "umount"},
};

const char* CallName(long nr) {
  for (const TracedCall& call : kFileCalls) {
    if (call.nr == nr) return call.name;
  }
  return "?";
}

// A seccomp filter that stops the tracee (SECCOMP_RET_TRACE) at the calls
// the tracer looks at and lets everything else through without a stop, so
// that tracing a whole update costs a few hundred stops, not millions.
std::vector<sock_filter> Filter(bool calls) {
  std::vector<std::pair<long, unsigned>> traced = {
      {SYS_execve, kExec}, {SYS_execveat, kExec}, {SYS_nanosleep, kPause}, {SYS_clock_nanosleep, kPause}};
  if (calls) {
    for (const TracedCall& call : kFileCalls) traced.emplace_back(call.nr, kCall);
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
    std::vector<sock_filter> filter = Filter(options.calls);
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
      if (event == PTRACE_EVENT_EXEC) started_ = true;
      (void)ptrace(PTRACE_CONT, pid, nullptr, nullptr);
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
        const bool fail_call = Point(pid, "exec", target);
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
        const bool fail_call = Point(pid, CallName(static_cast<long>(regs.orig_rax)), target);
        if (killed_) return;
        if (fail_call) FailCall(pid, regs);
      }
    }
    (void)ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  }

  static bool Holds(const std::string& target, const std::string& text) {
    return !text.empty() && target.find(text) != std::string::npos;
  }

  // Numbers one point, and kills the tree there when asked to. The stopped
  // process stays stopped until the kill ends it: the call never runs.
  // Whether the call is to fail instead.
  bool Point(pid_t pid, const char* what, const std::string& target) {
    ++points_count_;
    if (points_) {
      const std::string line = std::to_string(points_count_) + "\t" + what + "\t" + target + "\n";
      (void)vorn::WriteAll(points_.get(), line);
    }
    const std::string line = what + std::string(" ") + target;
    if (!call_failed_ && (points_count_ == options_.fail_call_at ||
                          (Holds(line, options_.fail_call_match) && ++fail_call_matches_ == options_.nth))) {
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
};

[[noreturn]] void Usage() {
  std::fprintf(
      stderr,
      "usage: vorn-killpoint [--calls] [--kill N] [--kill-match TEXT] [--fail N] [--fail-match TEXT] "
      "[--fail-call N] [--fail-call-match TEXT] [--errno E] [--nth N] [--points FILE] [--no-pauses] -- "
      "PROGRAM "
      "[ARGS...]\n");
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
  constexpr long kTraceOptions = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                                 PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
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
