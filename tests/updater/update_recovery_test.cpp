// Whole updates whose failure paths must not cost the old system: a copy of
// the boot images that fails while backing them up or while putting them
// back. The failing copy is the real program replaced for one call by
// vorn-killpoint, as an I/O error or a full volume would make it fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/updater/flash_fixture.h"

namespace {

using testing::Contains;
using vorn::test::UpdateRun;

// The names whose files differ between two folders (boot images are binary:
// printing them whole says nothing).
std::vector<std::string> Differing(const std::map<std::string, std::string>& got,
                                   const std::map<std::string, std::string>& want) {
  std::vector<std::string> names;
  for (const auto& [name, content] : want) {
    const auto it = got.find(name);
    if (it == got.end() || it->second != content) names.push_back(name);
  }
  for (const auto& [name, content] : got) {
    if (!want.contains(name)) names.push_back(name);
  }
  return names;
}

std::string Killpoint() { return std::string(vorn::sandbox::BuildDir()) + "/bin/vorn-killpoint"; }

class UpdateRecoveryTest : public vorn::test::UpdateTest {
 protected:
  // The update with the first program whose command line holds `match`
  // failing once.
  UpdateRun UpdateWithFailingCopy(const vorn::mkpatch::Options& options, const std::string& match) {
    return Update(options, {"--no-pauses", "--fail-match", match, "--", options.out + "/updater"}, nullptr,
                  Killpoint());
  }

