// The version gate and the version readers' log lines, inside a sandbox: the
// gate reads the package flags under "/var/packages" and writes the message
// file and the update log at their fixed paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/updater_sandbox.h"
#include "updater/updater_util.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The fixed opening the gate puts inside extramsg="..." ahead of the display names of enabled
// incompatible packages, which follow it joined by "<br>" with no separator after the last one.
constexpr char kHeading[] =
    "<span style=\"color:red\">The following installed packages are not supported in Quenda 6.0. You must "
    "uninstall/disable the packages below before upgrading to Quenda 6.0.</span><br><br>";

using vorn::test::ReadText;

// Builds a system record the way the reader fills one, so nVersion is major * 100 + minor % 100:
// System(5, 2, ...) gives 502, the value the gate logs as orgQuendaVersion=502. The build phase is
// fixed at 3.
SYS_VERSION_INFO System(int major, int minor, int build, const char* product = "6.2.4") {
  SYS_VERSION_INFO sys = {};
  sys.nMajor = major;
  sys.nMinor = minor;
  sys.nVersion = major * 100 + minor % 100;
  sys.nBuildNumber = build;
  sys.nBuildPhase = 3;
  std::snprintf(sys.szProductVersion, sizeof sys.szProductVersion, "%s", product);
  return sys;
}

// A patch record for a major release: the minor stays 0, so nVersion is major * 100, and the
// product version is always "6.0", which the upgrade line shows after "to version".
PATCH_VERSION_INFO Patch(int major, int build) {
  PATCH_VERSION_INFO patch = {};
  patch.nMajor = major;
  patch.nVersion = major * 100;
  patch.nBuildNumber = build;
  std::snprintf(patch.szProductVersion, sizeof patch.szProductVersion, "%s", "6.0");
  return patch;
}

// Creates the empty flag file /var/packages/<id>/enabled; the gate counts a package as enabled
// only when that path is a file, not a directory.
void EnablePackage(const std::string& id) {
  std::filesystem::create_directories("/var/packages/" + id);
  std::ofstream("/var/packages/" + id + "/enabled").close();
}

class VersionGateTest : public vorn::test::UpdaterSandboxTest {
 protected:
  // Each test starts its own sandbox, so flag files, the message file and the logs of one test do
  // not reach the next.
  void SetUp() override { StartSandbox(); }
  // Only the system-log lines tagged updater_util, in the order written: the output of the gate
  // and of the version readers.
  std::vector<std::string> GateLog() { return vorn::test::LogTexts(sb_.SyslogLines(), "updater_util"); }
};

TEST_F(VersionGateTest, OldSystemsAreSentToAnIntermediateRelease) {
  EXPECT_EQ(sb_.Run([] {
    struct Case {
      int major;
      int minor;
      const char* message;
    };
    const Case cases[] = {
        {2, 0, "Please upgrade to Quenda 2.1 first."},
        {2, 1, "Please upgrade to Quenda 4.3 first."},
        {4, 2, "Please upgrade to Quenda 4.3 first."},
        {4, 3, "Please upgrade to Quenda 5.0 first."},
        {4, 99, "Please upgrade to Quenda 5.0 first."},
        {5, 0, "Please upgrade to Quenda 5.2-5565 first."},
        {5, 2, "Please upgrade to Quenda 5.2-5565 first."},
    };
    // Enabled packages do not matter for such old systems.
    EnablePackage("Nembrot");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      // Removed before each case so the message read back is the one this call wrote, not the
      // previous case's.
      unlink("/tmp/update.message");
      // Build 5564 is one below 5565, the build from which a 5.2 system is past the intermediate
      // releases, so every case here stops at the old-release check with errNo 20.
      const SYS_VERSION_INFO sys = System(c.major, c.minor, 5564);
      const PATCH_VERSION_INFO patch = Patch(6, 7400);
      int errNo = 0;
      EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 0, 0, &errNo), -1);
      EXPECT_EQ(errNo, 20);
      EXPECT_EQ(ReadText("/tmp/update.message"), std::string("extramsg=\"") + c.message + "\"\n");
    }
  }),
            0);
  const std::vector<std::string> log = GateLog();
  // One orgQuendaVersion line per case, seven in all, running from 200 for 2.0 to 502 for 5.2.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "orgQuendaVersion=200");
  EXPECT_EQ(log[6], "orgQuendaVersion=502");
  // A refused upgrade writes nothing to the update log.
  EXPECT_THAT(UpdateLogTexts(), IsEmpty());
}

