// The fork with its child clean-up and the program runner, checked from the
// programs' side: what /bin/sh finds in /proc about itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/base/scope_exit.h"
#include "lib/error.h"
#include "lib/proc.h"
#include "tests/lib/proc_test_fixture.h"

namespace {

using vorn::test::ReadFile;
using ProcExecTest = vorn::test::ChildProcessTest;

// The parent sets an extra environment variable and a nice value of 5. The program is expected to
// see only PATH and a nice value of 0, so the runner replaces the environment and resets the
// priority.
TEST_F(ProcExecTest, ExecRunsTheProgramInACleanChild) {
  ASSERT_EQ(setenv("VORN_PROC_TEST", "visible", 1), 0);
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
  // Puts the parent's environment and priority back, even when an ASSERT returns early.
  vorn::ScopeExit restore([] {
    unsetenv("VORN_PROC_TEST");
    (void)setpriority(PRIO_PROCESS, 0, 0);
  });
  // Passed as the shell's $0, where the script writes its report.
  const std::string out = dir_ + "/report";
  // Collected in a subshell, so that the shell's own descriptors stay as the
  // runner left them.
  const char* script =
      "r=$(tr '\\0' '\\n' < /proc/$$/cmdline; echo --; tr '\\0' '\\n' < /proc/$$/environ; echo --;"
      " readlink /proc/$$/cwd /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; echo --;"
      " cut -d' ' -f6,19 /proc/$$/stat; echo $$); printf '%s\\n' \"$r\" > \"$0\"";
  // The first argument after the script becomes $0 and "two words" becomes $1. The command line
  // then has five entries.
  ASSERT_EQ(VLIBCExec("/bin/sh", "-c", script, out.c_str(), "two words"), 0);

  const std::string report = ReadFile(out);
  std::istringstream lines(report);
  std::string section[4];
  std::string line;
  // The counter i moves on only at a "--" line. The fourth section, with the stat fields and the
  // pid, runs to the end of the file.
  for (int i = 0; i < 4 && std::getline(lines, line);) {
    if (line == "--") {
      ++i;
    } else {
      section[i] += line + "\n";
    }
  }
  // tr turned each NUL separator of /proc/.../cmdline into a newline, so each argument appears as
  // its own line.
  EXPECT_EQ(section[0], "/bin/sh\n-c\n" + std::string(script) + "\n" + out + "\ntwo words\n");
  // PATH is the only variable the program receives.
  EXPECT_EQ(section[1], "PATH=" + std::string(getenv("PATH")) + "\n");
  // The working directory is / and standard input, output and error are all /dev/null.
  EXPECT_EQ(section[2], "/\n/dev/null\n/dev/null\n/dev/null\n");
  // A new session led by the shell itself, at nice value 0.
  std::istringstream stat(section[3]);
  std::string session, nice, pid;
  stat >> session >> nice >> pid;
  // A session id equal to the shell's own pid means the shell leads its own session.
  EXPECT_EQ(session, pid);
  EXPECT_EQ(nice, "0");
}

TEST_F(ProcExecTest, ExecWithoutPathLeavesAnEmptyEnvironment) {
  const std::string saved = getenv("PATH");
  // With PATH unset in the parent, there is nothing for the runner to pass on.
  ASSERT_EQ(unsetenv("PATH"), 0);
  vorn::ScopeExit restore([&] { setenv("PATH", saved.c_str(), 1); });
  const std::string out = dir_ + "/env";
  // Shell built-ins only: without PATH the shell may not find programs.
  ASSERT_EQ(VLIBCExec("/bin/sh", "-c", "read -r x < /proc/$$/environ; echo \"[$x]\" > \"$0\"", out.c_str(),
                      nullptr),
            0);
  // read finds an empty environment file, so x is empty.
  EXPECT_EQ(ReadFile(out), "[]\n");
}

// An exit code comes back as it is, and so does 255 when exec fails. Death by a signal gives -1
// together with VLIBC_ERR_EXEC.
TEST_F(ProcExecTest, ExeclReportsTheOutcomeOfTheProgram) {
  const std::string plain = dir_ + "/not-executable";
  // A shebang script with mode 0644 cannot be executed, so it takes the same path as a missing
  // program.
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  struct Case {
    const char* program;
    const char* script;
    int result;
  } const cases[] = {
      {"/bin/sh", "exit 0", 0},
      {"/bin/sh", "exit 3", 3},
      {"/bin/sh", "exit 254", 254},
      {"/bin/sh", "kill -9 $$", -1},
      {"/nonexistent/program", "exit 0", 255},
      {plain.c_str(), "exit 0", 255},
  };
  for (const auto& c : cases) {
    // Clears the error code first, so the check below sees only what this call set.
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCExecl(c.program, VLIBC_FORK_NULL_STDIO, "-c", c.script, nullptr), c.result)
        << c.program << " " << c.script;
    EXPECT_EQ(VLIBCErrGet(), c.result == -1 ? VLIBC_ERR_EXEC : 0) << c.script;
  }
}

