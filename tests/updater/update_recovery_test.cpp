// Whole updates whose failure paths must not cost the old system: a copy of
// the boot images that fails while backing them up or while putting them
// back. The failing copy is the real program replaced for one call by
// vorn-killpoint, as an I/O error or a full volume would make it fail.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/system/cksum.h"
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
  // The update started again on what the sandbox holds, through the tracer
  // with args.
  vorn::sandbox::RunResult RunAgain(const std::vector<std::string>& args, const std::string& updater) {
    vorn::sandbox::Command again;
    again.argv = {Killpoint(), "--no-pauses"};
    again.argv.insert(again.argv.end(), args.begin(), args.end());
    again.argv.insert(again.argv.end(), {"--", updater});
    again.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    return sb_.Run(again);
  }

  // What a reboot leaves of a dead run: another boot, none of its mounts.
  void Reboot() {
    (void)sb_.Run({"/bin/umount", "/tmp/bootmnt"});
    (void)sb_.Run({"/bin/umount", "/tmpRoot"});
    ASSERT_TRUE(sb_.WriteFile("/proc/sys/kernel/random/boot_id", "another boot\n"));
  }

  // The staged names on the volume, "checksum.vorn" aside.
  std::set<std::string> Staged() {
    std::set<std::string> names;
    for (const char* name : {"VornUpgrade.tar", "VornUpgrade.tar.gz", "VornUpgradePackages",
                             "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"}) {
      if (sb_.Exists(std::string("/volume1/") + name)) names.insert(name);
    }
    return names;
  }

  // The regular files of folder on the root partition, mounted read-only
  // for the look.
  std::map<std::string, std::string> RootFolder(const std::string& folder) {
    return Partition("/dev/sda1", folder);
  }

  // Every name in folder on the root partition.
  std::set<std::string> RootFolderNames(const std::string& folder) {
    constexpr char kMount[] = "/run/root-look";
    EXPECT_TRUE(sb_.Run({"/bin/mkdir", "-p", kMount}).ok());
    EXPECT_TRUE(sb_.Run({"/bin/mount", "-o", "ro", "/dev/sda1", kMount}).ok());
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(HostPath(kMount + folder), error)) {
      names.insert(entry.path().filename());
    }
    EXPECT_TRUE(sb_.Run({"/bin/umount", kMount}).ok());
    return names;
  }

  // Names the staging builds before renaming them in ("NAME.XXXXXX"), left
  // on the volume.
  std::vector<std::string> Temporaries() {
    std::vector<std::string> left;
    const std::regex pending(R"(.*\.[A-Za-z0-9]{6})");
    for (const auto& entry : std::filesystem::directory_iterator(HostPath("/volume1"))) {
      const std::string name = entry.path().filename();
      if (std::regex_match(name, pending)) left.push_back(name);
    }
    return left;
  }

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
// ends as a failure of the boot partition (21 under P), whatever failed
// first and under whichever stage. The same whether the restore comes from
// the rollback after a later failure or right after a failed installation.
TEST_F(UpdateRecoveryTest, FailedRestoreKeepsTheBackup) {
  vorn::mkpatch::Options rd_gz_without_line = vorn::test::PatchFor();
  rd_gz_without_line.drop_line = {"rd.gz"};
  vorn::mkpatch::Options corrupt_kernel = vorn::test::PatchFor();
  corrupt_kernel.corrupt = {"zImage"};
  struct Case {
    const char* name;
    vorn::mkpatch::Options patch;
    const char* restore;            // the copy back that fails
    const char* first;              // what failed first
    std::vector<std::string> fail;  // the tracer's options for what fails first, if it is made to
    bool dualHead = false;
  };
  const Case cases[] = {
      {"rollback after a failed BIOS flash", FailingBios(), "rd.gz", "fail to upgrade BIOS", {}, false},
      {"restore after a failed installation",
       rd_gz_without_line,
       "zImage",
       "failed to install images",
       {},
       false},
      {"rollback after images that never verify",
       corrupt_kernel,
       "zImage",
       "failed to verify images, retry 4",
       {},
       false},
      {"rollback after a failed staging (26 under C)",
       vorn::test::PatchFor(),
       "rd.gz",
       "Fail to move/extract hda1 and packages!!",
       {"--fail-match", "/usr/bin/xz -cd"},
       false},
      {"rollback after a failed recovery copy on a dual-head model (61 under C)",
       vorn::test::PatchFor(),
       "rd.gz",
       "Failed to backup image",
       {"--fail-match", "/tmpRoot/.vorn/patch."},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dualHead) {
      for (auto& [key, value] : desc_.vorninfo) {
        if (key == "support_dual_head") value = "yes";
      }
    }
    const std::string restore = c.restore;
    // The restore's copy fails to start, the first failure is a program
    // failing: two failures of one run.
    std::vector<std::string> args = {
        "--no-pauses", "--fail-call-match",
        "exec /bin/cp -f /volume1/vornb@ckup/" + restore + " /tmp/bootmnt/" + restore};
    args.insert(args.end(), c.fail.begin(), c.fail.end());
    args.insert(args.end(), {"--", c.patch.out + "/updater"});
    const UpdateRun run = Update(c.patch, args, nullptr, Killpoint());
    EXPECT_EQ(run.status, 21);
    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(run.records.back(), "P:-21");
    std::vector<std::string> log = Log("boot_flash");
    const std::vector<std::string> driver = Log("updater");
    log.insert(log.end(), driver.begin(), driver.end());
    EXPECT_THAT(log, testing::IsSupersetOf({c.first, "fail to rollback flash (restore)"}));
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

// A backup left in an earlier boot by a run whose new system was whole for
// the next boot (new images, the new root staged) is not kept: that system
// may have been booted and updated since, making the backup's images
// obsolete (here the killed run's new images, booted). Started after the
// reboot, the update backs up what the partition holds, and a later failure
// rolls back to that. A run cut short before its staging finished left the
// new images without the new root: the old system is what the appliance
// runs, and the update started after the reboot keeps the old images'
// backup, so that its failure gives the old system back.
TEST_F(UpdateRecoveryTest, BackupOfAnEarlierBootIsRebuiltOnlyOnceTheNewSystemWasWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> kill;
    bool rebuilt;
  };
  const Case cases[] = {
      // The record goes once the update has reported success: the last
      // unlink of it.
      {"staging finished",
       {"--calls", "--kill-match", "unlink /volume1/vornb@ckup/.complete", "--nth", "2"},
       true},
      {"staging unfinished", {"--kill-match", "exec /usr/bin/xz -cd"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vorn::mkpatch::Options options = vorn::test::PatchFor();
    const std::string updater = options.out + "/updater";
    std::vector<std::string> args = {"--no-pauses"};
    args.insert(args.end(), c.kill.begin(), c.kill.end());
    args.insert(args.end(), {"--", updater});
    const UpdateRun killed = Update(options, args, nullptr, Killpoint());
    ASSERT_EQ(killed.status, 128 + 9);
    const auto booted = Partition("/dev/vornboot2");
    ASSERT_FALSE(Differing(booted, vorn::test::OldBootImages()).empty());
    Reboot();
    ASSERT_TRUE(sb_.ClearSyslog());

    const vorn::sandbox::RunResult run = RunAgain({"--fail-match", "/usr/bin/xz -cd"}, updater);
    EXPECT_EQ(run.exit_code, 26) << run.error << run.err;
    EXPECT_THAT(Differing(Partition("/dev/vornboot2"), c.rebuilt ? booted : vorn::test::OldBootImages()),
                testing::IsEmpty());
    // A failure puts back the images it found: the new ones, with their
    // staged root, or the old ones, without.
    const std::set<std::string> staged = {"VornUpgrade.tar", "VornUpgradePackages", "VornUpgradeIndexdb.txz",
                                          "VornUpgradeVornhdpackImg.txz"};
    EXPECT_EQ(Staged(), c.rebuilt ? staged : std::set<std::string>{});
    const std::vector<std::string> log = Log("boot_flash");
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.starts_with("keep the backup"); }),
              c.rebuilt ? 0 : 1);
    sb_.Stop();
  }
}

