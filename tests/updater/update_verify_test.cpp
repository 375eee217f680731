// Whole updates whose boot images do not verify at once: retries, the
// rollback after the fifth failed pass, and the group update that gives up
// after the first. Every pass costs the 5-second pause before verifying.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/updater/flash_fixture.h"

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

}  // namespace
