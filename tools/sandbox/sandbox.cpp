// The host side of the sandbox: starts the init process, runs commands and
// callables inside it, reaches its files and ends it.
//
// Process layout: this process forks a monitor, the monitor unshares the
// namespaces and forks the init (pid 1 inside), then only waits for it. The
// monitor dies with this process and the init with the monitor (both through
// PR_SET_PDEATHSIG), so a test process killed outright still takes its
// sandboxes along. Commands are run by a child that joins the init's
// namespaces and forks once more to be inside the PID namespace.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "tools/sandbox/internal.h"
#include "tools/writelog/sparse_copy.h"

namespace vorn::sandbox {

using internal::OpenDirInRoot;
using internal::OpenInRoot;

namespace {

// Start waits up to this long for each message from the monitor and the init.
constexpr int kStartTimeoutMs = 120000;
// Limit for each answer to a request such as "sync" or "clear".
constexpr int kRequestTimeoutMs = 10000;
// How long Stop polls for the loop devices to be released.
constexpr auto kReleaseTimeout = std::chrono::seconds(10);
// How long output is still collected after the command ended, for
// descendants that keep its standard streams open.
constexpr int kOutputGraceMs = 1000;

// Empty pieces are dropped, so "a\n\nb\n" gives {"a", "b"} and an empty text gives none. The log
// readers below rely on this to ignore a trailing newline.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Returns an empty string when the file cannot be opened. The result of ReadToEnd is ignored.
std::string ReadHostFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd) (void)ReadToEnd(fd.get(), text);
  return text;
}

[[noreturn]] void MonitorMain(const Description& desc, const std::string& id, int control, pid_t owner) {
  // If the owner died between fork and prctl, the death signal would never arrive, so the monitor
  // checks its parent and quits by itself.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != owner) _exit(1);
  // The init keeps nothing of the test process but its standard streams:
  // another sandbox's descriptors held here would pin that sandbox.
  if (dup2(control, 3) < 0) _exit(1);
  syscall(SYS_close_range, 4, ~0U, 0);
  // CLONE_NEWPID takes effect only for later children, which is why the init is forked next and
  // becomes pid 1 inside.
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWPID) != 0) {
    (void)internal::SendMessage(3, std::string("error\n\nunshare: ") + std::strerror(errno));
    _exit(1);
  }
  const pid_t init = fork();
  if (init < 0) {
    (void)internal::SendMessage(3, std::string("error\n\nfork: ") + std::strerror(errno));
    _exit(1);
  }
  if (init == 0) internal::RunInit(desc, id, 3);
  (void)internal::SendMessage(3, "pid " + std::to_string(init));
  close(3);
  int status = 0;
  // The monitor stays alive until the init ends. Stop reaps the monitor to learn that the sandbox
  // is gone.
  while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(0);
}

// What the joining child reports about the process it ran.
struct ChildReport {
  // Sent as raw bytes over a pipe between forks of the same program, so both ends agree on the
  // layout.
  int entered_errno = 0;  // non-zero: could not join the namespaces
  int wait_status = 0;
  int timed_out = 0;
};

void SendReport(int fd, const ChildReport& report) {
  (void)WriteAll(fd, std::string_view(reinterpret_cast<const char*>(&report), sizeof report));
}