// A run that staged the new root and was killed before it removed its
// backup leaves its backup kept by the next run in this boot. When that
// run's installation fails, or a later failure rolls it back, the old
// images come back only once the staged root is gone for good: the old
// kernel must never boot the new root, not even when the run is killed
// while it puts the images back.
TEST_F(UpdateRecoveryTest, PuttingTheOldImagesBackDropsTheStagedRootFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> again;  // the tracer's options for the run started again
    int exit;
  };
  const Case cases[] = {
      {"installation failing", {"--fail-match", "/bin/cp -f zImage /tmp/bootmnt"}, 16},
      {"BIOS flash failing", {"--fail-match", "H2OFFT-Lx64"}, 21},
      {"BIOS flash failing, killed as the images come back",
       {"--calls", "--fail-match", "H2OFFT-Lx64", "--kill-match", "unlink /volume1/VornUpgrade.tar"},
       128 + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::mkpatch::Options options = vorn::test::PatchFor();
    options.bios = true;
    const std::string updater = options.out + "/updater";
    // An old package folder that the staging removes after the root archive
    // and its checksum line are in place.
    const auto oldPackages = [] {
      ASSERT_EQ(mkdir("/volume1/VornUpgradePackages", 0755), 0);
      vorn::test::WriteFile("/volume1/VornUpgradePackages/old.spk", "old package\n");
    };
    const UpdateRun killed = Update(
        options,
        {"--no-pauses", "--kill-match", "exec /bin/rm -rf /volume1/VornUpgradePackages", "--", updater},
        oldPackages, Killpoint());
    ASSERT_EQ(killed.status, 128 + 9);
    ASSERT_TRUE(sb_.Exists("/volume1/VornUpgrade.tar"));

    const vorn::sandbox::RunResult run = RunAgain(c.again, updater);
    EXPECT_EQ(run.exit_code, c.exit) << run.error << run.err;
    const bool old = Differing(Partition("/dev/vornboot2"), vorn::test::OldBootImages()).empty();
    EXPECT_FALSE(old && (sb_.Exists("/volume1/VornUpgrade.tar") || sb_.Exists("/volume1/VornUpgrade.tar.gz")))
        << "the old images beside the staged root";
    if (c.exit != 128 + 9) {
      EXPECT_TRUE(old);
      EXPECT_FALSE(sb_.Exists("/volume1/VornUpgrade.tar"));
    }
    sb_.Stop();
  }
}

