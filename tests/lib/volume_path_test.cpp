/*
 * Tests two path readers of the volume library through tables of cases. VORNVolumePathParse reads
 * a "/volume" path into a VOLUME_ID number and type, returning 1 for a volume path and 0
 * otherwise. VORNVolumePathRootGet fills a VOLUME_ROOT with the volume or share root and its type,
 * or returns -1. Further cases check that a rejected path leaves the output as it was, that a root
 * too long for the record is refused whole, and that null arguments give -1 with VLIBC_ERR_PARAM.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error.h"
#include "lib/volume.h"

namespace {

// number and type hold the values expected after the call; for rejected paths they are the zeroes
// id starts with.
struct ParseCase {
  const char* path;
  int result;
  int32_t number;
  int32_t type;
};

TEST(VolumePathParse, NamesTheVolumeByItsPrefix) {
  // The digits after the prefix must end the path or be followed by '/': "/volume1a" and
  // "/volume1.snap_2" are rejected. No digits gives number 0, and "/volumeUSBx" is still accepted
  // with 0. The eleven-digit number is rejected.
  const ParseCase cases[] = {
      {"/volume1", 1, 1, VOLUME_TYPE_INTERNAL},
      {"/volume1/share", 1, 1, VOLUME_TYPE_INTERNAL},
      {"/volume12/", 1, 12, VOLUME_TYPE_INTERNAL},
      {"/volume", 1, 0, VOLUME_TYPE_INTERNAL},
      {"/volume1a", 0, 0, 0},
      {"/volumes", 0, 0, 0},
      {"/volume1.snap_2", 0, 0, 0},
      {"/volumeX3", 1, 3, VOLUME_TYPE_X},
      {"/volumeX3b/x", 0, 0, 0},
      {"/volumeUSB2/usbshare1-1", 1, 2, VOLUME_TYPE_USB},
      {"/volumeUSBx", 1, 0, VOLUME_TYPE_USB},
      {"/volumeSATA1/satashare", 1, 1, VOLUME_TYPE_SATA},
      {"/volumeSATA/satashare", 1, 0, VOLUME_TYPE_SATA},
      {"/volumeGluster7/brick", 1, 7, VOLUME_TYPE_GLUSTER},
      {"/home", 0, 0, 0},
      {"", 0, 0, 0},
      {"/volume99999999999", 0, 0, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.path);
    // id is zeroed on each round so rejected cases can compare against 0, 0.
    VOLUME_ID id{};
    EXPECT_EQ(VORNVolumePathParse(c.path, &id), c.result);
    EXPECT_EQ(id.number, c.number);
    EXPECT_EQ(id.type, c.type);
  }
}

TEST(VolumePathParse, LeavesTheRecordAloneForOtherPaths) {
  // Starting from 41 and 42 shows that a rejected path leaves the record unchanged rather than
  // clearing it.
  VOLUME_ID id{41, 42};
  EXPECT_EQ(VORNVolumePathParse("/volume1a", &id), 0);
  EXPECT_EQ(id.number, 41);
  EXPECT_EQ(id.type, 42);
}

// One expected root per path; type is only checked when root is given.
struct RootCase {
  const char* path;
  const char* root;  // null: not on a volume
  int32_t type;
};

TEST(VolumePathRootGet, FindsTheVolumeOrShareRoot) {
  // A ".snap_" suffix with digits stays in the root, while "/volume1.snap_x" falls back to
  // "/volume1". USB and SATA roots reach down to a "usbshare" or "satashare" directory, other
  // names such as "photos" are refused, and "/volumeSATA/satashareX" yields
  // "/volumeSATA/satashare".
  const RootCase cases[] = {
      {"/volume2.snap_5/a/b", "/volume2.snap_5", VOLUME_TYPE_INTERNAL},
      {"/volume2.snap_5", "/volume2.snap_5", VOLUME_TYPE_INTERNAL},
      {"/volume1.snap_x/a", "/volume1", VOLUME_TYPE_INTERNAL},
      {"/volume1", "/volume1", VOLUME_TYPE_INTERNAL},
      {"/volume3/share/dir", "/volume3", VOLUME_TYPE_INTERNAL},
      {"/volumeGluster2/brick", "/volumeGluster2", VOLUME_TYPE_GLUSTER},
      {"/volumeX4/a", "/volumeX4", VOLUME_TYPE_X},
      {"/volumeUSB1/usbshare1-2/x", "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
      {"/volumeUSB1/usbshare1-2", "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
      {"/volumeUSB1/usbshare/x", "/volumeUSB1/usbshare", VOLUME_TYPE_USB},
      {"/volumeUSB1/usbshareCam/x", "/volumeUSB1/usbshareCam", VOLUME_TYPE_USB},
      {"/volumeUSB1/photos/x", nullptr, 0},
      {"/volumeUSB1", nullptr, 0},
      {"/volumeSATA1/satashare2-3/x", "/volumeSATA1/satashare2-3", VOLUME_TYPE_SATA},
      {"/volumeSATA1/satashare/x", "/volumeSATA1/satashare", VOLUME_TYPE_SATA},
      {"/volumeSATA1/satashareX/x", nullptr, 0},
      {"/volumeSATA/satashare1-1/x", "/volumeSATA/satashare1-1", VOLUME_TYPE_SATA},
      {"/volumeSATA/satashare", "/volumeSATA/satashare", VOLUME_TYPE_SATA},
      {"/volumeSATA/satashareX", "/volumeSATA/satashare", VOLUME_TYPE_SATA},
      {"/home", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.path);
    VOLUME_ROOT root;
    // Filling with 0x5A makes any field the call writes visible: an untouched type reads
    // 0x5A5A5A5A.
    std::memset(&root, 0x5A, sizeof root);
    if (c.root == nullptr) {
      EXPECT_EQ(VORNVolumePathRootGet(c.path, &root), -1);
      EXPECT_EQ(root.type, 0x5A5A5A5A) << "written although not recognised";
    } else {
      ASSERT_EQ(VORNVolumePathRootGet(c.path, &root), 0);
      EXPECT_STREQ(root.szRoot, c.root);
      EXPECT_EQ(root.type, c.type);
    }
  }
}

// A share name too long for the record must not come back cut, naming a
// different directory.
TEST(VolumePathRootGet, RefusesARootThatDoesNotFit) {
  // Two hundred extra characters in the share name are expected to exceed szRoot, so the call must
  // fail with VLIBC_ERR_BUFFER_SMALL and leave szRoot empty.
  const std::string path = "/volumeUSB1/usbshare" + std::string(200, 'a') + "/x";
  VOLUME_ROOT root{};
  EXPECT_EQ(VORNVolumePathRootGet(path.c_str(), &root), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BUFFER_SMALL);
  EXPECT_EQ(root.szRoot[0], '\0');
}

TEST(VolumePath, RefusesNullArguments) {
  VOLUME_ID id{};
  VOLUME_ROOT root{};
  // Unary + turns each captureless lambda into a plain function pointer, so all four share one
  // type and the braces deduce an initializer_list of it.
  const auto calls = {
      +[](VOLUME_ID*, VOLUME_ROOT* r) { return VORNVolumePathRootGet(nullptr, r); },
      +[](VOLUME_ID*, VOLUME_ROOT*) { return VORNVolumePathRootGet("/volume1", nullptr); },
      +[](VOLUME_ID* i, VOLUME_ROOT*) { return VORNVolumePathParse(nullptr, i); },
      +[](VOLUME_ID*, VOLUME_ROOT*) { return VORNVolumePathParse("/volume1", nullptr); },
  };
  for (const auto& call : calls) {
    // Clearing the error first makes the VLIBC_ERR_PARAM seen afterwards come from this call
    // alone.
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(call(&id, &root), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  }
}

}  // namespace
