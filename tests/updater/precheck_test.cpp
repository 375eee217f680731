// The pre-update check ("updater -p") against the built program in an
// appliance sandbox: the reason file byte for byte, the exit code and the
// log lines of each outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/key_values.h"
#include "tests/support/updater_sandbox.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::Matcher;
using testing::StartsWith;
using vorn::sandbox::KeyValues;
using vorn::test::With;

// Runs the built updater with -p through a link at /patch/updater and checks the reason file, the
// exit code and the syslog of each case. SetUp gives the appliance build 7300 and empty text
// folders for enu and ger, starts the sandbox, and keeps the resulting version as system_. Each
// Check clears the syslog and rebuilds the appliance VERSION, the enabled packages, the patch
// VERSION and the English texts from scratch before running the program, so no case depends on an
// earlier one. Reason builds the expected file text and Item builds one list entry in it.
constexpr char kProgram[] = "/patch/updater";
constexpr char kReason[] = "/tmp/customized_reason";
// Opening tag of one list entry in the reason text; Item closes it with </li>.
constexpr char kItem[] = "<li style=\"list-style-position: inside;\">";

std::string Item(const std::string& name) { return kItem + name + "</li>"; }

// Keys the check looks up in the strings file; the refusal text's %s is filled in by the program.
KeyValues Texts() {
  return {{"not_enough_version", "Please install %s first."},
          {"incompatible_desc", "Disable these:"},
          {"never_support_desc", "Never supported:"},
          {"full_volume_desc", "Volume full."},
          {"confirm_continue", "Continue?"}};
}

// packageextractsize is the only field the cases vary: the default 10240 fits the volume, 1048576
// does not.
KeyValues PatchVersion(const std::string& packageSize = "10240") {
  return {{"majorversion", "6"},
          {"minorversion", "0"},
          {"buildphase", "1"},
          {"buildnumber", "7400"},
          {"productversion", "6.0"},
          {"unique", "vornstation_x86_64_vs920p"},
          {"extractsize", "102400"},
          {"packageextractsize", packageSize},
          {"indexdbextractsize", "1024"},
          {"vornhdpackimgextractsize", "1024"}};
}

