/*
 * Exercises the pipe runner, VLIBCPopen with variadic arguments and VLIBCPopenArgv with an array,
 * by running /bin/sh, cat and echo and checking what the caller reads, writes and gets back from
 * VLIBCPclose. Mode letters choose the direction (r or w), where standard error goes (B, E),
 * close-on-exec on the caller's end (e), and running as the program file's owner (p). VLIBCPclose
 * returns the raw wait status, and it refuses null, foreign and already closed streams. Pipes
 * opened at the same moment, from one thread or several, must not hold each other's descriptors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/error.h"
#include "lib/proc.h"
#include "tests/lib/proc_test_fixture.h"

namespace {

using vorn::test::ReadFile;
using ProcPopenTest = vorn::test::ChildProcessTest;

// Reads in chunks of up to 255 characters until end of input. A longer line is appended piece by
// piece, so it comes back whole.
std::string ReadAll(std::FILE* stream) {
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, stream) != nullptr) text += buf;
  return text;
}

// B adds standard error to the read stream, and E gives standard error alone, even together with
// B. Lower-case e changes nothing that is read, and the letters may come in any order.
TEST_F(ProcPopenTest, ReadModesChooseTheOutputStreams) {
  struct Case {
    const char* mode;
    const char* output;
  } const cases[] = {
      {"r", "out\n"},  {"rB", "out\nerr\n"}, {"Br", "out\nerr\n"},
      {"rE", "err\n"}, {"re", "out\n"},      {"rBE", "err\n"},
  };
  for (const auto& c : cases) {
    std::FILE* stream = VLIBCPopen("/bin/sh", c.mode, "-c", "echo out; echo err >&2", nullptr);
    ASSERT_NE(stream, nullptr) << c.mode;
    EXPECT_EQ(ReadAll(stream), c.output) << c.mode;
    EXPECT_EQ(VLIBCPclose(stream), 0) << c.mode;
  }
}

// The program's standard input is /dev/null when the caller reads, its
// output and error are /dev/null when the caller writes.
TEST_F(ProcPopenTest, UnusedStandardDescriptorsAreNull) {
  std::FILE* reader = VLIBCPopen("/bin/sh", "r", "-c", "readlink /proc/$$/fd/0 /proc/$$/fd/2", nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(ReadAll(reader), "/dev/null\n/dev/null\n");
  EXPECT_EQ(VLIBCPclose(reader), 0);

  const std::string out = dir_ + "/links";
  // In write mode, standard output and error are /dev/null. The script therefore reports through
  // the file named by $0.
  std::FILE* writer =
      VLIBCPopen("/bin/sh", "w", "-c", "r=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); echo \"$r\" > \"$0\"",
                 out.c_str(), nullptr);
  ASSERT_NE(writer, nullptr);
  // Closing at once gives the shell end of input. VLIBCPclose then waits for it to finish.
  EXPECT_EQ(VLIBCPclose(writer), 0);
  EXPECT_EQ(ReadFile(out), "/dev/null\n/dev/null\n");
}

TEST_F(ProcPopenTest, WriteModeFeedsTheProgramsInput) {
  const std::string out = dir_ + "/copy";
  std::FILE* stream = VLIBCPopen("/bin/sh", "w", "-c", "cat > \"$0\"", out.c_str(), nullptr);
  ASSERT_NE(stream, nullptr);
  std::fputs("first line\nsecond line\n", stream);
  EXPECT_EQ(VLIBCPclose(stream), 0);
  EXPECT_EQ(ReadFile(out), "first line\nsecond line\n");
}

TEST_F(ProcPopenTest, ArgvIsPassedAsItIs) {
  // argv[0] is passed on as given rather than replaced by the path, and "arg one" stays one
  // argument.
  const char* const argv[] = {"shown-name", "-c", "tr '\\0' '|' < /proc/$$/cmdline", "arg one", nullptr};
  std::FILE* stream = VLIBCPopenArgv("/bin/sh", "r", argv);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(stream), std::string("shown-name|-c|") + argv[2] + "|arg one|");
  EXPECT_EQ(VLIBCPclose(stream), 0);

  stream = VLIBCPopen("/bin/echo", "r", "a", "b c", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(stream), "a b c\n");
  EXPECT_EQ(VLIBCPclose(stream), 0);
}

// The status is not decoded. Exit 1 gives 256, which is 1 << 8, and death by SIGKILL gives the
// signal number itself. A missing program still yields a stream, and its failure shows as exit 127
// << 8.
TEST_F(ProcPopenTest, PcloseReturnsTheRawWaitStatus) {
  struct Case {
    const char* program;
    const char* script;
    int status;
  } const cases[] = {
      {"/bin/sh", "exit 0", 0},
      {"/bin/sh", "exit 1", 256},
      {"/bin/sh", "kill -9 $$", SIGKILL},
      {"/nonexistent/program", "", 127 << 8},
  };
  for (const auto& c : cases) {
    std::FILE* stream = VLIBCPopen(c.program, "r", "-c", c.script, nullptr);
    ASSERT_NE(stream, nullptr) << c.script;
    EXPECT_EQ(VLIBCPclose(stream), c.status) << c.program << " " << c.script;
  }
}

TEST_F(ProcPopenTest, RefusesBadArguments) {
  const char* const argv[] = {"sh", nullptr};
  struct Case {
    const char* path;
    const char* mode;
    const char* const* argv;
  } const cases[] = {
      {"/bin/sh", "rw", argv}, {"/bin/sh", "", argv}, {"/bin/sh", "rx", argv},    {"/bin/sh", "B", argv},
      {"/bin/sh", "R", argv},  {nullptr, "r", argv},  {"/bin/sh", nullptr, argv}, {"/bin/sh", "r", nullptr},
  };
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCPopenArgv(c.path, c.mode, c.argv), nullptr) << (c.mode ? c.mode : "(null)");
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
    // The variadic form cannot express a null argv, so only the array form is checked for it.
    if (c.argv == nullptr) continue;
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCPopen(c.path, c.mode, "-c", "exit 0", nullptr), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  }
}

TEST_F(ProcPopenTest, PcloseRefusesForeignStreams) {
  EXPECT_EQ(VLIBCPclose(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);

  std::FILE* foreign = std::fopen("/dev/null", "r");
  ASSERT_NE(foreign, nullptr);
  // A stream not opened by VLIBCPopen is refused with VLIBC_ERR_WAIT and remains the caller's to
  // close.
  EXPECT_EQ(VLIBCPclose(foreign), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WAIT);
  std::fclose(foreign);

  // A stream closed once is no longer the pipe runner's.
  std::FILE* stream = VLIBCPopen("/bin/sh", "r", "-c", "exit 0", nullptr);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(VLIBCPclose(stream), 0);
  EXPECT_EQ(VLIBCPclose(stream), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WAIT);
}

// Only the lower-case e sets FD_CLOEXEC on the caller's end of the pipe.
TEST_F(ProcPopenTest, LowerCaseEKeepsTheStreamCloseOnExec) {
  for (const char* mode : {"r", "re", "w", "we"}) {
    // With no arguments, cat in read mode reads /dev/null and ends. In write mode it ends at
    // VLIBCPclose.
    std::FILE* stream = VLIBCPopen("/bin/cat", mode, nullptr);
    ASSERT_NE(stream, nullptr) << mode;
    const int flags = fcntl(fileno(stream), F_GETFD);
    EXPECT_EQ((flags & FD_CLOEXEC) != 0, std::string(mode).find('e') != std::string::npos) << mode;
    EXPECT_EQ(VLIBCPclose(stream), 0) << mode;
  }
}

// A later program must not hold an earlier program's input open: that one
// would never see the end of its input.
TEST_F(ProcPopenTest, ProgramsDoNotInheritOtherPipeStreams) {
  std::FILE* first = VLIBCPopen("/bin/cat", "w", nullptr);
  ASSERT_NE(first, nullptr);
  // Prints "leaked" only if the descriptor number of the first pipe is open in the second program.
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(fileno(first)) + " && echo leaked";
  std::FILE* second = VLIBCPopen("/bin/sh", "r", "-c", probe.c_str(), nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ReadAll(second), "");
  EXPECT_EQ(VLIBCPclose(first), 0);
  // 256 is exit 1 from the failed test -e. If the second program had held the first pipe open, cat
  // would never see end of input and closing the first stream would not return.
  EXPECT_EQ(VLIBCPclose(second), 256);
}

// The p letter works in either position. An owner with no account still yields a stream, but the
// program does not run: the output is empty and the status is 127 << 8.
TEST_F(ProcPopenTest, OwnerLetterRunsAsTheFileOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    const char* mode;
    const char* uidLine;  // null: the program is not run
  } const cases[] = {
      {"nobody", 65534, 65534, "rp", "Uid:\t65534\t65534\t"},
      {"group1", 1, 1, "pr", "Uid:\t0\t1\t"},
      {"plain", 65534, 65534, "r", "Uid:\t0\t0\t"},
      {"no-account", 54321, 54321, "rp", nullptr},
  };
  for (const auto& c : cases) {
    const std::string program = dir_ + "/cat-" + c.name;
    std::filesystem::copy_file("/bin/cat", program);
    ASSERT_EQ(chown(program.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    // cat prints its own /proc/self/status, which shows the ids it runs with.
    std::FILE* stream = VLIBCPopen(program.c_str(), c.mode, "/proc/self/status", nullptr);
    ASSERT_NE(stream, nullptr) << c.name;
    const std::string status = ReadAll(stream);
    const int rc = VLIBCPclose(stream);
    if (c.uidLine == nullptr) {
      EXPECT_EQ(status, "") << c.name;
      EXPECT_EQ(rc, 127 << 8) << c.name;
    } else {
      EXPECT_NE(status.find(c.uidLine), std::string::npos) << c.name << "\n" << status;
      EXPECT_EQ(rc, 0) << c.name;
    }
  }
}

// Threads opening and closing pipes at once: every program sees the end of
// its input, so every close returns.
TEST_F(ProcPopenTest, ConcurrentPipesAllFinish) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread updates only its own slot of failures, and the slots are read only after every
    // thread has been joined.
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 25; ++i) {
        std::FILE* stream = VLIBCPopen("/bin/cat", "w", nullptr);
        if (stream == nullptr) {
          ++failures[t];
          continue;
        }
        std::fputs("data\n", stream);
        // A failure to open and a nonzero status from close are counted alike.
        if (VLIBCPclose(stream) != 0) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
