#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/base/temp_file.h"
#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/fs.h"
#include "lib/log.h"
#include "lib/service_cfg.h"
#include "lib/service_cfg_internal.h"

namespace {

constexpr char kModule[] = "service_cfg_write";

namespace sc = vorn::service_cfg;

// The directory part of szPath into dir ("." for a bare name, "/" for a
// name right under the root); false when it does not fit.
bool DirName(const char* szPath, char (&dir)[sc::kPathMax]) {
  const char* slash = std::strrchr(szPath, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
    return true;
  }
  size_t len = static_cast<size_t>(slash - szPath);
  if (len == 0) len = 1;
  if (len >= sizeof dir) return false;
  std::memcpy(dir, szPath, len);
  dir[len] = '\0';
  return true;
}

}  // namespace

int VORNServiceCfgRootObjectSet(const char* szServ, json_object* pObj, int kind) {
  if (szServ == nullptr || pObj == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  // A path cut to fit would name some other file.
  char path[sc::kPathMax];
  const int n = sc::FormatLayerPath(kind, szServ, path, sizeof path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  return VORNServiceCfgObjectWrite(path, pObj);
}

int VORNServiceCfgObjectWrite(const char* szPath, json_object* pObj) {
  if (szPath == nullptr || pObj == nullptr) {
    VLOG_ERR("Invaild Argument (%s)=[%d]\n", szPath == nullptr ? "((void *)0) != szPath" : "NULL != pObj", 0);
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  char dir[sc::kPathMax];
  if (!DirName(szPath, dir)) {
    VLOG_ERR("faild to get dir path [%s]", szPath);
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  if (VORNFSMkdirP(dir, nullptr, 1, 0, 0, 0755) != 0) {
    VLOG_ERR("VORNFSMkdirP(%s) failed. " VLIBC_ERR_FMT " (%m)", dir, VLIBC_ERR_ARGS);
    return -1;
  }

  vorn::TempFileBeside temp;
  if (!temp.Create(szPath)) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  vorn::UniqueFd& fd = temp.fd();
  // Written through the descriptor mkostemp made rather than reopened by
  // name, so the text lands in the file just created and nowhere else.
  if (json_object_to_fd(fd.get(), pObj, JSON_C_TO_STRING_PRETTY) != 0 || fsync(fd.get()) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE);
    return -1;
  }
  // The final mode before the rename: readers never meet the file with the
  // temporary's owner-only mode.
  if (fchmod(fd.get(), 0644) != 0) {
    VLOG_ERR("Fail to chmod [%s]. errno=%m", temp.path());
    VLIBC_ERR_SET(VLIBC_ERR_WRITE);
    return -1;
  }
  if (fd.close() != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE);
    return -1;
  }
  if (!temp.RenameOver(szPath)) {
    VLIBC_ERR_SET(VLIBC_ERR_RENAME);
    return -1;
  }
  return 0;
}
