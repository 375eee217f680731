// The verifier with the project's CRC program and a scratch file of the
// test's own; the appliance's fixed paths are exercised in the sandbox test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/system/cksum.h"
#include "lib/system/cksum_programs.h"
#include "tests/lib/system/cksum_fixture.h"

namespace {

using vorn::cksumtest::Counting;
using vorn::cksumtest::DataLine;
using vorn::cksumtest::ReadFile;
using vorn::cksumtest::TempDir;
using vorn::cksumtest::WriteFile;

// The patch directory lives under work_ and holds 1000, 100 and 12 counting bytes plus an empty
// file. The scratch file sits outside the patch, in work_.
class CksumVerify : public vorn::cksumtest::WithCksumTool {
 protected:
  void SetUp() override {
    WithCksumTool::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this check keeps the
    // directory setup from running without a CRC program.
    if (HasFatalFailure()) return;
    patch_ = work_ / "patch";
    scratch_ = work_ / "cksum.tmp";
    ASSERT_EQ(mkdir(patch_.c_str(), 0755), 0);
    WriteFile(patch_ + "/zImage", Counting(1000));
    WriteFile(patch_ + "/rd.gz", Counting(100));
    WriteFile(patch_ + "/twelve", Counting(12));
    WriteFile(patch_ + "/empty", "");
  }

  // Each call takes a fresh random sample, so two Line calls for one file may differ in position
  // and sample.
  DataLine Line(const std::string& name) { return vorn::cksumtest::MakeLine(cksum_, patch_, name); }

  // The deltas are added to the real totals so that a case can put one total off by a chosen
  // amount, for example dSizes = 1 makes the size total one too large.
  static std::string Trailer(const std::vector<DataLine>& lines, long dSizes = 0, long dPositions = 0,
                             long dSamples = 0) {
    long sizes = dSizes;
    long positions = dPositions;
    long samples = dSamples;
    for (const auto& l : lines) {
      sizes += l.size;
      positions += l.position;
      samples += l.sample;
    }
    return "# Vorncksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
           std::to_string(samples);
  }

  // Each call rewrites checksum.vorn, so a case never sees an earlier case's list.
  int Verify(const std::string& list) {
    WriteFile(patch_ + "/checksum.vorn", list);
    return vorn::cksum::VerifyDirectory(patch_.c_str(), {cksum_.c_str(), scratch_.c_str()});
  }

  TempDir work_;
  std::string patch_;
  std::string scratch_;
};

// The shape of the file: data lines, the trailer and what may follow it.
TEST_F(CksumVerify, ChecksumFileShapes) {
  // "# Vorncksum" is 11 characters, so trailer.substr(11) is " SIZES POSITIONS SAMPLES", and the
  // variants swap only the tag. The cases show that at least one data line is needed and that an
  // empty or blank line fails instead of being skipped.
  const DataLine z = Line("zImage");
  const DataLine r = Line("rd.gz");
  const std::string lines = z.text + "\n" + r.text + "\n";
  const std::string trailer = Trailer({z, r});
  struct Case {
    const char* what;
    std::string list;
    int code;
  } const cases[] = {
      {"data lines only", lines, 0},
      {"last line without a line feed", z.text + "\n" + r.text, 0},
      {"with the trailer", lines + trailer + "\n", 0},
      {"trailer without a space after #", lines + "#Vorncksum" + trailer.substr(11) + "\n", 0},
      {"tabs and runs of blanks", "\t" + z.text + "\t \textra fields\n", 0},
      {"lines after the trailer are never read", lines + trailer + "\n\nnot a line\n", 0},
      {"empty file", "", VLIBC_ERR_CHECKSUM},
      {"trailer only", "# Vorncksum 0 0 0\n", VLIBC_ERR_CHECKSUM},
      {"size total off", lines + Trailer({z, r}, 1) + "\n", VLIBC_ERR_CHECKSUM},
      {"fourth-field total off", lines + Trailer({z, r}, 0, -1) + "\n", VLIBC_ERR_CHECKSUM},
      {"sample total off", lines + Trailer({z, r}, 0, 0, 1) + "\n", VLIBC_ERR_CHECKSUM},
      {"trailer missing a number", lines + trailer.substr(0, trailer.rfind(' ')) + "\n", VLIBC_ERR_CHECKSUM},
      {"wrong tag", lines + "# Vornsum" + trailer.substr(11) + "\n", VLIBC_ERR_CHECKSUM},
      {"empty line", z.text + "\n\n" + r.text + "\n", VLIBC_ERR_CHECKSUM},
      {"blank line", z.text + "\n \t\n" + r.text + "\n", VLIBC_ERR_CHECKSUM},
      {"line of four fields", z.text.substr(0, z.text.rfind(' ')) + "\n", VLIBC_ERR_CHECKSUM},
      {"line beyond 511 characters", z.text + " " + std::string(520, 'x') + "\n", VLIBC_ERR_CHECKSUM},
      {"sample not a number", z.text + "x\n", VLIBC_ERR_CHECKSUM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.list), c.code) << c.what;
    // The error code is checked only on failure, since a success need not reset it.
    if (c.code != 0) {
      EXPECT_EQ(VLIBCErrGet(), c.code) << c.what;
    }
  }
}

