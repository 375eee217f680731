// The runner family under the library's program runners and the updater's
// shell commands: how a run ended, the shell line, and shell words.
#include "lib/proc_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/scope_exit.h"
#include "lib/proc.h"
#include "tests/lib/proc_test_fixture.h"

namespace {

using How = vorn::proc::Ended::How;
using vorn::test::ReadFile;
using ProcRunTest = vorn::test::ChildProcessTest;

// A program that cannot be executed is told apart from one that ran and
// ended with the same status; where the child's descriptors are closed only
// the status tells.
TEST_F(ProcRunTest, RunTellsHowTheProgramEnded) {
  struct Case {
    const char* program;
    const char* script;
    unsigned int flags;
    How how;
    int value;
  } const cases[] = {
      {"/bin/sh", "exit 0", 0, How::kExited, 0},
      {"/bin/sh", "exit 255", 0, How::kExited, 255},
      {"/bin/sh", "kill -9 $$", VLIBC_FORK_NULL_STDIO, How::kSignaled, 9},
      {"/nonexistent/program", "", 0, How::kNotExecuted, ENOENT},
      {"/bin", "", VLIBC_FORK_NULL_STDIO, How::kNotExecuted, EACCES},
      {"/nonexistent/program", "", VLIBC_FORK_CLOSE_FDS, How::kExited, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.script);
    const char* const argv[] = {c.program, "-c", c.script, nullptr};
    const vorn::proc::Ended ended = vorn::proc::Run(c.program, argv, c.flags, 255);
    EXPECT_EQ(ended.how, c.how);
    EXPECT_EQ(ended.value, c.value);
  }
}

TEST_F(ProcRunTest, ShellRunsTheLineWhereTheCallerIs) {
  ASSERT_EQ(setenv("VORN_PROC_TEST", "kept", 1), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  vorn::ScopeExit restore([&] {
    unsetenv("VORN_PROC_TEST");
    (void)!chdir(cwd);
  });
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(vorn::proc::Shell("echo \"$VORN_PROC_TEST\" > out; exit 3"), 3);
  EXPECT_EQ(ReadFile(dir_ + "/out"), "kept\n");
  // A shell ended by a signal did not succeed.
  EXPECT_EQ(vorn::proc::Shell("kill -9 $$"), 137);
  EXPECT_EQ(vorn::proc::Shell("true"), 0);
  EXPECT_EQ(vorn::proc::Shell(nullptr), -1);
}

TEST(ShellQuote, KeepsEveryWordOneWord) {
  const std::string words[] = {"",     "plain",   "a b",   "it's", "$(reboot)",
                               "`id`", "a;b|c&d", "\"q\"", "x\ny", "'''"};
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    // The shell hands back exactly the word.
    std::string echoed;
    FILE* pipe = popen(("printf '%s|' " + vorn::proc::ShellQuote(word)).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) echoed.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(echoed, word + "|");
  }
}

}  // namespace
