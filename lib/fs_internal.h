// The reading of mount-table entries shared by the file-system queries, and
// the walks themselves over any mount-table stream, so that entries the
// machine at hand cannot mount (aufs, a "corrupt" option) can be checked.
#pragma once

#include <mntent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "lib/fs.h"
#include "lib/list.h"

namespace vorn::fs {

// aufs layers other mounts over each other; its entries describe no file
// system of their own and are never reported.
[[nodiscard]] constexpr bool IsHidden(std::string_view type) { return type == "aufs"; }

// FS_MOUNT_RO for options beginning with "ro" or containing "corrupt", else
// FS_MOUNT_RW.
[[nodiscard]] int32_t MountState(std::string_view options);

// The FS_TYPE_ code of a mount: by the type name, else by the statfs magic;
// -1 for a file system that is not reported.
[[nodiscard]] int32_t TypeCode(std::string_view type, uint32_t magic);

// Whether VORNFSPathEnum lists a mount under pFilter.
[[nodiscard]] bool PassesFilter(const FS_PATH_FILTER* pFilter, std::string_view dir,
                                std::string_view options);

// Calls fn(const mntent&) for every entry of table that is not hidden, read
// with entry buffers of 4096 bytes (longer lines are cut by the reader).
template <typename Fn>
void ForEachMount(std::FILE* table, Fn&& fn) {
  mntent entry;
  char buffer[4096];
  while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
    if (!IsHidden(entry.mnt_type)) fn(static_cast<const mntent&>(entry));
  }
}

// Finds mount points among the requested paths. A mount table lists the
// requested paths mostly in its own order, so each search begins just after
// the previous match and wraps around once: a list in table order costs one
// comparison per entry.
class PathSearch {
 public:
  explicit PathSearch(const VLIBC_LIST* paths) : paths_(paths) {}
  // The index of a requested path equal to dir, or -1.
  [[nodiscard]] int Find(std::string_view dir);
  [[nodiscard]] size_t comparisons() const { return comparisons_; }

 private:
  const VLIBC_LIST* paths_;
  int next_ = 0;
  size_t comparisons_ = 0;
};

// VORNFSPathEnum over table. 0.
[[nodiscard]] int EnumPaths(std::FILE* table, const FS_PATH_FILTER* pFilter, VLIBC_LIST** ppList);

// FSInfoGetAll over table; adds the path comparisons made to *comparisons
// when given. The count of records, or -1 (no memory; *pppInfo null).
[[nodiscard]] int CollectInfo(std::FILE* table, const VLIBC_LIST* pPaths, FS_INFO*** pppInfo,
                              size_t* comparisons);

}  // namespace vorn::fs