// Joins the sandbox from a fresh child of the test process, forks the
// process that is inside the PID namespace, runs body there and reports its
// wait status on report_fd. Never returns. The process inside stays this
// child's until it is reaped here: killed from outside, it would be left to
// the host's init to reap, and the sandbox could not end before that.
template <typename Body>
[[noreturn]] void JoinAndRun(int pidfd, pid_t owner, int report_fd, int timeout_ms, Body body) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Exit status 127 without a report tells Run that the status was lost.
  if (getppid() != owner) _exit(127);
  ChildReport report;
  sigset_t children, before;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  // SIGCHLD is blocked so it stays pending for sigtimedwait below. The process inside restores the
  // old mask before running body.
  sigprocmask(SIG_BLOCK, &children, &before);
  // One setns on the init's pidfd joins all four namespaces at once. The PID namespace again
  // applies only to children, so the fork follows.
  if (setns(pidfd, CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWPID) != 0) {
    report.entered_errno = errno;
    SendReport(report_fd, report);
    _exit(127);
  }
  const pid_t inside = fork();
  if (inside < 0) {
    report.entered_errno = errno;
    SendReport(report_fd, report);
    _exit(127);
  }
  if (inside == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(report_fd);
    body();
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // With a timeout, waitpid only polls and the loop sleeps in sigtimedwait until a SIGCHLD
    // arrives or the deadline passes. Without a timeout, waitpid blocks.
    const pid_t done = waitpid(inside, &report.wait_status, timeout_ms > 0 ? WNOHANG : 0);
    if (done == inside) break;
    if (done < 0 && errno != EINTR) _exit(127);
    if (timeout_ms <= 0) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      // On the deadline the process is killed and reaped, so wait_status shows signal 9 and
      // timed_out is set.
      kill(inside, SIGKILL);
      report.timed_out = 1;
      while (waitpid(inside, &report.wait_status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // For example, 1.5 s left becomes {1, 500000000}.
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    sigtimedwait(&children, nullptr, &wait);
  }
  SendReport(report_fd, report);
  _exit(0);
}

// A short read, such as from a child that died before reporting, gives false.
bool ReadReport(int fd, ChildReport* report) {
  return ReadFull(fd, std::span<char>(reinterpret_cast<char*>(report), sizeof *report)) ==
         static_cast<ssize_t>(sizeof *report);
}

// Installed by the test side; none in the sandbox command and other
// programs, whose callables fail only by throwing or by a signal.
FailureCount g_failure_count = nullptr;

// The failures the test side has recorded in this process so far; -1
// without a hook or outside a test.
int Failures() { return g_failure_count != nullptr ? g_failure_count() : -1; }

std::vector<std::string> DefaultEnvironment() {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C", "USER=root",
                                  "LOGNAME=root"};
  // Sanitizer settings follow the programs of a sanitized build inside.
  for (const char* name : {"TERM", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // Only variables that are set on the host are passed in.
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace

void SetFailureCount(FailureCount count) { g_failure_count = count; }

const char* BuildDir() { return VORN_SANDBOX_BUILD_DIR; }
const char* SourceDir() { return VORN_SANDBOX_SOURCE_DIR; }

// Only the effective user id is checked.
bool CanRun(std::string* why) {
  if (geteuid() != 0) {
    *why = "the appliance sandbox needs root (namespaces, mounts, loop devices): run the tests as root";
    return false;
  }
  return true;
}

HostState TakeHostState() {
  HostState state;
  state.mountinfo = ReadHostFile("/proc/self/mountinfo");
  if (DIR* dir = opendir("/sys/block")) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // rfind at position 0 tests for the "loop" prefix. Loops without a backing file are left out
      // of the snapshot.
      if (name.rfind("loop", 0) != 0) continue;
      std::string backing = ReadHostFile("/sys/block/" + name + "/loop/backing_file");
      if (!backing.empty() && backing.back() == '\n') backing.pop_back();
      if (!backing.empty()) state.loops[name] = backing;
    }
    closedir(dir);
  }
  return state;
}

Sandbox::Sandbox() = default;

Sandbox::~Sandbox() { Stop(); }

bool Sandbox::Start(const Description& desc) {
  error_.clear();
  // Start refuses to run on a sandbox that is already running. Stop must come first.
  if (monitor_pid_ > 0) {
    error_ = "the sandbox is already running";
    return false;
  }
  if (!CanRun(&error_)) return false;
  static unsigned serial = 0;
  // The id joins this process's pid with a per-process serial, for example "vsb4242n1" and then
  // "vsb4242n2". Stop looks for it in the loop backing-file paths.
  id_ = "vsb" + std::to_string(getpid()) + "n" + std::to_string(++serial);
  int sv[2];
  // SEQPACKET keeps each message separate. dup2 in the monitor clears close-on-exec on its copy at
  // descriptor 3.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    error_ = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  const pid_t owner = getpid();
  // Buffered output would be written again by every child.
  std::fflush(nullptr);
  const pid_t monitor = fork();
  if (monitor < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (monitor == 0) MonitorMain(desc, id_, sv[1], owner);
  // After this, only the monitor and the init hold the other end of the socket.
  close(sv[1]);
  control_fd_ = sv[0];
  monitor_pid_ = monitor;

  // The monitor names the init and the init says whether it is ready; the
  // two messages may arrive in either order.
  std::string message;
  // Loops until a message other than "pid" arrives. For any kind other than "error", it also keeps
  // looping until the pid is known. An "error" ends the loop even without a pid.
  while (message.empty() || (init_pid_ <= 0 && message.rfind("error", 0) != 0)) {
    std::string received;
    if (!internal::ReceiveMessage(control_fd_, &received, kStartTimeoutMs)) {
      error_ = "the sandbox's init ended before it was ready";
      Stop();
      return false;
    }
    if (received.rfind("pid ", 0) == 0) {
      init_pid_ = static_cast<pid_t>(std::atoi(received.c_str() + 4));
      // pidfd_open failure leaves -1, which is checked after the ready message.
      pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, init_pid_, 0));
    } else {
      message = received;
    }
  }
  const size_t first = message.find('\n');
  const size_t second = first == std::string::npos ? std::string::npos : message.find('\n', first + 1);
  if (second == std::string::npos) {
    error_ = "unexpected message from the sandbox's init: " + message;
    Stop();
    return false;
  }
  // With "ready\nloop3 loop4\nemulator", this gives loops {loop3, loop4}, kind "ready" and payload
  // "emulator". The loops are stored before the kind is checked, so Stop waits for them on failure
  // too.
  loops_ = Split(message.substr(first + 1, second - first - 1), ' ');
  const std::string kind = message.substr(0, first);
  const std::string payload = message.substr(second + 1);
  if (kind != "ready") {
    const std::string why = payload;
    // Stop runs first, so its own message about loop devices cannot replace the init's reason.
    Stop();
    error_ = why;
    return false;
  }
  if (pidfd_ < 0) {
    error_ = "the sandbox's init ended before it was ready";
    Stop();
    return false;
  }
  emulator_ = payload == "emulator";
  ptys_ = desc.ptys;
  const std::string root = "/proc/" + std::to_string(init_pid_) + "/root";
  // ReadFile, WriteFile, Exists and the other file accessors resolve their paths against this
  // handle to the init's root.
  root_fd_ = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    error_ = "open " + root + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  return true;
}

