// The updater's command line and run modes, against the built program in a
// sandbox: exit status, system-log lines, status files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/updater/flash_fixture.h"
#include "updater/updater.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using vorn::test::Lines;

// Every updater run writes this as its first log line, so each expected log below starts with it.
constexpr char kStart[] = "Start of the updater...";

// Several tests run the updater more than once in one sandbox, and Reset() must come before each
// of those runs. Without it, UpdaterLog(), Progress() and UpdateLogTexts() would still hold lines
// from the earlier runs.
class CommandLineTest : public vorn::test::UpdaterSandboxTest {
 protected:
  // Forgets what earlier runs of the same test left behind.
  void Reset() {
    // The two removals ignore their results because a run may not have created either file.
    ASSERT_TRUE(sb_.ClearSyslog());
    (void)sb_.Remove("/tmp/update.progress");
    (void)sb_.Remove("/var/log/vornupdate.log");
  }
};

// "-h" is placed before the refused "-q" and the run still exits 0 with no invalid-option line.
// This shows that parsing stops at -h before -q is read.
TEST_F(CommandLineTest, HelpPrintsTheNoticeAndNineLines) {
  StartSandbox();
  const vorn::sandbox::RunResult run = RunUpdater({"-h", "-q"});
  EXPECT_EQ(run.exit_code, 0);
  const std::vector<std::string> out = Lines(run.out);
  // The ten lines are the notice plus the nine usage lines.
  ASSERT_EQ(out.size(), 10u) << run.out;
  EXPECT_FALSE(out[0].empty());  // the notice line
  EXPECT_THAT(std::vector<std::string>(out.begin() + 1, out.end()),
              ElementsAre("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]", " -g: for group update",
                          " -v: specify an avaible volume for upgrade task.",
                          " -x: decompress hda1.tgz to VornUpgrade.tar, default to mv hda1.tgz to "
                          "VornUpgrade.tar.gz",
                          " -d: specify an upd@ter path and check version of system on disk.",
                          " -a: check the recover patch is available or not.", " -k: execute pre/post hook",
                          " -f: update factory partition.", " -b: update bios."));
  EXPECT_THAT(UpdaterLog(), ElementsAre(kStart));
  EXPECT_THAT(UpdateLogTexts(), ElementsAre("Start of the update..."));
  // Help writes no progress file; a refused command line writes one.
  EXPECT_FALSE(sb_.Exists("/tmp/update.progress"));
}

// Every case exits 255 and writes the progress record "A:-21:" followed by blank padding. The log
// gets one line after the start line, which depends on the option that was refused.
TEST_F(CommandLineTest, RefusedCommandLinesReportA21) {
  StartSandbox();
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"-q"}, "updater: invalid option [?]"},
      {{"-v"}, "updater: invalid option [?]"},  // the argument is missing
      {{"-x", "-l"}, "updater: invalid option [?]"},
      {{"-k", "maybe"}, "updater: invalid option for -k [pre/post]"},
      {{"-k", "PRE"}, "updater: invalid option for -k [pre/post]"},
      // Options before -b are looked at first.
      {{"-q", "-b", "/missing"}, "updater: invalid option [?]"},
  };
  for (const Case& c : cases) {
    // The trace shows at most the first two arguments, which is enough to tell the cases apart.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Reset();
    const vorn::sandbox::RunResult run = RunUpdater(c.args);
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_THAT(UpdaterLog(), ElementsAre(kStart, c.line));
    EXPECT_EQ(Progress(), "A:-21:      ");
    EXPECT_THAT(UpdateLogTexts(), ElementsAre("Start of the update..."));
  }
}

