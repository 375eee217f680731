// Whole updates of patches that skip the boot partition ("noflashupdate"),
// run by the patch's own program in the appliance sandbox, for the steps
// around the boot-device phase: the patch's own tool, staging onto a volume
// without room, and the end steps that depend on the running build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/updater/flash_fixture.h"

namespace {

using testing::HasSubstr;
using testing::IsSupersetOf;
using vorn::test::UpdateRun;

constexpr char kStartScript[] = "/usr/vorn/etc.defaults/rc.sysv/S20pgsql.sh";
constexpr char kDumpScript[] = "/tmp/.@DDPGDUMP.sh";
constexpr char kServiceRuntime[] = "/run/vornservice/service/pkg.cfg";

class UpdateStepsTest : public vorn::test::UpdateTest {
 protected:
  static vorn::mkpatch::Options Patch() {
    vorn::mkpatch::Options options = vorn::test::PatchFor();
    options.noflashupdate = true;
    return options;
  }

  void AddVolume2(vorn::sandbox::Volume volume = {}) {
    volume.path = "/volume2";
    desc_.volumes.push_back(volume);
  }
};

// The tool gets the update directory and the upgrade volume, which need not
// be the volume the patch lies on; its failure does not stop the update.
TEST_F(UpdateStepsTest, PatchToolRunsAndItsFailureIsOnlyLogged) {
  AddVolume2();
  vorn::mkpatch::Options options = Patch();
  options.manutil = true;
  options.manutil_exit = 3;
  options.record_file = "/run/patch-tools";
  const UpdateRun run = Update(options, {"-v", "/volume2"});
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(run.records.empty());
  EXPECT_EQ(run.records.back(), "R:0");
  EXPECT_EQ(sb_.ReadFile("/run/patch-tools").value_or(""), "updater_manutil /volume1/upd@te /volume2\n");
  EXPECT_THAT(Log("updater"), IsSupersetOf({"updater_manutil exist, execute updater_manutil",
                                            "Fail to execute /volume1/upd@te/updater_manutil"}));
  EXPECT_TRUE(sb_.Exists("/volume2/VornUpgrade.tar"));
}

// After a successful update from build 5873 or older the databases are
// dumped; after a failed one on build 7135 the package services lose the
// upgrade reason. Neither happens at the other end.
TEST_F(UpdateStepsTest, EndStepsFollowTheRunningBuildAndTheOutcome) {
  struct Case {
    const char* build;
    bool fails;
    bool dumped;
    bool reasonGone;
  };
  const Case cases[] = {
      {"5873", false, true, false},
      {"5873", true, false, false},
      {"7135", true, false, true},
      {"7135", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.build) + (c.fails ? " failed" : " succeeded"));
    desc_ = vorn::test::FlashAppliance();
    for (auto& [key, value] : desc_.version) {
      if (key == "buildnumber") value = c.build;
    }
    desc_.doubles.insert(desc_.doubles.end(), {kStartScript, "/usr/bin/pg_dumpall"});
    desc_.files["/usr/vorn/etc/vornservice.d/pkg.cfg"] = {
        R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"is_package":"yes"})", 0644};
    desc_.files[kServiceRuntime] = {R"({"custom":["quenda-upgrade","other"]})", 0644};

    // The staging fails on a folder where the checksum file goes.
    const UpdateRun run = Update(Patch(), {}, [&] {
      if (c.fails) {
        ASSERT_EQ(mkdir("/volume1/checksum.vorn", 0755), 0);
      }
    });
    EXPECT_EQ(run.status, c.fails ? 26 : 0);

    const std::vector<std::string> starts = sb_.DoubleCalls("S20pgsql.sh");
    if (c.dumped) {
      ASSERT_EQ(starts.size(), 2u);
      EXPECT_THAT(starts[0], HasSubstr(std::string(kStartScript) + " start"));
      EXPECT_THAT(starts[1], HasSubstr(std::string(kStartScript) + " stop"));
      EXPECT_EQ(sb_.DoubleCalls("pg_dumpall").size(), 1u);
    } else {
      EXPECT_TRUE(starts.empty());
      EXPECT_TRUE(sb_.DoubleCalls("pg_dumpall").empty());
    }
    EXPECT_FALSE(sb_.Exists(kDumpScript));

    const std::string custom = sb_.ReadFile(kServiceRuntime).value_or("");
    EXPECT_THAT(custom, HasSubstr("\"other\""));
    EXPECT_EQ(custom.find("quenda-upgrade") == std::string::npos, c.reasonGone) << custom;
    sb_.Stop();
  }
}

// The patch lies on /volume1, the archives go to a volume of 2 MiB: they are
// copied between the two, and a copy stops when the volume is full. A root
// archive that does not fit fails the update and leaves nothing staged;
// companions that do not fit are only logged, and no cut copy of them stays
// for the next boot. The patch keeps every archive.
TEST_F(UpdateStepsTest, StagingOntoAVolumeWithoutRoom) {
  struct Case {
    const char* name;
    uint64_t rootSize;  // filler bytes in the root archive
    bool bigCompanions;
    int status;
    std::vector<testing::Matcher<std::string>> log;
    std::set<std::string> staged;
  };
  const Case cases[] = {
      {"root archive",
       4 << 20,
       false,
       26,
       {testing::MatchesRegex("UPDTExecute\\(/bin/cp -f '/volume1/upd@te/hda1\\.tgz' "
                              "'/volume2/VornUpgrade\\.tar\\.gz\\.[A-Za-z0-9]{6}'\\) fail\\.")},
       {}},
      {"companions",
       0,
       true,
       0,
       {"mv packages to /volume2/VornUpgradePackages fail.",
        "mv indexdb.txz to /volume2/VornUpgradeIndexdb.txz fail.",
        "mv vornhdpack_img.txz to /volume2/VornUpgradeVornhdpackImg.txz fail."},
       {"VornUpgrade.tar.gz", "checksum.vorn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desc_ = vorn::test::FlashAppliance();
    vorn::sandbox::Volume small;
    small.fs = vorn::sandbox::VolumeFs::kExt4;
    small.size_kib = 16384;
    small.free_kib = 2048;
    AddVolume2(small);
    vorn::mkpatch::Options options = Patch();
    options.root_size = c.rootSize;
    const UpdateRun run = Update(options, {"-v", "/volume2"}, [&] {
      if (c.bigCompanions) {
        for (const char* name : {"packages/filler.spk", "indexdb.txz", "vornhdpack_img.txz"}) {
          // Bytes no file system stores in fewer blocks.
          ASSERT_NO_FATAL_FAILURE(vorn::test::WriteFile(std::string(vorn::test::kUpdateDir) + "/" + name,
                                                        std::string(3 << 20, 'x')));
        }
      }
    });
    EXPECT_EQ(run.status, c.status);
    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(run.records.back(), c.status == 0 ? "R:0" : "C:-26");
    EXPECT_THAT(Log("stage"), IsSupersetOf(c.log));
    for (const char* name : {"VornUpgrade.tar", "VornUpgrade.tar.gz", "checksum.vorn", "VornUpgradePackages",
                             "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"}) {
      EXPECT_EQ(sb_.Exists(std::string("/volume2/") + name), c.staged.contains(name)) << name;
    }
    for (const char* name : {"hda1.tgz", "packages", "indexdb.txz", "vornhdpack_img.txz"}) {
      EXPECT_TRUE(sb_.Exists(std::string(vorn::test::kUpdateDir) + "/" + name)) << name;
    }
    sb_.Stop();
  }
}

}  // namespace
