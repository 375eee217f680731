// Whole updates that fail, run by the patch's own program in the appliance
// sandbox: the result and the stage it is reported under, whether the boot
// partition is rolled back, and what is left of the backup folder and the
// staged archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/syscall_filter.h"
#include "tests/updater/flash_fixture.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsSupersetOf;
using testing::Not;
using vorn::test::UpdateRun;

constexpr char kUpdateDir[] = "/volume1/upd@te";

// Inside the sandbox: replaces a program of the patch with a script.
void PatchScript(const char* name, const char* script) {
  const std::string path = std::string(kUpdateDir) + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(script, f);
  std::fclose(f);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

void Touch(const char* path) {
  std::FILE* f = std::fopen(path, "w");
  ASSERT_NE(f, nullptr) << path;
  std::fclose(f);
}

// The records of the boot-device phase up to the given one.
std::vector<std::string> PhaseUpTo(const std::string& last) {
  const std::vector<std::string> all = {"A:10", "P:0",  "P:10", "P:30", "P:40",
                                        "P:60", "P:70", "P:80", "P:100"};
  std::vector<std::string> records;
  for (const std::string& record : all) {
    records.push_back(record);
    if (record == last) break;
  }
  return records;
}

std::vector<std::string> Then(std::vector<std::string> records, const std::string& record) {
  records.push_back(record);
  return records;
}

class UpdateFailureTest : public vorn::test::UpdateTest {
 protected:
  void ExpectFailedWith(const UpdateRun& run, int result) {
    EXPECT_EQ(run.status, result);
    const std::string line = "Failed to accomplish the update! (errno = " + std::to_string(result) + ")";
    EXPECT_THAT(Log("updater"), Contains(line));
    EXPECT_EQ(UpdateLogTexts().back(), line);
    EXPECT_EQ(sb_.InstallFlagCount(), 0);
  }

  void ExpectOldImages() { EXPECT_EQ(Partition("/dev/vornboot2"), vorn::test::OldBootImages()); }

  void ExpectNewImages() {
    const auto patch = PatchFiles();
    const auto boot = Partition("/dev/vornboot2");
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.vorn"}) {
      EXPECT_TRUE(boot.at(name) == patch.at(name)) << name;
    }
  }
};

// A required image the boot partition lacks cannot be backed up: nothing
// is written.
TEST_F(UpdateFailureTest, BackupFails) {
  desc_.vornboot2->files.erase("/rd.gz");
  const UpdateRun run = Update(vorn::test::PatchFor(), {});
  ExpectFailedWith(run, 15);
  EXPECT_THAT(run.records, ElementsAre("A:10", "P:0", "P:10", "P:30", "P:-15"));
  EXPECT_THAT(Log("boot_flash"), Contains("failed to backup images"));
  auto expected = vorn::test::OldBootImages();
  expected.erase("rd.gz");
  EXPECT_EQ(Partition("/dev/vornboot2"), expected);
}

// The backup must be on disk before the boot images are overwritten: when
// its sync fails (every syncfs of the run answered with EIO), nothing is
// written.
TEST_F(UpdateFailureTest, BackupThatCannotBeSyncedStopsTheUpdate) {
  const UpdateRun run = Update(vorn::test::PatchFor(), {}, [] {
    ASSERT_EQ(vorn::test::FilterSyscalls({SYS_syncfs}, SECCOMP_RET_ERRNO | EIO), 0);
  });
  ExpectFailedWith(run, 15);
  EXPECT_THAT(run.records, ElementsAre("A:10", "P:0", "P:10", "P:30", "P:-15"));
  EXPECT_THAT(Log("boot_flash"), Contains("failed to backup images"));
  ExpectOldImages();
}

// A file without its checksum line stops the installation, which puts the
// old images back at once; the backup folder stays.
TEST_F(UpdateFailureTest, InstallationFailsAndRestoresAtOnce) {
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.drop_line = {"rd.gz"};
  const UpdateRun run = Update(options, {});
  ExpectFailedWith(run, 16);
  EXPECT_THAT(run.records, ElementsAre("A:10", "P:0", "P:10", "P:30", "P:40", "P:-16"));
  EXPECT_THAT(
      Log("boot_flash"),
      IsSupersetOf({"Fail to get checksum. [/bin/grep -i rd.gz checksum.vorn >> /tmp/checksum.vorn.tmp]",
                    "failed to install images", "Restoring [zImage]"}));
  ExpectOldImages();
  EXPECT_TRUE(sb_.Exists("/volume1/vornb@ckup/zImage"));
}

