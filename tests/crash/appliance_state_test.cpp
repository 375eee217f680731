// The judgement of what an interrupted update left: which boot partitions
// count as a complete set, and which backup folders can give the old set
// back.
#include "tests/crash/appliance_state.h"

#include <gtest/gtest.h>

namespace {

using vorn::crash::BootState;
using vorn::crash::FileMap;

vorn::crash::ImageSets Sets() {
  vorn::crash::ImageSets sets;
  sets.old_files = {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"VERSION", "7300"}};
  sets.new_files = {{"zImage", "new kernel"}, {"rd.gz", "new ramdisk"}, {"vender", "new vender"}};
  sets.backed_up = {"zImage", "rd.gz", "vender", "VERSION"};
  return sets;
}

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
    EXPECT_EQ(vorn::crash::ClassifyBoot(c.boot, sets), c.expected) << c.name;
  }
}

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

}  // namespace