// One line against one file: each field in turn.
TEST_F(CksumVerify, DataLineFields) {
  const DataLine t = Line("twelve");
  const std::string crc = t.crc_size.substr(0, t.crc_size.find(' '));
  const std::string rest = " twelve " + std::to_string(t.position) + " " + std::to_string(t.sample);
  // This picks a CRC that is certain to differ from the real one: "2" if the real CRC is "1",
  // otherwise "1".
  const std::string otherCrc = crc == "1" ? "2" : "1";
  WriteFile(patch_ + "/f100", Counting(100));
  struct Case {
    const char* what;
    std::string line;
    // CRC and size are compared as text, so "0012" fails although it equals 12. The fourth field
    // 500 on 12 bytes gives offset 488, past the end, hence VLIBC_ERR_READ. A fourth field of -1
    // gives VLIBC_ERR_CHECKSUM, not VLIBC_ERR_OFFSET.
    int code;
  } const cases[] = {
      {"as written", crc + " 12" + rest, 0},
      {"size with leading zeros: equal as a number, not as text", crc + " 0012" + rest, VLIBC_ERR_CHECKSUM},
      {"CRC with a leading zero", "0" + crc + " 12" + rest, VLIBC_ERR_CHECKSUM},
      {"other CRC", otherCrc + " 12" + rest, VLIBC_ERR_CHECKSUM},
      {"other size", crc + " 13" + rest, VLIBC_ERR_CHECKSUM},
      {"other sample", crc + " 12 twelve " + std::to_string(t.position) + " " + std::to_string(t.sample + 1),
       VLIBC_ERR_CHECKSUM},
      {"fourth field below the size", crc + " 12 twelve 11 0", VLIBC_ERR_OFFSET},
      {"negative fourth field", crc + " 12 twelve -1 " + std::to_string(t.sample), VLIBC_ERR_CHECKSUM},
      {"fourth field past the end", crc + " 12 twelve 500 0", VLIBC_ERR_READ},
      {"missing file", crc + " 12 gone 12 0", VLIBC_ERR_STAT},
      // 100 bytes, fourth field 197: bytes 93 to 96 are sampled.
      {"sample moved back",
       vorn::cksumtest::CrcAndSize(cksum_, patch_ + "/f100") + " f100 197 " +
           std::to_string(93 + 94 + 95 + 96),
       0},
      {"empty file", vorn::cksumtest::CrcAndSize(cksum_, patch_ + "/empty") + " empty 0 2767", 0},
      {"empty file, other sample", "0 0 empty 0 2766", VLIBC_ERR_CHECKSUM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.line + "\n"), c.code) << c.what << ": " << c.line;
  }
}

