// Cluster compatibility preparation against the built program in an
// appliance sandbox, with recording doubles for the cluster tools: what runs,
// what is logged, and the result both the update ("fail to analyze ccc")
// and the pre-hook ("-k pre") make of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/key_values.h"
#include "tests/support/updater_sandbox.h"

namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Matcher;
using testing::Not;
using testing::StartsWith;
using vorn::sandbox::DoubleBehaviour;
using vorn::sandbox::KeyValues;
using vorn::test::With;

// The full-update run starts the updater through this path, which SetUp makes as a symbolic link
// to the built program.
constexpr char kProgram[] = "/patch/updater";
constexpr char kCccInfo[] = "/usr/vorn/etc/ccc/cccinfo.conf";
constexpr char kIncompatibleFlag[] = "/usr/vorn/etc/ccc/incompatible.upgrading";
// This flag and the override file below sit in /tmp, and TmpFilesOfOtherUsersAreIgnored expects
// them to count only when they are root's own files and not links.
constexpr char kForceFlag[] = "/tmp/.ccc.force.incompatible.upgrade";
constexpr char kOverride[] = "/tmp/ccc.compatibility.record.overwrite.qc";
// The cases expect this system tool for build 7100 and for an empty build, and the packaged tool
// below for builds 7332 and 7400.
constexpr char kSystemTool[] = "/usr/vorn/bin/vorncccupgradeprepare";
constexpr char kPackageTool[] = "/var/packages/Virtualization/target/bin/vorncccupgradeprepare";
constexpr char kGuestTool[] = "/var/packages/Virtualization/target/bin/vorncccguest";
constexpr char kClusterTool[] = "/var/packages/Virtualization/target/bin/vornccctool";

constexpr char kPreparing[] = "CCC host upgrade preparing...";
constexpr char kIncompatible[] = "New version Quenda is INCOMPATIBLE";
constexpr char kCompatible[] = "New version Quenda is compatible with current cluster";
constexpr char kShutdown[] = "Start to shutdown guests before upgrading";
// The guest call and the cluster call are written in the form Command() returns, so they can be
// compared to Calls() directly.
const std::string kGuestCall = std::string(kGuestTool) + " -S";
const std::string kClusterCall = std::string(kClusterTool) + " --bootup-init-flag-remove";

// The "cmd" of a recorded call: the program path and its arguments.
std::string Command(const std::string& call) {
  // Takes the text between the "cmd" key and the next quote. For example, {"cmd":"/bin/x
  // -S","rc":0} gives "/bin/x -S".
  const std::string key = "\"cmd\":\"";
  const size_t begin = call.find(key);
  // A line without the key is returned whole.
  if (begin == std::string::npos) return call;
  const size_t end = call.find('"', begin + key.size());
  // If no closing quote follows, end is npos and the length wraps to a huge value, which substr
  // clamps, so the rest of the line is returned.
  return call.substr(begin + key.size(), end - begin - key.size());
}

class CccTest : public vorn::test::UpdaterSandboxTest {
 protected:
  // The appliance as one case finds it.
  struct State {
    // The default marks the host for cluster preparation, so a plain State() prepares. Apply
    // removes any old file first, so an empty text leaves the file absent.
    std::string cccinfo = "runccc=\"yes\"\n";  // empty: no file
    // With the default 7333 the cases expect "compatible"; with 7332 they expect "INCOMPATIBLE".
    std::string build = "7333";
    std::string smallFix = "0";
    std::vector<std::string> flags;  // flag files to create
    std::string override_;           // the override file; empty: none
    DoubleBehaviour prepare;         // what the preparation tool does
    // These paths are moved aside by WithoutTools for the run, so executing them fails with "file
    // not exist".
    std::vector<std::string> missing;

    State& CccInfo(std::string text) { return Set(&State::cccinfo, std::move(text)); }
    State& Build(std::string number) { return Set(&State::build, std::move(number)); }
    State& SmallFix(std::string number) { return Set(&State::smallFix, std::move(number)); }
    State& Flag(std::string path) {
      flags.push_back(std::move(path));
      return *this;
    }
    State& Override(std::string text) { return Set(&State::override_, std::move(text)); }
    // A nonzero signal makes the double die by that signal, as the "tool killed" case does with 9.
    State& Prepare(int exitCode, int signal = 0) {
      prepare.exit_code = exitCode;
      prepare.signal = signal;
      return *this;
    }
    State& Missing(std::string path) {
      missing.push_back(std::move(path));
      return *this;
    }

