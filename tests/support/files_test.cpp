// The file helpers every test, fuzz harness and benchmark shares: a missing
// file is told from an empty one, modes are kept or set as asked, and a
// failure reaches the test as a GoogleTest failure through the hook the test
// programs install.
#include "tests/support/files.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace {

using vorn::test::ReadFile;
using vorn::test::ReadText;
using vorn::test::TempDir;
using vorn::test::TryReadFile;
using vorn::test::TryWriteFile;
using vorn::test::WriteFile;

mode_t Mode(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FilesTest, MissingFileIsToldFromEmptyOne) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "empty", ""));
  EXPECT_EQ(TryReadFile(dir / "empty"), std::optional<std::string>(""));
  EXPECT_EQ(ReadFile(dir / "empty"), "");
  EXPECT_EQ(ReadText(dir / "empty"), "");

  EXPECT_EQ(TryReadFile(dir / "missing"), std::nullopt);
  EXPECT_EQ(ReadFile(dir / "missing"), "");
  EXPECT_EQ(ReadText(dir / "missing"), "<none>");

  const std::string bytes("a\0b\n\xff", 5);
  ASSERT_TRUE(WriteFile(dir / "bytes", bytes));
  EXPECT_EQ(ReadFile(dir / "bytes"), bytes);
}

// Without a mode an existing file keeps its bits (the tests that chmod a
// file and then rewrite it rely on that); a given mode is applied whatever
// the umask.
TEST(FilesTest, ModesAreKeptOrSetAsAsked) {
  TempDir dir;
  const mode_t before = umask(022);
  ASSERT_TRUE(WriteFile(dir / "new", "x"));
  EXPECT_EQ(Mode(dir / "new"), 0644u);
  ASSERT_EQ(chmod((dir / "new").c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(dir / "new", "longer text"));
  EXPECT_EQ(Mode(dir / "new"), 0600u);
  EXPECT_EQ(ReadFile(dir / "new"), "longer text");
  ASSERT_TRUE(WriteFile(dir / "new", "y"));
  EXPECT_EQ(ReadFile(dir / "new"), "y");

  umask(077);
  ASSERT_TRUE(WriteFile(dir / "new", "z", 0755));
  EXPECT_EQ(Mode(dir / "new"), 0755u);
  ASSERT_TRUE(WriteFile(dir / "other", "z", 0750));
  EXPECT_EQ(Mode(dir / "other"), 0750u);
  umask(before);
}

TEST(FilesTest, FailuresReachTheTestUnlessHandedBack) {
  EXPECT_NONFATAL_FAILURE(WriteFile("/nonexistent-folder/file", "x"),
                          "cannot write /nonexistent-folder/file");
  EXPECT_NONFATAL_FAILURE(TempDir("nonexistent-folder/dir"), "mkdtemp /tmp/nonexistent-folder/dir");
  EXPECT_FALSE(TryWriteFile("/nonexistent-folder/file", "x"));
  EXPECT_FALSE(TryWriteFile("/nonexistent-folder/file", "x", 0644));
}

}  // namespace
