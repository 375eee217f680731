/*
 * Builds FS_INFO records for requested mount points in one pass over a mount table. CollectInfo
 * gives each requested path a slot, lets PathSearch match each non-hidden entry to a slot, and
 * stores a record filled from the entry and from statfs on the requested path. FSInfoGetAll runs
 * it over "/proc/mounts"; FSInfoGet wraps one path in a list and returns its slot. Records and
 * array come from calloc.
 */
#include <mntent.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/base/malloc_ptr.h"
#include "lib/error.h"
#include "lib/fs.h"
#include "lib/fs_internal.h"
#include "lib/log.h"

namespace {

constexpr char kModule[] = "fs_info";

// Copies text into a field, cut to fit with its terminating zero.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  // With N 256, a 300-character text keeps 255 bytes plus the zero; a 10-character text keeps all
  // 10.
  const size_t n = text.size() < N ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Fills the statfs part of info from the file system mounted at path; false
// (logged) when it cannot be read or is of a type that is not reported.
bool ReadFileSystem(FS_INFO* info, const char* path, std::string_view type) {
  struct statfs st;
  if (statfs(path, &st) != 0) {
    VLOG_ERR("Failed to statfs %s", path);
    return false;
  }
  // A negative code returns false before the statfs fields are set, so the caller leaves that slot
  // null.
  const int32_t code = vorn::fs::TypeCode(type, static_cast<uint32_t>(st.f_type));
  if (code < 0) return false;
  const auto block = static_cast<uint64_t>(st.f_bsize);
  info->ullAvailBytes = block * static_cast<uint64_t>(st.f_bavail);
  info->ullTotalBytes = block * static_cast<uint64_t>(st.f_blocks);
  info->fsType = code;
  info->ullFreeInodes = static_cast<uint64_t>(st.f_ffree);
  info->ullTotalInodes = static_cast<uint64_t>(st.f_files);
  return true;
}

void FreeAll(FS_INFO** slots, int count) {
  for (int i = 0; i < count; ++i) FSInfoFree(slots[i]);
  std::free(slots);
}

}  // namespace

namespace vorn::fs {

int CollectInfo(std::FILE* table, const VLIBC_LIST* pPaths, FS_INFO*** pppInfo, size_t* comparisons) {
  *pppInfo = nullptr;
  // An empty list still gets one slot, so the array is never of zero length.
  const int slots_count = pPaths->nItem > 0 ? pPaths->nItem : 1;
  auto* slots = static_cast<FS_INFO**>(std::calloc(static_cast<size_t>(slots_count), sizeof(FS_INFO*)));
  if (slots == nullptr) {
    VLOG_ERR("Failed to calloc for FS_INFO pointer array");
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  PathSearch search(pPaths);
  int count = 0;
  bool out_of_memory = false;
  ForEachMount(table, [&](const mntent& entry) {
    // Once allocation fails the rest of the walk is skipped, since ForEachMount cannot be stopped
    // from here.
    if (out_of_memory) return;
    const int slot = search.Find(entry.mnt_dir);
    if (slot < 0) return;
    const char* path = pPaths->items[slot];
    vorn::MallocPtr<FS_INFO> info(static_cast<FS_INFO*>(std::calloc(1, sizeof(FS_INFO))));
    if (!info) {
      VLOG_ERR("Failed to calloc for %s", path);
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      out_of_memory = true;
      return;
    }
    CopyField(info->szPath, path);
    CopyField(info->szDevice, entry.mnt_fsname);
    info->mountState = MountState(entry.mnt_opts);
    // A directory mounted again is described by its last mount.
    FSInfoFree(slots[slot]);
    slots[slot] = nullptr;
    // The record's path may be cut to its field; the file system is the one
    // at the whole path.
    if (!ReadFileSystem(info.get(), path, entry.mnt_type)) return;
    slots[slot] = info.release();
    ++count;
  });
  if (comparisons != nullptr) *comparisons += search.comparisons();
  // Every record stored so far goes with the array, and *pppInfo stays null as set at the start.
  if (out_of_memory) {
    FreeAll(slots, slots_count);
    return -1;
  }
  *pppInfo = slots;
  return count;
}

}  // namespace vorn::fs

int FSInfoGetAll(const VLIBC_LIST* pPaths, FS_INFO*** pppInfo) {
  if (pPaths == nullptr || pppInfo == nullptr) {
    VLOG_ERR("null input found in FSInfoGetAll()");
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    if (pppInfo != nullptr) *pppInfo = nullptr;
    return -1;
  }
  *pppInfo = nullptr;
  std::FILE* table = setmntent("/proc/mounts", "re");
  if (table == nullptr) {
    VLOG_ERR("Failed to open /proc/mounts, errno=%m");
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  const int rc = vorn::fs::CollectInfo(table, pPaths, pppInfo, nullptr);
  endmntent(table);
  return rc;
}

int FSInfoGet(const char* szPath, FS_INFO** ppInfo) {
  if (szPath == nullptr || ppInfo == nullptr) {
    VLOG_ERR("bad parameter");
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  VLIBC_LIST* list = VLIBCListAlloc(0);
  if (list == nullptr) return -1;
  if (VLIBCListPush(&list, szPath) < 0) {
    VLIBCListFree(list);
    return -1;
  }
  FS_INFO** slots = nullptr;
  const int rc = FSInfoGetAll(list, &slots);
  VLIBCListFree(list);
  // Null slots means FSInfoGetAll failed; *ppInfo is left untouched.
  if (slots == nullptr) {
    VLOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
    return rc;
  }
  *ppInfo = slots[0];
  std::free(slots);
  return rc;
}

void FSInfoFree(FS_INFO* pInfo) { std::free(pInfo); }
