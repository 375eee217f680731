/*
 * Maps a layer kind and a service name to the path of that layer's file. FormatLayerPath checks
 * the kind's range, indexes the format table with it and returns snprintf's full length. The
 * public call checks its arguments and fails only for a bad kind.
 */
#include <cstdio>

#include "lib/error.h"
#include "lib/log.h"
#include "lib/service_cfg.h"
#include "lib/service_cfg_internal.h"

namespace {

constexpr char kModule[] = "service_cfg_path";

// Indexed by kBase, kOverride and kRuntime (0, 1, 2), so the order must match those values.
constexpr const char* kLayerFormats[] = {
    "/usr/vorn/etc/vornservice.d/%s.cfg",
    "/usr/vorn/etc/vornservice.override/%s.cfg",
    "/run/vornservice/service/%s.cfg",
};

}  // namespace

namespace vorn::service_cfg {

int FormatLayerPath(int kind, const char* service, char* buf, size_t cb) {
  if (kind < kBase || kind > kRuntime) return -1;
  return std::snprintf(buf, cb, kLayerFormats[kind], service);
}

}  // namespace vorn::service_cfg

int VORNServiceCfgConfigPathGet(int kind, const char* szServ, char* szPath, int cbPath) {
  if (szServ == nullptr || szPath == nullptr || cbPath < 1) {
    const char* what = szServ == nullptr   ? "((void *)0) != szServ"
                       : szPath == nullptr ? "((void *)0) != szPath"
                                           : "0 < cbPath";
    VLOG_ERR("Invaild Argument (%s)=[%d]\n", what, 0);
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  // A path longer than cbPath is returned cut and terminated, with 0: cbPath 10 gives "/usr/vorn".
  if (vorn::service_cfg::FormatLayerPath(kind, szServ, szPath, static_cast<size_t>(cbPath)) < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  return 0;
}
