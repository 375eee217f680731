// What the file-system queries report for the appliance's own mounts, in the
// sandbox: data volumes of each kind, a read-only one, one mounted twice.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/fs.h"
#include "lib/list.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::sandbox::Sandbox;
using vorn::sandbox::Volume;
using vorn::sandbox::VolumeFs;

// Shares one sandbox among all tests of the suite. SetUpTestSuite starts it once; if the start
// fails, the pointer is reset to null and the sandbox's error text is kept, so every test fails in
// SetUp with that text instead of running.
class FSInfo : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn::sandbox::Description desc;
    desc.emulator.enabled = false;
    // Builds a volume from a path and a size only; the read-only flag, file system and free space
    // are set afterwards on the second and third entries.
    const auto volume = [](const char* path, uint64_t size_kib) {
      Volume v;
      v.path = path;
      v.size_kib = size_kib;
      return v;
    };
    // The second volume is made read-only and the third ext4 with 5000 KiB free; the tests below
    // expect FS_MOUNT_RO for /volume2, FS_TYPE_EXT4 for /volume3 and 5000 * 1024 = 5120000
    // available bytes there.
    desc.volumes = {volume("/volume1", 65536), volume("/volume2", 8192), volume("/volume3", 8192),
                    volume("/volumeUSB1/usbshare", 4096)};
    desc.volumes[1].read_only = true;
    desc.volumes[2].fs = VolumeFs::kExt4;
    desc.volumes[2].free_kib = 5000;
    sandbox_ = std::make_unique<Sandbox>();
    if (!sandbox_->Start(desc)) {
      error_ = sandbox_->Error();
      sandbox_.reset();
    }
  }
  static void TearDownTestSuite() { sandbox_.reset(); }
  // Asserting here stops the test body before sb() would dereference a null sandbox.
  void SetUp() override { ASSERT_NE(sandbox_, nullptr) << error_; }
  static Sandbox& sb() { return *sandbox_; }

  static std::unique_ptr<Sandbox> sandbox_;
  static std::string error_;
};

std::unique_ptr<Sandbox> FSInfo::sandbox_;
std::string FSInfo::error_;

// Each push that fails is recorded as a test failure, but the remaining items are still pushed.
// The caller frees the list with VLIBCListFree.
VLIBC_LIST* MakeList(const std::vector<std::string>& items) {
  VLIBC_LIST* list = VLIBCListAlloc(0);
  for (const std::string& item : items) EXPECT_GE(VLIBCListPush(&list, item.c_str()), 0);
  return list;
}

std::vector<std::string> Items(const VLIBC_LIST* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; ++i) items.emplace_back(list->items[i]);
  return items;
}

// The device the mount table names for dir (its last entry).
std::string DeviceOf(const std::string& dir) {
  // Later lines overwrite earlier matches, so for a directory mounted twice the topmost mount's
  // device wins; the result is an empty string when nothing is mounted on dir.
  std::ifstream mounts("/proc/mounts");
  std::string line, device;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string dev, mount_point;
    fields >> dev >> mount_point;
    if (mount_point == dir) device = dev;
  }
  return device;
}

TEST_F(FSInfo, RecordsOfTheRequestedMountPoints) {
  EXPECT_EQ(sb().Run([] {
    // Only the first four paths are mount points: /volume1/x is a plain path inside a volume,
    // /nonexistent does not exist, and /proc is mounted but not reported.
    const std::vector<std::string> paths = {"/volume1",   "/volume2",     "/volume3", "/volumeUSB1/usbshare",
                                            "/volume1/x", "/nonexistent", "/proc"};
    VLIBC_LIST* list = MakeList(paths);
    FS_INFO** slots = nullptr;
    // The return value counts filled slots (4 of 7), while the slots array has one entry per
    // requested path, in request order.
    ASSERT_EQ(FSInfoGetAll(list, &slots), 4);
    ASSERT_NE(slots, nullptr);
    struct Expected {
      bool present;
      int32_t state;
      int32_t type;
    };
    const Expected expected[] = {
        {true, FS_MOUNT_RW, FS_TYPE_EXT},
        {true, FS_MOUNT_RO, FS_TYPE_EXT},
        {true, FS_MOUNT_RW, FS_TYPE_EXT4},
        {true, FS_MOUNT_RW, FS_TYPE_EXT},
        {false, 0, 0},
        {false, 0, 0},
        {false, 0, 0},  // proc is no reported file system
    };
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      if (!expected[i].present) {
        EXPECT_EQ(slots[i], nullptr);
        continue;
      }
      ASSERT_NE(slots[i], nullptr);
      const FS_INFO& info = *slots[i];
      struct statfs st;
      // The expected sizes come from statfs on the same path, block size times block count; for
      // /volume3 this must also equal the configured 5000 KiB of free space.
      ASSERT_EQ(statfs(paths[i].c_str(), &st), 0);
      EXPECT_STREQ(info.szPath, paths[i].c_str());
      EXPECT_EQ(info.szDevice, DeviceOf(paths[i]));
      EXPECT_EQ(info.mountState, expected[i].state);
      EXPECT_EQ(info.fsType, expected[i].type);
      EXPECT_EQ(info.ullAvailBytes, static_cast<uint64_t>(st.f_bsize) * st.f_bavail);
      EXPECT_EQ(info.ullTotalBytes, static_cast<uint64_t>(st.f_bsize) * st.f_blocks);
      EXPECT_EQ(info.ullFreeInodes, st.f_ffree);
      EXPECT_EQ(info.ullTotalInodes, st.f_files);
      if (paths[i] == "/volume3") {
        EXPECT_EQ(info.ullAvailBytes, 5000u * 1024);
      }
      // Each record is released with FSInfoFree and the array itself with free, after the loop.
      FSInfoFree(slots[i]);
    }
    std::free(slots);
    VLIBCListFree(list);
  }),
            0);
}