// The backup must have its record before the boot partition is rewritten:
// a later run trusts no backup without it, and would take a copy of a half
// rewritten partition for the old images. A record that cannot be written
// fails the backup, with nothing rewritten.
TEST_F(UpdateRecoveryTest, BackupWithoutItsRecordFailsBeforeAnythingIsRewritten) {
  const vorn::mkpatch::Options options = vorn::test::PatchFor();
  const UpdateRun run =
      Update(options,
             {"--no-pauses", "--calls", "--fail-call-match", "/volume1/vornb@ckup/.complete.", "--errno",
              "ENOSPC", "--", options.out + "/updater"},
             nullptr, Killpoint());
  EXPECT_EQ(run.status, 15);
  ASSERT_FALSE(run.records.empty());
  EXPECT_EQ(run.records.back(), "P:-15");
  EXPECT_THAT(Log("boot_flash"), Contains("failed to backup images"));
  EXPECT_THAT(Differing(Partition("/dev/vornboot2"), vorn::test::OldBootImages()), testing::IsEmpty());
}

// Killed after the root archive reached the volume but before its checksum
// line was written, the update started again stages it whole: the staged
// name never stands without its line, the patch still holds the archive,
// and nothing half-built stays behind. The archive goes unchanged here
// (the volume has no room to decompress it).
TEST_F(UpdateRecoveryTest, RestartAfterAKillInTheStagingStagesTheRootWhole) {
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.version_set = {{"packageextractsize", "999999999"}};
  const std::string updater = options.out + "/updater";
  const UpdateRun killed = Update(
      options,
      {"--no-pauses", "--kill-match", "exec /usr/bin/cksum -o 3 /volume1/VornUpgrade.tar.gz", "--", updater},
      nullptr, Killpoint());
  ASSERT_EQ(killed.status, 128 + 9);
  EXPECT_FALSE(sb_.Exists("/volume1/VornUpgrade.tar.gz")) << "staged before its line";

  const vorn::sandbox::RunResult run = RunAgain({}, updater);
  EXPECT_EQ(run.exit_code, 0) << run.error << run.err;
  EXPECT_EQ(Staged(), (std::set<std::string>{"VornUpgrade.tar.gz", "VornUpgradePackages",
                                             "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"}));
  EXPECT_EQ(sb_.Run([] {
    EXPECT_EQ(VORNCksumVerify("/volume1"), 0);
    EXPECT_THAT(vorn::test::ReadText("/volume1/checksum.vorn"), testing::HasSubstr(" VornUpgrade.tar.gz "));
  }),
            0);
  EXPECT_THAT(Temporaries(), testing::IsEmpty());
}