// -b and -f act when they are met: what follows them is never looked at.
TEST_F(CommandLineTest, BiosAndFactoryOptionsActAtOnce) {
  // Each case holds an argument that would be refused if it were read, or it reaches -f only after
  // -v and -g. All of them end with chdir failing with ENOENT (errno 2) and exit status 3.
  StartSandbox();
  const std::vector<std::vector<std::string>> cases = {
      {"-b", "/missing", "-q"},
      {"-f", "/missing", "-k", "maybe"},
      {"-v", "/volume2", "-g", "-f", "/missing"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Reset();
    const vorn::sandbox::RunResult run = RunUpdater(args);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_THAT(UpdaterLog(), ElementsAre(kStart, "fail to chdir, errno = 2, No such file or directory"));
    EXPECT_FALSE(sb_.Exists("/tmp/update.progress"));
  }
}

// Past the directory change: -b flashes the BIOS image of the directory
// given and -f runs the factory step; each one's result is the exit status.
TEST_F(CommandLineTest, BiosAndFactoryUpdatesRunInTheirDirectory) {
  // FlashAppliance() supplies the module and the insmod/rmmod doubles that the -b path needs. "/p"
  // holds the patches built below.
  desc_ = vorn::test::FlashAppliance();  // the flash tool's module, insmod and rmmod
  desc_.dirs.push_back("/p");
  StartSandbox();
  const std::string mkpatch = std::string(vorn::sandbox::BuildDir()) + "/bin/vorn-mkpatch";
  // This builds two patches whose BIOS tools exit 0 and 1. Each tool appends its command line to
  // "/run/tools".
  for (const char* exit : {"0", "1"}) {
    ASSERT_EQ(sb_.Run({mkpatch, "--out", std::string("/p/bios-exit-") + exit, "--bios", "--bios-exit", exit,
                       "--record", "/run/tools"})
                  .exit_code,
              0);
  }
  // A directory whose path is one the update directory cannot hold (255
  // characters at most), inside one whose path just fits: cut to fit, the
  // path would name the outer one, with a BIOS image of its own.
  const std::string fits = "/p/" + std::string(252, 'f');
  ASSERT_EQ(sb_.Run({mkpatch, "--out", fits, "--bios", "--record", "/run/tools"}).exit_code, 0);
  ASSERT_TRUE(sb_.Run({"/bin/mkdir", fits + "/inner"}).ok());
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> log;
    const char* tools;                 // what the patch's tools recorded
    std::vector<std::string> factory;  // the factory step's lines
  };
  // -f on the patch whose BIOS tool exits 1 still exits 0 and records nothing in "/run/tools". The
  // factory step only logs the model and never runs the flash tool.
  const Case cases[] = {
      {{"-b", "/p/bios-exit-0"}, 0, {kStart}, "H2OFFT-Lx64 bios.ROM -BIOS -ALL -N\n", {}},
      {{"-b", "/p/bios-exit-1"},
       21,
       {kStart, "fail to upgrade BIOS"},
       "H2OFFT-Lx64 bios.ROM -BIOS -ALL -N\n",
       {}},
      {{"-f", "/p/bios-exit-1"}, 0, {kStart}, "", {"This model VS920+ needs no factory upgrade"}},
      {{"-b", fits + "/inner"}, 3, {kStart, "fail to chdir, errno = 36, File name too long"}, "", {}},
      {{"-f", fits + "/inner"}, 3, {kStart, "fail to chdir, errno = 36, File name too long"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 40));
    Reset();
    (void)sb_.Remove("/run/tools");
    EXPECT_EQ(RunUpdater(c.args).exit_code, c.exit);
    EXPECT_THAT(UpdaterLog(), ElementsAreArray(c.log));
    EXPECT_EQ(sb_.ReadFile("/run/tools").value_or(""), c.tools);
    EXPECT_EQ(vorn::test::LogTexts(sb_.SyslogLines(), "factory"), c.factory);
    EXPECT_FALSE(sb_.Exists("/tmp/update.progress"));
  }
}

// This runs outside the installer environment. -d refuses with 255 and logs that network install
// is 0.
TEST_F(CommandLineTest, DiskCheckNeedsTheInstallerEnvironment) {
  StartSandbox();
  const vorn::sandbox::RunResult run = RunUpdater({"-d", "/x"});
  EXPECT_EQ(run.exit_code, 255);
  EXPECT_THAT(UpdaterLog(), ElementsAre(kStart, "Bad parameters: is network install: 0"));
}