   private:
    template <typename T>
    State& Set(T State::*field, T value) {
      this->*field = std::move(value);
      return *this;
    }
  };

  // The directories and doubles must be in the description before StartSandbox, and the program
  // link can only be made once the sandbox is running.
  void SetUp() override {
    desc_.dirs = {"/patch", "/usr/vorn/etc/ccc"};
    desc_.doubles = {kSystemTool, kPackageTool, kGuestTool, kClusterTool};
    StartSandbox();
    ASSERT_EQ(sb_.Run({"/bin/ln", "-s", vorn::test::UpdaterPath(), kProgram}).exit_code, 0);
    // A patch the analysis lets through, for a run that skips the boot
    // partition.
    const KeyValues patch = {{"majorversion", "6"},
                             {"minorversion", "0"},
                             {"buildphase", "1"},
                             {"buildnumber", "7500"},
                             {"productversion", "6.0"},
                             {"unique", "vornstation_x86_64_vs920p"},
                             {"extractsize", "102400"},
                             {"packageextractsize", "10240"},
                             {"indexdbextractsize", "1024"},
                             {"vornhdpackimgextractsize", "1024"}};
    ASSERT_TRUE(sb_.WriteFile("/patch/VERSION", vorn::sandbox::KeyValueText(patch)));
    ASSERT_TRUE(sb_.WriteFile("/patch/noflashupdate", ""));
  }

  // Called before every run, so each run starts from the same appliance. The syslog is cleared so
  // that Log sees only this run's lines.
  void Apply(const State& state) {
    ASSERT_TRUE(sb_.ClearSyslog());
    // Leftovers of an earlier run are removed here, including update.progress, so the later check
    // that the pre-hook writes no progress file is meaningful.
    for (const char* path : {kIncompatibleFlag, kForceFlag, kOverride, kCccInfo, "/tmp/update.progress"}) {
      (void)sb_.Remove(path);
    }
    if (!state.cccinfo.empty()) {
      ASSERT_TRUE(sb_.WriteFile(kCccInfo, state.cccinfo));
    }
    // The host's VERSION gets this case's build and small-fix numbers on top of the sandbox's base
    // version.
    KeyValues version = With(desc_.version, "buildnumber", state.build);
    version = With(version, "smallfixnumber", state.smallFix);
    ASSERT_TRUE(sb_.WriteFile("/etc.defaults/VERSION", vorn::sandbox::KeyValueText(version)));
    for (const std::string& flag : state.flags) ASSERT_TRUE(sb_.WriteFile(flag, ""));
    if (!state.override_.empty()) {
      ASSERT_TRUE(sb_.WriteFile(kOverride, state.override_));
    }
    // The double's behaviour is set on every call, so an exit code from one case does not carry
    // into the next.
    ASSERT_TRUE(sb_.SetDouble("vorncccupgradeprepare", state.prepare));
    // The call records are deleted so that Calls() reports only the run that follows.
    for (const char* name : {"vorncccupgradeprepare", "vorncccguest", "vornccctool"}) {
      (void)sb_.Remove(std::string(vorn::sandbox::kDoubleDir) + "/" + name + ".calls");
    }
  }

  // Takes the tools of state.missing away for the duration of run().
  template <typename Run>
  void WithoutTools(const State& state, Run run) {
    for (const std::string& path : state.missing)
      ASSERT_EQ(sb_.Run({"/bin/mv", path, path + ".away"}).exit_code, 0);
    // Because run is a lambda, a return inside it (as the case loop uses for pre-hook-only cases)
    // still lets the tools be moved back afterwards.
    run();
    for (const std::string& path : state.missing)
      ASSERT_EQ(sb_.Run({"/bin/mv", path + ".away", path}).exit_code, 0);
  }

  // The commands the cluster tools were run with, preparation and guest
  // tools first, the cluster tool last, as a run calls them.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    // The calls are grouped by tool in this fixed order, not by the time they were made. Empty
    // record lines are skipped.
    for (const char* name : {"vorncccupgradeprepare", "vorncccguest", "vornccctool"}) {
      for (const std::string& call : sb_.DoubleCalls(name)) {
        if (!call.empty()) calls.push_back(Command(call));
      }
    }
    return calls;
  }

  // Only syslog texts tagged with the given module are kept, so ccc lines and updater_hook lines
  // are checked separately.
  std::vector<std::string> Log(const char* module) { return vorn::test::LogTexts(sb_.SyslogLines(), module); }
};

