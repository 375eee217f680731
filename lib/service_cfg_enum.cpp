#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "lib/error.h"
#include "lib/list.h"
#include "lib/log.h"
#include "lib/service_cfg.h"
#include "lib/service_cfg_internal.h"

namespace {

constexpr char kModule[] = "service_cfg_enum";

namespace sc = vorn::service_cfg;

struct ListFree {
  void operator()(VLIBC_LIST* pList) const noexcept { VLIBCListFree(pList); }
};
using ListPtr = std::unique_ptr<VLIBC_LIST, ListFree>;

constexpr std::string_view kSuffix = ".cfg";

// Takes an invalid base file out of the way of every later enumeration.
void Quarantine(const char* szPath, const char* szName) {
  if (mkdir(sc::kErrorDir, 0755) != 0) {
    VLOG_ERR("Failed to mkdir [%s] errno=%d/%m", sc::kErrorDir, errno);
  }
  // Room for any file name (at most 255 bytes) under the error directory.
  char target[512];
  std::snprintf(target, sizeof target, "%s/%s", sc::kErrorDir, szName);
  if (std::rename(szPath, target) != 0) {
    VLOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", szPath, target, errno);
  }
}

}  // namespace

int VORNServiceCfgEnum(VLIBC_LIST** ppList) {
  if (ppList == nullptr || *ppList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  ListPtr names(VLIBCListAlloc(1024));
  if (!names) return -1;
  VLIBC_LIST* pNames = names.release();
  const int count = VLIBCFileEnumDir(sc::kBaseDir, nullptr, &pNames, VLIBC_ENUM_FILE);
  names.reset(pNames);
  if (count < 0) return -1;

  for (int i = 0; i < names->nItem; ++i) {
    const char* name = VLIBCListGet(names.get(), i);
    if (name == nullptr || !std::string_view(name).ends_with(kSuffix)) continue;
    // A path cut to fit would stand for another file, which would then be
    // reported or moved in this one's place.
    char path[256];
    const int n = std::snprintf(path, sizeof path, "%s/%s", sc::kBaseDir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
      VLOG_ERR("Skip service config [%s/%s]: path too long", sc::kBaseDir, name);
      continue;
    }
    if (VORNServiceCfgValidate(path) == 0) {
      if (VLIBCListPush(ppList, path) < 0) return -1;
    } else if (VLIBCErrGet() == VLIBC_ERR_JSON) {
      Quarantine(path, name);
    } else {
      // Not read at all (gone, no descriptor left, an I/O error): the file
      // may well be sound and stays where it is.
      VLOG_ERR("Skip service config [%s]: cannot be read " VLIBC_ERR_FMT, path, VLIBC_ERR_ARGS);
    }
  }
  return 0;
}

int VORNServiceEnum(VLIBC_LIST** ppList) {
  if (ppList == nullptr || *ppList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  ListPtr paths(VLIBCListAlloc(512));
  if (!paths) return -1;
  VLIBC_LIST* pPaths = paths.release();
  const int rc = VORNServiceCfgEnum(&pPaths);
  paths.reset(pPaths);
  if (rc != 0) return -1;

  for (int i = 0; i < paths->nItem; ++i) {
    const char* path = VLIBCListGet(paths.get(), i);
    if (path == nullptr) continue;
    const char* slash = std::strrchr(path, '/');
    std::string_view name(slash != nullptr ? slash + 1 : path);
    name.remove_suffix(kSuffix.size());
    char service[255];
    if (name.size() >= sizeof service) continue;
    std::memcpy(service, name.data(), name.size());
    service[name.size()] = '\0';
    if (VLIBCListPush(ppList, service) < 0) return -1;
  }
  return 0;
}
