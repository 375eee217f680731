// The steps of the boot-device phase one at a time, inside the appliance
// sandbox: which patch files count as present, the backup, the installation
// with its checksum lines, the restore, the removal of single files, the
// System Migration copy, the factory partition, the boot-loader script and
// the BIOS flash.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/boot/boot_lock.h"
#include "lib/fs.h"
#include "lib/system/cksum.h"
#include "tests/updater/flash_fixture.h"
#include "updater/bios_update.h"
#include "updater/boot_flash.h"
#include "updater/factory.h"
#include "updater/patch_info.h"
#include "updater/updater.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using vorn::test::kBackupDir;
using vorn::test::ReadFolder;
using vorn::test::ReadText;

using Table = std::array<PATCHINFO, UPDT_PATCHINFO_COUNT>;
using FileMap = std::map<std::string, std::string>;

Table FreshTable() {
  Table table;
  std::copy(std::begin(UPDT_PATCHINFO_DEFAULT), std::end(UPDT_PATCHINFO_DEFAULT), table.begin());
  return table;
}

std::vector<int> PresentFlags(const Table& table) {
  std::vector<int> flags;
  for (const PATCHINFO& entry : table) flags.push_back(entry.fneedupdate);
  return flags;
}

// The lines of the patch's checksum file that name these files, in order.
std::string LinesOf(const std::string& checksum, const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    size_t start = 0;
    while (start < checksum.size()) {
      const size_t end = checksum.find('\n', start);
      const std::string line = checksum.substr(start, end - start + 1);
      if (line.find(" " + name + " ") != std::string::npos) out += line;
      start = end + 1;
    }
  }
  return out;
}

