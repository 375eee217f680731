// The verifier at the appliance's fixed paths ("/usr/bin/cksum",
// "/tmp/cksum.tmp") on patches made by the patch builder, inside the
// appliance sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/system/cksum.h"
#include "tests/support/files.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::test::ReadFile;

namespace sb = vorn::sandbox;

// The paths named by the data lines of dir's checksum file.
std::vector<std::string> ListedFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::istringstream lines(ReadFile(dir + "/checksum.vorn"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') break;
    std::istringstream fields(line);
    std::string crc, size, name;
    fields >> crc >> size >> name;
    names.push_back(name);
  }
  return names;
}

bool FlipByte(const std::string& path, off_t offset) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char byte = 0;
  bool ok = pread(fd, &byte, 1, offset) == 1;
  byte ^= 0x01;
  ok = ok && pwrite(fd, &byte, 1, offset) == 1;
  close(fd);
  return ok;
}

class CksumSandbox : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!sb::CanRun(&why)) GTEST_SKIP() << "no appliance sandbox here: " << why;
    sb::Description desc;
    ASSERT_TRUE(sandbox_.Start(desc)) << sandbox_.Error();
    const auto cksum = sandbox_.Run({"/usr/bin/cksum", "-o", "3", "/dev/null"});
    ASSERT_TRUE(cksum.ok()) << "no cksum -o 3 in the sandbox: " << cksum.err << cksum.error;
  }

  // Builds a patch at out inside the sandbox.
  void MakePatch(const std::string& out, const std::vector<std::string>& switches) {
    std::vector<std::string> argv = {std::string(sb::BuildDir()) + "/bin/vorn-mkpatch", "--out", out};
    argv.insert(argv.end(), switches.begin(), switches.end());
    const auto made = sandbox_.Run(argv);
    ASSERT_TRUE(made.ok()) << made.err << made.error;
  }

  void Inside(const std::function<void()>& fn) { EXPECT_EQ(sandbox_.Run(fn), 0); }

  sb::Sandbox sandbox_;
};

// A real patch verifies; one flipped byte in any listed file fails it, and
// putting the byte back makes it verify again.
TEST_F(CksumSandbox, RealPatchVerifiesAndAnyFlippedByteFailsIt) {
  MakePatch("/tmp/patch", {});
  Inside([] {
    ASSERT_EQ(VORNCksumVerify("/tmp/patch"), 0);
    const auto names = ListedFiles("/tmp/patch");
    ASSERT_GE(names.size(), 8u);
    for (const auto& name : names) {
      const std::string path = "/tmp/patch/" + name;
      struct stat st = {};
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      ASSERT_GT(st.st_size, 0) << path;
      for (const off_t at : {off_t{0}, st.st_size / 2, st.st_size - 1}) {
        ASSERT_TRUE(FlipByte(path, at)) << path;
        EXPECT_EQ(VORNCksumVerify("/tmp/patch"), VLIBC_ERR_CHECKSUM) << name << " byte " << at;
        ASSERT_TRUE(FlipByte(path, at)) << path;
      }
    }
    EXPECT_EQ(VORNBootVerifyPatch("/tmp/patch"), 0);
  });
}

// The faults the patch builder can put into a patch, one at a time.
TEST_F(CksumSandbox, PatchBuilderFaults) {
  struct Case {
    std::vector<std::string> switches;
    int code;
  } const cases[] = {
      {{"--no-trailer"}, 0},
      {{"--drop-line", "vender"}, 0},  // an unlisted file is not looked at
      {{"--bad-trailer"}, VLIBC_ERR_CHECKSUM},
      {{"--corrupt", "rd.gz"}, VLIBC_ERR_CHECKSUM},
      {{"--wrong-size", "zImage"}, VLIBC_ERR_CHECKSUM},
      {{"--malformed", "VERSION"}, VLIBC_ERR_CHECKSUM},
      {{"--omit", "checksum.vorn"}, VLIBC_ERR_OPEN},
  };
  std::vector<std::pair<std::string, int>> patches;
  for (const auto& c : cases) {
    const std::string out = "/tmp/patch" + std::to_string(patches.size());
    MakePatch(out, c.switches);
    patches.emplace_back(out, c.code);
  }
  Inside([&] {
    for (size_t i = 0; i < patches.size(); ++i) {
      EXPECT_EQ(VORNCksumVerify(patches[i].first.c_str()), patches[i].second)
          << testing::PrintToString(cases[i].switches);
    }
  });
}

// A failed verification is one message naming the verifier.
TEST_F(CksumSandbox, VerifyPatchLogsAFailure) {
  MakePatch("/tmp/patch", {"--corrupt", "zImage"});
  ASSERT_TRUE(sandbox_.ClearSyslog());
  Inside([] { EXPECT_EQ(VORNBootVerifyPatch("/tmp/patch"), -1); });
  std::vector<std::string> texts;
  for (const auto& line : sandbox_.SyslogLines()) texts.push_back(line.text);
  ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
  EXPECT_EQ(texts[0].rfind("VORNBootVerifyPatch(", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find("): fail to copy checksum file."), std::string::npos) << texts[0];
}

// Whatever was planted at the scratch file's fixed name is replaced, never
// written through; the last line's report stays behind.
TEST_F(CksumSandbox, ScratchFileReplacesAPlantedLink) {
  MakePatch("/tmp/patch", {});
  ASSERT_TRUE(sandbox_.WriteFile("/etc/victim", "keep me"));
  Inside([] {
    ASSERT_EQ(symlink("/etc/victim", "/tmp/cksum.tmp"), 0);
    EXPECT_EQ(VORNCksumVerify("/tmp/patch"), 0);
    EXPECT_EQ(ReadFile("/etc/victim"), "keep me");
    struct stat st = {};
    ASSERT_EQ(lstat("/tmp/cksum.tmp", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const auto names = ListedFiles("/tmp/patch");
    ASSERT_FALSE(names.empty());
    const std::string report = ReadFile("/tmp/cksum.tmp");
    EXPECT_NE(report.find(" /tmp/patch/" + names.back() + "\n"), std::string::npos) << report;
  });
}

}  // namespace
