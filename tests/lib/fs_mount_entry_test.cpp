// The mount-table walks over tables written here, for entries this machine
// cannot mount (aufs, a file system flagged "corrupt").
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/fs.h"
#include "lib/fs_internal.h"
#include "lib/list.h"
#include "tests/support/files.h"

namespace {

using vorn::test::TempDir;
// Owns a VLIBC_LIST for one test, filled from items and freed on destruction. The list field is
// passed by address to calls that add to it.
struct List {
  explicit List(const std::vector<std::string>& items = {}) : list(VLIBCListAlloc(0)) {
    for (const std::string& item : items) EXPECT_GE(VLIBCListPush(&list, item.c_str()), 0);
  }
  ~List() { VLIBCListFree(list); }
  std::vector<std::string> Items() const {
    std::vector<std::string> items;
    for (int i = 0; i < list->nItem; ++i) items.emplace_back(list->items[i]);
    return items;
  }
  VLIBC_LIST* list;
};

// A mount table held in memory, read like /proc/mounts.
class Table {
 public:
  // text_ is declared before file_, so the string is initialised before fmemopen reads its buffer.
  // The buffer must stay alive as long as the stream.
  explicit Table(const std::string& text) : text_(text), file_(fmemopen(text_.data(), text_.size(), "r")) {}
  ~Table() { std::fclose(file_); }
  std::FILE* get() const { return file_; }

