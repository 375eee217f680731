#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/base/scope_exit.h"
#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/proc.h"

namespace {

// A caller's errno that no helper of the library sets by itself.
constexpr int kCallerErrno = ENOTRECOVERABLE;

void IgnoreSignal(int) {}

// Delivers SIGUSR1 to the test without SA_RESTART, so a blocked read or write
// of the test fails with EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &saved_);
  }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;
  ~InterruptingSignal() { sigaction(SIGUSR1, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// A helper process that interrupts the test once it is blocked, then lets it
// go on through fn; it ends with status 0 when fn succeeded.
template <typename F>
pid_t InterruptThen(F fn) {
  const pid_t test = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    usleep(100 * 1000);
    kill(test, SIGUSR1);
    usleep(200 * 1000);
    _exit(fn() ? 0 : 1);
  }
  return pid;
}

// The wait status of the ended child pid.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ProcFgets, RetriesAnInterruptedReadAndKeepsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  vorn::UniqueFd writeEnd(fds[1]);
  std::FILE* stream = fdopen(fds[0], "r");
  ASSERT_NE(stream, nullptr);
  vorn::ScopeExit closeStream([stream] { std::fclose(stream); });
  InterruptingSignal signal;
  const pid_t helper = InterruptThen([&] { return write(writeEnd.get(), "line\n", 5) == 5; });

  char buf[32] = {};
  errno = kCallerErrno;
  char* line = VLIBCProcFgets(buf, sizeof buf, stream);
  const int after = errno;
  EXPECT_EQ(Reap(helper), 0) << "the helper failed to feed the pipe";
  EXPECT_EQ(line, buf);
  EXPECT_STREQ(buf, "line\n");
  EXPECT_EQ(after, kCallerErrno);
}

TEST(ProcFgets, RefusesBadArgumentsAndKeepsErrno) {
  std::FILE* stream = std::fopen("/dev/null", "r");
  ASSERT_NE(stream, nullptr);
  vorn::ScopeExit closeStream([stream] { std::fclose(stream); });
  char buf[8] = "intact";
  struct Case {
    char* buf;
    int size;
    std::FILE* stream;
  } const cases[] = {{buf, 0, stream}, {buf, -1, stream}, {nullptr, 8, stream}, {buf, 8, nullptr}};
  for (const auto& c : cases) {
    errno = kCallerErrno;
    EXPECT_EQ(VLIBCProcFgets(c.buf, c.size, c.stream), nullptr);
    EXPECT_EQ(errno, kCallerErrno);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  }
  EXPECT_STREQ(buf, "intact");
  // The end of the input is a null result too, but not an error.
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCProcFgets(buf, sizeof buf, stream), nullptr);
  EXPECT_EQ(VLIBCErrGet(), 0);
}

TEST(ProcWrite, RetriesAnInterruptedWriteAndKeepsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  vorn::UniqueFd readEnd(fds[0]);
  vorn::UniqueFd writeEnd(fds[1]);
  // Fill the pipe so that the next write blocks until the helper reads.
  ASSERT_EQ(fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  while (write(writeEnd.get(), chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(fcntl(writeEnd.get(), F_SETFL, 0), 0);
  InterruptingSignal signal;
  const pid_t helper = InterruptThen([&] {
    char buf[4096];
    return read(readEnd.get(), buf, sizeof buf) > 0;
  });

  errno = kCallerErrno;
  const ssize_t written = VLIBCProcWrite(writeEnd.get(), "0123456789", 10);
  const int after = errno;
  EXPECT_EQ(Reap(helper), 0) << "the helper failed to feed the pipe";
  EXPECT_EQ(written, 10);
  EXPECT_EQ(after, kCallerErrno);
}

TEST(ProcWrite, FailuresKeepErrno) {
  const int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  vorn::UniqueFd readOnlyOwner(readOnly);
  const int devNull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);
  vorn::UniqueFd owner(devNull);
  struct Case {
    int fd;
    const char* data;
    size_t size;
    int code;  // VLIBC_ERR_PARAM, or 0 for a failed write
  } const cases[] = {
      {-1, "x", 1, VLIBC_ERR_PARAM},
      {devNull, nullptr, 1, VLIBC_ERR_PARAM},
      {devNull, "x", 0, VLIBC_ERR_PARAM},
      {readOnly, "x", 1, 0},
  };
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    errno = kCallerErrno;
    EXPECT_EQ(VLIBCProcWrite(c.fd, c.data, c.size), -1) << c.fd;
    EXPECT_EQ(errno, kCallerErrno) << c.fd;
    EXPECT_EQ(VLIBCErrGet(), c.code) << c.fd;
  }
}

TEST(PidFileRead, ReadsTheLeadingNumber) {
  char tmpl[] = "/tmp/vorn-proc-pid.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  vorn::ScopeExit cleanup([&] { std::filesystem::remove_all(dir); });
  struct Case {
    const char* content;  // null: no file
    std::uint32_t result;
  } const cases[] = {
      {"1234\n", 1234}, {"1234", 1234}, {"  77\n", 77}, {"42 trailing text\n", 42},
      {"", 0},          {"abc\n", 0},   {"\n", 0},      {nullptr, 0xFFFFFFFFu},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir + "/pid" + std::to_string(n++);
    if (c.content != nullptr) std::ofstream(path) << c.content;
    EXPECT_EQ(VLIBCPidFileRead(path.c_str()), c.result) << (c.content ? c.content : "(missing)");
  }
  EXPECT_EQ(VLIBCPidFileRead(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(VLIBCPidFileRead(dir.c_str()), 0u);  // opens, but holds no number
}

TEST(ProcAlive, TellsLiveFromGoneProcesses) {
  EXPECT_EQ(VLIBCProcAlive(getpid()), 1);

  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  Reap(gone);
  EXPECT_EQ(VLIBCProcAlive(gone), 0);

  // Refused for lack of permission still means the process is there.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const pid_t test = getpid();
  const pid_t probe = fork();
  if (probe == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(VLIBCProcAlive(test) == 1 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