// The settings the options leave behind, read in the process that parsed
// them: a last -h ends the run before any mode starts.
TEST_F(CommandLineTest, OptionsFillTheSettings) {
  // "-p -h" is appended to every command line, so the run ends with 0 once parsing is done. The
  // settings can then be read in the same process.
  StartSandbox();
  struct Case {
    bool emmc;
    std::vector<std::string> args;
    std::string volume;
    const char* language;
    int group;
  };
  // "/volume1/" (9 characters) plus 31 makes 40. The volume setting keeps only the first 31
  // characters.
  const std::string forty = "/volume1/" + std::string(31, 'v');
  // On eMMC boot, -g points the volume at "/tmp" unless a later -v overrides it. Without eMMC, -g
  // leaves the volume alone. "-r" also sets the volume. An empty "-l" keeps the language set
  // before it. "portuguese" is cut to its first 7 characters.
  const Case cases[] = {
      {false, {}, "/volume1", "enu", 0},
      {true, {"-g", "-v", "/volume2"}, "/volume2", "enu", 1},
      {true, {"-v", "/volume2", "-g"}, "/tmp", "enu", 1},
      {false, {"-v", "/volume2", "-g"}, "/volume2", "enu", 1},
      {false, {"-v", forty}, forty.substr(0, 31), "enu", 0},
      {false, {"-r", "/volume3"}, "/volume3", "enu", 0},
      {false, {"-l", ""}, "/volume1", "enu", 0},
      {false, {"-l", "ger"}, "/volume1", "ger", 0},
      {false, {"-l", "chs", "-l", ""}, "/volume1", "chs", 0},
      {false, {"-l", "portuguese"}, "/volume1", "portugu", 0},
      // A code that would leave the texts folder is not taken.
      {false, {"-l", "../../e"}, "/volume1", "enu", 0},
      {false, {"-l", "a/b"}, "/volume1", "enu", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The config is rewritten before each case, so isEmmcBoot follows that case's
    // support_emmc_boot value.
    ASSERT_TRUE(
        sb_.WriteFile("/etc.defaults/vorninfo.conf",
                      std::string("unique=\"u\"\nsupport_emmc_boot=\"") + (c.emmc ? "yes" : "no") + "\"\n"));
    ASSERT_EQ(sb_.Run([&] {
      ASSERT_NE(std::freopen("/dev/null", "w", stdout), nullptr);  // the help text
      std::vector<std::string> words = {"/usr/sbin/updater"};
      words.insert(words.end(), c.args.begin(), c.args.end());
      words.push_back("-p");
      words.push_back("-h");
      std::vector<char*> argv;
      // argv points into the strings of words. words must stay alive and unchanged until UPDTMain
      // returns.
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ASSERT_EQ(UPDTMain(static_cast<int>(words.size()), argv.data()), 0);
      const UPDT_SETTINGS* settings = UPDTSettingsGet();
      EXPECT_EQ(settings->szUpgradeVolume, c.volume);
      EXPECT_STREQ(settings->szLanguage, c.language);
      EXPECT_EQ(settings->isGroupUpdate, c.group);
      EXPECT_EQ(settings->isEmmcBoot, c.emmc ? 1 : 0);
      EXPECT_STREQ(settings->szProgramPath, "/usr/sbin/updater");
    }),
              0);
  }
}

// Setting installed to false gives the environment in which -d is accepted. The disk's VERSION
// file supplies the system version that patches are compared with.
class InstallerEnvironmentTest : public CommandLineTest {
 protected:
  void SetUp() override {
    desc_.installed = false;
    // The system on the disks: a release 6.2 of build 7300.
    desc_.sda->partitions[0].files["/etc.defaults/VERSION"].content =
        "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"7300\"\n"
        "productversion=\"6.2.4\"\n";
  }

  // The patch VERSION always says minor 0 and product version 6.0. Only the build number and the
  // major version vary.
  void WritePatch(const std::string& dir, const std::string& buildnumber, const std::string& major = "6") {
    ASSERT_TRUE(sb_.WriteFile(dir + "/VERSION",
                              "unique=\"vornstation_x86_64_vs920p\"\nmajorversion=\"" + major +
                                  "\"\nminorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"" + buildnumber +
                                  "\"\nproductversion=\"6.0\"\nextractsize=\"1\"\npackageextractsize=\"1\"\n"
                                  "indexdbextractsize=\"1\"\nvornhdpackimgextractsize=\"1\"\n"));
  }

  // -d mounts the disk's root at "/tmpRoot" to read its VERSION. This check shows the mount is
  // gone again after the run.
  bool RootMounted() { return sb_.Run({"/bin/grep", "-q", " /tmpRoot ", "/proc/mounts"}).exit_code == 0; }
};

TEST_F(InstallerEnvironmentTest, DiskCheckAppliesTheGateToTheSystemOnDisk) {
  StartSandbox();
  WritePatch("/p/newer", "7400");
  WritePatch("/p/same", "7300");
  WritePatch("/p/older", "7299");
  WritePatch("/p/major1", "7400", "1");
  ASSERT_TRUE(sb_.WriteFile("/p/novalue/VERSION", "unique=\"u\"\n"));
  struct Case {
    const char* dir;
    int exit;
    const char* updateLog;  // the line after the start line, or null
  };
  // The disk holds 6.2.4 build 7300. Build 7400 passes, and the same build 7300 also passes. Build
  // 7299 exits 10, and major version 1 exits 13. A VERSION file without the fields, or no patch at
  // all, exits 7. The update-log line joins product version and build number, as in "6.0.7400".
  const Case cases[] = {
      {"/p/newer", 0, "Upgrade from version 6.2.4.7300 to version 6.0.7400"},
      {"/p/same", 0, "Upgrade from version 6.2.4.7300 to version 6.0.7300"},  // allowed here
      {"/p/older", 10, nullptr},
      {"/p/major1", 13, nullptr},
      {"/p/novalue", 7, nullptr},
      {"/p/missing", 7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Reset();
    EXPECT_EQ(RunUpdater({"-d", c.dir}).exit_code, c.exit);
    if (c.updateLog != nullptr) {
      EXPECT_THAT(UpdateLogTexts(), ElementsAre("Start of the update...", c.updateLog));
    } else {
      EXPECT_THAT(UpdateLogTexts(), ElementsAre("Start of the update..."));
    }
    EXPECT_FALSE(RootMounted());
    EXPECT_FALSE(sb_.Exists("/tmp/update.progress"));
  }
}

TEST_F(InstallerEnvironmentTest, DiskWithoutReadableSystemPasses) {
  // With no readable VERSION on the disk there is nothing to compare against. Even a missing patch
  // then passes with 0.
  desc_.sda->partitions[0].files.erase("/etc.defaults/VERSION");
  StartSandbox();
  EXPECT_EQ(RunUpdater({"-d", "/p/missing"}).exit_code, 0);
  EXPECT_FALSE(RootMounted());
}

TEST_F(InstallerEnvironmentTest, DiskThatCannotBeMountedFailsWith5) {
  // With no file system the root mount fails, and -d exits 5.
  desc_.sda->partitions[0].fs = vorn::sandbox::Fs::kNone;
  StartSandbox();
  WritePatch("/p/newer", "7400");
  EXPECT_EQ(RunUpdater({"-d", "/p/newer"}).exit_code, 5);
  EXPECT_THAT(UpdaterLog(), testing::Contains("fail to mount root partition at /tmpRoot"));
}

TEST_F(InstallerEnvironmentTest, DisablesNcqAndIgnoresThePreCheck) {
  // The script creates "/tmp/ncq.ran" only when it is called with no arguments. That proves the
  // updater starts it bare.
  desc_.files["/usr/vorn/etc/rc.d/J30DisableNCQ.sh"] = {"#!/bin/sh\n[ $# -eq 0 ] && touch /tmp/ncq.ran\n",
                                                        0755};
  StartSandbox();
  // Without a "/" in the program's name the patch is looked for in
  // "/volume1/upd@te", which is missing: an update was attempted.
  const vorn::sandbox::RunResult run = RunUpdater({"-p"}, "updater");
  // The update still goes ahead after the NCQ step and fails on the missing directory. The run
  // exits 3 and the progress record holds -3.
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_TRUE(sb_.Exists("/tmp/ncq.ran"));
  EXPECT_THAT(UpdaterLog(),
              ElementsAre(kStart, "Disable NCQ done", "fail to chdir, errno = 2, No such file or directory",
                          "Failed to accomplish the update! (errno = 3)"));
  EXPECT_EQ(Progress(), "A:-3:      ");

  Reset();
  // When the NCQ script fails, only its "done" line is missing. -d then gives the same 7 as it
  // does for a missing patch.
  ASSERT_TRUE(sb_.WriteFile("/usr/vorn/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\nexit 1\n", 0755));
  EXPECT_EQ(RunUpdater({"-d", "/p/missing"}).exit_code, 7);
  EXPECT_THAT(UpdaterLog(), testing::Not(testing::Contains("Disable NCQ done")));
}

TEST_F(CommandLineTest, RecoverPatchCheck) {
  const std::string bin = std::string(vorn::sandbox::BuildDir()) + "/bin/";
  // Both tools must already be built in the build directory. Without them the patches below could
  // not be made.
  ASSERT_EQ(access((bin + "vorn-cksum").c_str(), X_OK), 0) << "build vorn-cksum";
  ASSERT_EQ(access((bin + "vorn-mkpatch").c_str(), X_OK), 0) << "build vorn-mkpatch";
  desc_.dirs = {"/good/.vorn", "/bad/.vorn"};
  StartSandbox();
  ASSERT_EQ(sb_.Run({bin + "vorn-mkpatch", "--out", "/good/.vorn/patch"}).exit_code, 0);
  ASSERT_EQ(sb_.Run({bin + "vorn-mkpatch", "--out", "/bad/.vorn/patch", "--corrupt", "zImage"}).exit_code, 0);

  // -a checks "<dir>/.vorn/patch". A good patch exits 0, while a patch with a damaged zImage or a
  // missing one exits 255.
  EXPECT_EQ(RunUpdater({"-a", "/good"}).exit_code, 0);
  Reset();
  EXPECT_EQ(RunUpdater({"-a", "/bad"}).exit_code, 255);
  EXPECT_THAT(UpdaterLog(), ElementsAre(kStart, "fail to verify recover patch at /bad/.vorn/patch"));
  Reset();
  EXPECT_EQ(RunUpdater({"-a", "/missing"}).exit_code, 255);
}

}  // namespace