TEST_F(UpdateFailureTest, RequiredImageMissingFromThePatch) {
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.omit = {"zImage"};
  const UpdateRun run = Update(options, {});
  ExpectFailedWith(run, 19);
  EXPECT_THAT(run.records, ElementsAre("A:10", "P:0", "P:10", "P:-19"));
  EXPECT_THAT(Log("boot_flash"),
              IsSupersetOf({"Lake of zImage for upgrade", "fail to initialize patch info"}));
  ExpectOldImages();
}

// The patch's boot-loader script takes the boot partition away before the
// phase mounts it: nothing is written, nothing to roll back.
TEST_F(UpdateFailureTest, BootPartitionGoneBeforeTheInstallation) {
  const UpdateRun run = Update(vorn::test::PatchFor(), {}, [] {
    PatchScript("uboot_do_upd.sh", "#!/bin/sh\nmv /dev/vornboot2 /dev/vornboot2.away\n");
  });
  ExpectFailedWith(run, 21);
  EXPECT_THAT(run.records, ElementsAre("A:10", "P:0", "P:-21"));
  EXPECT_THAT(Log("boot_flash"), Contains("fail to unlock boot partition"));
  EXPECT_THAT(Log("boot_flash"), Not(Contains("fail to rollback flash (mount)")));
  ASSERT_TRUE(sb_.Run({"/bin/mv", "/dev/vornboot2.away", "/dev/vornboot2"}).ok());
  ExpectOldImages();
}

// The boot partition goes away during the pause after the installation:
// the new images are unverified, so the rollback tries to put the old ones
// back; it cannot mount either, and the backup folder stays for a later
// attempt.
TEST_F(UpdateFailureTest, BootPartitionGoneBeforeTheVerification) {
  const UpdateRun run = Update(vorn::test::PatchFor(), {}, [] {
    PatchScript("uboot_do_upd.sh",
                "#!/bin/sh\n"
                "(\n"
                "  until grep -q ' /tmp/bootmnt ' /proc/mounts; do sleep 0.02; done\n"
                "  while grep -q ' /tmp/bootmnt ' /proc/mounts; do sleep 0.02; done\n"
                "  mv /dev/vornboot2 /dev/vornboot2.away\n"
                ") </dev/null >/dev/null 2>&1 &\n");
  });
  ExpectFailedWith(run, 21);
  EXPECT_THAT(run.records, ElementsAre("A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:-21"));
  EXPECT_THAT(Log("boot_flash"),
              IsSupersetOf({"fail to unlock boot partition", "fail to rollback flash (mount)"}));
  EXPECT_TRUE(sb_.Exists("/volume1/vornb@ckup/zImage"));
  ASSERT_TRUE(sb_.Run({"/bin/mv", "/dev/vornboot2.away", "/dev/vornboot2"}).ok());
  ExpectNewImages();
}

TEST_F(UpdateFailureTest, BootPartitionUnmountable) {
  desc_.vornboot2->fs = vorn::sandbox::Fs::kNone;
  const UpdateRun run = Update(vorn::test::PatchFor(), {});
  ExpectFailedWith(run, 21);
  EXPECT_THAT(run.records, ElementsAre("A:-21"));
  EXPECT_THAT(Log("boot_flash"), ElementsAre("==== Start flash update ====", "This is X86 platform",
                                             "Failed to mount boot partition"));
}

// A BIOS flash that fails after the boot images verified: the rollback puts
// the old images back and the backup folder goes.
TEST_F(UpdateFailureTest, BiosFlashFailsAndRollsBack) {
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.bios = true;
  options.bios_tool_exit = 1;
  const UpdateRun run = Update(options, {});
  ExpectFailedWith(run, 21);
  EXPECT_EQ(run.records, Then(PhaseUpTo("P:80"), "P:-21"));
  EXPECT_THAT(Log("boot_flash"), Contains("fail to upgrade BIOS"));
  ExpectOldImages();
  EXPECT_FALSE(sb_.Exists(vorn::test::kBackupDir));
}

// The rollback cannot mount the boot partition: it leaves the backup folder
// and the staged archives alone.
TEST_F(UpdateFailureTest, RollbackCannotMount) {
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.bios = true;
  const UpdateRun run = Update(options, {}, [] {
    PatchScript("H2OFFT-Lx64", "#!/bin/sh\nmv /dev/vornboot2 /dev/vornboot2.away\nexit 1\n");
    Touch("/volume1/VornUpgrade.tar.gz");
  });
  ExpectFailedWith(run, 21);
  EXPECT_EQ(run.records, Then(PhaseUpTo("P:80"), "P:-21"));
  EXPECT_THAT(Log("boot_flash"), IsSupersetOf({"fail to upgrade BIOS", "fail to rollback flash (mount)"}));
  EXPECT_TRUE(sb_.Exists("/volume1/vornb@ckup/zImage"));
  EXPECT_TRUE(sb_.Exists("/volume1/VornUpgrade.tar.gz"));
  ASSERT_TRUE(sb_.Run({"/bin/mv", "/dev/vornboot2.away", "/dev/vornboot2"}).ok());
  ExpectNewImages();
}

