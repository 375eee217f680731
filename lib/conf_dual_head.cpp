#include "lib/base/path_exists.h"
#include "lib/conf.h"
#include "lib/file_key_value.h"
#include "lib/log.h"

namespace {

constexpr char kModule[] = "conf_dual_head";
constexpr char kDualHead[] = "/tmp/.dualhead";
constexpr char kNotDualHead[] = "/tmp/.not.dualhead";

int g_dual_head = -1;  // unknown until the first query

int Decide() {
  // A marker is what its path leads to: a link to nothing is no marker.
  if (vorn::PathExists(kDualHead, vorn::Links::kFollowed)) return 1;
  if (vorn::PathExists(kNotDualHead, vorn::Links::kFollowed)) return 0;
  const int answer =
      VLIBCFileCheckKeyValue("/etc.defaults/vorninfo.conf", "support_dual_head", "yes", 0) == 1;
  const char* marker = answer ? kDualHead : kNotDualHead;
  if (VLIBCFileTouch(marker) != 0) VLOG_ERR("Failed to touch '%s'", marker);
  return answer;
}

}  // namespace

int VORNConfSupportDualHead() {
  if (g_dual_head < 0) g_dual_head = Decide();
  return g_dual_head;
}