// Devices and links are not read: fixed reports, and the fourth field of a
// device counts only towards the trailer.
TEST_F(CksumVerify, DevicesFifosAndLinks) {
  // The character device null must carry "0 0" and sample 1814; its fourth field is not checked
  // against the file, as 999999 passes. The link's text "zImage" is 6 bytes, so fourth field 9
  // means offset 3, whose sample is 3; fourth field 5 is below 6, so it gives VLIBC_ERR_OFFSET.
  ASSERT_EQ(mknod((patch_ + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
  ASSERT_EQ(mkfifo((patch_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("zImage", (patch_ + "/link").c_str()), 0);
  struct Case {
    const char* line;
    int code;
  } const cases[] = {
      {"0 0 null 130 1814", 0},
      {"0 0 null 999999 1814", 0},
      {"0 0 null 130 1815", VLIBC_ERR_CHECKSUM},
      {"1 0 null 130 1814", VLIBC_ERR_CHECKSUM},
      {"0 1 null 130 1814", VLIBC_ERR_CHECKSUM},
      {"0 0 fifo 51 1824", 0},
      {"0 6 link 9 3", 0},  // link text "zImage", offset 3
      {"0 6 link 9 4", VLIBC_ERR_CHECKSUM},
      {"0 6 link 5 3", VLIBC_ERR_OFFSET},
  };
  for (const auto& c : cases) EXPECT_EQ(Verify(std::string(c.line) + "\n"), c.code) << c.line;

  // The trailer adds the fourth fields as written, 500 + 51 = 551, and the samples 1814 + 1824 =
  // 3638. Using 181 (130 + 51) fails, because the line's 500 counts, not the device's fixed 130.
  const std::string lines = "0 0 null 500 1814\n0 0 fifo 51 1824\n";
  EXPECT_EQ(Verify(lines + "# Vorncksum 0 551 3638\n"), 0);
  EXPECT_EQ(Verify(lines + "# Vorncksum 0 181 3638\n"), VLIBC_ERR_CHECKSUM);
}

// A line never leads the verifier out of its directory, even to a file that
// would match.
TEST_F(CksumVerify, PathsStayInsideTheDirectory) {
  // Lines that reach the outside file through "..", or by its absolute path, are refused even
  // though their CRC, size and sample match. A subdirectory path is accepted with or without "./".
  WriteFile(work_ / "outside", Counting(50));
  ASSERT_EQ(mkdir((patch_ + "/sub").c_str(), 0755), 0);
  WriteFile(patch_ + "/sub/inner", Counting(50));
  const DataLine outside = vorn::cksumtest::MakeLine(cksum_, work_.path(), "outside");
  const DataLine inner = Line("sub/inner");
  struct Case {
    std::string line;
    int code;
  } const cases[] = {
      {outside.Named("../outside"), VLIBC_ERR_CHECKSUM},
      {outside.Named("sub/../../outside"), VLIBC_ERR_CHECKSUM},
      {outside.Named(work_ / "outside"), VLIBC_ERR_CHECKSUM},
      {inner.Named("sub/inner"), 0},
      {inner.Named("./sub/inner"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Verify(c.line + "\n"), c.code) << c.line;
}

// A null or empty directory gives VLIBC_ERR_NO_DIR_GIVEN, and work_, which has no checksum.vorn,
// gives VLIBC_ERR_OPEN. A program that exits with failure or cannot run, or a scratch file in a
// missing directory, gives VLIBC_ERR_SYSCALL; /bin/true exits with success but reports nothing,
// giving VLIBC_ERR_CHECKSUM.
TEST_F(CksumVerify, DirectoryAndProgramFailures) {
  const std::string line = Line("zImage").text + "\n";
  EXPECT_EQ(vorn::cksum::VerifyDirectory(nullptr, {cksum_.c_str(), scratch_.c_str()}),
            VLIBC_ERR_NO_DIR_GIVEN);
  EXPECT_EQ(vorn::cksum::VerifyDirectory("", {cksum_.c_str(), scratch_.c_str()}), VLIBC_ERR_NO_DIR_GIVEN);
  EXPECT_EQ(vorn::cksum::VerifyDirectory(work_.path().c_str(), {cksum_.c_str(), scratch_.c_str()}),
            VLIBC_ERR_OPEN);

  WriteFile(patch_ + "/checksum.vorn", line);
  struct Case {
    const char* cksum;
    std::string scratch;
    int code;
  } const cases[] = {
      {"/bin/false", scratch_, VLIBC_ERR_SYSCALL},          // ends with a failure
      {"/nonexistent/cksum", scratch_, VLIBC_ERR_SYSCALL},  // cannot be run
      {"/bin/true", scratch_, VLIBC_ERR_CHECKSUM},          // reports nothing
      {cksum_.c_str(), work_ / "no-dir/cksum.tmp", VLIBC_ERR_SYSCALL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::cksum::VerifyDirectory(patch_.c_str(), {c.cksum, c.scratch.c_str()}), c.code)
        << c.cksum << " " << c.scratch;
  }
}

// The scratch file is made afresh: a link planted under its name is replaced,
// never written through, and the last line's report stays behind.
TEST_F(CksumVerify, ScratchFileIsNeverWrittenThroughALink) {
  // After two lines are verified, the scratch file is a regular file holding only rd.gz's report,
  // with the full path. So each line rewrites it, and the planted link's target is left untouched.
  WriteFile(work_ / "victim", "keep me");
  ASSERT_EQ(symlink((work_ / "victim").c_str(), scratch_.c_str()), 0);
  const DataLine z = Line("zImage");
  const DataLine r = Line("rd.gz");
  EXPECT_EQ(Verify(z.text + "\n" + r.text + "\n"), 0);
  EXPECT_EQ(ReadFile(work_ / "victim"), "keep me");
  struct stat st = {};
  ASSERT_EQ(lstat(scratch_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(scratch_),
            vorn::cksumtest::CrcAndSize(cksum_, patch_ + "/rd.gz") + " " + patch_ + "/rd.gz\n");
}

// The boot entry point folds any failure into -1 but leaves the specific code readable through
// VLIBCErrGet.
TEST(CksumVerifyPatch, ReportsFailureAsMinusOne) {
  EXPECT_EQ(VORNBootVerifyPatch(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NO_DIR_GIVEN);
}

}  // namespace
