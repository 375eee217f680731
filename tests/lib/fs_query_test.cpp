// The file-system queries against this machine's own mount table, for what
// they answer without any mount of their own; the appliance's mounts are
// checked inside the sandbox.
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/error.h"
#include "lib/fs.h"
#include "lib/list.h"

namespace {

TEST(FSAvailSize, AnswersWhatStatfsAnswers) {
  struct statfs st;
  ASSERT_EQ(statfs("/proc", &st), 0);
  // Expects block size times free blocks for a mounted path. A missing path and a null path both
  // give 0, the same value as a full file system.
  EXPECT_EQ(VORNFSGetFSAvailSize("/proc"), static_cast<uint64_t>(st.f_bsize) * st.f_bavail);
  EXPECT_EQ(VORNFSGetFSAvailSize("/nonexistent/path"), 0u);
  EXPECT_EQ(VORNFSGetFSAvailSize(nullptr), 0u);
}

TEST(FSInfoGet, NotAMountPoint) {
  char tmpl[] = "/tmp/vorn-fsinfo.XXXXXX";
  // mkdtemp creates a directory on the existing file system; it is not a mount point, so the count
  // is 0 and info is set to null.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  FS_INFO* info = nullptr;
  EXPECT_EQ(FSInfoGet(tmpl, &info), 0);
  EXPECT_EQ(info, nullptr);
  std::filesystem::remove(tmpl);
}

TEST(FSInfoGet, ProcIsMountedButNotReported) {
  FS_INFO* info = nullptr;
  // proc's magic is not among the reported file systems.
  EXPECT_EQ(FSInfoGet("/proc", &info), 0);
  EXPECT_EQ(info, nullptr);
}

TEST(FSPathEnum, ListsTheMountTable) {
  VLIBC_LIST* list = VLIBCListAlloc(0);
  ASSERT_NE(list, nullptr);
  // The prefix also admits mounts below /proc; rfind(..., 0) == 0 checks that each listed path
  // starts with "/proc".
  const FS_PATH_FILTER filter{"/proc", 0};
  ASSERT_EQ(VORNFSPathEnum(&filter, &list), 0);
  EXPECT_GE(VLIBCListFind(list, "/proc"), 0);
  for (int i = 0; i < list->nItem; ++i) EXPECT_EQ(std::string(list->items[i]).rfind("/proc", 0), 0u);
  VLIBCListFree(list);
}

TEST(FSQueries, RefuseNullArguments) {
  VLIBC_LIST* list = VLIBCListAlloc(0);
  ASSERT_NE(list, nullptr);
  VLIBC_LIST* no_list = nullptr;
  // Both outputs are preset to non-null values: FSInfoGetAll must reset slots to null on failure,
  // while FSInfoGet must leave info unchanged.
  FS_INFO** slots = reinterpret_cast<FS_INFO**>(&list);  // any non-null value
  FS_INFO* info = reinterpret_cast<FS_INFO*>(&list);

  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(FSInfoGetAll(nullptr, &slots), -1);
  EXPECT_EQ(slots, nullptr) << "the array out is null after a failure";
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);

  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(FSInfoGetAll(list, nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);

  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
  EXPECT_EQ(info, reinterpret_cast<FS_INFO*>(&list));
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);

  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(FSInfoGet("/", nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);

  // Both a null list pointer and a pointer to a null list are refused.
  for (VLIBC_LIST** pp : {static_cast<VLIBC_LIST**>(nullptr), &no_list}) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORNFSPathEnum(nullptr, pp), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  }
  // FSInfoFree accepts null without failing the test.
  FSInfoFree(nullptr);
  VLIBCListFree(list);
}

}  // namespace