TEST_F(FSInfo, SingleMountPoint) {
  EXPECT_EQ(sb().Run([] {
    FS_INFO* info = nullptr;
    // The result counts the mounts on the path; /volume2 has one.
    ASSERT_EQ(FSInfoGet("/volume2", &info), 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mountState, FS_MOUNT_RO);
    FSInfoFree(info);

    // info is preset to a non-null value so the check below proves that FSInfoGet writes null when
    // the path is not a mount point.
    info = reinterpret_cast<FS_INFO*>(&info);
    EXPECT_EQ(FSInfoGet("/volume2/not-a-mount", &info), 0);
    EXPECT_EQ(info, nullptr);
  }),
            0);
}

// The last mount on a directory describes it; every mount counts.
TEST_F(FSInfo, DirectoryMountedTwice) {
  EXPECT_EQ(sb().Run([] {
    // The extra tmpfs is stacked on the existing volume, so the count is 2, while the record
    // describes the top mount: device second-tmpfs and a total of 1024 * 1024 bytes from size=1m.
    ASSERT_EQ(mount("second-tmpfs", "/volumeUSB1/usbshare", "tmpfs", 0, "size=1m"), 0);
    FS_INFO* info = nullptr;
    EXPECT_EQ(FSInfoGet("/volumeUSB1/usbshare", &info), 2);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->szDevice, "second-tmpfs");
    EXPECT_EQ(info->ullTotalBytes, 1024u * 1024);
    FSInfoFree(info);
    // Removes only the top mount, so the volume under it is visible again to the later tests
    // sharing this sandbox.
    ASSERT_EQ(umount("/volumeUSB1/usbshare"), 0);
  }),
            0);
}

// The record keeps 255 characters of a longer mount point; the file system
// reported is the one mounted there, not the one holding the cut path (a
// directory of /volume1 here).
TEST_F(FSInfo, MountPointLongerThanTheRecordsField) {
  EXPECT_EQ(sb().Run([] {
    // "/volume1/" is 9 characters, plus 246 gives 255, which is one less than the size of szPath.
    // The record therefore holds exactly cut, and "/mnt" is dropped.
    const std::string cut = "/volume1/" + std::string(246, 'd');
    const std::string dir = cut + "/mnt";
    ASSERT_EQ(cut.size(), sizeof(FS_INFO::szPath) - 1);
    ASSERT_EQ(mkdir(cut.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mount("long-tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0);
    FS_INFO* info = nullptr;
    EXPECT_EQ(FSInfoGet(dir.c_str(), &info), 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->szPath, cut);
    EXPECT_STREQ(info->szDevice, "long-tmpfs");
    EXPECT_EQ(info->ullTotalBytes, 1024u * 1024);
    FSInfoFree(info);
    ASSERT_EQ(umount(dir.c_str()), 0);
  }),
            0);
}

TEST_F(FSInfo, PathEnumKeepsReadWriteVolumes) {
  EXPECT_EQ(sb().Run([] {
    struct Case {
      uint32_t flags;
      std::vector<std::string> listed;
    };
    // Listing order is the same in every case: RW keeps the three writable volumes, RO keeps only
    // /volume2, and flags 0 keep all four.
    const Case cases[] = {
        {FS_PATH_RW, {"/volume1", "/volume3", "/volumeUSB1/usbshare"}},
        {FS_PATH_RO, {"/volume2"}},
        {0, {"/volume1", "/volume2", "/volume3", "/volumeUSB1/usbshare"}},
    };
    for (const Case& c : cases) {
      // The list starts empty, so the items read back are only the ones VORNFSPathEnum added.
      VLIBC_LIST* list = MakeList({});
      const FS_PATH_FILTER filter{"/volume", c.flags};
      ASSERT_EQ(VORNFSPathEnum(&filter, &list), 0);
      EXPECT_EQ(Items(list), c.listed) << c.flags;
      VLIBCListFree(list);
    }
  }),
            0);
}

TEST_F(FSInfo, AvailableBytesOfTheVolumeHoldingAPath) {
  EXPECT_EQ(sb().Run([] {
    // A path inside the volume reports that volume's free space; a path that does not exist
    // reports 0.
    EXPECT_EQ(VORNFSGetFSAvailSize("/volume3/lost+found"), 5000u * 1024);
    EXPECT_EQ(VORNFSGetFSAvailSize("/volume3/missing"), 0u);
  }),
            0);
}

}  // namespace