// Inside the sandbox: puts the old images back as the only files of the
// mounted boot partition.
void ResetBootPartition() {
  for (const auto& [name, content] : ReadFolder(VORN_BOOT_MOUNT_POINT)) {
    unlink((std::string(VORN_BOOT_MOUNT_POINT) + "/" + name).c_str());
  }
  for (const auto& [name, content] : vorn::test::OldBootImages()) {
    FILE* f = std::fopen((std::string(VORN_BOOT_MOUNT_POINT) + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(content.c_str(), f);
    std::fclose(f);
  }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(content.c_str(), f);
  std::fclose(f);
  chmod(path.c_str(), mode);
}

// Inside the sandbox: the id of the boot the appliance is in.
std::string BootId() {
  std::string id = ReadText("/proc/sys/kernel/random/boot_id");
  if (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Message texts with the line numbers inside them ("name(123)") made "(N)".
std::vector<std::string> WithoutLines(const std::vector<std::string>& texts) {
  static const std::regex kLine(R"(\((\d+)\))");
  std::vector<std::string> out;
  for (const std::string& text : texts) out.push_back(std::regex_replace(text, kLine, "(N)"));
  return out;
}

// Inside the sandbox: the process settings of an update of /volume1, the
// patch built and entered, the boot partition mounted.
void EnterPatch(const vorn::mkpatch::Options& options, bool isEmmcBoot = false) {
  UPDT_SETTINGS* settings = UPDTSettingsGet();
  std::snprintf(settings->szUpgradeVolume, sizeof settings->szUpgradeVolume, "/volume1");
  settings->isEmmcBoot = isEmmcBoot ? 1 : 0;
  ASSERT_NO_FATAL_FAILURE(vorn::test::BuildPatch(options));
  ASSERT_EQ(chdir(options.out.c_str()), 0);
}

class FlashStepsTest : public vorn::test::UpdaterSandboxTest {
 protected:
  void SetUp() override {
    desc_ = vorn::test::FlashAppliance();
    Customize();
    StartSandbox();
  }
  virtual void Customize() {}

  std::vector<std::string> Log(const char* module, int priority = LOG_ERR) {
    return vorn::test::LogTexts(sb_.SyslogLines(), module, priority);
  }

  // Runs body inside the sandbox in a new patch (PatchFor with tweak applied)
  // under the settings of an update of /volume1. The system log is cleared
  // first, so that Log() shows what body caused.
  void InPatch(const std::function<void(vorn::mkpatch::Options&)>& tweak, const std::function<void()>& body,
               bool isEmmcBoot = false) {
    ASSERT_TRUE(sb_.ClearSyslog());
    const std::string dir = "/volume1/p" + std::to_string(patches_++);
    ASSERT_EQ(sb_.Run([&] {
      vorn::mkpatch::Options options = vorn::test::PatchFor(dir);
      if (tweak) tweak(options);
      ASSERT_NO_FATAL_FAILURE(EnterPatch(options, isEmmcBoot));
      body();
    }),
              0);
  }
  void InPatch(const std::function<void()>& body) { InPatch(nullptr, body); }

 private:
  int patches_ = 0;
};

TEST_F(FlashStepsTest, PresentFlagsFollowThePatch) {
  struct Case {
    const char* name;
    std::set<std::string> omit;
    int result;
    std::vector<int> present;  // table order: zImage rd.gz vender grub_cksum hda1 updater VERSION checksum
  };
  const Case cases[] = {
      {"everything", {}, 0, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"optional files left out",
       {"vender", "hda1.tgz", "updater", "checksum.vorn"},
       0,
       {1, 1, 0, 1, 0, 0, 1, 0}},
      {"no grub checksum", {"grub_cksum.vorn"}, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InPatch([&](vorn::mkpatch::Options& o) { o.omit = c.omit; },
            [&] {
              ASSERT_EQ(VORNBootPartitionMount(), 0);
              Table table = FreshTable();
              EXPECT_EQ(VORNBootInitPatch(table.data(), UPDT_PATCHINFO_COUNT), c.result);
              if (c.result == 0) {
                EXPECT_EQ(PresentFlags(table), c.present);
              }
              (void)VORNBootPartitionUnmount();
            });
    if (c.result != 0) {
      EXPECT_THAT(Log("boot_flash"), ElementsAre("Lake of grub_cksum.vorn for upgrade"));
    }
  }
}

// The boot partition after an installation: which files are copied, which
// removed, and which lines of the patch's checksum file it ends up with.
TEST_F(FlashStepsTest, InstallCopiesRemovesAndGathersChecksumLines) {
  struct Case {
    const char* name;
    std::set<std::string> omit;
    std::set<std::string> dropLine;
    bool emmc;
    bool small;
    int result;
    std::vector<std::string> copied;  // patch files now on the boot partition
    std::vector<std::string> lined;   // whose lines form its checksum file; empty: the old list stays
    std::vector<std::string> gone;    // files removed from the boot partition
    std::string failure;              // the message of a failed installation
  };
  const std::vector<std::string> kAll = {"zImage", "rd.gz", "vender", "grub_cksum.vorn"};
  const std::vector<std::string> kRequired = {"zImage", "rd.gz", "grub_cksum.vorn"};
  const std::vector<std::string> kWithRoot = {"zImage", "rd.gz", "vender", "grub_cksum.vorn", "hda1.tgz"};
  const Case cases[] = {
      {"only the required files",
       {"vender", "hda1.tgz", "updater"},
       {},
       false,
       false,
       0,
       kRequired,
       kRequired,
       {"VERSION"},
       ""},
      {"a whole patch", {}, {}, false, false, 0, kAll, kAll, {"VERSION", "updater", "hda1.tgz"}, ""},
      {"eMMC boot keeps the root archive",
       {},
       {},
       true,
       false,
       0,
       kWithRoot,
       kWithRoot,
       {"VERSION", "updater"},
       ""},
      {"small update", {}, {}, false, true, 0, kAll, {}, {"VERSION", "updater"}, ""},
      {"no checksum file",
       {"checksum.vorn"},
       {},
       false,
       false,
       -1,
       {},
       {},
       {},
       "Fail to get checksum. [/bin/grep -i zImage checksum.vorn >> /tmp/checksum.vorn.tmp]"},
      {"no checksum file, small update", {"checksum.vorn"}, {}, false, true, 0, kAll, {}, {"VERSION"}, ""},
      {"a file without its line",
       {},
       {"rd.gz"},
       false,
       false,
       -1,
       {},
       {},
       {},
       "Fail to get checksum. [/bin/grep -i rd.gz checksum.vorn >> /tmp/checksum.vorn.tmp]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InPatch(
        [&](vorn::mkpatch::Options& o) {
          o.omit = c.omit;
          o.drop_line = c.dropLine;
        },
        [&] {
          ASSERT_EQ(VORNBootPartitionMount(), 0);
          ASSERT_NO_FATAL_FAILURE(ResetBootPartition());
          Table table = FreshTable();
          ASSERT_EQ(VORNBootInitPatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
          EXPECT_EQ(VORNBootInstallPatch(table.data(), UPDT_PATCHINFO_COUNT, c.small ? 1 : 0), c.result);
          const FileMap boot = ReadFolder(VORN_BOOT_MOUNT_POINT);
          const FileMap patch = ReadFolder(".");
          for (const std::string& name : c.copied) {
            ASSERT_TRUE(boot.contains(name)) << name;
            EXPECT_TRUE(boot.at(name) == patch.at(name)) << name;
          }
          for (const std::string& name : c.gone) EXPECT_FALSE(boot.contains(name)) << name;
          if (c.result == 0) {
            if (c.lined.empty()) {
              EXPECT_EQ(boot.at("checksum.vorn"), vorn::test::OldBootImages().at("checksum.vorn"));
            } else {
              EXPECT_EQ(boot.at("checksum.vorn"), LinesOf(patch.at("checksum.vorn"), c.lined));
              EXPECT_EQ(VORNCksumVerify(VORN_BOOT_MOUNT_POINT), 0);
            }
            // The boot partition's own "vendor" is not the patch's file.
            EXPECT_EQ(boot.at("vendor"), vorn::test::OldBootImages().at("vendor"));
          }
          (void)VORNBootPartitionUnmount();
        },
        c.emmc);
    const std::vector<std::string> log = Log("boot_flash");
    if (c.result != 0) {
      EXPECT_THAT(log, testing::Contains(c.failure));
    } else if (!c.small && std::find(c.copied.begin(), c.copied.end(), "vender") != c.copied.end()) {
      EXPECT_THAT(log, testing::Contains("checksum generated by [/bin/grep -i vender checksum.vorn >> "
                                         "/tmp/checksum.vorn.tmp]"))
          << "looked up by the name the patch lists it under";
    }
  }
}

// The lines are looked up whatever the case of the names in them, as the
// appliance's boot partition (vfat) finds its files whatever their case.
TEST_F(FlashStepsTest, ChecksumLinesAreFoundWhateverTheirCase) {
  InPatch([] {
    std::string list = ReadText("checksum.vorn");
    const size_t name = list.find(" zImage ");
    ASSERT_NE(name, std::string::npos);
    list.replace(name, 8, " ZIMAGE ");
    WriteFile("checksum.vorn", list);

    ASSERT_EQ(VORNBootPartitionMount(), 0);
    Table table = FreshTable();
    ASSERT_EQ(VORNBootInitPatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
    EXPECT_EQ(VORNBootInstallPatch(table.data(), UPDT_PATCHINFO_COUNT, 0), 0);
    const FileMap boot = ReadFolder(VORN_BOOT_MOUNT_POINT);
    EXPECT_TRUE(boot.at("zImage") == ReadText("zImage"));
    EXPECT_EQ(boot.at("checksum.vorn"), LinesOf(list, {"ZIMAGE", "rd.gz", "vender", "grub_cksum.vorn"}));
    (void)VORNBootPartitionUnmount();
  });
}

// The backup holds this run's copies only, and a restore brings the boot
// partition back to the byte, removing what it did not hold before.
TEST_F(FlashStepsTest, BackupAndRestoreGiveBackTheOldPartition) {
  InPatch([](vorn::mkpatch::Options& o) { o.omit = {"hda1.tgz"}; },
          [&] {
            // Left by an earlier run: a file this run cannot back up, and one
            // it can.
            ASSERT_EQ(mkdir(kBackupDir, 0755), 0);
            WriteFile(std::string(kBackupDir) + "/vender", "stale vender\n");
            WriteFile(std::string(kBackupDir) + "/zImage", "stale kernel\n");

            ASSERT_EQ(VORNBootPartitionMount(), 0);
            Table table = FreshTable();
            ASSERT_EQ(VORNBootInitPatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
            ASSERT_EQ(VORNBootBackupPatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
            FileMap expected = vorn::test::OldBootImages();
            expected.erase("vendor");
            // And the record that it is complete, for a restart in this boot.
            expected[".complete"] =
                "boot_id " + BootId() +
                "\nVERSION\nchecksum.vorn\ngrub_cksum.vorn\nrd.gz\nupdater\nvender\nzImage\n";
            EXPECT_EQ(ReadFolder(kBackupDir), expected);

            ASSERT_EQ(VORNBootInstallPatch(table.data(), UPDT_PATCHINFO_COUNT, 0), 0);
            ASSERT_NE(ReadFolder(VORN_BOOT_MOUNT_POINT), vorn::test::OldBootImages());
            EXPECT_EQ(VORNBootRestorePatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
            EXPECT_EQ(ReadFolder(VORN_BOOT_MOUNT_POINT), vorn::test::OldBootImages());
            (void)VORNBootPartitionUnmount();
          });
  EXPECT_THAT(Log("boot_flash"),
              testing::IsSupersetOf({
                  "Restoring [zImage]",
                  "Copying file [/volume1/vornb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]",
                  "Restoring [vender]",
                  "Removing file [/tmp/bootmnt/vender], result[0]",
                  "Skip restoring [hda1.tgz]",
              }));
}

// A complete backup whose record is left in place is what a run cut short
// left after it had begun rewriting the boot partition: it is kept as it is
// (a name it covers without a copy stays without one), and only what it does
// not cover is backed up, whatever the boot, since a power cut may have come
// between. Only once the folder's mark says the next boot runs the new
// system whole is the backup of an earlier boot taken anew: the new system
// may have been booted since. Records of earlier releases carried the mark
// as a line.
TEST_F(FlashStepsTest, BackupKeepsACompleteBackupOfARunCutShort) {
  enum class Mark { kNone, kFile, kLine };
  struct Case {
    const char* name;
    bool this_boot;
    Mark mark;            // the next boot runs the new system whole
    const char* covered;  // the names the record covers, one per line
    bool kept;
  };
  constexpr char kEveryName[] = "VERSION\nchecksum.vorn\ngrub_cksum.vorn\nrd.gz\nupdater\nvender\nzImage\n";
  const Case cases[] = {
      {"this boot, every name", true, Mark::kNone, kEveryName, true},
      {"this boot, some names", true, Mark::kNone, "vender\nzImage\n", true},
      {"this boot, marked", true, Mark::kFile, kEveryName, true},
      {"another boot", false, Mark::kNone, kEveryName, true},
      {"another boot, marked", false, Mark::kFile, kEveryName, false},
      {"another boot, marked by an earlier release", false, Mark::kLine, kEveryName, false},
      {"this boot, marked by an earlier release", true, Mark::kLine, kEveryName, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InPatch([](vorn::mkpatch::Options& o) { o.omit = {"hda1.tgz"}; },
            [&] {
              // The killed run backed up the old images (rd.gz aside, which
              // a record covering it keeps missing), then wrote a new kernel
              // and a vender the partition never held.
              ASSERT_EQ(mkdir(kBackupDir, 0755), 0);
              const std::string backup = kBackupDir;
              for (const auto& [name, content] : vorn::test::OldBootImages()) {
                if (name != "vendor" && name != "rd.gz") WriteFile(backup + "/" + name, content);
              }
              const std::string boot_id = c.this_boot ? BootId() : "an earlier boot";
              WriteFile(backup + "/.complete", "boot_id " + boot_id + "\n" +
                                                   (c.mark == Mark::kLine ? "installed\n" : "") + c.covered);
              if (c.mark == Mark::kFile) WriteFile(backup + "/.installed", "");
              ASSERT_EQ(VORNBootPartitionMount(), 0);
              WriteFile("/tmp/bootmnt/zImage", "new kernel\n");
              WriteFile("/tmp/bootmnt/vender", "new vender\n");

              Table table = FreshTable();
              ASSERT_EQ(VORNBootInitPatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
              ASSERT_EQ(VORNBootBackupPatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
              const FileMap saved = ReadFolder(kBackupDir);
              EXPECT_EQ(saved.at("zImage"), c.kept ? "old kernel\n" : "new kernel\n");
              EXPECT_EQ(saved.contains("vender"), !c.kept);
              EXPECT_EQ(saved.contains("rd.gz"),
                        !c.kept || std::string(c.covered).find("rd.gz") == std::string::npos);
              // This run rewrites the partition next: nothing says the new
              // system is whole.
              EXPECT_EQ(saved.at(".complete"), "boot_id " + BootId() + "\n" + kEveryName);
              EXPECT_FALSE(saved.contains(".installed"));
              if (c.kept && saved.contains("rd.gz")) {
                // What a restore from it gives back: the old partition.
                EXPECT_EQ(VORNBootRestorePatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
                EXPECT_EQ(ReadFolder(VORN_BOOT_MOUNT_POINT), vorn::test::OldBootImages());
              }
              ResetBootPartition();
              (void)VORNBootPartitionUnmount();
              VORNBootRemoveBackup("/volume1");
              EXPECT_EQ(access(kBackupDir, F_OK), -1);
            });
    const auto log = Log("boot_flash");
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "keep the backup in /volume1/vornb@ckup of a run that did not finish"),
              c.kept ? 1 : 0);
  }
}

// Nothing of the old images comes back while anything could still say the
// new system is whole: the mark that a run after a power cut reads, or the
// new root the next boot would unpack under them. And the backup folder
// goes only once its record is gone for good. Each failure here is made by
// a folder standing where a file is to be removed.
TEST_F(FlashStepsTest, OldImagesComeBackOnlyOnceNothingSaysNewSystem) {
  InPatch([](vorn::mkpatch::Options& o) { o.omit = {"hda1.tgz"}; },
          [&] {
            ASSERT_EQ(VORNBootPartitionMount(), 0);
            Table table = FreshTable();
            ASSERT_EQ(VORNBootInitPatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
            ASSERT_EQ(VORNBootBackupPatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
            ASSERT_EQ(VORNBootInstallPatch(table.data(), UPDT_PATCHINFO_COUNT, 0), 0);
            const FileMap installed = ReadFolder(VORN_BOOT_MOUNT_POINT);
            ASSERT_NE(installed, vorn::test::OldBootImages());

            // The mark cannot go: nothing is restored.
            const std::string mark = std::string(kBackupDir) + "/.installed";
            ASSERT_EQ(mkdir(mark.c_str(), 0755), 0);
            WriteFile(mark + "/in-the-way", "");
            EXPECT_EQ(VORNBootRestorePatch(table.data(), UPDT_PATCHINFO_COUNT), -1);
            EXPECT_EQ(ReadFolder(VORN_BOOT_MOUNT_POINT), installed);
            ASSERT_EQ(unlink((mark + "/in-the-way").c_str()), 0);
            ASSERT_EQ(rmdir(mark.c_str()), 0);
            (void)VORNBootPartitionUnmount();
          });
  InPatch([&] {
    // The phase of this process, whose rollback drops the staged root first.
    char stage = 0;
    int armed = 0;
    int saved = -1;
    ASSERT_EQ(VORNBootFlashUpdate("/volume1", "/volume1/p1/updater", 0, 0, 0, &stage, &armed, &saved), 0);
    close(saved);
    const FileMap installed = vorn::test::ReadPartition(VORN_BOOT_PARTITION_DEVICE);
    ASSERT_EQ(mkdir("/volume1/VornUpgrade.tar", 0755), 0);
    WriteFile("/volume1/VornUpgrade.tar/in-the-way", "");
    EXPECT_EQ(VORNBootRollback(1, 0), -1) << "the staged root stays";
    EXPECT_EQ(vorn::test::ReadPartition(VORN_BOOT_PARTITION_DEVICE), installed);
    ASSERT_EQ(unlink("/volume1/VornUpgrade.tar/in-the-way"), 0);
    ASSERT_EQ(rmdir("/volume1/VornUpgrade.tar"), 0);

    // The record cannot go: neither does the folder.
    const std::string record = std::string(kBackupDir) + "/.complete";
    ASSERT_EQ(unlink(record.c_str()), 0);
    ASSERT_EQ(mkdir(record.c_str(), 0755), 0);
    WriteFile(record + "/in-the-way", "");
    VORNBootRemoveBackup("/volume1");
    EXPECT_EQ(access((std::string(kBackupDir) + "/zImage").c_str(), F_OK), 0);
  });
  EXPECT_EQ(sb_.InstallFlagCount(), 0);
}

TEST_F(FlashStepsTest, BackupNeedsEveryRequiredImage) {
  InPatch([&] {
    ASSERT_EQ(VORNBootPartitionMount(), 0);
    ASSERT_EQ(unlink("/tmp/bootmnt/rd.gz"), 0);
    Table table = FreshTable();
    ASSERT_EQ(VORNBootInitPatch(table.data(), UPDT_PATCHINFO_COUNT), 0);
    EXPECT_EQ(VORNBootBackupPatch(table.data(), UPDT_PATCHINFO_COUNT), -1);
    (void)VORNBootPartitionUnmount();
  });
  EXPECT_THAT(Log("boot_flash"),
              ElementsAre("fail to backup images. cp -f /tmp/bootmnt/rd.gz /volume1/vornb@ckup/rd.gz"));
}

// A file is removed under the lock and the partition is released again.
TEST_F(FlashStepsTest, RemoveFileMountsAroundTheRemoval) {
  ASSERT_EQ(sb_.Run([&] {
    ASSERT_EQ(VORNBootPartitionMount(), 0);
    WriteFile("/tmp/bootmnt/i211Tools.tgz", "tools\n");
    (void)VORNBootPartitionUnmount();

    EXPECT_EQ(VORNBootRemoveFile("i211Tools.tgz"), 0);
    EXPECT_EQ(VORNBootRemoveFile("i211-tools.txz"), 0);
    EXPECT_EQ(ReadText("/proc/mounts").find("/tmp/bootmnt"), std::string::npos);
    EXPECT_EQ(vorn::test::ReadPartition(VORN_BOOT_PARTITION_DEVICE), vorn::test::OldBootImages());
  }),
            0);
  EXPECT_EQ(sb_.InstallFlagCount(), 0);
}

// The phase run on its own, as a caller other than the update would: it
// enters the program's directory and hands back the one it left; the
// process's rollback then puts the old images back and takes the staged
// archives with them, and does nothing when not armed or in a group update.
TEST_F(FlashStepsTest, PhaseOnItsOwnAndItsRollback) {
  const std::string dir = "/volume1/p0";
  InPatch([&] {
    ASSERT_EQ(chdir("/run"), 0);
    char stage = 0;
    int armed = -1;
    int saved = -1;
    EXPECT_EQ(VORNBootFlashUpdate("/volume1", (dir + "/updater").c_str(), 0, 0, 0, &stage, &armed, &saved),
              0);
    EXPECT_EQ(stage, 'P');
    EXPECT_EQ(armed, 1);
    char cwd[256];
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), dir.c_str());
    EXPECT_STREQ(UPDTSettingsGet()->szUpdateDir, dir.c_str());
    ASSERT_GE(saved, 0);
    EXPECT_EQ(fchdir(saved), 0);
    close(saved);
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), "/run");
    EXPECT_NE(vorn::test::ReadPartition(VORN_BOOT_PARTITION_DEVICE), vorn::test::OldBootImages());

    WriteFile("/volume1/VornUpgrade.tar.gz", "staged\n");
    EXPECT_EQ(VORNBootRollback(0, 0), 0);
    EXPECT_EQ(VORNBootRollback(1, 1), 0);
    EXPECT_EQ(access("/volume1/VornUpgrade.tar.gz", F_OK), 0) << "nothing to roll back yet";

    // A copy of the backup that cannot be put back (a folder in its place):
    // -1, so that the caller keeps the backup folder.
    const std::string ramdisk = std::string(kBackupDir) + "/rd.gz";
    ASSERT_EQ(rename(ramdisk.c_str(), (ramdisk + ".away").c_str()), 0);
    ASSERT_EQ(mkdir(ramdisk.c_str(), 0755), 0);
    EXPECT_EQ(VORNBootRollback(1, 0), -1);
    EXPECT_EQ(access("/volume1/VornUpgrade.tar.gz", F_OK), -1) << "the staged archives go all the same";
    ASSERT_EQ(rmdir(ramdisk.c_str()), 0);
    ASSERT_EQ(rename((ramdisk + ".away").c_str(), ramdisk.c_str()), 0);

    WriteFile("/volume1/VornUpgrade.tar.gz", "staged\n");
    EXPECT_EQ(VORNBootRollback(1, 0), 0);
    EXPECT_EQ(vorn::test::ReadPartition(VORN_BOOT_PARTITION_DEVICE), vorn::test::OldBootImages());
    EXPECT_EQ(access("/volume1/VornUpgrade.tar.gz", F_OK), -1);
  });
  EXPECT_EQ(sb_.InstallFlagCount(), 0);
}

// The copy that the recover check ("-a") verifies later. It replaces the
// one in place whole; what runs cut short left beside it goes.
TEST_F(FlashStepsTest, MigrationBackupKeepsAVerifiableCopy) {
  InPatch([&] {
    ASSERT_EQ(mkdir("/tmpRoot", 0755), 0);
    ASSERT_EQ(mount("/dev/sda1", "/tmpRoot", "ext4", 0, nullptr), 0);
    ASSERT_EQ(mkdir("/tmpRoot/.vorn", 0755), 0);
    for (const char* dir :
         {"/tmpRoot/.vorn/patch", "/tmpRoot/.vorn/patch.a1B2c3", "/tmpRoot/.vorn/patch.keep"}) {
      ASSERT_EQ(mkdir(dir, 0755), 0);
      WriteFile(std::string(dir) + "/stale", "from an older patch\n");
    }
    ASSERT_EQ(umount("/tmpRoot"), 0);

    EXPECT_EQ(VORNBootMigrationBackup(), 0);
    EXPECT_EQ(ReadText("/proc/mounts").find("/tmpRoot"), std::string::npos);

    ASSERT_EQ(mount("/dev/sda1", "/tmpRoot", "ext4", 0, nullptr), 0);
    const FileMap copy = ReadFolder("/tmpRoot/.vorn/patch");
    const FileMap patch = ReadFolder(".");
    std::set<std::string> names;
    for (const auto& [name, content] : copy) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"VERSION", "checksum.vorn", "grub.conf", "grub_cksum.vorn",
                                            "rd.gz", "updater", "vender", "zImage"}));
    for (const auto& [name, content] : copy) {
      if (name != "checksum.vorn") {
        EXPECT_TRUE(content == patch.at(name)) << name;
      }
    }
    EXPECT_EQ(VORNBootVerifyPatch("/tmpRoot/.vorn/patch"), 0);
    struct stat st;
    ASSERT_EQ(stat("/tmpRoot/.vorn/patch", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::set<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator("/tmpRoot/.vorn")) {
      beside.insert(entry.path().filename());
    }
    EXPECT_EQ(beside, (std::set<std::string>{"patch", "patch.keep"}));
    EXPECT_EQ(umount("/tmpRoot"), 0);
  });
  EXPECT_THAT(Log("boot_flash"),
              ElementsAre("remove /tmpRoot/.vorn/patch.a1B2c3 left by an earlier run",
                          "successfully backup image for System Migration in path (/tmpRoot/.vorn/patch)."));
}

// A copy that cannot be made whole leaves the one in place as it was.
TEST_F(FlashStepsTest, MigrationBackupNeedsEveryChecksumLine) {
  InPatch([](vorn::mkpatch::Options& o) { o.drop_line = {"zImage"}; },
          [&] {
            ASSERT_EQ(mkdir("/tmpRoot", 0755), 0);
            ASSERT_EQ(mount("/dev/sda1", "/tmpRoot", "ext4", 0, nullptr), 0);
            ASSERT_EQ(VORNFSMkdirP("/tmpRoot/.vorn/patch", nullptr, 0, -1, -1, -1), 0);
            WriteFile("/tmpRoot/.vorn/patch/VERSION", "the older copy\n");
            ASSERT_EQ(umount("/tmpRoot"), 0);

            EXPECT_EQ(VORNBootMigrationBackup(), -1);
            EXPECT_EQ(ReadText("/proc/mounts").find("/tmpRoot"), std::string::npos);
            ASSERT_EQ(mount("/dev/sda1", "/tmpRoot", "ext4", 0, nullptr), 0);
            EXPECT_EQ(ReadFolder("/tmpRoot/.vorn/patch"), (FileMap{{"VERSION", "the older copy\n"}}));
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/tmpRoot/.vorn"),
                                    std::filesystem::directory_iterator()),
                      1);
            EXPECT_EQ(umount("/tmpRoot"), 0);
          });
  EXPECT_THAT(Log("boot_flash"), ElementsAre("failed to get checksum, file(zImage), Error[1]",
                                             "fail to back up image to /tmpRoot/.vorn/patch"));
}

// The copy must fit beside what the root partition holds: nothing is
// copied when it does not.
TEST_F(FlashStepsTest, MigrationBackupNeedsRoomOnTheRootPartition) {
  InPatch([&] {
    ASSERT_EQ(mkdir("/tmpRoot", 0755), 0);
    ASSERT_EQ(mount("/dev/sda1", "/tmpRoot", "ext4", 0, nullptr), 0);
    // Leaves less room than the patch's updater alone takes.
    struct statfs fs;
    ASSERT_EQ(statfs("/tmpRoot", &fs), 0);
    const off_t room = static_cast<off_t>(fs.f_bavail) * static_cast<off_t>(fs.f_bsize);
    const int filler = open("/tmpRoot/filler", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(filler, 0);
    ASSERT_EQ(fallocate(filler, 0, 0, room - 64 * 1024), 0);
    close(filler);
    ASSERT_EQ(umount("/tmpRoot"), 0);

    EXPECT_EQ(VORNBootMigrationBackup(), -1);
    EXPECT_EQ(ReadText("/proc/mounts").find("/tmpRoot"), std::string::npos);
    ASSERT_EQ(mount("/dev/sda1", "/tmpRoot", "ext4", 0, nullptr), 0);
    EXPECT_EQ(access("/tmpRoot/.vorn", F_OK), -1);
    EXPECT_EQ(umount("/tmpRoot"), 0);
  });
  EXPECT_THAT(Log("boot_flash"), ElementsAre("not enough space.", "not enough space for backup vorn image."));
}

TEST_F(FlashStepsTest, FactoryStepOnlyNamesTheModel) {
  ASSERT_EQ(sb_.Run([] { EXPECT_EQ(VORNFactoryUpdate(), 0); }), 0);
  EXPECT_THAT(Log("factory"), ElementsAre("This model VS920+ needs no factory upgrade"));
  EXPECT_EQ(sb_.InstallFlagCount(), 0) << "the factory partition is not touched";
}

TEST_F(FlashStepsTest, FactoryRefreshCopiesKernelRamdiskAndGrub) {
  struct Case {
    const char* name;
    std::set<std::string> omit;
    int result;
  };
  const Case cases[] = {{"no grub.conf", {"grub.conf"}, -1}, {"complete", {}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InPatch([&](vorn::mkpatch::Options& o) { o.omit = c.omit; },
            [&] {
              EXPECT_EQ(VORNFactoryRefresh(), c.result);
              FileMap grub;
              const FileMap factory = vorn::test::ReadPartition(VORN_FACTORY_PARTITION_DEVICE, &grub);
              const FileMap patch = ReadFolder(".");
              // Copied in every attempt, also when the grub copy fails after.
              EXPECT_TRUE(factory.at("zImage") == patch.at("zImage"));
              EXPECT_TRUE(factory.at("rd.gz") == patch.at("rd.gz"));
              EXPECT_EQ(grub.at("grub.conf"), c.result == 0 ? patch.at("grub.conf") : "old factory grub\n");
            });
    if (c.result == 0) {
      EXPECT_THAT(Log("factory"), ElementsAre());
    } else {
      std::vector<std::string> expected(5, "Failed to update grub.conf on vornboot1");
      expected.push_back("fail to specially upgrade factory partition");
      EXPECT_THAT(Log("factory"), ElementsAreArray(expected));
      EXPECT_THAT(Log("factory", LOG_INFO),
                  ElementsAre("failed to specially update factory partition, retry 0",
                              "failed to specially update factory partition, retry 1",
                              "failed to specially update factory partition, retry 2",
                              "failed to specially update factory partition, retry 3",
                              "failed to specially update factory partition, retry 4"));
    }
    EXPECT_EQ(sb_.InstallFlagCount(), 0);
  }
}

// The flash tool, its module and the exit statuses that count.
TEST_F(FlashStepsTest, BiosFlashWithModuleLoadedAndRemoved) {
  struct Case {
    const char* name;
    bool bios;
    int toolExit;
    bool module;
    int insmodExit;
    int result;
    std::vector<std::string> log;
    bool loaded;  // insmod was asked, so the flash tool could run after it
  };
  const Case cases[] = {
      {"no image",
       false,
       0,
       true,
       0,
       0,
       {"No image provided, skip BIOS updating. System updating sequence continue...\n"},
       false},
      {"flashed", true, 0, true, 0, 0, {}, true},
      {"flashed, reboot needed", true, 4, true, 0, 0, {}, true},
      {"tool failed", true, 1, true, 0, -1, {"./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 1"}, true},
      {"tool failed otherwise",
       true,
       8,
       true,
       0,
       -1,
       {"./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 8"},
       true},
      {"no module", true, 0, false, 0, -1, {"Bios upgrade needed file not exist, skip BIOS updating"}, false},
      {"module refused", true, 0, true, 1, -1, {"insert module failed!"}, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sb_.SetDouble("insmod", vorn::sandbox::DoubleBehaviour{c.insmodExit, "", 0, 0}));
    const size_t insmodBefore = sb_.DoubleCalls("insmod").size();
    const size_t rmmodBefore = sb_.DoubleCalls("rmmod").size();
    const std::string record = "/run/tools" + std::to_string(run++);
    InPatch(
        [&](vorn::mkpatch::Options& o) {
          o.bios = c.bios;
          o.bios_tool_exit = c.toolExit;
          o.record_file = record;
        },
        [&] {
          constexpr char kModulePath[] = "/lib/modules/phy_alloc_0810_x64.ko";
          if (!c.module) {
            ASSERT_EQ(rename(kModulePath, "/lib/modules/elsewhere.ko"), 0);
          }
          EXPECT_EQ(VORNBiosUpdate(), c.result);
          if (!c.module) {
            ASSERT_EQ(rename("/lib/modules/elsewhere.ko", kModulePath), 0);
          }
          struct stat st;
          if (c.loaded) {
            ASSERT_EQ(stat("/dev/mem", &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            EXPECT_EQ(st.st_rdev, makedev(1, 1));
          }
        });
    EXPECT_THAT(Log("bios_update"), ElementsAreArray(c.log));
    const std::vector<std::string> insmod = sb_.DoubleCalls("insmod");
    ASSERT_EQ(insmod.size() - insmodBefore, c.loaded ? 1u : 0u);
    if (c.loaded) {
      EXPECT_THAT(insmod.back(),
                  testing::HasSubstr("\"cmd\":\"/sbin/insmod /lib/modules/phy_alloc_0810_x64.ko\""));
    }
    const std::vector<std::string> rmmod = sb_.DoubleCalls("rmmod");
    ASSERT_EQ(rmmod.size() - rmmodBefore, 1u) << "removed in every case";
    EXPECT_THAT(rmmod.back(), testing::HasSubstr("\"cmd\":\"/sbin/rmmod phy_alloc\""));
    const std::string flashed = sb_.ReadFile(record).value_or("");
    EXPECT_EQ(!flashed.empty(), c.loaded && c.insmodExit == 0) << flashed;
  }
}

TEST_F(FlashStepsTest, BootLoaderScriptRunsWhateverItReturns) {
  struct Case {
    const char* name;
    bool script;
    int scriptExit;
    bool forkable;
    int result;
    std::string log;
  };
  const Case cases[] = {
      {"no script", false, 0, true, 0,
       "VORNRedBootUpdCheckAndApply(N): Skip bootloader update, no uboot_do_upd.sh exists"},
      {"script fails", true, 3, true, 0, ""},
      {"no shell can start", true, 0, false, -1,
       "VORNRedBootUpdCheckAndApply(N):Execute /bin/sh uboot_do_upd.sh Error"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = "/run/uboot" + std::to_string(run++);
    InPatch(
        [&](vorn::mkpatch::Options& o) {
          o.uboot = c.script;
          o.uboot_exit = c.scriptExit;
          o.record_file = record;
        },
        [&] {
          if (!c.forkable) {
            // An unprivileged process without room for one more process.
            const rlimit none{0, 0};
            ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
            ASSERT_EQ(setuid(65534), 0);
          }
          EXPECT_EQ(VORNRedBootUpdCheckAndApply(), c.result);
        });
    const std::vector<std::string> log = WithoutLines(Log("bios_update"));
    if (c.log.empty()) {
      EXPECT_THAT(log, ElementsAre());
    } else {
      EXPECT_THAT(log, ElementsAre(c.log));
    }
    EXPECT_EQ(sb_.ReadFile(record).has_value(), c.script && c.forkable);
  }
}

class FlashStepsWithoutFactoryTest : public FlashStepsTest {
 protected:
  void Customize() override { desc_.vornboot1->fs = vorn::sandbox::Fs::kNone; }
};

TEST_F(FlashStepsWithoutFactoryTest, FactoryRefreshGivesUpAfterFiveMounts) {
  InPatch([] { EXPECT_EQ(VORNFactoryRefresh(), -1); });
  std::vector<std::string> expected(5, "Failed to mount factory partition");
  expected.push_back("fail to specially upgrade factory partition");
  EXPECT_THAT(Log("factory"), ElementsAreArray(expected));
  EXPECT_EQ(Log("factory", LOG_INFO).size(), 5u);
}

}  // namespace