// The recovery copy is put in place whole on a file system that cannot
// exchange two folders in one step too (the ext2 driver and older kernels
// answer EINVAL or ENOSYS): the copy in place steps aside, the new one takes
// its name, and the old one goes once the new one is on disk.
TEST_F(UpdateRecoveryTest, RecoveryCopyIsReplacedWhereFoldersCannotBeExchanged) {
  desc_.sda->partitions[0].files["/.vorn/patch/VERSION"] = {"the older copy\n", 0644};
  for (const char* error : {"EINVAL", "ENOSYS"}) {
    SCOPED_TRACE(error);
    const vorn::mkpatch::Options options = vorn::test::PatchFor();
    const UpdateRun run =
        Update(options,
               {"--no-pauses", "--calls", "--fail-call-match", "renameat2 /tmpRoot/.vorn/patch.", "--errno",
                error, "--", options.out + "/updater"},
               nullptr, Killpoint());
    EXPECT_EQ(run.status, 0);
    const auto copy = RootFolder("/.vorn/patch");
    ASSERT_TRUE(copy.contains("VERSION"));
    EXPECT_TRUE(copy.at("VERSION") == PatchFiles().at("VERSION"));
    EXPECT_EQ(RootFolderNames("/.vorn"), std::set<std::string>{"patch"});
    sb_.Stop();
  }
}

// A root partition with room for the new copy only once the old one is
// gone: the old one goes first, as the copy would otherwise run out of room
// half-way, and the new one appears whole under its name.
TEST_F(UpdateRecoveryTest, RecoveryCopyWithRoomForOneCopyOnly) {
  desc_.sda->partitions[0].files["/.vorn/patch/zImage"] = {std::string(64 * 1024, 'o'), 0644};
  const vorn::mkpatch::Options options = vorn::test::PatchFor();
  const auto fill = [&] {
    // The blocks of the files the copy takes, and one block more.
    const std::set<std::string> skipped = {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz", "checksum.vorn",
                                           "RedBoot.msys"};
    long long need = 0;
    for (const auto& entry : std::filesystem::directory_iterator(options.out)) {
      struct stat st;
      if (entry.is_regular_file() && !skipped.contains(entry.path().filename()) &&
          stat(entry.path().c_str(), &st) == 0) {
        need += static_cast<long long>(st.st_blocks) * 512;
      }
    }
    ASSERT_EQ(mkdir("/run/fill", 0700), 0);
    ASSERT_EQ(mount("/dev/sda1", "/run/fill", "ext4", 0, nullptr), 0);
    for (const char* filler : {"/run/fill/filler", "/run/fill/filler2"}) {
      struct statfs fs;
      ASSERT_EQ(statfs("/run/fill", &fs), 0);
      const long long room = static_cast<long long>(fs.f_bavail) * fs.f_bsize - need - fs.f_bsize;
      if (room <= 0) break;
      const int fd = open(filler, O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fallocate(fd, 0, 0, room), 0);
      close(fd);
    }
    ASSERT_EQ(umount("/run/fill"), 0);
  };
  const UpdateRun run = Update(options, {}, fill);
  EXPECT_EQ(run.status, 0);
  const auto copy = RootFolder("/.vorn/patch");
  ASSERT_TRUE(copy.contains("VERSION"));
  EXPECT_TRUE(copy.at("zImage") == PatchFiles().at("zImage"));
  EXPECT_EQ(RootFolderNames("/.vorn"), std::set<std::string>{"patch"});
  EXPECT_THAT(Log("boot_flash"),
              Contains("no room for two copies in /tmpRoot/.vorn: remove the old one first"));
}

}  // namespace
