/*
 * Lists mount points from the kernel's mount table: VORNFSPathEnum opens "/proc/mounts", and
 * EnumPaths walks its non-hidden entries, appending each directory that passes the filter to the
 * caller's list.
 */
#include <mntent.h>

#include "lib/error.h"
#include "lib/fs.h"
#include "lib/fs_internal.h"
#include "lib/log.h"

namespace {
constexpr char kModule[] = "fs_path_enum";
}  // namespace

namespace vorn::fs {

int EnumPaths(std::FILE* table, const FS_PATH_FILTER* pFilter, VLIBC_LIST** ppList) {
  ForEachMount(table, [&](const mntent& entry) {
    if (!PassesFilter(pFilter, entry.mnt_dir, entry.mnt_opts)) return;
    (void)VLIBCListPush(ppList, entry.mnt_dir);
  });
  // Always 0: a push that fails just leaves that mount point out.
  return 0;
}

}  // namespace vorn::fs

int VORNFSPathEnum(const FS_PATH_FILTER* pFilter, VLIBC_LIST** ppList) {
  if (ppList == nullptr || *ppList == nullptr) {
    VLOG_DEBUG("bad parameter");
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  std::FILE* table = setmntent("/proc/mounts", "re");
  if (table == nullptr) {
    VLOG_DEBUG("Failed to open /proc/mounts, errno=%m");
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  const int rc = vorn::fs::EnumPaths(table, pFilter, ppList);
  // The stream is closed whatever EnumPaths returns.
  endmntent(table);
  return rc;
}
