/*
 * Holds the mount-entry decisions shared by the file-system queries: the read-only state from the
 * options text, the FS_TYPE_ code from type name or statfs magic, the path-enumeration filter, and
 * the wrapping search for requested paths.
 */
#include <string_view>

#include "lib/fs_internal.h"

namespace {

struct Magic {
  uint32_t magic;
  int32_t code;
};

// Scanned in order by TypeCode, the first matching magic wins; magics not listed give -1.
constexpr Magic kMagics[] = {
    {0x4D44, FS_TYPE_FAT},       {0xEF53, FS_TYPE_EXT},      {0x01021994, FS_TYPE_EXT},
    {0x9123683E, FS_TYPE_BTRFS}, {0x2FC12FC1, FS_TYPE_ZFS},  {0x5346544E, FS_TYPE_NTFS},
    {0x65735546, FS_TYPE_NTFS},  {0xFF534D42, FS_TYPE_CIFS}, {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},   {0x15013346, FS_TYPE_UDF},  {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},  {0x6969, FS_TYPE_NFS},      {0x2011BAB0, FS_TYPE_EXFAT},
};

}  // namespace

namespace vorn::fs {

int32_t MountState(std::string_view options) {
  // A "corrupt" anywhere marks the mount read-only even when its options begin with "rw".
  return options.starts_with("ro") || options.find("corrupt") != std::string_view::npos ? FS_MOUNT_RO
                                                                                        : FS_MOUNT_RW;
}

int32_t TypeCode(std::string_view type, uint32_t magic) {
  if (type == "ext4") return FS_TYPE_EXT4;
  if (type == "fuse.glusterfs") return FS_TYPE_GLUSTERFS;
  for (const Magic& known : kMagics) {
    if (known.magic == magic) return known.code;
  }
  return -1;
}

bool PassesFilter(const FS_PATH_FILTER* pFilter, std::string_view dir, std::string_view options) {
  if (pFilter == nullptr) return true;
  if (pFilter->szPrefix != nullptr && !dir.starts_with(pFilter->szPrefix)) return false;
  if (pFilter->flags == 0) return true;
  // Options beginning with neither "ro" nor "rw" pass no non-zero flags.
  return (options.starts_with("ro") && (pFilter->flags & FS_PATH_RO) != 0) ||
         (options.starts_with("rw") && (pFilter->flags & FS_PATH_RW) != 0);
}

int PathSearch::Find(std::string_view dir) {
  const int n = paths_->nItem;
  for (int step = 0; step < n; ++step) {
    // With 3 paths and next_ 2, the order tried is 2, 0, 1; a match at 2 sets next_ to 0.
    const int i = (next_ + step) % n;
    ++comparisons_;
    if (dir == paths_->items[i]) {
      next_ = (i + 1) % n;
      return i;
    }
  }
  return -1;
}

}  // namespace vorn::fs