TEST_F(VersionGateTest, EnabledIncompatiblePackagesAreNamed) {
  EXPECT_EQ(sb_.Run([] {
    const PATCH_VERSION_INFO patch = Patch(6, 7400);
    int errNo = 0;

    // Build 5565 is past the intermediate releases; nothing enabled yet.
    SYS_VERSION_INFO sys = System(5, 2, 5565);
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 0, 0, &errNo), 0);

    // A directory where the flag file belongs does not count.
    std::filesystem::create_directories("/var/packages/Ostrel/enabled");
    sys = System(6, 1, 7277);
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 0, 0, &errNo), 0);
    // The passing call leaves the message file unwritten.
    EXPECT_EQ(ReadText("/tmp/update.message"), "<none>");

    // The package id and its display name differ: the id PeloriDustan is shown as Pelori.
    EnablePackage("PeloriDustan");
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 0, 0, &errNo), -1);
    EXPECT_EQ(errNo, 20);
    EXPECT_EQ(ReadText("/tmp/update.message"), std::string("extramsg=\"") + kHeading + "Pelori\"\n");

    // Table order, not the order they were enabled in; the display names.
    EnablePackage("glimmerloom");
    EnablePackage("QTarn");
    // Reset so the 20 checked next comes from this call and not from the earlier refusal.
    errNo = 0;
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 0, 0, &errNo), -1);
    EXPECT_EQ(errNo, 20);
    EXPECT_EQ(ReadText("/tmp/update.message"),
              std::string("extramsg=\"") + kHeading + "qTarn<br>Pelori<br>GlimmerLoom\"\n");

    // From build 7278 on packages are not looked at.
    sys = System(6, 1, 7278);
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 0, 0, &errNo), 0);
    // Nor in the installer environment, where even an old system passes.
    sys = System(4, 0, 4000);
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 1, 0, &errNo), 0);
  }),
            0);
}

TEST_F(VersionGateTest, BuildOrderAndMajorVersions) {
  EXPECT_EQ(sb_.Run([] {
    struct Case {
      const char* name;
      int sysMajor;
      int patchMajor;
      int sysBuild;
      int patchBuild;
      int networkInstall;
      int allowSameBuild;
      int errNo;  // 0: passes
    };
    // Read as a table: a newer build always passes; an equal build needs either flag; an older
    // build is refused with 10 even with both flags; a major version of 0 or 1 on either side is
    // refused with 13.
    const Case cases[] = {
        {"newer build", 6, 6, 7300, 7301, 0, 0, 0},
        {"same build", 6, 6, 7300, 7300, 0, 0, 10},
        {"older build", 6, 6, 7300, 7299, 0, 0, 10},
        {"same build, network install", 6, 6, 7300, 7300, 1, 0, 0},
        {"same build allowed", 6, 6, 7300, 7300, 0, 1, 0},
        {"older build, both flags", 6, 6, 7300, 7299, 1, 1, 10},
        {"system major 1", 1, 6, 4000, 7400, 0, 0, 13},
        {"patch major 1", 6, 1, 7300, 7400, 1, 1, 13},
        {"system major 0", 0, 6, 7300, 7400, 0, 0, 13},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const SYS_VERSION_INFO sys = System(c.sysMajor, 1, c.sysBuild);
      const PATCH_VERSION_INFO patch = Patch(c.patchMajor, c.patchBuild);
      // errNo starts at 0 for each case, so a passing case also shows that the gate left it at 0.
      int errNo = 0;
      EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, c.networkInstall, c.allowSameBuild, &errNo),
                c.errNo == 0 ? 0 : -1);
      EXPECT_EQ(errNo, c.errNo);
    }
    // A major version of 1 is refused before the old-release check could
    // write its message.
    EXPECT_EQ(ReadText("/tmp/update.message"), "<none>");

    // The sentinel shows that a null system record, patch record or errNo pointer makes the gate
    // return -1 without writing any error number.
    int errNo = -99;
    const SYS_VERSION_INFO sys = System(6, 1, 7300);
    const PATCH_VERSION_INFO patch = Patch(6, 7400);
    EXPECT_EQ(UPDTCheckUpgradeVersion(nullptr, &patch, 0, 0, &errNo), -1);
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, nullptr, 0, 0, &errNo), -1);
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 0, 0, nullptr), -1);
    EXPECT_EQ(errNo, -99);
  }),
            0);
  const std::vector<std::string> log = GateLog();
  // Twelve lines: log[i] belongs to case i for the nine cases, the build lines first and the
  // major-version cases at 6 and 7, then from index 9 the three null calls, the first of which
  // logs "bad parameters".
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(log[0], "orgBuildNumber = 7300, newBuildNumber=7301");
  EXPECT_EQ(log[1], "orgBuildNumber = 7300, newBuildNumber=7300");
  EXPECT_EQ(log[6], "orgMajorVersion=1, patch version: 6");
  EXPECT_EQ(log[7], "orgMajorVersion=6, patch version: 1");
  EXPECT_EQ(log[9], "bad parameters");
}

