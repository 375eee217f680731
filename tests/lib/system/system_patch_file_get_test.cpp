/*
 * Tests VORNSystemPatchFileGet, which copies the names of the regular files in a patch directory
 * into fixed-size slots. The tests expect five listed system file names, subdirectories and
 * symbolic links never to come back. FillPatch builds such a directory with n plain files besides.
 * Expected gives the names that should come back, and Names turns filled slots into a set so that
 * listing order does not matter. The cases cover an exact fit, more names than slots (-7 and a
 * logged message), a capacity short of a whole slot, over-long names, bad arguments (-1) and a
 * missing directory (-5).
 */
#include "lib/system/system_patch_file_get.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/error.h"
#include "tests/lib/system/cksum_fixture.h"

namespace {

using vorn::cksumtest::TempDir;
using vorn::cksumtest::WriteFile;

using Slot = char[VORN_PATCH_FILE_NAME_SLOT];

// A set drops the readdir order, and it would also merge duplicates, so the tests check count or
// size beside it.
std::set<std::string> Names(const Slot* slots, int count) {
  std::set<std::string> names;
  for (int i = 0; i < count; ++i) names.insert(slots[i]);
  return names;
}

// A patch directory: n system files next to what is never listed.
void FillPatch(const TempDir& dir, int n) {
  // These five are regular files yet must never appear in the result, next to the directory and
  // the link made below.
  for (const char* name :
       {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz", "checksum.vorn", "RedBoot.msys"}) {
    WriteFile(dir / name, "x");
  }
  ASSERT_EQ(mkdir((dir / "packages").c_str(), 0755), 0);
  // The link's target need not exist; a dangling link still has to be left out.
  ASSERT_EQ(symlink("zImage", (dir / "link").c_str()), 0);
  // Only file0 to file<n-1> are expected back.
  for (int i = 0; i < n; ++i) WriteFile(dir / ("file" + std::to_string(i)), "x");
}

std::set<std::string> Expected(int n) {
  std::set<std::string> names;
  for (int i = 0; i < n; ++i) names.insert("file" + std::to_string(i));
  return names;
}

TEST(SystemPatchFileGet, ListsRegularFilesOutsideTheExclusionList) {
  TempDir dir;
  FillPatch(dir, 32);
  Slot slots[32];
  int count = -1;
  // sizeof slots is exactly 32 whole slots, so 32 files fill it and the call returns 0 with count
  // 32.
  ASSERT_EQ(VORNSystemPatchFileGet(dir.path().c_str(), slots, sizeof slots, &count), 0);
  EXPECT_EQ(count, 32);
  EXPECT_EQ(Names(slots, count), Expected(32));
}

// 2048 bytes hold 32 names: the 33rd fails the call, the 32 stay.
TEST(SystemPatchFileGet, MoreNamesThanSlotsKeepsThoseThatFit) {
  TempDir dir;
  FillPatch(dir, 33);
  Slot slots[32];
  int count = -1;
  // LOG_PERROR copies each syslog message to standard error, where CaptureStderr can catch the
  // message the call logs.
  openlog("vorn-test", LOG_PERROR, LOG_USER);
  testing::internal::CaptureStderr();
  EXPECT_EQ(VORNSystemPatchFileGet(dir.path().c_str(), slots, 2048, &count), -7);
  const std::string log = testing::internal::GetCapturedStderr();
  closelog();
  EXPECT_NE(log.find("lib/system/system_patch_file_get:"), std::string::npos) << log;
  EXPECT_NE(log.find(" not enough space for rgszPathInfo[][]"), std::string::npos) << log;
  ASSERT_EQ(count, 32);
  const auto names = Names(slots, count);
  EXPECT_EQ(names.size(), 32u);
  // Which 32 of the 33 survive depends on directory order, so each name is only checked to be one
  // of file0 to file32.
  for (const auto& name : names) EXPECT_EQ(Expected(33).count(name), 1u) << name;
}

// Only whole slots are written: a capacity short of a slot never lets the
// last name run past it.
TEST(SystemPatchFileGet, PartialSlotIsNeverWritten) {
  TempDir dir;
  FillPatch(dir, 32);
  Slot slots[32];
  std::memset(slots, 'X', sizeof slots);
  int count = -1;
  // One byte short of 32 slots, only 31 fit whole: count is 31 and slot 31 must keep every 'X' of
  // its fill.
  EXPECT_EQ(VORNSystemPatchFileGet(dir.path().c_str(), slots, sizeof slots - 1, &count), -7);
  EXPECT_EQ(count, 31);
  for (const char byte : slots[31]) ASSERT_EQ(byte, 'X');
}

TEST(SystemPatchFileGet, NameTooLongForASlotIsLeftOut) {
  TempDir dir;
  // A name as long as a slot leaves no byte for its terminating zero and is skipped without
  // failing the call; one byte shorter fits exactly.
  WriteFile(dir / std::string(VORN_PATCH_FILE_NAME_SLOT, 'n'), "x");
  WriteFile(dir / std::string(VORN_PATCH_FILE_NAME_SLOT - 1, 'm'), "x");
  Slot slots[4];
  int count = -1;
  ASSERT_EQ(VORNSystemPatchFileGet(dir.path().c_str(), slots, sizeof slots, &count), 0);
  EXPECT_EQ(Names(slots, count), std::set<std::string>{std::string(VORN_PATCH_FILE_NAME_SLOT - 1, 'm')});
}

TEST(SystemPatchFileGet, BadArgumentsAndMissingDirectory) {
  TempDir dir;
  Slot slots[2];
  int count = -1;
  const std::string missing = dir / "missing";
  // The first four cases each break one argument (null directory, null slots, zero capacity, null
  // count) and expect -1; a directory that does not exist expects -5.
  struct Case {
    const char* dir;
    Slot* slots;
    size_t capacity;
    int* count;
    int result;
  } const cases[] = {
      {nullptr, slots, sizeof slots, &count, -1},
      {dir.path().c_str(), nullptr, sizeof slots, &count, -1},
      {dir.path().c_str(), slots, 0, &count, -1},
      {dir.path().c_str(), slots, sizeof slots, nullptr, -1},
      {missing.c_str(), slots, sizeof slots, &count, -5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VORNSystemPatchFileGet(c.dir, c.slots, c.capacity, c.count), c.result);
    // count stays -1 throughout, so no failing call writes it.
    EXPECT_EQ(count, -1);
  }
}

}  // namespace