// A group update's special factory refresh without "grub.conf": five
// attempts, then 21; a group update never rolls back.
TEST_F(UpdateFailureTest, FactoryRefreshFailsInAGroupUpdate) {
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.vornboot1 = true;
  options.omit = {"grub.conf"};
  const UpdateRun run = Update(options, {"-g"});
  ExpectFailedWith(run, 21);
  EXPECT_EQ(run.records, Then(PhaseUpTo("P:80"), "P:-21"));
  EXPECT_THAT(Log("factory"), Contains("fail to specially upgrade factory partition"));
  EXPECT_EQ(Log("factory", LOG_INFO).size(), 5u);
  ExpectNewImages();
  const auto patch = PatchFiles();
  EXPECT_TRUE(Partition("/dev/vornboot1").at("zImage") == patch.at("zImage"));
}

// The checksum of the staged archive cannot be written: the archive goes
// again and the boot partition is rolled back.
TEST_F(UpdateFailureTest, StagingFailsAndRollsBack) {
  const UpdateRun run =
      Update(vorn::test::PatchFor(), {}, [] { ASSERT_EQ(mkdir("/volume1/checksum.vorn", 0755), 0); });
  ExpectFailedWith(run, 26);
  ASSERT_GE(run.records.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(run.records.begin(), run.records.begin() + 10),
            Then(PhaseUpTo("P:100"), "C:0"));
  EXPECT_EQ(run.records.back(), "C:-26");
  EXPECT_THAT(Log("updater"), Contains("Fail to move/extract hda1 and packages!!"));
  ExpectOldImages();
  EXPECT_FALSE(sb_.Exists(vorn::test::kBackupDir));
  EXPECT_FALSE(sb_.Exists("/volume1/VornUpgrade.tar"));
}

// Without the flash phase there is nothing to roll back when the staging
// fails.
TEST_F(UpdateFailureTest, NoFlashUpdateThenStagingFails) {
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.noflashupdate = true;
  const UpdateRun run = Update(options, {}, [] { ASSERT_EQ(mkdir("/volume1/checksum.vorn", 0755), 0); });
  ExpectFailedWith(run, 26);
  ASSERT_GE(run.records.size(), 2u);
  EXPECT_EQ(run.records.front(), "C:0");
  EXPECT_EQ(run.records.back(), "C:-26");
  EXPECT_THAT(Log("updater"), Contains("==== Skip flash update ===="));
  EXPECT_THAT(Log("boot_flash"), Not(Contains(testing::HasSubstr("flash update"))));
  ExpectOldImages();
  EXPECT_FALSE(sb_.Exists("/volume1/VornUpgrade.tar"));
}

// On a dual-head model the System Migration copy must succeed.
TEST_F(UpdateFailureTest, DualHeadMigrationBackupFailsAndRollsBack) {
  for (auto& [key, value] : desc_.vorninfo) {
    if (key == "support_dual_head") value = "yes";
  }
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.drop_line = {"grub.conf"};
  const UpdateRun run = Update(options, {});
  ExpectFailedWith(run, 61);
  EXPECT_EQ(run.records, Then(Then(PhaseUpTo("P:100"), "C:0"), "C:-61"));
  EXPECT_THAT(Log("updater"), Contains("Failed to backup image"));
  ExpectOldImages();
  EXPECT_FALSE(sb_.Exists(vorn::test::kBackupDir));
  EXPECT_FALSE(sb_.Exists("/volume1/VornUpgrade.tar"));
}

// A small update for another model stops before anything is written.
TEST_F(UpdateFailureTest, SmallUpdateForAnotherModel) {
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.release.unique = "vornstation_x86_64_other";
  const UpdateRun run = Update(options, {"-r", "/volume1"});
  ExpectFailedWith(run, 12);
  EXPECT_THAT(run.records, ElementsAre("A:-12"));
  EXPECT_THAT(Log("boot_flash"), ElementsAre());
  ExpectOldImages();
  EXPECT_FALSE(sb_.Exists(vorn::test::kBackupDir));
}

}  // namespace