// The exact file format: two key=value lines, each ending with a newline, and reason empty when
// there is nothing to tell.
std::string Reason(const std::string& canContinue, const std::string& reason) {
  return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

class PreCheckTest : public vorn::test::UpdaterSandboxTest {
 protected:
  void SetUp() override {
    desc_.version = With(desc_.version, "buildnumber", "7300");
    desc_.dirs = {"/patch/texts/enu", "/patch/texts/ger"};
    StartSandbox();
    // With the program under /patch, the texts it finds are the ones in /patch/texts.
    ASSERT_EQ(sb_.Run({"/bin/ln", "-s", vorn::test::UpdaterPath(), kProgram}).exit_code, 0);
    // Taken after SetUp changes the build, so every case that uses system_ starts from build 7300.
    system_ = desc_.version;
  }

  // Puts the appliance and the patch in the state of one case and runs the
  // check.
  vorn::sandbox::RunResult Check(const KeyValues& system, const std::vector<std::string>& packages,
                                 const KeyValues& patch, const KeyValues& texts,
                                 const std::vector<std::string>& args = {"-p"}) {
    // Clearing the syslog first keeps each case's lines apart from those of earlier cases.
    EXPECT_TRUE(sb_.ClearSyslog());
    EXPECT_TRUE(sb_.WriteFile("/etc.defaults/VERSION", vorn::sandbox::KeyValueText(system)));
    // Removes the previous case's packages, patch version and reason file, so an empty patch means
    // no VERSION file at all.
    EXPECT_EQ(sb_.Run({"/bin/rm", "-rf", "/var/packages", "/patch/VERSION", kReason}).exit_code, 0);
    for (const std::string& id : packages) {
      EXPECT_EQ(sb_.Run({"/bin/mkdir", "-p", "/var/packages/" + id}).exit_code, 0);
      // Each package is a folder with an empty "enabled" file in it.
      EXPECT_TRUE(sb_.WriteFile("/var/packages/" + id + "/enabled", ""));
    }
    if (!patch.empty()) {
      EXPECT_TRUE(sb_.WriteFile("/patch/VERSION", vorn::sandbox::KeyValueText(patch)));
    }
    EXPECT_TRUE(sb_.WriteFile("/patch/texts/enu/strings", vorn::sandbox::KeyValueText(texts)));
    return RunUpdater(args, kProgram);
  }

  std::string ReasonFile() { return sb_.ReadFile(kReason).value_or("<none>"); }
  std::vector<std::string> Log(const char* module) { return vorn::test::LogTexts(sb_.SyslogLines(), module); }

  KeyValues system_;
};

TEST_F(PreCheckTest, Outcomes) {
  const std::string room =
      "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]";
  // Both outcomes log the same walk line; only the following err line tells them apart.
  const std::string full = room;  // the same walk, ending without room
  struct Case {
    const char* name;
    KeyValues system;
    std::vector<std::string> packages;
    KeyValues patch;
    KeyValues texts;
    int exitCode;
    std::string reasonFile;
    std::vector<Matcher<std::string>> precheckLines;
    std::vector<std::string> volumeLines;  // of the volume walk
  };
  const KeyValues old =
      With(With(With(system_, "buildnumber", "5564"), "majorversion", "4"), "minorversion", "2");
  KeyValues noRefusalText = Texts();
  // Removes one entry from the texts, so this case expects a failed key lookup.
  noRefusalText.erase(noRefusalText.begin());
  const Case cases[] = {
      {"nothing to tell",
       system_,
       {},
       PatchVersion(),
       Texts(),
       0,
       Reason("yes", ""),
       {},
       {room, "CheckPackageSizeFullVolume, err=0"}},
      {"too old for a direct upgrade",
       old,
       {"Obrandel"},
       PatchVersion(),
       Texts(),
       62,
       Reason("no", "Please install Quenda 4.3 first."),
       {"orgQuendaVersion=402", "Version not enough"},
       {}},
      {"the first build past the refusal",
       With(system_, "buildnumber", "5565"),
       {},
       PatchVersion(),
       Texts(),
       0,
       Reason("yes", ""),
       {},
       {room, "CheckPackageSizeFullVolume, err=0"}},
      // The refusal text comes with the patch: only its first "%s" and "%%"
      // are taken, nothing else is a conversion.
      {"refusal text with stray conversions",
       old,
       {},
       PatchVersion(),
       With(Texts(), "not_enough_version", "Need %s (100%% sure) %s %n %d"),
       62,
       Reason("no", "Need Quenda 4.3 (100% sure) %s %n %d"),
       {"orgQuendaVersion=402", "Version not enough"},
       {}},
      {"no refusal text",
       With(old, "buildnumber", "5000"),
       {},
       PatchVersion(),
       noRefusalText,
       0,
       Reason("yes", ""),
       {"orgQuendaVersion=402", StartsWith("Failed to find key [0x2000 ")},
       {room, "CheckPackageSizeFullVolume, err=0"}},
      {"never-supported packages",
       system_,
       {"Quarrentide", "Obrandel"},
       PatchVersion(),
       Texts(),
       62,
       Reason("yes", "Never supported:" + Item("Obrandel") + Item("Quarrentide") + "<br><br>Continue?"),
       {"Inform user or block update flow"},
       {room, "CheckPackageSizeFullVolume, err=0"}},
      {"the tenth incompatible package",
       system_,
       {"Solvance"},
       PatchVersion(),
       Texts(),
       62,
       Reason("yes", "Disable these:" + Item("Solvance") + "<br><br>Continue?"),
       {"Inform user or block update flow"},
       {room, "CheckPackageSizeFullVolume, err=0"}},
      {"both lists",
       system_,
       {"Obrandel", "glimmerloom", "QTarn"},
       PatchVersion(),
       Texts(),
       62,
       Reason("yes", "Disable these:" + Item("qTarn") + Item("GlimmerLoom") +
                         "<br>Never supported:" + Item("Obrandel") + "<br><br>Continue?"),
       {"Inform user or block update flow"},
       {room, "CheckPackageSizeFullVolume, err=0"}},
      {"full volume",
       system_,
       {},
       PatchVersion("1048576"),
       Texts(),
       62,
       Reason("yes", "Volume full.<br>Continue?"),
       {"Inform user or block update flow"},
       {full, "CheckPackageSizeFullVolume, err=-1"}},
      {"packages and a full volume",
       system_,
       {"Nembrot"},
       PatchVersion("1048576"),
       Texts(),
       62,
       Reason("yes", "Disable these:" + Item("Nembrot") + "<br>Volume full.<br>Continue?"),
       {"Inform user or block update flow"},
       {full, "CheckPackageSizeFullVolume, err=-1"}},
      {"system unreadable",
       With(system_, "majorversion", "0"),
       {},
       PatchVersion(),
       Texts(),
       62,
       "<none>",
       {"Failed to get system info, errorNum = 6", "Failed to parse version to update"},
       {}},
      {"patch unreadable",
       system_,
       {"Obrandel"},
       {},
       Texts(),
       62,
       "<none>",
       {"Failed to get patch info, errorNum = 7", "soft check failed"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vorn::sandbox::RunResult run = Check(c.system, c.packages, c.patch, c.texts);
    // Runs each case in turn inside one sandbox; Check resets the state in between.
    EXPECT_EQ(run.exit_code, c.exitCode);
    EXPECT_EQ(ReasonFile(), c.reasonFile);
    // Matchers let a line with an unpredictable tail be checked by its start alone.
    EXPECT_THAT(Log("precheck"), ElementsAreArray(c.precheckLines));
    EXPECT_EQ(Log("analyze"), c.volumeLines);
    // The check writes only its own answer.
    EXPECT_FALSE(sb_.Exists("/tmp/update.message"));
    EXPECT_FALSE(sb_.Exists("/tmp/update.progress"));
  }
}

// The texts beside the program in the language asked for; a language that
// would lead out of the texts folder is not taken.
TEST_F(PreCheckTest, TextsOfTheLanguage) {
  // The German texts differ from the English ones only in confirm_continue, so the last word of
  // the reason shows which file was read.
  ASSERT_TRUE(sb_.WriteFile("/patch/texts/ger/strings",
                            vorn::sandbox::KeyValueText(With(Texts(), "confirm_continue", "Weiter?"))));
  struct Case {
    std::vector<std::string> args;
    std::string reasonFile;
  };
  const Case cases[] = {
      {{"-p"}, Reason("yes", "Never supported:" + Item("Obrandel") + "<br><br>Continue?")},
      {{"-p", "-l", "ger"}, Reason("yes", "Never supported:" + Item("Obrandel") + "<br><br>Weiter?")},
      {{"-l", "../ger", "-p"}, Reason("yes", "Never supported:" + Item("Obrandel") + "<br><br>Continue?")},
      {{"-l", "", "-p"}, Reason("yes", "Never supported:" + Item("Obrandel") + "<br><br>Continue?")},
  };
  for (const Case& c : cases) {
    // args.back() is "-p" for three of the cases, so only "ger" stands out in the trace.
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(Check(system_, {"Obrandel"}, PatchVersion(), Texts(), c.args).exit_code, 62);
    EXPECT_EQ(ReasonFile(), c.reasonFile);
  }

  // No texts in that language: no answer at all, not even an old one.
  ASSERT_TRUE(sb_.ClearSyslog());
  // A stale answer planted beforehand must be removed when the texts cannot be read.
  ASSERT_TRUE(sb_.WriteFile(kReason, Reason("yes", "")));
  // "fre" has no strings file, so no answer is written and the failure is logged with the path.
  EXPECT_EQ(RunUpdater({"-p", "-l", "fre"}, kProgram).exit_code, 62);
  EXPECT_EQ(ReasonFile(), "<none>");
  EXPECT_THAT(Log("precheck"), ElementsAre(StartsWith("Failed to get strings! /patch/texts/fre/strings[0x")));
}

// The reason file lies at a fixed path in /tmp: a symbolic link planted there
// is replaced, never followed.
TEST_F(PreCheckTest, PlantedLinkIsNotFollowed) {
  ASSERT_TRUE(sb_.WriteFile("/etc/victim", "keep=me\n", 0600));
  const vorn::sandbox::RunResult link = sb_.Run({"/bin/ln", "-s", "/etc/victim", kReason});
  ASSERT_EQ(link.exit_code, 0);
  // No strings file exists yet at this point, so the check fails before writing anything, yet the
  // link at the reason path is still removed.
  ASSERT_EQ(RunUpdater({"-p"}, kProgram).exit_code, 62);  // no texts yet: nothing written
  EXPECT_EQ(sb_.ReadFile("/etc/victim"), "keep=me\n");
  EXPECT_FALSE(sb_.Exists(kReason));

  ASSERT_TRUE(sb_.ClearSyslog());
  // The link is planted again, this time for a run that writes an answer.
  ASSERT_EQ(sb_.Run({"/bin/ln", "-s", "/etc/victim", kReason}).exit_code, 0);
  ASSERT_TRUE(sb_.WriteFile("/patch/texts/enu/strings", vorn::sandbox::KeyValueText(Texts())));
  ASSERT_TRUE(sb_.WriteFile("/patch/VERSION", vorn::sandbox::KeyValueText(PatchVersion())));
  EXPECT_EQ(RunUpdater({"-p"}, kProgram).exit_code, 0);
  EXPECT_EQ(sb_.ReadFile("/etc/victim"), "keep=me\n");
  // stat shows a newly created regular file where the link was, and the victim above keeps its
  // content.
  EXPECT_EQ(sb_.Run({"/usr/bin/stat", "-c", "%F", kReason}).out, "regular file\n");
  EXPECT_EQ(ReasonFile(), Reason("yes", ""));
  // With a readable patch and texts and no packages, the precheck logs nothing at all.
  EXPECT_THAT(Log("precheck"), IsEmpty());
}

}  // namespace