 private:
  std::string text_;
  std::FILE* file_;
};

// Frees n records and then the array. n must be set to the number of requested paths, since the
// array has one slot per path.
struct Slots {
  ~Slots() {
    if (slots == nullptr) return;
    for (int i = 0; i < n; ++i) FSInfoFree(slots[i]);
    std::free(slots);
  }
  FS_INFO** slots = nullptr;
  int n = 0;
};

TEST(MountEntry, ReadOnlyWhenTheOptionsSaySo) {
  // Only a leading "ro" counts ("relatime,ro" stays RW). Both forms shown with "corrupt" count as
  // read-only, and empty options mean RW.
  const std::pair<const char*, int32_t> cases[] = {
      {"rw,relatime", FS_MOUNT_RW},         {"ro,relatime", FS_MOUNT_RO},
      {"rw,relatime,corrupt", FS_MOUNT_RO}, {"rw,errors=corrupt-remount", FS_MOUNT_RO},
      {"relatime,ro", FS_MOUNT_RW},         {"", FS_MOUNT_RW},
  };
  for (const auto& [options, state] : cases) EXPECT_EQ(vorn::fs::MountState(options), state) << options;
}

TEST(MountEntry, TypeNameFirstThenMagic) {
  struct Case {
    const char* type;
    uint32_t magic;
    int32_t code;
  };
  // A known type name decides the code even when the magic disagrees: ext4 with magic 0 is EXT4,
  // ext3 is EXT, tmpfs is EXT, and fuse.glusterfs and fuse share a magic but get different codes.
  // xfs, proc and overlay give -1.
  const Case cases[] = {
      {"ext4", 0xEF53, FS_TYPE_EXT4},
      {"ext4", 0, FS_TYPE_EXT4},
      {"ext3", 0xEF53, FS_TYPE_EXT},
      {"tmpfs", 0x01021994, FS_TYPE_EXT},
      {"fuse.glusterfs", 0x65735546, FS_TYPE_GLUSTERFS},
      {"fuse", 0x65735546, FS_TYPE_NTFS},
      {"ntfs", 0x5346544E, FS_TYPE_NTFS},
      {"vfat", 0x4D44, FS_TYPE_FAT},
      {"btrfs", 0x9123683E, FS_TYPE_BTRFS},
      {"zfs", 0x2FC12FC1, FS_TYPE_ZFS},
      {"cifs", 0xFF534D42, FS_TYPE_CIFS},
      {"hfsplus", 0x482B, FS_TYPE_HFSPLUS},
      {"iso9660", 0x9660, FS_TYPE_ISO9660},
      {"udf", 0x15013346, FS_TYPE_UDF},
      {"ubifs", 0x24051905, FS_TYPE_UBIFS},
      {"aufs", 0x61756673, FS_TYPE_AUFS},
      {"nfs", 0x6969, FS_TYPE_NFS},
      {"exfat", 0x2011BAB0, FS_TYPE_EXFAT},
      {"xfs", 0x58465342, -1},
      {"proc", 0x9FA0, -1},
      {"overlay", 0x794C7630, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(vorn::fs::TypeCode(c.type, c.magic), c.code) << c.type;
}

TEST(PathEnum, FiltersByPrefixAndOptionsAndHidesAufs) {
  // Seven entries with two aufs mounts, so five paths remain listed without a filter. The prefix
  // is a plain string prefix: "/volume" also matches /volumeUSB1 and /volumeSATA1.
  const std::string table_text =
      "/dev/md0 / ext4 rw,relatime 0 0\n"
      "none /aufs-root aufs rw,relatime 0 0\n"
      "/dev/vg1 /volume1 ext4 rw,relatime 0 0\n"
      "/dev/vg2 /volume2 ext4 ro,relatime 0 0\n"
      "none /volume3 aufs rw 0 0\n"
      "/dev/sdq1 /volumeUSB1/usbshare vfat rw,relatime 0 0\n"
      "/dev/sdr1 /volumeSATA1/satashare ext4 ro 0 0\n";
  struct Case {
    const char* prefix;
    uint32_t flags;
    std::vector<std::string> listed;
  };
  // Setting both RW and RO, or neither, keeps every mode; a null prefix drops the prefix test.
  const std::vector<Case> cases = {
      {nullptr, 0, {"/", "/volume1", "/volume2", "/volumeUSB1/usbshare", "/volumeSATA1/satashare"}},
      {"/volume", FS_PATH_RW, {"/volume1", "/volumeUSB1/usbshare"}},
      {"/volume", FS_PATH_RO, {"/volume2", "/volumeSATA1/satashare"}},
      {"/volume",
       FS_PATH_RW | FS_PATH_RO,
       {"/volume1", "/volume2", "/volumeUSB1/usbshare", "/volumeSATA1/satashare"}},
      {nullptr, FS_PATH_RO, {"/volume2", "/volumeSATA1/satashare"}},
      {"/volumeUSB", 0, {"/volumeUSB1/usbshare"}},
      {"/nowhere", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix ? c.prefix : "(null)") + " " + std::to_string(c.flags));
    Table table(table_text);
    // The list starts with "kept" to show that EnumPaths appends after existing items instead of
    // replacing them.
    List list({"kept"});
    const FS_PATH_FILTER filter{c.prefix, c.flags};
    ASSERT_EQ(vorn::fs::EnumPaths(table.get(), &filter, &list.list), 0);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.listed.begin(), c.listed.end());
    EXPECT_EQ(list.Items(), expected);
  }
  Table table(table_text);
  List list;
  // A null filter behaves like no prefix and no flags, giving the five non-aufs paths.
  ASSERT_EQ(vorn::fs::EnumPaths(table.get(), nullptr, &list.list), 0);
  EXPECT_EQ(list.Items().size(), 5u);
}

// Real directories stand in for the mount points, so that statfs answers;
// the table's type names decide their type codes.
TEST(FSInfoCollect, OneSlotPerRequestedPathInRequestOrder) {
  TempDir dir;
  for (const char* name : {"a", "b", "c", "d", "e"}) std::filesystem::create_directory(dir / name);
  const std::string table_text =
      "/dev/sda1 " + dir / "b" + " ext4 rw,relatime 0 0\n" +  //
      "none " + dir / "c" + " aufs rw 0 0\n" +                // never reported
      "/dev/sda2 " + dir / "a" + " ext4 rw,corrupt 0 0\n" +   // read-only by its option
      "/dev/sdb1 " + dir / "d" + " ext4 ro 0 0\n" +           //
      "/dev/sdb2 " + dir / "d" + " ext4 rw 0 0\n" +           // mounted over the first: last wins
      "/dev/sdc1 " + dir / "missing" + " ext4 rw 0 0\n";      // statfs fails: no record
  List paths({dir / "a", dir / "b", dir / "c", dir / "d", dir / "e", dir / "missing"});
  Table table(table_text);
  Slots out;
  out.n = paths.list->nItem;
  // A null comparison counter means comparisons are not counted.
  const int count = vorn::fs::CollectInfo(table.get(), paths.list, &out.slots, nullptr);
  // The count is of table entries that produced a record: a, b, and d twice. c is aufs, statfs
  // fails for missing, and e is not in the table.
  EXPECT_EQ(count, 4);  // a, b, and d twice
  ASSERT_NE(out.slots, nullptr);

  struct Expected {
    const char* device;  // null: empty slot
    int32_t state;
  };
  // Slots follow the request order, not the table order: a is first here although its entry is
  // third in the table.
  const Expected expected[] = {
      {"/dev/sda2", FS_MOUNT_RO},
      {"/dev/sda1", FS_MOUNT_RW},
      {nullptr, 0},
      {"/dev/sdb2", FS_MOUNT_RW},
      {nullptr, 0},
      {nullptr, 0},
  };
  struct statfs st;
  // All directories sit on the same temporary file system, so one statfs gives the expected totals
  // for every record.
  ASSERT_EQ(statfs((dir / "a").c_str(), &st), 0);
  for (int i = 0; i < out.n; ++i) {
    SCOPED_TRACE(paths.list->items[i]);
    if (expected[i].device == nullptr) {
      EXPECT_EQ(out.slots[i], nullptr);
      continue;
    }
    ASSERT_NE(out.slots[i], nullptr);
    const FS_INFO& info = *out.slots[i];
    EXPECT_STREQ(info.szPath, paths.list->items[i]);
    EXPECT_STREQ(info.szDevice, expected[i].device);
    EXPECT_EQ(info.mountState, expected[i].state);
    // Every record is EXT4 because the table names ext4, whatever file system really holds the
    // temp directory.
    EXPECT_EQ(info.fsType, FS_TYPE_EXT4);
    EXPECT_EQ(info.ullTotalBytes, static_cast<uint64_t>(st.f_bsize) * st.f_blocks);
    EXPECT_EQ(info.ullTotalInodes, st.f_files);
  }
}

TEST(FSInfoCollect, ResumesAfterThePreviousMatch) {
  std::string table_text;
  std::vector<std::string> requested;
  // Paths under /nonexistent make statfs fail, so no records are made and only the comparisons are
  // measured.
  for (int i = 0; i < 50; ++i) {
    requested.push_back("/nonexistent/m" + std::to_string(i));
    table_text += "dev " + requested.back() + " ext4 rw 0 0\n";
  }
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    size_t comparisons;
  };
  std::vector<std::string> reversed(requested.rbegin(), requested.rend());
  // In table order each entry matches on its first comparison, 50 in all; in reverse order the
  // total is 50 + 49 * 49 = 2451.
  const Case cases[] = {
      {"table order", requested, 50},
      // The first entry searches the whole list, every later one all but one.
      {"reverse order", reversed, 50 + 49 * 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List paths(c.paths);
    Table table(table_text);
    Slots out;
    out.n = paths.list->nItem;
    size_t comparisons = 0;
    EXPECT_EQ(vorn::fs::CollectInfo(table.get(), paths.list, &out.slots, &comparisons), 0);
    EXPECT_EQ(comparisons, c.comparisons);
  }
}

TEST(FSInfoCollect, AnEmptyRequestGetsAnEmptyArray) {
  List paths;
  Table table("/dev/sda1 / ext4 rw 0 0\n");
  Slots out;
  // Zero records are reported, yet the array is allocated and its first slot is null; out.n stays
  // 0, so only the array is freed.
  EXPECT_EQ(vorn::fs::CollectInfo(table.get(), paths.list, &out.slots, nullptr), 0);
  ASSERT_NE(out.slots, nullptr);
  EXPECT_EQ(out.slots[0], nullptr);
}

}  // namespace
