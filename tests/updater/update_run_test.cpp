// The start of an update against the built program in a sandbox: where the
// patch is looked for, the identity check of a small update, and how a
// failed run reports itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/updater_sandbox.h"

namespace {

using testing::ElementsAre;

constexpr char kStart[] = "Start of the updater...";

class UpdateRunTest : public vorn::test::UpdaterSandboxTest {
 protected:
  void SetUp() override {
    desc_.dirs = {"/volume2/upd@te", "/volume1/upd@te"};
    StartSandbox();
    // The program as the patch carries it, in its update directory.
    ASSERT_EQ(sb_.Run({"/bin/ln", "-s", vorn::test::UpdaterPath(), "/volume1/upd@te/updater"}).exit_code, 0);
  }
  void Reset() {
    ASSERT_TRUE(sb_.ClearSyslog());
    (void)sb_.Remove("/tmp/update.progress");
    (void)sb_.Remove("/var/log/vornupdate.log");
  }
};

// A program name without "/" finds the patch in "upd@te" under the volume
// path; the failed identity check ends the run with 12 under stage A.
TEST_F(UpdateRunTest, ProgramNameWithoutDirectoryUsesTheVolume) {
  const vorn::sandbox::RunResult run = RunUpdater({"-r", "/volume2"}, "updater");
  EXPECT_EQ(run.exit_code, 12);
  EXPECT_THAT(UpdaterLog(), ElementsAre(kStart, "the file [/volume2/upd@te/VERSION] is not exist",
                                        "fail to analyze smallupdate Unique",
                                        "Failed to accomplish the update! (errno = 12)"));
  EXPECT_EQ(Progress(), "A:-12:      ");
  EXPECT_THAT(UpdateLogTexts(),
              ElementsAre("Start of the update...", "Failed to accomplish the update! (errno = 12)"));
}

TEST_F(UpdateRunTest, SmallUpdateNeedsAPatchForThisModel) {
  struct Case {
    const char* name;
    std::string version;  // the patch's VERSION; empty: an empty file
    const char* line;     // what the check says before giving up
  };
  const Case cases[] = {
      {"other model", "unique=\"vornstation_x86_64_other\"\nbuildnumber=\"1\"\n",
       "Org Unique = [vornstation_x86_64_vs920p], New Unique=[vornstation_x86_64_other]"},
      {"no unique", "buildnumber=\"1\"\n", "Fail to Read Patch Unique"},
      {"unique too long", "unique=\"" + std::string(129, 'u') + "\"\n", "Fail to Read Patch Unique"},
      {"empty VERSION", "", "the file [/volume1/upd@te/VERSION] is not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_TRUE(sb_.WriteFile("/volume1/upd@te/VERSION", c.version));
    // Started by a relative path: the directory is still recorded whole.
    const vorn::sandbox::RunResult run = RunUpdater({"-r", "/volume2"}, "./updater", "/volume1/upd@te");
    EXPECT_EQ(run.exit_code, 12);
    EXPECT_THAT(UpdaterLog(), ElementsAre(kStart, c.line, "fail to analyze smallupdate Unique",
                                          "Failed to accomplish the update! (errno = 12)"));
    EXPECT_EQ(Progress(), "A:-12:      ");
  }
}

// Nothing of the running system can be read: the small update cannot tell
// whether the patch fits.
TEST_F(UpdateRunTest, SmallUpdateNeedsTheRunningSystemsIdentity) {
  ASSERT_TRUE(sb_.Remove("/etc.defaults/vorninfo.conf"));
  ASSERT_TRUE(sb_.WriteFile("/volume1/upd@te/VERSION", "unique=\"vornstation_x86_64_vs920p\"\n"));
  EXPECT_EQ(RunUpdater({"-r", "/volume1"}, "/volume1/upd@te/updater").exit_code, 12);
  EXPECT_THAT(UpdaterLog(), ElementsAre(kStart, "fail to analyze smallupdate Unique",
                                        "Failed to accomplish the update! (errno = 12)"));
  EXPECT_THAT(vorn::test::LogTexts(sb_.SyslogLines(), "updater_util"),
              ElementsAre("fail to read company in ///etc.defaults/vorninfo.conf"));
}

}  // namespace
