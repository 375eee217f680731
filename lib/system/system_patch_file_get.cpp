/*
 * Lists the regular files of an update directory that are not on a fixed exclusion list into the
 * caller's fixed-size name slots. Names come in readdir order, the slot count is the number of
 * whole slots in the byte capacity, and *pCount is kept current after each copy so an early -7
 * return still reports what fitted.
 */
#include "lib/system/system_patch_file_get.h"

#include <dirent.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "lib/error.h"
#include "lib/log.h"

namespace {

constexpr char kModule[] = "lib/system/system_patch_file_get";

constexpr std::string_view kExcluded[] = {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz", "checksum.vorn",
                                          "RedBoot.msys"};

bool IsExcluded(std::string_view name) {
  for (const std::string_view excluded : kExcluded) {
    if (name == excluded) return true;
  }
  return false;
}

// Closes the directory on every return once opendir has succeeded.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

int VORNSystemPatchFileGet(const char* szDir, char (*rgszPathInfo)[VORN_PATCH_FILE_NAME_SLOT],
                           size_t cbPathInfo, int* pCount) {
  if (szDir == nullptr || rgszPathInfo == nullptr || cbPathInfo == 0 || pCount == nullptr) {
    VLOG_ERR("parameter cannot be NULL");
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  DIR* dir = opendir(szDir);
  if (dir == nullptr) {
    VLOG_ERR("failed to open %s directory", szDir);
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -5;
  }
  const std::unique_ptr<DIR, DirCloser> closer(dir);
  // Only whole slots: a capacity that is not a multiple of the slot size
  // must not let the last name run past the caller's buffer.
  const size_t slots = cbPathInfo / VORN_PATCH_FILE_NAME_SLOT;
  int count = 0;
  *pCount = 0;
  while (const struct dirent* entry = readdir(dir)) {
    // Only entries that readdir reports as regular files count; DT_UNKNOWN or any other type is
    // skipped without an lstat.
    if (entry->d_type != DT_REG || IsExcluded(entry->d_name)) continue;
    const size_t length = std::strlen(entry->d_name);
    if (length >= VORN_PATCH_FILE_NAME_SLOT) {
      VLOG_ERR("file name too long, left out: %s", entry->d_name);
      continue;
    }
    if (static_cast<size_t>(count) >= slots) {
      VLOG_ERR("not enough space for rgszPathInfo[][]");
      VLIBC_ERR_SET(VLIBC_ERR_BUFFER_SMALL);
      return -7;
    }
    // length is below the slot size here, so the name and its terminator fit the slot.
    std::memcpy(rgszPathInfo[count], entry->d_name, length + 1);
    *pCount = ++count;
  }
  return 0;
}
