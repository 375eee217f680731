/*
 * Reports bytes unprivileged users may use on a path's file system: block size times available
 * blocks, 0 on failure.
 */
#include <sys/statfs.h>

#include "lib/fs.h"
#include "lib/log.h"

namespace {
constexpr char kModule[] = "fs_avail_size";
}  // namespace

uint64_t VORNFSGetFSAvailSize(const char* szPath) {
  if (szPath == nullptr) {
    VLOG_PAREN_BARE(LOG_ERR, "bad parameter");
    return 0;
  }
  struct statfs st;
  if (statfs(szPath, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}