// Each case first runs the pre-hook and then, when viaUpdate is set, a full update. Both runs must
// produce the same ccc log and the same tool calls.
TEST_F(CccTest, PreparationThroughTheUpdateAndThePreHook) {
  struct Case {
    const char* name;
    State state;
    // For the full update this is also the updater's exit code and the number in "fail to analyze
    // ccc".
    int code;  // what the update and the pre-hook make of it
    std::vector<Matcher<std::string>> lines;
    std::vector<std::string> calls;
    bool viaUpdate;  // the analysis can pass on this system
  };
  // This is the line logged after the preparation tool exits 0.
  const std::string prepared = "CCC upgrade prepare result[0]";
  const std::vector<Case> cases = {
      {"host not marked", State().CccInfo("other=\"yes\"\n"), 0, {}, {}, true},
      {"compatible, marked in capitals",
       State().CccInfo("runccc=\"YES\"\n"),
       0,
       {kPreparing, kCompatible, kShutdown},
       {kGuestCall, kClusterCall},
       true},
      {"older build",
       State().Build("7332"),
       0,
       {kPreparing, kIncompatible, prepared},
       {kPackageTool, kClusterCall},
       true},
      {"build before the packaged tool",
       State().Build("7100"),
       0,
       {kPreparing, kIncompatible, prepared},
       {kSystemTool, kClusterCall},
       true},
      {"override pair",
       State().Build("7400").SmallFix("1").Override("vernum_compatible=7400\ncritnum_compatible=2\n"),
       0,
       {kPreparing, "use compatibility.record.overwrite.qc 7400:2", kIncompatible, prepared},
       {kPackageTool, kClusterCall},
       true},
      {"half an override",
       State().Build("7332").Override("vernum_compatible=7000\n"),
       0,
       {kPreparing, kIncompatible, prepared},
       {kPackageTool, kClusterCall},
       true},
      {"forced",
       State().Flag(kForceFlag),
       0,
       {kPreparing, kIncompatible, prepared},
       {kPackageTool, kClusterCall},
       true},
      {"already incompatible",
       State().Build("7332").Flag(kIncompatibleFlag),
       0,
       {kPreparing, "Cluster is already under incompatible upgrading..."},
       {},
       true},
      {"tool exits 2",
       State().Build("7332").Prepare(2),
       56,
       {kPreparing, kIncompatible, "CCC upgrade prepare result[2]"},
       {kPackageTool},
       true},
      {"tool exits 3",
       State().Build("7332").Prepare(3),
       58,
       {kPreparing, kIncompatible, "CCC upgrade prepare result[3]"},
       {kPackageTool},
       true},
      {"tool exits 5",
       State().Build("7332").Prepare(5),
       57,
       {kPreparing, kIncompatible, "CCC upgrade prepare result[5]"},
       {kPackageTool},
       true},
      // 1 is the tool's "already incompatible": the update goes on, the
      // cluster tool is not run.
      {"tool exits 1",
       State().Build("7332").Prepare(1),
       0,
       {kPreparing, kIncompatible, "CCC upgrade prepare result[1]"},
       {kPackageTool},
       true},
      {"tool killed",
       State().Build("7332").Prepare(0, 9),
       57,
       {kPreparing, kIncompatible, "CCC upgrade prepare failed"},
       {kPackageTool},
       true},
      {"tool missing",
       State().Build("7332").Missing(kPackageTool),
       57,
       {kPreparing, kIncompatible, std::string("Failed to exec ") + kPackageTool + ", file not exist"},
       {},
       true},
      {"guest tool missing",
       State().Missing(kGuestTool),
       0,
       {kPreparing, kCompatible, kShutdown, std::string("Failed to exec ") + kGuestTool + ", file not exist"},
       {kClusterCall},
       true},
      {"cluster tool missing",
       State().Missing(kClusterTool),
       0,
       {kPreparing, kCompatible, kShutdown},
       {kGuestCall},
       true},
      // An empty build is 0: older than any compatible release. The analysis
      // would refuse such a system, so only the pre-hook sees it.
      {"no build number",
       State().Build(""),
       0,
       {kPreparing, kIncompatible, prepared},
       {kSystemTool, kClusterCall},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithoutTools(c.state, [&] {
      Apply(c.state);
      // The pre-hook exits with the case's code. For example, it exits 56 when the tool exits 2.
      EXPECT_EQ(RunUpdater({"-k", "pre"}).exit_code, c.code);
      EXPECT_THAT(Log("ccc"), ElementsAreArray(c.lines));
      EXPECT_EQ(Calls(), c.calls);
      std::vector<std::string> hookLines;
      // The pre-hook adds its own two lines only when it fails.
      if (c.code != 0) {
        hookLines = {"failed to execute action: 0",
                     "upgrade flow is interruptted by hard type pre-hook, err=" + std::to_string(c.code)};
      }
      EXPECT_EQ(Log("updater_hook"), hookLines);
      EXPECT_FALSE(sb_.Exists("/tmp/update.progress"));
      // Cases the analysis would refuse stop after the pre-hook run.
      if (!c.viaUpdate) return;

      // Applying the state again resets the syslog, the flags and the call records that the
      // pre-hook run may have left behind.
      Apply(c.state);
      const vorn::sandbox::RunResult run = RunUpdater({}, kProgram);
      EXPECT_THAT(Log("ccc"), ElementsAreArray(c.lines));
      EXPECT_EQ(Calls(), c.calls);
      const std::string failed = "fail to analyze ccc, error = " + std::to_string(c.code);
      if (c.code != 0) {
        EXPECT_EQ(run.exit_code, c.code);
        // The progress file holds "A:-" followed by the code and six spaces, for example "A:-56:
        // ".
        EXPECT_EQ(Progress(), "A:-" + std::to_string(c.code) + ":      ");
        EXPECT_THAT(UpdaterLog(), testing::Contains(failed));
      } else {
        // A successful preparation must not lead to any analysis-failure line.
        EXPECT_THAT(UpdaterLog(), Not(testing::Contains(StartsWith("fail to analyze"))));
      }
    });
  }
}

// Without a VERSION the host's version is unknown: the pre-hook fails with 57
// and says why.
TEST_F(CccTest, PreHookWithoutVersionFile) {
  // The default state is applied first, so only the missing VERSION file differs from the plain
  // compatible case.
  Apply(State{});
  ASSERT_TRUE(sb_.Remove("/etc.defaults/VERSION"));
  EXPECT_EQ(RunUpdater({"-k", "pre"}).exit_code, 57);
  // The failed build-number read is logged before the "preparing" line. The tool lookup then
  // fails, so no tool is run.
  EXPECT_THAT(Log("ccc"), testing::ElementsAre(StartsWith("Get buildnumber fail[0x0900 "), kPreparing,
                                               "Failed to get vorncccupdateprepare location"));
  EXPECT_THAT(
      Log("updater_hook"),
      testing::ElementsAre("Failed to get buildnum from /etc.defaults/VERSION", "failed to execute action: 0",
                           "upgrade flow is interruptted by hard type pre-hook, err=57"));
  EXPECT_TRUE(Calls().empty());
}

// The force flag and the override file live in the world-writable /tmp: what
// another user put there, or a link, does not steer the preparation.
TEST_F(CccTest, TmpFilesOfOtherUsersAreIgnored) {
  struct Case {
    const char* name;
    const char* path;
    // A null content means the path is made a symbolic link instead of a file.
    const char* content;  // null: a link to a file of root's
  };
  const Case cases[] = {
      {"force flag of a user", kForceFlag, ""},
      {"force flag as a link", kForceFlag, nullptr},
      {"override of a user", kOverride, "vernum_compatible=9000\ncritnum_compatible=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Apply(State{});
    if (c.content != nullptr) {
      ASSERT_TRUE(sb_.WriteFile(c.path, c.content));
      // Ownership is handed to uid 1000, making the file another user's.
      ASSERT_EQ(sb_.Run({"/bin/chown", "1000", c.path}).exit_code, 0);
    } else {
      // The link points at a file that root owns, so only its being a link should make it be
      // ignored.
      ASSERT_EQ(sb_.Run({"/bin/ln", "-s", "/etc/passwd", c.path}).exit_code, 0);
    }
    // Every case must behave like the plain default: build 7333 counts as compatible, guests are
    // shut down, and the cluster flag is removed.
    EXPECT_EQ(RunUpdater({"-k", "pre"}).exit_code, 0);
    EXPECT_THAT(Log("ccc"), testing::ElementsAre(kPreparing, kCompatible, kShutdown));
    EXPECT_EQ(Calls(), (std::vector<std::string>{kGuestCall, kClusterCall}));
  }
}

}  // namespace
