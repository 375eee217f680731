/*
 * Decides whether the host's cluster feature lets an update go ahead, and prepares the cluster for
 * it. The host's build and small-fix numbers are compared with a compatible version, which is a
 * built-in default or comes from a root-owned override file in /tmp. An incompatible update (or a
 * forced one) runs a preparation tool, and a compatible one shuts the guests down first.
 * UPDTCCCPreHook is the entry point: it does nothing when the feature is off and turns the
 * preparation's answer into an update result code.
 */
#include "updater/ccc.h"

#include <sys/stat.h>

#include "lib/base/parse_decimal.h"
#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "updater/result.h"
#include "updater/updater_util.h"

namespace {

using vorn::ParseDecimal;

constexpr char kModule[] = "ccc";

constexpr char kCccInfo[] = "/usr/vorn/etc/ccc/cccinfo.conf";
constexpr char kIncompatibleFlag[] = "/usr/vorn/etc/ccc/incompatible.upgrading";
constexpr char kForceFlag[] = "/tmp/.ccc.force.incompatible.upgrade";
constexpr char kOverrideFile[] = "/tmp/ccc.compatibility.record.overwrite.qc";
constexpr char kHostVersion[] = "/etc.defaults/VERSION";

constexpr char kSystemPrepareTool[] = "/usr/vorn/bin/vorncccupgradeprepare";
constexpr char kPackagePrepareTool[] = "/var/packages/Virtualization/target/bin/vorncccupgradeprepare";
constexpr char kGuestTool[] = "/var/packages/Virtualization/target/bin/vorncccguest";
constexpr char kClusterTool[] = "/var/packages/Virtualization/target/bin/vornccctool";

// Hosts before this build carry the preparation tool in the system itself.
constexpr int kFirstBuildWithPackagedTool = 7145;

// Used when the override file is absent, not root's, or lacks either key.
constexpr int kDefaultCompatibleVersion = 7333;
constexpr int kDefaultCompatibleCritical = 0;

// VORNCCCCompatibilityCheck answers.
constexpr int kCompatible = 0;
constexpr int kCheckFailed = 1;
constexpr int kIncompatible = 2;

// VORNCCCUpgradePrepare answers of its own.
constexpr int kAlreadyIncompatible = 1;
// Returned when the preparation tool could not be executed at all, as opposed to its own non-zero
// exit status.
constexpr int kToolDidNotRun = 4;

// The two files in /tmp steer what the update does to the cluster, and any
// user may create files there: only a regular file of root's counts, and a
// symbolic link is not followed. In the sticky /tmp nobody else can replace
// a file of root's afterwards.
bool IsRootsTmpFile(const char* szPath) {
  struct stat st;
  // lstat reports a symbolic link as a link rather than its target, so S_ISREG rejects any link at
  // this path.
  return lstat(szPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

// The host build below which the preparation tool lives in the system.
const char* PrepareTool(int build) {
  // For example, build 7000 uses the system's tool, while 7145 and later use the package's tool.
  return build < kFirstBuildWithPackagedTool ? kSystemPrepareTool : kPackagePrepareTool;
}

// The guests of this host go down before a compatible update.
void ShutdownGuests() {
  VLOG_ERR("New version Quenda is compatible with current cluster");
  VLOG_ERR("Start to shutdown guests before upgrading");
  // A missing or failing guest tool is only logged, and the preparation still counts as done.
  if (VLIBCFileIsRegular(kGuestTool) != 1) {
    VLOG_ERR("Failed to exec %s, file not exist", kGuestTool);
    return;
  }
  if (VLIBCExec(kGuestTool, "-S", nullptr, nullptr, nullptr) < 0) {
    VLOG_ERR("Failed to shutdown guests before upgrading");
  }
}

}  // namespace

// Any failure to read the key counts as disabled, as does any value but "yes".
int VORNCCCEnabled() { return VLIBCFileCheckKeyValue(kCccInfo, "runccc", "yes", 0) == 1 ? 1 : 0; }

int VORNCCCIncompatibleUpgrading() { return VLIBCFileIsRegular(kIncompatibleFlag) == 1 ? 1 : 0; }

int VORNCCCHostVersionGet(int* pBuild, int* pSmallFix) {
  if (pBuild == nullptr || pSmallFix == nullptr) {
    VLOG_ERR("error parameter");
    return -1;
  }
  const std::optional<std::string> build = vorn::updater::InstalledBuild(64);
  if (!build) {
    VLOG_ERR("Get buildnumber fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return -1;
  }
  char smallFix[16] = "";
  if (VLIBCFileGetKeyValue(kHostVersion, "smallfixnumber", smallFix, sizeof smallFix, 0) < 0) {
    VLOG_ERR("Get smallfixnumber fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    // An unreadable small-fix number is treated as an empty string instead of failing the whole
    // query.
    smallFix[0] = '\0';
  }
  *pBuild = ParseDecimal<int>(build->c_str());
  *pSmallFix = ParseDecimal<int>(smallFix);
  return 0;
}

int VORNCCCCompatibleVersionGet(int* pVersion, int* pCritical) {
  if (pVersion == nullptr || pCritical == nullptr) {
    VLOG_ERR("error parameter");
    return -1;
  }
  char version[64] = "";
  char critical[16] = "";
  // Both keys must be read for the override to apply. A partial override falls back to the
  // defaults, and the function returns 0 either way.
  if (IsRootsTmpFile(kOverrideFile) &&
      VLIBCFileGetKeyValue(kOverrideFile, "vernum_compatible", version, sizeof version, 0) > 0 &&
      VLIBCFileGetKeyValue(kOverrideFile, "critnum_compatible", critical, sizeof critical, 0) > 0) {
    *pVersion = ParseDecimal<int>(version);
    *pCritical = ParseDecimal<int>(critical);
    VLOG_ERR("use compatibility.record.overwrite.qc %d:%d", *pVersion, *pCritical);
    return 0;
  }
  *pVersion = kDefaultCompatibleVersion;
  *pCritical = kDefaultCompatibleCritical;
  return 0;
}

int VORNCCCCompatibilityCheck() {
  int build = 0;
  int smallFix = 0;
  int version = 0;
  int critical = 0;
  if (VORNCCCHostVersionGet(&build, &smallFix) != 0 ||
      VORNCCCCompatibleVersionGet(&version, &critical) != 0) {
    return kCheckFailed;
  }
  // With the default 7333:0, build 7332 is incompatible and build 7333 with small fix 0 is
  // compatible. Against an override of 7333:2, build 7333 with small fix 1 is incompatible.
  if (build < version || (build == version && smallFix < critical)) return kIncompatible;
  return kCompatible;
}

int VORNCCCUpgradePrepare() {
  int build = 0;
  int smallFix = 0;
  // Even without a readable host version, an incompatible upgrade already under way is reported as
  // such before giving up with -1.
  if (VORNCCCHostVersionGet(&build, &smallFix) != 0) {
    VLOG_ERR("CCC host upgrade preparing...");
    if (VORNCCCIncompatibleUpgrading() != 0) {
      VLOG_ERR("Cluster is already under incompatible upgrading...");
      return kAlreadyIncompatible;
    }
    VLOG_ERR("Failed to get vorncccupdateprepare location");
    return -1;
  }
  const char* tool = PrepareTool(build);
  VLOG_ERR("CCC host upgrade preparing...");
  if (VORNCCCIncompatibleUpgrading() != 0) {
    VLOG_ERR("Cluster is already under incompatible upgrading...");
    return kAlreadyIncompatible;
  }

  const int check = VORNCCCCompatibilityCheck();
  // The force flag also overrides a check that could not be made.
  if (IsRootsTmpFile(kForceFlag) || check == kIncompatible) {
    VLOG_ERR("New version Quenda is INCOMPATIBLE");
    if (VLIBCFileIsRegular(tool) != 1) {
      VLOG_ERR("Failed to exec %s, file not exist", tool);
      return -1;
    }
    // The tool's exit status is passed back unchanged when it is not zero. UPDTCCCPreHook gives
    // the statuses 2 and 3 their own result codes.
    const int status = VLIBCExec(tool, nullptr, nullptr, nullptr, nullptr);
    if (status < 0) {
      VLOG_ERR("CCC upgrade prepare failed");
      return kToolDidNotRun;
    }
    VLOG_ERR("CCC upgrade prepare result[%d]", status);
    if (status != 0) return status;
  } else if (check == kCompatible) {
    ShutdownGuests();
  } else {
    VLOG_ERR("Failed to check compatible version");
    return -1;
  }

  // This is reached only after a successful preparation or the guest shutdown step, and the
  // cluster tool's result is ignored.
  if (VLIBCFileIsRegular(kClusterTool) == 1) {
    (void)VLIBCExec(kClusterTool, "--bootup-init-flag-remove", nullptr, nullptr, nullptr);
  }
  return 0;
}

int UPDTCCCPreHook() {
  if (VORNCCCEnabled() == 0) return 0;
  // Both 0 and an incompatible upgrade already under way let the update proceed. Any answer not
  // listed, including -1 and kToolDidNotRun, maps to the generic failure code.
  switch (VORNCCCUpgradePrepare()) {
    case 0:
    case kAlreadyIncompatible:
      return 0;
    case 2:
      return UPDT_RESULT_CCC_REFUSED;
    case 3:
      return UPDT_RESULT_CCC_DECLINED;
    default:
      return UPDT_RESULT_CCC_FAILED;
  }
}
