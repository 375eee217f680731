// The judgement of what an interrupted update left: which boot partitions
// count as a complete set, which backup folders can give the old set back,
// and whether what a run that ended reported tells that end.
#include "tests/crash/appliance_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vorn::crash::BootState;
using vorn::crash::FileMap;

// Builds the two sets the cases compare against. The old set has VERSION but no vender, and the
// new set has vender but no VERSION, so each set holds a file the other lacks.
vorn::crash::ImageSets Sets() {
  vorn::crash::ImageSets sets;
  sets.old_files = {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"VERSION", "7300"}};
  sets.new_files = {{"zImage", "new kernel"}, {"rd.gz", "new ramdisk"}, {"vender", "new vender"}};
  // The BackupFolder cases expect each name listed here to be in the backup exactly when the old
  // set holds it, with the old content; names outside this list, such as grub.conf, are not looked
  // at.
  sets.backed_up = {"zImage", "rd.gz", "vender", "VERSION"};
  return sets;
}

// Each case is a whole boot partition, and only an exact match of one set counts as kOld or kNew.
// The new set plus the old VERSION has four files against the new set's three, so it is kMixed, as
// is a kernel whose content stops short.
TEST(ApplianceState, BootPartition) {
  const vorn::crash::ImageSets sets = Sets();
  struct Case {
    const char* name;
    FileMap boot;
    BootState expected;
  };
  const Case cases[] = {
      {"old", sets.old_files, BootState::kOld},
      {"new", sets.new_files, BootState::kNew},
      {"new kernel, old ramdisk",
       {{"zImage", "new kernel"}, {"rd.gz", "old ramdisk"}, {"VERSION", "7300"}},
       BootState::kMixed},
      {"new set with the old VERSION left",
       {{"zImage", "new kernel"}, {"rd.gz", "new ramdisk"}, {"vender", "new vender"}, {"VERSION", "7300"}},
       BootState::kMixed},
      {"old set missing a file", {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}}, BootState::kMixed},
      {"kernel cut short",
       {{"zImage", "new ker"}, {"rd.gz", "new ramdisk"}, {"vender", "new vender"}},
       BootState::kMixed},
  };
  for (const Case& c : cases) {
    // Streaming the case name after the check labels which row failed, since every row shares this
    // one expectation.
    EXPECT_EQ(vorn::crash::ClassifyBoot(c.boot, sets), c.expected) << c.name;
  }
}

// For example, a backup of only zImage and rd.gz lacks VERSION, which is both backed up and in the
// old set, so a restore from it could not give the old set back.
TEST(ApplianceState, BackupFolder) {
  const vorn::crash::ImageSets sets = Sets();
  struct Case {
    const char* name;
    FileMap backup;
    bool complete;
  };
  const Case cases[] = {
      {"every old file the update replaces",
       {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"VERSION", "7300"}},
       true},
      {"files the update leaves alone do not matter",
       {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"VERSION", "7300"}, {"grub.conf", "x"}},
       true},
      {"a file the restore would remove", {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}}, false},
      {"a copy cut short", {{"zImage", "old kernel"}, {"rd.gz", "old ram"}, {"VERSION", "7300"}}, false},
      {"a copy of the new image",
       {{"zImage", "new kernel"}, {"rd.gz", "old ramdisk"}, {"VERSION", "7300"}},
       false},
      {"a file the old partition never held",
       {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"VERSION", "7300"}, {"vender", "new vender"}},
       false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vorn::crash::BackupHoldsOldSet(c.backup, sets), c.complete) << c.name;
  }
}

// An appliance with the old system whole after a failure with 16, as it
// should report it.
vorn::crash::ApplianceState FailedWith16() {
  // This is the baseline for the end-report cases: the old set is on the boot partition and every
  // report agrees with a failure numbered 16. Each case below changes one field of it.
  vorn::crash::ApplianceState state;
  state.boot_read = true;
  state.boot = BootState::kOld;
  state.reports_read = true;
  // The stage letter and the negated result are kept together. The cases expect P and A to be
  // accepted for this failure, C to be rejected, and "R:0" only for a success.
  state.progress = "P:-16";
  state.update_log_last = "Failed to accomplish the update! (errno = 16)";
  // The cases expect the step's line to be present and to come before the updater's failure line,
  // and that failure line to be present too.
  state.run_log = {"updater:1 Start of the updater...", "boot_flash:2 failed to install images",
                   "updater:3 Failed to accomplish the update! (errno = 16)"};
  return state;
}