// SA_NOCLDWAIT normally makes the kernel discard a child's exit status. The runner still returns
// 3, and afterwards the caller's disposition is found unchanged.
TEST_F(ProcExecTest, ExecCollectsTheStatusDespiteNoChildWait) {
  struct sigaction discard {};
  discard.sa_handler = SIG_DFL;
  discard.sa_flags = SA_NOCLDWAIT;
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGCHLD, &discard, &original), 0);
  vorn::ScopeExit restore([&] { sigaction(SIGCHLD, &original, nullptr); });

  EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit 3", nullptr, nullptr), 3);
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
  EXPECT_NE(after.sa_flags & SA_NOCLDWAIT, 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// Descriptors without close-on-exec reach the program unless the flags ask
// for them to be closed.
TEST_F(ProcExecTest, CloseFdsFlagClosesInheritedDescriptors) {
  const int fd = open("/dev/null", O_RDONLY);
  // It must be above 2, so the runner does not replace it as one of the standard descriptors.
  ASSERT_GT(fd, 2);
  vorn::ScopeExit closeFd([fd] { close(fd); });
  // The shell exits 0 if the descriptor is open in it and 1 if it is not.
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(fd);
  struct Case {
    unsigned int flags;
    int result;  // 0: the descriptor is open in the program
  } const cases[] = {
      {0x0BB, 0},
      {0x0BB | VLIBC_FORK_CLOSE_FDS, 1},
      {VLIBC_FORK_CLOSE_FDS, 1},
      {VLIBC_FORK_RELEASE_LOCKS, 0},
  };
  // In these four cases, only the presence of VLIBC_FORK_CLOSE_FDS changes the result.
  for (const auto& c : cases) {
    EXPECT_EQ(VLIBCExecl("/bin/sh", c.flags, "-c", probe.c_str(), nullptr), c.result) << std::hex << c.flags;
  }
}

// The ids a program runs with, as /proc/self/status shows them to dd.
TEST_F(ProcExecTest, OwnerCredentialsFlagRunsAsTheFileOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string outDir = dir_ + "/out";
  ASSERT_EQ(mkdir(outDir.c_str(), 0777), 0);
  // chmod after mkdir, because the umask may have removed bits. Every account the program may run
  // as must be able to create its output file here.
  ASSERT_EQ(chmod(outDir.c_str(), 0777), 0);
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    unsigned int flags;
    int result;
    const char* uidLine;  // real and effective user id; null: not run
    const char* gidLine;
  } const cases[] = {
      {"nobody", 65534, 65534, VLIBC_EXEC_OWNER_CREDENTIALS, 0, "Uid:\t65534\t65534", "Gid:\t65534\t65534"},
      {"group1", 1, 1, VLIBC_EXEC_OWNER_CREDENTIALS, 0, "Uid:\t0\t1", "Gid:\t0\t1"},
      {"ignored", 65534, 65534, 0, 0, "Uid:\t0\t0", "Gid:\t0\t0"},
      {"no-account", 54321, 54321, VLIBC_EXEC_OWNER_CREDENTIALS, 255, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string program = dir_ + "/dd-" + c.name;
    // A separate copy of dd for each case, so each can have its own owner. copy_file fails if the
    // target already exists.
    std::filesystem::copy_file("/bin/dd", program);
    ASSERT_EQ(chown(program.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::string out = outDir + "/" + c.name;
    const std::string of = "of=" + out;
    // dd copies its own /proc/self/status to the output file.
    EXPECT_EQ(
        VLIBCExecl(program.c_str(), c.flags, "if=/proc/self/status", of.c_str(), "status=none", nullptr),
        c.result)
        << c.name;
    if (c.uidLine == nullptr) {
      // A program refused for lack of an account never runs, so no output file may exist.
      EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
      continue;
    }
    const std::string status = ReadFile(out);
    // The tab after the expected fields ends the match at a field boundary, so "Uid:\t0\t1" cannot
    // match "Uid:\t0\t10".
    EXPECT_NE(status.find(std::string(c.uidLine) + "\t"), std::string::npos) << c.name << "\n" << status;
    EXPECT_NE(status.find(std::string(c.gidLine) + "\t"), std::string::npos) << c.name << "\n" << status;
  }
}

// The parent and the child both flush the same buffered text. Only one copy reaches the file if
// the buffer was already empty when VLIBCProcFork forked.
TEST_F(ProcExecTest, ForkFlushesBufferedOutputOnce) {
  const std::string path = dir_ + "/buffered";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("written once", file);
  const int pid = VLIBCProcFork(0);
  if (pid == 0) {
    std::fflush(file);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::fclose(file);
  EXPECT_EQ(ReadFile(path), "written once");
}

TEST_F(ProcExecTest, DetachedChildIsNotTheCallersChild) {
  const std::string path = dir_ + "/grandchild";
  const std::string ready = path + ".done";
  // In the caller, a detached fork returns 1 instead of a pid, and the code that runs the branch
  // below does not return to the test.
  const int rc = VLIBCProcFork(VLIBC_FORK_DETACH | VLIBC_FORK_NULL_STDIO);
  if (rc == 0) {
    std::ofstream(path) << getppid() << " " << getsid(0) << "\n";
    // Written under one name and then renamed, so the parent never reads a half-written report.
    std::rename(path.c_str(), ready.c_str());
    _exit(0);
  }
  EXPECT_EQ(rc, 1);
  // Waits at most 500 × 10 ms, which is 5 seconds, for the report.
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream report(ReadFile(ready));
  pid_t parent = 0;
  report >> parent;
  EXPECT_GT(parent, 0);
  // The grandchild's parent is some process other than the test, so it is not the test's child to
  // wait for.
  EXPECT_NE(parent, getpid());
}

// A process that may not have children: every runner reports the failure
// and gives back what it took. Checked in a child that is not root, whose
// process limit is then binding; it answers with a bit per failed check.
TEST_F(ProcExecTest, ForkFailuresAreReportedAndCleanedUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const pid_t pid = fork();
  if (pid == 0) {
    const struct rlimit none = {0, 0};
    // The group ids must be changed first: once the user ids are 65534, setresgid is no longer
    // permitted.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
        setrlimit(RLIMIT_NPROC, &none) != 0) {
      // 0x80 marks a failed setup and stays apart from the check bits 0x01 to 0x40.
      _exit(0x80);
    }
    // Counts the open descriptors. The iterator's own descriptor is counted in both calls alike.
    const auto openFds = [] {
      return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                           std::filesystem::directory_iterator());
    };
    const auto before = openFds();
    int failed = 0;
    if (VLIBCProcFork(0) != -1 || VLIBCErrGet() != VLIBC_ERR_FORK) failed |= 0x01;
    if (VLIBCProcFork(VLIBC_FORK_DETACH) != -1 || VLIBCErrGet() != VLIBC_ERR_FORK) failed |= 0x02;
    // Exec reports a fork failure as VLIBC_ERR_EXEC, unlike the fork and popen calls.
    if (VLIBCExec("/bin/true", nullptr, nullptr, nullptr, nullptr) != -1 || VLIBCErrGet() != VLIBC_ERR_EXEC) {
      failed |= 0x04;
    }
    if (VLIBCPopen("/bin/true", "r", nullptr) != nullptr || VLIBCErrGet() != VLIBC_ERR_FORK) failed |= 0x08;
    if (VLIBCPopen("/bin/cat", "w", nullptr) != nullptr || VLIBCErrGet() != VLIBC_ERR_FORK) failed |= 0x10;
    if (VLIBCProcForkCloseIO() != -1) failed |= 0x20;
    // Every failed call must have closed any pipe or other descriptor it opened.
    if (openFds() != before) failed |= 0x40;
    _exit(failed);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // The exit status is the mask of failed checks, so 0 means every check held.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks 0x" << std::hex << WEXITSTATUS(status);
}

TEST_F(ProcExecTest, ForkCloseIoGivesTheChildNullStdio) {
  const int pid = VLIBCProcForkCloseIO();
  if (pid == 0) {
    bool ok = true;
    for (const char* fd : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}) {
      std::error_code ec;
      // The error_code overload does not throw. A failed read gives an empty path, which differs
      // from /dev/null.
      ok = ok && std::filesystem::read_symlink(fd, ec) == "/dev/null";
    }
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
