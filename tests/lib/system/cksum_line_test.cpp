// Writing a data line and cutting a subset out of a checksum file, the two
// ways checksum files are made on the appliance.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "lib/error.h"
#include "lib/system/cksum.h"
#include "lib/system/cksum_programs.h"
#include "tests/lib/system/cksum_fixture.h"

namespace {

using vorn::cksumtest::Counting;
using vorn::cksumtest::ReadFile;
using vorn::cksumtest::TempDir;
using vorn::cksumtest::WriteFile;

// Each test gets a fresh temporary directory, and the SetUp inherited from WithCksumTool asserts
// that the CRC program is executable before any test body runs.
class CksumLine : public vorn::cksumtest::WithCksumTool {
 protected:
  TempDir dir_;
};

// The line is what the program prints in the file's own directory, plus the
// sample; it verifies, and a second write replaces the first.
TEST_F(CksumLine, WritesTheOneLineThatVerifies) {
  // The archive holds 70000 counting bytes, and checksum.vorn starts with two stale lines, so the
  // one-line count below shows that the write replaces the file's content rather than appending to
  // it.
  const std::string archive = dir_ / "VornUpgrade.tar";
  WriteFile(archive, Counting(70000));
  WriteFile(dir_ / "checksum.vorn", "stale line\nand another\n");
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(vorn::cksum::WriteDataLine(archive.c_str(), cksum_.c_str()), 0);
    const std::string text = ReadFile(dir_ / "checksum.vorn");
    // The expected CRC and size come from running the program inside the directory on the bare
    // name, so the line must name the archive without its directory.
    const std::string printed = "cd '" + dir_.path() + "' && '" + cksum_ + "' -o 3 VornUpgrade.tar";
    std::FILE* out = popen(printed.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    pclose(out);
    std::string expected(line);
    // fgets keeps the line feed the program prints; dropping it leaves the bare prefix that the
    // written line must start with, followed by a space.
    expected.pop_back();
    ASSERT_EQ(text.rfind(expected + " ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    long position = 0;
    long sample = 0;
    // Parsing starts just after that prefix, so it reads the fourth and fifth fields. The position
    // is the size plus an offset below the size, hence the range from 70000 up to, but not
    // including, 140000.
    ASSERT_EQ(std::sscanf(text.c_str() + expected.size(), " %ld %ld", &position, &sample), 2) << text;
    EXPECT_GE(position, 70000);
    EXPECT_LT(position, 140000);
    const std::string scratch = dir_ / "cksum.tmp";
    EXPECT_EQ(vorn::cksum::VerifyDirectory(dir_.path().c_str(), {cksum_.c_str(), scratch.c_str()}), 0)
        << text;
  }
}

// Each case must return -1 and leave its own code in VLIBCErrGet. Afterwards checksum.vorn must
// still read back empty.
TEST_F(CksumLine, WriteFailures) {
  WriteFile(dir_ / "file", "data");
  struct Case {
    std::string path;
    const char* cksum;
    int code;
  } const cases[] = {
      {dir_ / "missing", cksum_.c_str(), VLIBC_ERR_EXEC},  // the program fails on it
      {dir_ / "file", "/bin/false", VLIBC_ERR_EXEC},
      {dir_ / "file", "/bin/true", VLIBC_ERR_CHECKSUM},  // prints no line
      {"", cksum_.c_str(), VLIBC_ERR_PARAM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::cksum::WriteDataLine(c.path.c_str(), c.cksum), -1) << c.path << " " << c.cksum;
    EXPECT_EQ(VLIBCErrGet(), c.code) << c.path << " " << c.cksum;
  }
  EXPECT_EQ(ReadFile(dir_ / "checksum.vorn"), "") << "a failed write left a line";
}

// Lines are taken by a case-insensitive pattern and appended; a name is
// never given to a shell.
TEST_F(CksumLine, SubsetCutAppendsTheMatchingLines) {
  // The full file has three data lines and a trailer; "vornsum" matches none of them, including
  // the "Vorncksum" trailer.
  const std::string full = dir_ / "checksum.vorn";
  WriteFile(full,
            "1 10 zImage 12 40\n"
            "2 20 rd.gz 25 50\n"
            "3 30 grub_cksum.vorn 31 60\n"
            "# Vorncksum 60 68 150\n");
  const std::string target = dir_ / "checksum.vorn.tmp";
  struct Case {
    const char* name;
    int status;
    const char* appended;
  } const cases[] = {
      {"zimage", 0, "1 10 zImage 12 40\n"},
      {"rd.gz", 0, "2 20 rd.gz 25 50\n"},
      {"vornsum", 1, ""},
      {"-v", 1, ""},  // a pattern, not an option
      {"zImage; touch pwned", 1, ""},
      {"$(touch pwned)", 1, ""},
  };
  // The target is never truncated between cases, so expected grows only by the matched lines. A
  // match returns 0 and no match returns 1, as "zimage" against "zImage" and "-v" show.
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(VORNCksumSubsetCut(c.name, full.c_str(), target.c_str()), c.status) << c.name;
    expected += c.appended;
    EXPECT_EQ(ReadFile(target), expected) << c.name;
  }
  // The shell-syntax names must create no "pwned" file, either in the test directory or in the
  // current working directory.
  EXPECT_NE(access((dir_ / "pwned").c_str(), F_OK), 0);
  EXPECT_NE(access("pwned", F_OK), 0);
  // A missing source file gives status 2, distinct from the "no match" status 1.
  EXPECT_EQ(VORNCksumSubsetCut("zImage", (dir_ / "missing").c_str(), target.c_str()), 2);
}

// With the target planted as a link to victim, the cut fails with VLIBC_ERR_OPEN and victim keeps
// its bytes. A null name also gives -1.
TEST_F(CksumLine, SubsetCutNeverWritesThroughALink) {
  const std::string full = dir_ / "checksum.vorn";
  WriteFile(full, "1 10 zImage 12 40\n");
  WriteFile(dir_ / "victim", "keep me");
  const std::string target = dir_ / "checksum.vorn.tmp";
  ASSERT_EQ(symlink((dir_ / "victim").c_str(), target.c_str()), 0);
  EXPECT_EQ(VORNCksumSubsetCut("zImage", full.c_str(), target.c_str()), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
  EXPECT_EQ(ReadFile(dir_ / "victim"), "keep me");
  EXPECT_EQ(VORNCksumSubsetCut(nullptr, full.c_str(), target.c_str()), -1);
}

}  // namespace