// Each case expects either no broken rule or exactly one. The rule is matched by its prefix,
// because JudgeEnd may append details such as the path of a temporary.
TEST(ApplianceState, ReportsOfARunThatEnded) {
  using vorn::crash::ApplianceState;
  struct Case {
    const char* name;
    void (*change)(ApplianceState&);
    const char* broken;  // the beginning of the one rule broken, or none
  };
  const Case cases[] = {
      {"as it should", [](ApplianceState&) {}, nullptr},
      {"another stage the result is reported under", [](ApplianceState& s) { s.progress = "A:-16"; },
       nullptr},
      {"a stage the result is never reported under", [](ApplianceState& s) { s.progress = "C:-16"; },
       vorn::crash::kBrokenProgress},
      {"the record before the failure left", [](ApplianceState& s) { s.progress = "P:40"; },
       vorn::crash::kBrokenProgress},
      {"another result", [](ApplianceState& s) { s.progress = "P:-15"; }, vorn::crash::kBrokenProgress},
      {"the failure line missing from the update log",
       [](ApplianceState& s) { s.update_log_last = "Start of the update..."; },
       vorn::crash::kBrokenUpdateLog},
      {"the step's line missing", [](ApplianceState& s) { s.run_log.erase(s.run_log.begin() + 1); },
       vorn::crash::kBrokenSystemLog},
      {"the step's line only after the failure line",
       [](ApplianceState& s) { std::swap(s.run_log[1], s.run_log[2]); }, vorn::crash::kBrokenSystemLog},
      {"the failure line missing from the system log", [](ApplianceState& s) { s.run_log.pop_back(); },
       vorn::crash::kBrokenSystemLog},
      {"a message file cut short", [](ApplianceState& s) { s.message_whole = false; },
       vorn::crash::kBrokenMessage},
      {"a temporary left", [](ApplianceState& s) { s.temporaries = {"/volume1/VornUpgrade.tar.a1B2c3"}; },
       vorn::crash::kBrokenTemporaries},
  };
  for (const Case& c : cases) {
    ApplianceState state = FailedWith16();
    c.change(state);
    // The 16 passed here must agree with the number that the progress record and both logs carry
    // in the baseline.
    const std::vector<std::string> broken = vorn::crash::JudgeEnd(state, 16);
    if (c.broken == nullptr) {
      EXPECT_THAT(broken, testing::IsEmpty()) << c.name;
    } else {
      // This is ASSERT rather than EXPECT because broken[0] below needs one entry. A size mismatch
      // therefore ends the whole test, not only this case.
      ASSERT_EQ(broken.size(), 1u) << c.name;
      EXPECT_THAT(broken[0], testing::StartsWith(c.broken)) << c.name;
    }
  }
}

// A temporary an earlier run left is not this run's: it goes once a run gets
// as far as the step that builds another.
TEST(ApplianceState, OnlyTheRunsOwnTemporariesCount) {
  // before stands for what an earlier run left. Passed as the third argument, it lets JudgeEnd
  // leave out temporaries that were already present there.
  vorn::crash::ApplianceState before = FailedWith16();
  before.temporaries = {"/volume1/VornUpgrade.tar.a1B2c3"};
  vorn::crash::ApplianceState after = before;
  EXPECT_THAT(vorn::crash::JudgeEnd(after, 16, &before), testing::IsEmpty());
  // This temporary is absent from before, so it is reported as the rule's prefix followed by ": "
  // and its path.
  after.temporaries.push_back("/volume1/checksum.vorn.x9Y8z7");
  EXPECT_THAT(
      vorn::crash::JudgeEnd(after, 16, &before),
      testing::ElementsAre(std::string(vorn::crash::kBrokenTemporaries) + ": /volume1/checksum.vorn.x9Y8z7"));
}

TEST(ApplianceState, RemovalsOfTemporaries) {
  // Removals count when they target a name with a six-character suffix, whether by rm, unlinkat or
  // unlink. The backup folder, the unsuffixed archive, a copy into a temporary and a plain write
  // do not count.
  EXPECT_TRUE(vorn::crash::RemovesATemporary("exec /bin/rm -rf /tmpRoot/.vorn/patch.u3WG5s"));
  EXPECT_TRUE(vorn::crash::RemovesATemporary("unlinkat /tmpRoot/.vorn/patch.u3WG5s/zImage"));
  EXPECT_TRUE(vorn::crash::RemovesATemporary("unlink /volume1/VornUpgrade.tar.5Ha68e"));
  EXPECT_FALSE(vorn::crash::RemovesATemporary("exec /bin/rm -rf /volume1/vornb@ckup"));
  EXPECT_FALSE(vorn::crash::RemovesATemporary("unlink /volume1/VornUpgrade.tar"));
  EXPECT_FALSE(vorn::crash::RemovesATemporary("exec /bin/cp -f zImage /tmpRoot/.vorn/patch.u3WG5s"));
  EXPECT_FALSE(vorn::crash::RemovesATemporary("write /volume1/VornUpgrade.tar.5Ha68e"));
}

// A success reports "R:0" and the success line in both logs; the same
// appliance after a success that wrote no final record is told apart.
TEST(ApplianceState, ReportsOfASuccess) {
  // A success state also needs the new boot set, a whole staged set and an accepted recovery copy,
  // none of which the failure baseline sets.
  vorn::crash::ApplianceState state;
  state.boot_read = true;
  state.boot = BootState::kNew;
  state.staged_whole = true;
  state.recovery_accepted = true;
  state.reports_read = true;
  state.progress = "R:0";
  state.update_log_last = "Congratulations!! The update has been completed!!";
  state.run_log = {"updater:9 Congratulations!! The update has been completed!!"};
  EXPECT_THAT(vorn::crash::JudgeEnd(state, 0), testing::IsEmpty());
  // Changing only the progress record to "C:100" must break exactly the progress rule, since
  // everything else still reports a success.
  state.progress = "C:100";
  EXPECT_THAT(vorn::crash::JudgeEnd(state, 0),
              testing::ElementsAre(testing::StartsWith(vorn::crash::kBrokenProgress)));
}

}  // namespace