void Sandbox::Stop() {
  // Returns at once when not running, so calling it again and calling it from the destructor both
  // do nothing.
  if (monitor_pid_ <= 0) return;
  if (root_fd_ >= 0) close(root_fd_);
  root_fd_ = -1;
  // The init's end takes every process, mount and loop device of the
  // sandbox with it; the monitor then ends by itself.
  if (pidfd_ >= 0) {
    // Killing pid 1 of the namespace ends every process in it. Without a pidfd, the monitor is
    // killed instead and the init follows through its death signal.
    syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  } else {
    kill(monitor_pid_, SIGKILL);
  }
  int status = 0;
  while (waitpid(monitor_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  monitor_pid_ = -1;
  init_pid_ = -1;
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  if (control_fd_ >= 0) close(control_fd_);
  control_fd_ = -1;
  emulator_ = false;
  // The kernel lets go of the mounts, and with them the loop devices, as the
  // last process of the namespace finishes; wait until it has.
  const auto deadline = std::chrono::steady_clock::now() + kReleaseTimeout;
  for (;;) {
    bool held = false;
    for (const std::string& loop : loops_) {
      // A loop counts as still held while its backing-file path contains this sandbox's id.
      held = held || ReadHostFile("/sys/block/" + loop + "/loop/backing_file").find(id_) != std::string::npos;
    }
    if (!held) break;
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "loop devices of the sandbox still attached after it stopped";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

RunResult Sandbox::Run(std::vector<std::string> argv) {
  Command command;
  command.argv = std::move(argv);
  return Run(command);
}

RunResult Sandbox::Run(const Command& command) {
  RunResult result;
  if (!Running()) {
    result.error = "the sandbox is not running";
    return result;
  }
  if (command.argv.empty()) {
    result.error = "no command given";
    return result;
  }
  // Everything the child needs is prepared here: it only rearranges
  // descriptors and calls exec.
  std::vector<std::string> env = DefaultEnvironment();
  for (const std::string& entry : command.env) {
    // The name keeps its "=", so "PATH=/x" replaces the default PATH but leaves a "PATHEXT=" entry
    // alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(entry);
  }
  // The program is looked up in the PATH of the final environment.
  std::string path_list = "/usr/sbin:/usr/bin:/sbin:/bin";
  for (const std::string& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) path_list = entry.substr(5);
  }
  // These pointers refer to strings in this frame, which the forked child sees unchanged.
  std::vector<char*> args;
  for (const std::string& arg : command.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  UniqueFd report_read(report[0]), report_write(report[1]);
  UniqueFd out_read, out_write, err_read, err_write, input;
  if (command.capture) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      result.error = std::string("pipe: ") + std::strerror(errno);
      return result;
    }
    out_read.reset(out[0]);
    out_write.reset(out[1]);
    err_read.reset(err[0]);
    err_write.reset(err[1]);
    // Standard input is a memory file: no writer to keep alive, no SIGPIPE.
    input.reset(memfd_create("stdin", MFD_CLOEXEC));
    if (!input || !WriteAll(input.get(), command.stdin_text) || lseek(input.get(), 0, SEEK_SET) != 0) {
      result.error = std::string("stdin: ") + std::strerror(errno);
      return result;
    }
  }
  const pid_t owner = getpid();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (child == 0) {
    JoinAndRun(pidfd_, owner, report_write.get(), command.timeout_ms, [&] {
      if (command.capture &&
          (dup2(input.get(), 0) < 0 || dup2(out_write.get(), 1) < 0 || dup2(err_write.get(), 2) < 0)) {
        _exit(127);
      }
      internal::ResetChildProcess(2);
      if (chdir(command.cwd.c_str()) != 0) {
        std::fprintf(stderr, "vorn-sandbox: cannot enter %s: %s\n", command.cwd.c_str(),
                     std::strerror(errno));
        _exit(127);
      }
      const std::string program = internal::FindProgram(command.argv[0], path_list);
      if (!program.empty()) execve(program.c_str(), args.data(), envp.data());
      std::fprintf(stderr, "vorn-sandbox: cannot run %s: %s\n", command.argv[0].c_str(),
                   program.empty() ? "not found" : std::strerror(errno));
      _exit(127);
    });
  }
  // The parent drops its write ends, so each read end reaches end of file once the child side is
  // done with it.
  report_write.reset();
  out_write.reset();
  err_write.reset();
  input.reset();

  std::optional<std::chrono::steady_clock::time_point> ended;
  std::string report_bytes;
  // Reads until all three pipes close. Once the report pipe ends, the joining child is finished,
  // and output is still collected for the grace period. For example, 400 ms later only 600 ms more
  // are waited.
  for (;;) {
    pollfd fds[3] = {
        {report_read.get(), POLLIN, 0}, {out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    // Without capture, only the report pipe is open. poll ignores the negative descriptors of the
    // other two.
    if (!report_read && !out_read && !err_read) break;
    int wait_ms = -1;
    if (ended) {
      const auto since = std::chrono::steady_clock::now() - *ended;
      wait_ms = kOutputGraceMs -
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
      if (wait_ms <= 0) break;
    }
    const int ready = poll(fds, 3, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    // A timeout or EINTR goes back to the top, where the grace check decides whether to stop.
    if (ready <= 0) continue;
    char buffer[1 << 14];
    UniqueFd* owners[3] = {&report_read, &out_read, &err_read};
    std::string* sinks[3] = {&report_bytes, &result.out, &result.err};
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();
        if (i == 0) ended = std::chrono::steady_clock::now();
      }
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ChildReport child_report;
  // A report of any other size, including none from a joining child that died, leaves the status
  // unknown.
  if (report_bytes.size() != sizeof child_report) {
    result.error = "the command's status was lost";
  } else {
    std::memcpy(&child_report, report_bytes.data(), sizeof child_report);
    if (child_report.entered_errno != 0) {
      result.error = std::string("cannot enter the sandbox: ") + std::strerror(child_report.entered_errno);
    } else if (WIFEXITED(child_report.wait_status)) {
      result.exit_code = WEXITSTATUS(child_report.wait_status);
    } else if (WIFSIGNALED(child_report.wait_status)) {
      result.signal = WTERMSIG(child_report.wait_status);
    }
    // After a timeout, the signal from the kill is still set alongside the error.
    if (child_report.timed_out != 0)
      result.error = "timed out after " + std::to_string(command.timeout_ms) + " ms";
  }
  return result;
}

// Returns 0 on success, 1 when the test side recorded new failures, 2 on an exception, 128 + N
// after signal N, and 127 when the callable could not be started.
int Sandbox::Run(const std::function<void()>& fn) {
  if (!Running()) {
    std::fprintf(stderr, "vorn-sandbox: the sandbox is not running\n");
    return 127;
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return 127;
  UniqueFd report_read(report[0]), report_write(report[1]);
  const pid_t owner = getpid();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return 127;
  if (child == 0) {
    // A timeout of 0 means JoinAndRun waits without limit.
    JoinAndRun(pidfd_, owner, report_write.get(), 0, [&] {
      if (chdir("/") != 0) _exit(127);
      // A log connection inherited from the test process would still lead
      // to the host's "/dev/log".
      closelog();
      // The failure count is read before and after within the child, so only failures recorded by
      // this callable count.
      const int failed_before = Failures();
      int code = 0;
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vorn-sandbox: exception from the callable: %s\n", e.what());
        code = 2;
      } catch (...) {
        std::fprintf(stderr, "vorn-sandbox: exception from the callable\n");
        code = 2;
      }
      if (code == 0 && Failures() > failed_before) code = 1;
      // _exit skips stdio flushing, so output would otherwise be lost.
      std::fflush(nullptr);
      _exit(code);
    });
  }
  report_write.reset();
  ChildReport child_report;
  // Blocks until the joining child reports or exits.
  const bool reported = ReadReport(report_read.get(), &child_report);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!reported) return 127;
  if (child_report.entered_errno != 0) {
    std::fprintf(stderr, "vorn-sandbox: cannot enter the sandbox: %s\n",
                 std::strerror(child_report.entered_errno));
    return 127;
  }
  if (WIFSIGNALED(child_report.wait_status)) return 128 + WTERMSIG(child_report.wait_status);
  return WEXITSTATUS(child_report.wait_status);
}

std::optional<std::string> Sandbox::ReadFile(const std::string& path) const {
  UniqueFd fd = OpenInRoot(root_fd_, path, O_RDONLY);
  std::string text;
  if (!fd || !ReadToEnd(fd.get(), text)) return std::nullopt;
  return text;
}

bool Sandbox::WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  UniqueFd dir = OpenDirInRoot(root_fd_, internal::DirName(path), true);
  if (!dir) return false;
  UniqueFd fd(openat(dir.get(), internal::BaseName(path).c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  // fchmod is needed because open applies mode only to a newly created file, and then after the
  // umask.
  return fd && fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), content) && fd.close() == 0;
}

bool Sandbox::Exists(const std::string& path) const { return OpenInRoot(root_fd_, path, O_PATH).valid(); }

bool Sandbox::Remove(const std::string& path) {
  UniqueFd dir = OpenDirInRoot(root_fd_, internal::DirName(path), false);
  if (!dir) return false;
  const std::string name = internal::BaseName(path);
  // unlinkat fails on a directory with EISDIR. The retry with AT_REMOVEDIR removes it only if it
  // is empty.
  return unlinkat(dir.get(), name.c_str(), 0) == 0 ||
         (errno == EISDIR && unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0);
}

bool Sandbox::CopyIn(const std::string& host_path, const std::string& path) {
  UniqueFd source(open(host_path.c_str(), O_PATH | O_CLOEXEC));
  if (!source) {
    error_ = "open " + host_path + ": " + std::strerror(errno);
    return false;
  }
  UniqueFd dir = OpenDirInRoot(root_fd_, internal::DirName(path), true);
  if (!dir) {
    error_ = "open " + internal::DirName(path) + " in the sandbox: " + std::strerror(errno);
    return false;
  }
  try {
    // CopyTree reports its failures by throwing, and the message becomes error_.
    internal::CopyTree(source.get(), dir.get(), internal::BaseName(path));
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
  return true;
}

bool Sandbox::Request(const char* what) {
  std::string answer;
  // Succeeds only when the answer is exactly "ok" within the request timeout.
  return control_fd_ >= 0 && internal::SendMessage(control_fd_, what) &&
         internal::ReceiveMessage(control_fd_, &answer, kRequestTimeoutMs) && answer == "ok";
}

std::vector<SyslogLine> Sandbox::SyslogLines() {
  std::vector<SyslogLine> lines;
  // Messages already sent sit in the socket until the init reads them; the
  // round trip makes sure it has.
  if (!Request("sync")) return lines;
  for (const std::string& line : Split(ReadFile(kSyslogRecord).value_or(""), '\n')) {
    SyslogLine entry;
    // Lines that do not parse as a record are skipped.
    if (internal::ParseRecord(line, &entry)) lines.push_back(std::move(entry));
  }
  return lines;
}

bool Sandbox::ClearSyslog() { return Request("clear"); }

int Sandbox::InstallFlagCount() const {
  // Returns -1 without the emulator and 0 when the count file is missing.
  if (!emulator_) return -1;
  const std::optional<std::string> count = ReadFile(std::string(kEmulatorState) + "/install_flag.count");
  return count ? std::atoi(count->c_str()) : 0;
}

std::string Sandbox::InstallFlagBytes() const {
  return ReadFile(std::string(kEmulatorState) + "/install_flag.log").value_or("");
}

std::vector<std::string> Sandbox::BiosLog() const {
  return Split(ReadFile(std::string(kEmulatorState) + "/bios.log").value_or(""), '\n');
}

std::vector<std::string> Sandbox::MtdLog() const {
  return Split(ReadFile(std::string(kEmulatorState) + "/mtd.log").value_or(""), '\n');
}

std::optional<std::string> Sandbox::MtdPartition(int n) const {
  if (!emulator_ || n < 0) return std::nullopt;
  return ReadFile(std::string(kEmulatorState) + "/mtd/mtd" + std::to_string(n));
}

bool Sandbox::SetHwVersion(const std::string& text) {
  // Without the emulator the kernel file is a plain file of its own.
  if (!emulator_) return WriteFile("/proc/sys/kernel/vorn_hw_version", text);
  return WriteFile(std::string(kEmulatorState) + "/hw_version", text);
}

bool Sandbox::SetBiosClock(const std::string& hh_mm_ss) {
  return emulator_ && WriteFile(std::string(kEmulatorState) + "/bios_clock", hh_mm_ss + "\n");
}

bool Sandbox::SetBiosFailures(const std::vector<std::pair<uint32_t, int>>& failures) {
  std::string lines;
  for (const auto& [request, err] : failures) {
    char line[48];
    // Request 0x1A with error 5 gives "0x0000001A 5\n".
    std::snprintf(line, sizeof line, "0x%08X %d\n", request, err);
    lines += line;
  }
  // Without the emulator this returns false and writes nothing.
  return emulator_ && WriteFile(std::string(kEmulatorState) + "/bios_fail", lines);
}

std::string Sandbox::PtyLog(const std::string& device) const {
  return ReadFile(std::string(kPtyDir) + "/" + internal::BaseName(device) + ".log").value_or("");
}

bool Sandbox::PtyRunning(const std::string& device) const {
  return Exists(std::string(kPtyDir) + "/" + internal::BaseName(device) + ".log.ready");
}

bool Sandbox::WriteLogMark(const std::string& text) {
  UniqueFd fd = OpenInRoot(root_fd_, std::string(kWriteLogMount) + "/" + id_ + "/marker", O_WRONLY);
  if (!fd || !WriteAll(fd.get(), text) || fd.close() != 0) {
    error_ = "mark the write log: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

bool Sandbox::CopyWriteLog(const std::string& host_dir) {
  const auto copy = [&](const std::string& from, const std::string& to) {
    UniqueFd in = OpenInRoot(root_fd_, from, O_RDONLY);
    UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // why starts out as the reason either open failed. CopySparse may replace it with its own.
    std::string why = std::strerror(errno);
    if (in && out && writelog::CopySparse(in.get(), out.get(), &why) && out.close() == 0) return true;
    error_ = "copy " + from + " to " + to + ": " + why;
    return false;
  };
  const std::string state = kWriteLogState;
  std::error_code ec;
  std::filesystem::create_directories(host_dir + "/base", ec);
  if (ec) {
    error_ = "create " + host_dir + "/base: " + ec.message();
    return false;
  }
  // The log before the system-log record: the record then holds every
  // message a record of the log points to.
  if (!copy(state + "/log", host_dir + "/log") || !Request("sync") ||
      !copy(kSyslogRecord, host_dir + "/syslog"))
    return false;
  UniqueFd dir = OpenInRoot(root_fd_, state + "/base", O_RDONLY | O_DIRECTORY);
  // fdopendir takes over the descriptor, so it is released here and closed by closedir.
  DIR* listing = dir ? fdopendir(dir.release()) : nullptr;
  if (listing == nullptr) {
    error_ = "read " + state + "/base: " + std::strerror(errno);
    return false;
  }
  bool copied = true;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // Skips ".", ".." and any other name beginning with a dot.
    if (name[0] == '.') continue;
    // After the first failed copy, && stops further copies, but the listing is still read through
    // to the end.
    copied = copied && copy(state + "/base/" + name, host_dir + "/base/" + name);
  }
  closedir(listing);
  return copied;
}

std::vector<std::string> Sandbox::DoubleCalls(const std::string& name) const {
  return Split(ReadFile(std::string(kDoubleDir) + "/" + name + ".calls").value_or(""), '\n');
}

bool Sandbox::SetDouble(const std::string& name, const DoubleBehaviour& behaviour) {
  const std::string base = std::string(kDoubleDir) + "/" + name;
  const auto set = [&](const char* suffix, bool wanted, const std::string& value) {
    const std::string path = base + suffix;
    // A file exists only for a non-default value. Removing it also counts as success when it is
    // already absent.
    return wanted ? WriteFile(path, value) : (Remove(path) || !Exists(path));
  };
  return set(".exit", behaviour.exit_code != 0, std::to_string(behaviour.exit_code)) &&
         set(".stdout", !behaviour.stdout_text.empty(), behaviour.stdout_text) &&
         set(".signal", behaviour.signal != 0, std::to_string(behaviour.signal)) &&
         set(".sleep", behaviour.sleep_ms != 0, std::to_string(behaviour.sleep_ms));
}

}  // namespace vorn::sandbox
