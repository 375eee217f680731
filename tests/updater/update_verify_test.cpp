// Whole updates whose boot images do not verify at once: retries, the
// rollback after the fifth failed pass, and the group update that gives up
// after the first; and a boot partition that loses the new kernel's data
// while the mount that wrote it still reads it from its cache, so that only a
// verification from a fresh mount sees the loss. Every pass costs the
// 5-second pause before verifying.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/updater/flash_fixture.h"
#include "tools/writelog/write_log.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using vorn::test::UpdateRun;

// "cksum -o 3" that reports a wrong CRC for the first files of the boot
// partition it is asked about while /run/cksum.misses counts down: each
// verification pass stops at its first mismatch.
constexpr char kMissingCksum[] = R"(#!/bin/sh
case "$3" in /tmp/bootmnt/*)
  n=$(cat /run/cksum.misses)
  if [ "$n" -gt 0 ]; then
    echo $((n - 1)) > /run/cksum.misses
    echo "1 1 $3"
    exit 0
  fi;;
esac
exec /usr/bin/cksum.real "$@"
)";

class UpdateVerifyTest : public vorn::test::UpdateTest {};

TEST_F(UpdateVerifyTest, TwoMismatchesThenAMatch) {
  const UpdateRun run = Update(vorn::test::PatchFor(), {}, [] {
    ASSERT_EQ(rename("/usr/bin/cksum", "/usr/bin/cksum.real"), 0);
    std::FILE* f = std::fopen("/usr/bin/cksum", "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kMissingCksum, f);
    std::fclose(f);
    ASSERT_EQ(chmod("/usr/bin/cksum", 0755), 0);
    f = std::fopen("/run/cksum.misses", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("2\n", f);
    std::fclose(f);
  });
  EXPECT_EQ(run.status, 0);
  ASSERT_GE(run.records.size(), 9u);
  EXPECT_THAT(std::vector<std::string>(run.records.begin(), run.records.begin() + 9),
              ElementsAre("A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:60", "P:60", "P:70"));
  EXPECT_EQ(run.records.back(), "R:0");
  const std::vector<std::string> log = Log("boot_flash");
  EXPECT_THAT(
      log, testing::IsSupersetOf({"failed to verify images, retry 0", "failed to verify images, retry 1"}));
  EXPECT_THAT(log, testing::Not(testing::Contains("failed to verify images, retry 2")));
  const auto patch = PatchFiles();
  EXPECT_TRUE(Partition("/dev/vornboot2").at("zImage") == patch.at("zImage"));
  EXPECT_FALSE(sb_.Exists(vorn::test::kBackupDir));
}

// Five passes, then the rollback: the old images back byte for byte, the
// staged archives of an earlier run removed, the backup folder gone.
TEST_F(UpdateVerifyTest, FiveMismatchesRollBack) {
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.corrupt = {"zImage"};
  const UpdateRun run = Update(options, {}, [] {
    for (const char* path : {"/volume1/VornUpgrade.tar.gz", "/volume1/checksum.vorn"}) {
      std::FILE* f = std::fopen(path, "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
  });
  EXPECT_EQ(run.status, 21);
  EXPECT_THAT(run.records, ElementsAre("A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:60", "P:60", "P:60",
                                       "P:60", "P:-21"));
  EXPECT_THAT(Log("boot_flash"), testing::IsSupersetOf({
                                     "failed to verify images, retry 0",
                                     "failed to verify images, retry 4",
                                     "Restoring [zImage]",
                                 }));
  EXPECT_THAT(Log("boot_flash"), testing::Not(testing::Contains(testing::HasSubstr("fail to rollback"))));
  EXPECT_EQ(Partition("/dev/vornboot2"), vorn::test::OldBootImages());
  EXPECT_FALSE(sb_.Exists(vorn::test::kBackupDir));
  EXPECT_FALSE(sb_.Exists("/volume1/VornUpgrade.tar.gz"));
  EXPECT_TRUE(sb_.Exists("/volume1/checksum.vorn"));
  EXPECT_EQ(UpdateLogTexts().back(), "Failed to accomplish the update! (errno = 21)");
  EXPECT_EQ(sb_.InstallFlagCount(), 0);
}

// A group update keeps no backup, so it neither retries nor rolls back.
TEST_F(UpdateVerifyTest, GroupUpdateGivesUpAfterOneMismatch) {
  vorn::mkpatch::Options options = vorn::test::PatchFor();
  options.corrupt = {"zImage"};
  const UpdateRun run = Update(options, {"-g"});
  EXPECT_EQ(run.status, 21);
  EXPECT_THAT(run.records, ElementsAre("A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:-21"));
  EXPECT_THAT(Log("boot_flash"), testing::Contains("failed to verify images, retry 0"));
  EXPECT_THAT(Log("boot_flash"), testing::Not(testing::Contains(testing::HasSubstr("Restor"))));
  const auto patch = PatchFiles();
  EXPECT_TRUE(Partition("/dev/vornboot2").at("zImage") == patch.at("zImage"));
  EXPECT_FALSE(sb_.Exists(vorn::test::kBackupDir));
}

// The start of the patch's new kernel: the file's first bytes sit at the
// start of a file-system block, so one write carries them all.
std::string KernelHead() {
  return vorn::mkpatch::RandomPiece(vorn::test::PatchFor(), "zImage").substr(0, 64);
}

// What the boot partition saw, read from the write log inside the sandbox:
// "install" for the write holding the new kernel's first bytes, once per
// installation (kept or lost), "mount" for a superblock whose mount count
// went up, "unmount" for one marked clean again. From the first
// installation on.
std::vector<std::string> BootEvents() {
  constexpr uint64_t kSuper = 1024;  // where an ext2 superblock starts
  namespace wl = vorn::writelog;
  wl::WriteLog log;
  std::string error;
  if (!log.Open(std::string(vorn::sandbox::kWriteLogState) + "/log", &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  const int boot = log.DeviceIndex("vornboot2");
  const std::string head = KernelHead();
  std::vector<std::string> events;
  unsigned mounts = 0;
  bool clean = true;
  for (const wl::Record& r : log.Records()) {
    if ((r.kind != wl::Kind::kWrite && r.kind != wl::Kind::kLie) || static_cast<int>(r.device) != boot)
      continue;
    if (r.Text().find(head) != std::string_view::npos) {
      events.emplace_back("install");
      continue;
    }
    // A lie is no superblock the disk holds; a superblock ahead of the
    // first installation only sets the starting state.
    if (r.kind != wl::Kind::kWrite || r.offset > kSuper || r.offset + r.extent < kSuper + 1024) continue;
    const char* super = r.data + (kSuper - r.offset);
    if (static_cast<unsigned char>(super[56]) != 0x53 || static_cast<unsigned char>(super[57]) != 0xEF)
      continue;
    const unsigned count = static_cast<unsigned char>(super[52]) | static_cast<unsigned char>(super[53]) << 8;
    const bool valid = (super[58] & 1) != 0;
    if (count != mounts && !events.empty()) events.emplace_back("mount");
    if (valid && !clean && !events.empty()) events.emplace_back("unmount");
    mounts = count;
    clean = valid;
  }
  return events;
}

class LyingBootTest : public UpdateVerifyTest {
 protected:
  // The boot partition loses the write holding the new kernel's start the
  // first `times` times it comes (0: every time) and acknowledges it all the
  // same.
  void LoseKernel(unsigned times) { desc_.vornboot2->lies = {{KernelHead(), std::nullopt, times}}; }
};

// The first pass's kernel is lost on the disk but still in the writing
// mount's cache: only a fresh mount finds it wrong, and the second pass
// writes it again for good.
TEST_F(LyingBootTest, KernelLostOnceIsInstalledAgain) {
  LoseKernel(1);
  const UpdateRun run = Update(vorn::test::PatchFor(), {});
  EXPECT_EQ(run.status, 0);
  ASSERT_GE(run.records.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(run.records.begin(), run.records.begin() + 8),
              ElementsAre("A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:60", "P:70"));
  EXPECT_EQ(run.records.back(), "R:0");
  const std::vector<std::string> log = Log("boot_flash");
  EXPECT_THAT(log, testing::Contains("failed to verify images, retry 0"));
  EXPECT_THAT(log, testing::Not(testing::Contains("failed to verify images, retry 1")));
  const auto patch = PatchFiles();
  EXPECT_TRUE(Partition("/dev/vornboot2").at("zImage") == patch.at("zImage"));
  EXPECT_FALSE(sb_.Exists(vorn::test::kBackupDir));
}

// Lost on every pass: five passes fail, and the rollback puts the old images
// back byte for byte.
TEST_F(LyingBootTest, KernelLostEveryTimeRollsBack) {
  LoseKernel(0);
  const UpdateRun run = Update(vorn::test::PatchFor(), {});
  EXPECT_EQ(run.status, 21);
  EXPECT_THAT(run.records, ElementsAre("A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:60", "P:60", "P:60",
                                       "P:60", "P:-21"));
  EXPECT_THAT(Log("boot_flash"), testing::IsSupersetOf({"failed to verify images, retry 0",
                                                        "failed to verify images, retry 4"}));
  EXPECT_THAT(Log("boot_flash"), testing::Not(testing::Contains(testing::HasSubstr("fail to rollback"))));
  // Not printed when different: the new images are hundreds of KiB.
  EXPECT_TRUE(Partition("/dev/vornboot2") == vorn::test::OldBootImages());
  EXPECT_FALSE(sb_.Exists(vorn::test::kBackupDir));
  EXPECT_EQ(sb_.InstallFlagCount(), 0);
}

// Between every installation and its verification the partition is unmounted
// and mounted again, on every pass: each verification reads what reached the
// disk, never the cache of the mount that wrote it.
TEST_F(LyingBootTest, EveryVerificationReadsAFreshMount) {
  LoseKernel(2);
  const UpdateRun run = Update(vorn::test::PatchFor(), {});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(Log("boot_flash"), testing::Contains("failed to verify images, retry 1"));
  const int read = sb_.Run([] {
    EXPECT_THAT(BootEvents(), ElementsAre("install", "unmount", "mount", "install", "unmount", "mount",
                                          "install", "unmount", "mount", "unmount"));
  });
  EXPECT_EQ(read, 0);
}

}  // namespace
