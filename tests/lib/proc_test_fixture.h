// Shared by the process tests: a temporary directory that programs running
// under other accounts can reach, and the check that nothing the library
// started is left to the caller.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "tests/support/files.h"

namespace vorn::test {

class ChildProcessTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chmod(dir_.c_str(), 0755), 0); }
  // Every runner waits for what it started: no child, running or ended, may
  // be left behind.
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
    EXPECT_EQ(errno, ECHILD);
  }
  TempDir tmp_{"vorn-proc"};
  const std::string dir_ = tmp_.path();
};

}  // namespace vorn::test