  // A patch whose BIOS flash fails, so that the phase ends through the
  // rollback once the boot images are written.
  static vorn::mkpatch::Options FailingBios() {
    vorn::mkpatch::Options options = vorn::test::PatchFor();
    options.bios = true;
    options.bios_tool_exit = 1;
    return options;
  }
};

// An old image cannot be copied back: the boot partition keeps the new one
// beside the old others, so the backup folder holds the only copy of the old
// image and must stay, and the failure must not pass for a rollback: the run
// ends as a failure of the boot partition. The same whether the restore comes
// from the rollback after a later failure or right after a failed
// installation.
TEST_F(UpdateRecoveryTest, FailedRestoreKeepsTheBackup) {
  vorn::mkpatch::Options rd_gz_without_line = vorn::test::PatchFor();
  rd_gz_without_line.drop_line = {"rd.gz"};
  struct Case {
    const char* name;
    vorn::mkpatch::Options patch;
    const char* restore;  // the copy back that fails
    const char* first;    // what failed first
  };
  const Case cases[] = {
      {"rollback after a failed BIOS flash", FailingBios(), "rd.gz", "fail to upgrade BIOS"},
      {"restore after a failed installation", rd_gz_without_line, "zImage", "failed to install images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string restore = c.restore;
    const UpdateRun run = UpdateWithFailingCopy(
        c.patch, "/bin/cp -f /volume1/vornb@ckup/" + restore + " /tmp/bootmnt/" + restore);
    EXPECT_EQ(run.status, 21);
    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(run.records.back(), "P:-21");
    EXPECT_THAT(Log("boot_flash"), testing::IsSupersetOf({c.first, "fail to rollback flash (restore)"}));
    EXPECT_EQ(UpdateLogTexts().back(), "Failed to accomplish the update! (errno = 21)");
    const auto backup = sb_.ReadFile(std::string(vorn::test::kBackupDir) + "/" + restore);
    ASSERT_TRUE(backup.has_value()) << "the backup folder is gone";
    EXPECT_EQ(*backup, vorn::test::OldBootImages().at(restore));
    EXPECT_EQ(sb_.InstallFlagCount(), 0);
    sb_.Stop();
  }
}

// A file the boot partition holds cannot be backed up (a full volume, an
// I/O error): the backup fails and nothing is written, whether or not the
// file is required. Skipped, it would be removed from the boot partition by
// the restore after the failed BIOS flash.
TEST_F(UpdateRecoveryTest, BootFileThatCannotBeBackedUpFailsTheBackup) {
  const UpdateRun run =
      UpdateWithFailingCopy(FailingBios(), "/bin/cp -f /tmp/bootmnt/VERSION /volume1/vornb@ckup/VERSION");
  EXPECT_EQ(run.status, 15);
  ASSERT_FALSE(run.records.empty());
  EXPECT_EQ(run.records.back(), "P:-15");
  EXPECT_THAT(Log("boot_flash"), Contains("failed to backup images"));
  EXPECT_THAT(Differing(Partition("/dev/vornboot2"), vorn::test::OldBootImages()), testing::IsEmpty());
  EXPECT_EQ(sb_.InstallFlagCount(), 0);
}

// An update killed between the copies of the new images leaves a boot
// partition of both kinds and, in the backup folder, the complete old set.
// Started again, the update must keep that backup rather than back up the
// mix it finds: when it then fails, the rollback puts the old images back.
TEST_F(UpdateRecoveryTest, RestartKeepsTheBackupOfTheKilledRun) {
  const vorn::mkpatch::Options options = vorn::test::PatchFor();
  const std::string updater = options.out + "/updater";
  const UpdateRun killed =
      Update(options, {"--no-pauses", "--kill-match", "exec /bin/cp -f rd.gz /tmp/bootmnt", "--", updater},
             nullptr, Killpoint());
  ASSERT_EQ(killed.status, 128 + 9);

  vorn::sandbox::Command again;
  again.argv = {Killpoint(), "--no-pauses", "--fail-match", "/usr/bin/xz -cd", "--", updater};
  again.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  const vorn::sandbox::RunResult run = sb_.Run(again);
  EXPECT_EQ(run.exit_code, 26) << run.error << run.err;
  EXPECT_THAT(Differing(Partition("/dev/vornboot2"), vorn::test::OldBootImages()), testing::IsEmpty());
}

// A power cut while the boot partition is half rewritten (the new images
// being installed, or the old ones put back by a rollback) leaves the
// complete old set in the backup folder. The update started after the
// reboot must keep it rather than back up the mix it finds: when it then
// fails, the rollback puts the old images back.
TEST_F(UpdateRecoveryTest, RestartAfterAPowerCutKeepsTheBackupOfAHalfRewrittenPartition) {
  struct Case {
    const char* name;
    vorn::mkpatch::Options patch;
    const char* kill;
    const char* fail;  // in the run started again
    int exit;
  };
  const Case cases[] = {
      {"installing", vorn::test::PatchFor(), "exec /bin/cp -f rd.gz /tmp/bootmnt", "/usr/bin/xz -cd", 26},
      {"rolling back", FailingBios(), "exec /bin/cp -f /volume1/vornb@ckup/rd.gz /tmp/bootmnt/rd.gz",
       "/usr/bin/xz -cd", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string updater = c.patch.out + "/updater";
    const UpdateRun killed =
        Update(c.patch, {"--no-pauses", "--kill-match", c.kill, "--", updater}, nullptr, Killpoint());
    ASSERT_EQ(killed.status, 128 + 9);
    ASSERT_TRUE(sb_.WriteFile("/proc/sys/kernel/random/boot_id", "another boot\n"));

    vorn::sandbox::Command again;
    again.argv = {Killpoint(), "--no-pauses", "--fail-match", c.fail, "--", updater};
    again.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    const vorn::sandbox::RunResult run = sb_.Run(again);
    EXPECT_EQ(run.exit_code, c.exit) << run.error << run.err;
    EXPECT_THAT(Differing(Partition("/dev/vornboot2"), vorn::test::OldBootImages()), testing::IsEmpty());
    sb_.Stop();
  }
}

// A backup left in an earlier boot by a run that had installed the new
// images whole is not kept: an update that finished since may have made its
// images obsolete (here the killed run's new images, booted). Started after
// the reboot, the update backs up what the partition holds, and a later
// failure rolls back to that.
TEST_F(UpdateRecoveryTest, BackupOfAnEarlierBootIsRebuilt) {
  const vorn::mkpatch::Options options = vorn::test::PatchFor();
  const std::string updater = options.out + "/updater";
  const UpdateRun killed = Update(
      options, {"--no-pauses", "--kill-match", "exec /usr/bin/xz -cd", "--", updater}, nullptr, Killpoint());
  ASSERT_EQ(killed.status, 128 + 9);
  const auto booted = Partition("/dev/vornboot2");
  ASSERT_FALSE(Differing(booted, vorn::test::OldBootImages()).empty());
  ASSERT_TRUE(sb_.WriteFile("/proc/sys/kernel/random/boot_id", "another boot\n"));

  vorn::sandbox::Command again;
  again.argv = {Killpoint(), "--no-pauses", "--fail-match", "/usr/bin/xz -cd", "--", updater};
  again.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  const vorn::sandbox::RunResult run = sb_.Run(again);
  EXPECT_EQ(run.exit_code, 26) << run.error << run.err;
  EXPECT_THAT(Differing(Partition("/dev/vornboot2"), booted), testing::IsEmpty());
  EXPECT_THAT(Log("boot_flash"), testing::Not(Contains(testing::HasSubstr("keep the backup"))));
}

}  // namespace
