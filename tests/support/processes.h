// Processes for tests: runs a built tool as a child with chosen stdin,
// environment and directory and captures what it prints, starts and stops
// long-running tools, and gives tests that mount a private mount namespace
// of their own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

namespace vorn::test {

// $VORN_BUILD_DIR/bin/<name>. ctest sets the variable; a test program run by
// hand finds the build folder above its own folder (<build>/tests/).
inline std::string ToolPath(const char* name) {
  const char* build = std::getenv("VORN_BUILD_DIR");
  if (build != nullptr) return std::string(build) + "/bin/" + name;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "bin" / name).string();
}

struct ToolRun {
  std::vector<std::string> argv;  // argv[0] is also the program executed
  int stdin_fd = -1;              // -1: /dev/null
  std::vector<std::string> env;   // NAME=VALUE added to the test's own
  std::string cwd;                // empty: the test's own
};

struct ToolResult {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

namespace internal {
inline std::string DrainMemfd(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}
}  // namespace internal

// Output goes to memory files rather than pipes, so a chatty tool cannot
// block on a full pipe while the test waits for it to end.
inline ToolResult RunTool(const ToolRun& run) {
  ToolResult result;
  const int out = memfd_create("tool-out", MFD_CLOEXEC);
  const int err = memfd_create("tool-err", MFD_CLOEXEC);
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
    return result;
  }
  std::vector<char*> argv;
  for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = run.stdin_fd >= 0 ? run.stdin_fd : open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    for (const auto& e : run.env) putenv(const_cast<char*>(e.c_str()));
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "cannot run " << run.argv[0];
  } else {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.out = internal::DrainMemfd(out);
  result.err = internal::DrainMemfd(err);
  return result;
}

// Runs body in a forked child that has its own, private mount namespace, so
// every mount it makes vanishes with it even if it crashes. Failures the body
// records are printed by the child and show up here as a non-zero result.
inline int InPrivateMountNamespace(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::fprintf(stderr, "private mount namespace: %s\n", std::strerror(errno));
      _exit(2);
    }
    body();
    std::fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts a long-running tool that dies with the process that started it.
inline pid_t StartDaemon(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Stops a daemon with SIGTERM and gives its exit status (128 + signal if
// killed), or -1 when it does not end within the timeout.
inline int StopDaemon(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until pred() holds; false after the timeout.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vorn::test
