// The version hooks: which entries apply to an installed build, how an action
// runs in its child, and how a table walk treats hard and soft failures. The
// walks run inside an appliance sandbox, where their log lines are read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/updater_sandbox.h"
#include "updater/updater_hook.h"
#include "updater/updater_hook_internal.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

int Succeeds() { return 0; }
int Fails56() { return 56; }
int Fails3() { return 3; }
int Returns300() { return 300; }
int Crashes() {
  raise(SIGKILL);
  return 0;
}
// 0 when the child's standard streams are "/dev/null", else 1.
int StreamsAreNull() {
  struct stat null;
  if (stat("/dev/null", &null) != 0) return 1;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_rdev != null.st_rdev || !S_ISCHR(st.st_mode)) return 1;
  }
  return 0;
}
// Leaves a mark, so that a test can tell the action ran.
int Marks() {
  mkdir("/tmp/hook-ran", 0755);
  return 0;
}

TEST(HookAction, RunsInAChildAndReportsItsStatus) {
  struct Case {
    const char* name;
    UPDT_HOOK_ACTION action;
    int result;
  };
  const Case cases[] = {
      {"success", Succeeds, 0},
      {"failure", Fails56, 56},
      {"status modulo 256", Returns300, 44},
      // A crashed hook must not read as a success.
      {"ended by a signal", Crashes, 128 + SIGKILL},
      {"standard streams on /dev/null", StreamsAreNull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UPDTHookActionExec(c.action), c.result);
  }
}

class HookTest : public vorn::test::UpdaterSandboxTest {
 protected:
  void SetUp() override { StartSandbox(); }
  std::vector<std::string> Log() { return vorn::test::LogTexts(sb_.SyslogLines(), "updater_hook"); }
};

// An entry runs for installed builds up to its version; version 0 for all.
TEST_F(HookTest, EntryAppliesUpToItsVersion) {
  EXPECT_EQ(sb_.Run([] {
    struct Case {
      uint32_t version;
      uint32_t build;
      bool runs;
    };
    const Case cases[] = {
        {7000, 6999, true}, {7000, 7000, true}, {7000, 7001, false}, {0, 0, true}, {0, UINT32_MAX, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.version) + " on " + std::to_string(c.build));
      const UPDT_HOOK_ENTRY entry = {c.version, Fails3, UPDT_HOOK_SOFT};
      EXPECT_EQ(UPDTHookEntryRun(&entry, c.build), c.runs ? 3 : 0);
    }
    EXPECT_EQ(UPDTHookEntryRun(nullptr, 0), -1);
  }),
            0);
  EXPECT_THAT(Log(),
              ElementsAre("execute hook action for version: 7000", "failed to execute action: 7000",
                          "execute hook action for version: 7000", "failed to execute action: 7000",
                          "failed to execute action: 0", "failed to execute action: 0", "bad parameter"));
}

// A failing hard pre-hook stops the walk with its result; soft ones and every
// post-hook only leave a line.
TEST_F(HookTest, HardPreHooksStopTheWalk) {
  EXPECT_EQ(sb_.Run([] {
    const UPDT_HOOK_ENTRY pre[] = {
        {0, Fails3, UPDT_HOOK_SOFT},
        {0, Succeeds, UPDT_HOOK_HARD},
        {0, Fails56, UPDT_HOOK_HARD},
        {0, Marks, UPDT_HOOK_HARD},
        {0, nullptr, 0},
    };
    EXPECT_EQ(vorn::updater::hook::RunTable(pre, true, 7400), 56);
    EXPECT_NE(access("/tmp/hook-ran", F_OK), 0);

    const UPDT_HOOK_ENTRY crashing[] = {{0, Crashes, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    EXPECT_EQ(vorn::updater::hook::RunTable(crashing, true, 7400), 128 + SIGKILL);

    // Types are not looked at after the update.
    const UPDT_HOOK_ENTRY post[] = {{7500, Fails56, UPDT_HOOK_HARD},
                                    {7000, Fails3, UPDT_HOOK_HARD},
                                    {0, Marks, UPDT_HOOK_SOFT},
                                    {0, nullptr, 0}};
    EXPECT_EQ(vorn::updater::hook::RunTable(post, false, 7400), 0);
    EXPECT_EQ(access("/tmp/hook-ran", F_OK), 0);
  }),
            0);
  EXPECT_THAT(Log(), ElementsAre("failed to execute action: 0", "failed to execute action: 0",
                                 "upgrade flow is interruptted by hard type pre-hook, err=56",
                                 "failed to execute action: 0",
                                 "upgrade flow is interruptted by hard type pre-hook, err=137",
                                 "execute hook action for version: 7500", "failed to execute action: 7500",
                                 "post-hook of version 7500 failed, err=56"));
}

// The program's own tables: the post phase has nothing to run, the pre phase
// only the cluster preparation, which a host outside a cluster passes.
TEST_F(HookTest, ProgramPhases) {
  for (const char* phase : {"post", "pre"}) {
    SCOPED_TRACE(phase);
    ASSERT_TRUE(sb_.ClearSyslog());
    EXPECT_EQ(RunUpdater({"-k", phase}).exit_code, 0);
    EXPECT_THAT(Log(), IsEmpty());
    EXPECT_FALSE(sb_.Exists("/tmp/update.progress"));
  }
}

}  // namespace