TEST_F(VersionGateTest, PassingWritesTheUpgradeLine) {
  EXPECT_EQ(sb_.Run([] {
    const PATCH_VERSION_INFO patch = Patch(6, 7400);
    int errNo = 0;
    SYS_VERSION_INFO sys = System(6, 2, 7300, "6.2.4");
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 0, 0, &errNo), 0);
    // With an empty product version the gate builds it as major.minor.phase: 6, 2 and the fixed
    // phase 3 give "6.2.3".
    sys = System(6, 2, 7300, "");
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 0, 0, &errNo), 0);
    sys = System(6, 2, 7500, "");
    // A system build of 7500, above the patch's 7400, is refused and adds no upgrade line.
    EXPECT_EQ(UPDTCheckUpgradeVersion(&sys, &patch, 0, 0, &errNo), -1);
  }),
            0);
  // Only the two passing calls leave a line, in the order they were made.
  EXPECT_THAT(UpdateLogTexts(), ElementsAre("Upgrade from version 6.2.4.7300 to version 6.0.7400",
                                            "Upgrade from version 6.2.3.7300 to version 6.0.7400"));
}

// What a failed read says in the system log, and what it keeps to itself.
TEST_F(VersionGateTest, ReadersLogWhatWentWrong) {
  EXPECT_EQ(sb_.Run([] {
    auto write = [](const std::string& path, const std::string& text) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << text;
    };
    // A VERSION with a 33-character product version, too long to be read, and major version 0:
    // both /t/sys2 and /t/badpatch therefore log a product-version line and then the bad-release
    // line with "7300, 0, 5". An unreadable product version is logged but does not stop the read.
    const std::string version =
        "majorversion=\"0\"\nminorversion=\"5\"\nbuildphase=\"1\"\nbuildnumber=\"7300\"\nproductversion=\"" +
        std::string(33, 'p') + "\"\n";
    // Has no unique key, and the system reader stops there with the first expected line.
    write("/t/sys/etc.defaults/vorninfo.conf", "os_name=\"Quenda\"\n");
    write("/t/sys2/etc.defaults/vorninfo.conf", "unique=\"u\"\n");
    write("/t/sys2/etc.defaults/VERSION", version);
    write("/t/nounique/VERSION", "majorversion=\"6\"\n");
    write("/t/badpatch/VERSION", "unique=\"u\"\n" + version +
                                     "extractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
                                     "vornhdpackimgextractsize=\"1\"\n");
    write("/t/nosize/VERSION",
          "unique=\"u\"\nmajorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"1\"\n"
          "buildnumber=\"7400\"\nextractsize=\"1\"\n");
    SYS_VERSION_INFO sys = {};
    PATCH_VERSION_INFO patch = {};
    int errNo = 0;
    EXPECT_EQ(UPDTGetSysVersionInfo("/t/sys", &sys, &errNo), -1);
    EXPECT_EQ(UPDTGetSysVersionInfo("/t/sys2", &sys, &errNo), -1);
    EXPECT_EQ(UPDTGetPatchVersionInfo("/t/missing", &patch, &errNo), -1);
    EXPECT_EQ(UPDTGetPatchVersionInfo("/t/nounique", &patch, &errNo), -1);
    EXPECT_EQ(UPDTGetPatchVersionInfo("/t/badpatch", &patch, &errNo), -1);
    EXPECT_EQ(UPDTGetPatchVersionInfo("/t/nosize", &patch, &errNo), -1);
  }),
            0);
  // The logged system paths are the root as given followed by "/etc.defaults/...", hence the
  // double slash.
  EXPECT_THAT(GateLog(),
              ElementsAre("fail to read company in /t/sys//etc.defaults/vorninfo.conf",
                          "fail to read porduct version in /t/sys2//etc.defaults/VERSION",
                          "bad buildnumber or version of system in [/t/sys2]: 7300, 0, 5",
                          "the file [/t/missing/VERSION]",
                          // no line for the missing unique
                          "Fail to read new product version",
                          "bad buildnumber or version of patch in [/t/badpatch/VERSION]: 7300, 0, 5",
                          "Fail to get package size"));
}

}  // namespace
