#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/path_exists.h"
#include "lib/conf.h"
#include "lib/disk/disk.h"
#include "lib/file_key_value.h"
#include "lib/hw.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/proc_run.h"
#include "lib/system/cksum.h"
#include "updater/analyze.h"
#include "updater/bios_update.h"
#include "updater/boot_flash.h"
#include "updater/ccc.h"
#include "updater/execute.h"
#include "updater/factory.h"
#include "updater/post_update.h"
#include "updater/result.h"
#include "updater/run_context.h"
#include "updater/stage.h"
#include "updater/status.h"
#include "updater/update_dir.h"
#include "updater/updater_hook.h"
#include "updater/updater_reboot.h"
#include "updater/updater_util.h"

namespace {

constexpr char kModule[] = "updater";

constexpr char kOptions[] = "hgxspv:r:d:a:f:b:k:l:";
constexpr char kDefaultVolume[] = "/volume1";
constexpr char kDefaultLanguage[] = "enu";
constexpr char kInstalledSystemMarker[] = "/initrd";
constexpr char kDisableNcqScript[] = "/usr/vorn/etc/rc.d/J30DisableNCQ.sh";
constexpr char kRecoverPatchDir[] = "/.vorn/patch";
constexpr char kCompleted[] = "Congratulations!! The update has been completed!!";

// The progress value of a refused command line.
constexpr int kRefusedStart = -21;

constexpr const char* kHelpLines[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VornUpgrade.tar, default to mv hda1.tgz to VornUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

using vorn::updater::RunContext;
using vorn::updater::RunFlags;

// The run modes the command line asks for besides an update, all off at the
// start.
struct ModeFlags {
  bool preCheck = false;      // -p
  bool preHook = false;       // -k pre
  bool postHook = false;      // -k post
  bool diskCheck = false;     // -d
  bool recoverCheck = false;  // -a
};

// Where a run continues after its main steps.
enum class Outcome { kSucceeded, kFailedWithRollback, kFailed };

// The process-wide settings, which this unit fills from the command line.
UPDT_SETTINGS& Settings() { return *UPDTSettingsGet(); }

template <size_t N>
void CopyCut(char (&dst)[N], const char* src) {
  std::snprintf(dst, N, "%s", src);
}

// A language code names a folder of message texts: one that could leave
// that folder is not taken.
bool IsSafeLanguage(const char* code) {
  return std::strchr(code, '/') == nullptr && std::strstr(code, "..") == nullptr;
}

// Enters dir for -b or -f and records it as the update directory. A path
// too long to record is refused rather than cut into another directory.
int EnterDirectory(const char* dir) {
  const std::string entered = vorn::updater::EnterDirectory(dir, sizeof Settings().szUpdateDir);
  if (entered.empty()) {
    VLOG_ERR("fail to chdir, errno = %d, %s", errno, std::strerror(errno));
    return UPDT_RESULT_NO_UPDATE_DIR;
  }
  CopyCut(Settings().szUpdateDir, entered.c_str());
  return 0;
}

int RunBiosUpdate(const char* dir) {
  if (EnterDirectory(dir) != 0) return UPDT_RESULT_NO_UPDATE_DIR;
  if (VORNBiosUpdate() == -1) {
    VLOG_ERR("fail to upgrade BIOS");
    return UPDT_RESULT_BOOT_FAILED;
  }
  return 0;
}

int RunFactoryUpdate(const char* dir) {
  if (EnterDirectory(dir) != 0) return UPDT_RESULT_NO_UPDATE_DIR;
  return VORNFactoryUpdate();
}

void PrintHelp() {
  VORNBuildBannerPrint();
  for (const char* line : kHelpLines) std::printf("%s\n", line);
  std::fflush(stdout);
}

int RefuseCommandLine() {
  UPDTProgressSet(UPDT_STAGE_ANALYZE, kRefusedStart);
  return -1;
}

// The system on the disks against the patch named by -d.
int CheckDiskVersion() {
  char device[32] = "";
  if (VORNDiskSysDevicePathGet(device, sizeof device) != 0) {
    VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    return UPDT_RESULT_NO_ROOT_MOUNT;
  }
  vorn::updater::RootMount root(Settings().isNetworkInstall != 0);
  if (root.Mount(device) != 0) {
    VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    return UPDT_RESULT_NO_ROOT_MOUNT;
  }
  SYS_VERSION_INFO sys = {};
  PATCH_VERSION_INFO patch = {};
  int errNo = 0;
  // No readable system on the disks: nothing to protect, the check passes.
  if (UPDTGetSysVersionInfo(UPDT_ROOT_MOUNT_POINT, &sys, &errNo) != 0) return 0;
  if (UPDTGetPatchVersionInfo(Settings().szUpgradeVolume, &patch, &errNo) != 0 ||
      UPDTCheckUpgradeVersion(&sys, &patch, 1, 1, &errNo) != 0) {
    return errNo;
  }
  return 0;
}

int CheckRecoverPatch() {
  const std::string dir = std::string(Settings().szRecoverRoot) + kRecoverPatchDir;
  if (VORNBootVerifyPatch(dir.c_str()) == 0) return 0;
  VLOG_ERR("fail to verify recover patch at %s", dir.c_str());
  return -1;
}

// Whether the patch in the update directory is built for this very system.
bool IsPatchForThisSystem(RunContext& run) {
  int errNo = 0;
  const SYS_VERSION_INFO* sys = run.versions.ReadSystem(&errNo);
  if (sys == nullptr) return false;
  const std::string version = run.updateDir + "/VERSION";
  const char* path = version.c_str();
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IRUSR) == 0 || st.st_size <= 0) {
    VLOG_ERR("the file [%s] is not exist", path);
    return false;
  }
  char unique[129] = "";
  if (VLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) < 1) {
    VLOG_ERR("Fail to Read Patch Unique");
    return false;
  }
  if (std::strncmp(sys->szUnique, unique, 128) != 0) {
    VLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys->szUnique, unique);
    return false;
  }
  return true;
}

// Enters the update directory and records its absolute path, where the
// patch's version record is read from.
bool EnterUpdateDirectory(RunContext& run, const char* szProgramPath) {
  UPDT_SETTINGS& settings = Settings();
  run.updateDir = vorn::updater::EnterDirectory(vorn::updater::UpdateDirOf(szProgramPath, run.volume()),
                                                sizeof settings.szUpdateDir);
  if (run.updateDir.empty()) {
    VLOG_ERR("fail to chdir, errno = %d, %s", errno, std::strerror(errno));
    return false;
  }
  CopyCut(settings.szUpdateDir, run.updateDir.c_str());
  run.versions = vorn::updater::VersionRecords(run.updateDir);
  return true;
}

void RunPatchTool(const RunContext& run) {
  constexpr char kTool[] = "updater_manutil";
  const std::string path = run.updateDir + "/" + kTool;
  if (VLIBCFileIsRegular(path.c_str()) != 1) return;
  VLOG_ERR("%s exist, execute %s", kTool, kTool);
  if (VLIBCExec(path.c_str(), run.updateDir.c_str(), run.volume(), nullptr, nullptr) != 0) {
    VLOG_ERR("Fail to execute %s", path.c_str());
  }
}

Outcome Fail(RunContext& run, int result, char stage, Outcome outcome) {
  run.result = result;
  run.stage = stage;
  return outcome;
}

// The update from entering the update directory to the completion record.
Outcome RunUpdateSteps(RunContext& run, const char* szProgramPath) {
  if (!EnterUpdateDirectory(run, szProgramPath)) {
    return Fail(run, UPDT_RESULT_NO_UPDATE_DIR, UPDT_STAGE_ANALYZE, Outcome::kFailed);
  }

  if (run.flags.smallUpdate) {
    if (!IsPatchForThisSystem(run)) {
      VLOG_ERR("fail to analyze smallupdate Unique");
      return Fail(run, UPDT_RESULT_OTHER_MODEL, UPDT_STAGE_ANALYZE, Outcome::kFailed);
    }
  } else if (!run.groupUpdate()) {
    const int code = vorn::updater::Analyze(run.versions, run.networkInstall());
    if (code != 0) {
      VLOG_ERR("fail to analyze, error = %d, %s", code, std::strerror(errno));
      return Fail(run, code, UPDT_STAGE_ANALYZE, Outcome::kFailed);
    }
  }

  if (const int code = UPDTCCCPreHook(); code != 0) {
    VLOG_ERR("fail to analyze ccc, error = %d", code);
    return Fail(run, code, UPDT_STAGE_ANALYZE, Outcome::kFailed);
  }

  RunPatchTool(run);

  if (vorn::PathExists("noflashupdate")) {
    VLOG_ERR("==== Skip flash update ====");
  } else {
    const int code = run.boot.Run(run.versions);
    run.stage = run.boot.stage();
    if (code != 0) {
      return Fail(run, code, run.stage, run.boot.armed() ? Outcome::kFailedWithRollback : Outcome::kFailed);
    }
  }

  UPDTProgressSet(UPDT_STAGE_COPY, 0);
  run.stage = UPDT_STAGE_COPY;

  if (!run.flags.smallUpdate && !run.groupUpdate()) {
    if (VORNConfIsMobidock() == 0 && vorn::updater::MigrationBackup(run.networkInstall()) != 0 &&
        VORNConfSupportDualHead() != 0) {
      VLOG_ERR("Failed to backup image");
      return Fail(run, UPDT_RESULT_MIGRATION_FAILED, UPDT_STAGE_COPY, Outcome::kFailedWithRollback);
    }
    if (UPDTStagePatch(run.updateDir.c_str(), run.volume(), run.flags.decompress ? 1 : 0,
                       run.versions.patch()) != 0) {
      VLOG_ERR("Fail to move/extract hda1 and packages!!");
      return Fail(run, UPDT_RESULT_STAGING_FAILED, UPDT_STAGE_COPY, Outcome::kFailedWithRollback);
    }
  }
  // The next boot now runs the new system whole, on disk: a run started in
  // a later boot may find it booted, and must not keep this backup.
  run.boot.RecordNewSystem();

  UPDTProgressSet(UPDT_STAGE_COPY, 100);
  VLOG_ERR("==== Finish updater post-action ====");
  UPDTDumpPgsql();

  run.stage = run.flags.silent ? UPDT_STAGE_SILENT : UPDT_STAGE_REBOOT;
  UPDTProgressSet(run.stage, 0);
  run.result = 0;
  VLOG_ERR("%s", kCompleted);
  UPDTLogWrite(kCompleted);
  return Outcome::kSucceeded;
}

// Whether the backup folder may go after a rollback: not when the boot
// partition could not be reached (the staged archives then stay too, for a
// later attempt), nor when not every old image came back (the folder holds
// the only copy of those). The staged archives went before the old images
// came back.
bool BackupMayGo(vorn::updater::RollbackResult result) {
  using vorn::updater::RollbackResult;
  return result != RollbackResult::kNoBootPartition && result != RollbackResult::kRestoreFailed;
}

int FinishFailedRun(const RunContext& run) {
  UPDTResetUpgradeReason();
  char message[64];
  std::snprintf(message, sizeof message, "Failed to accomplish the update! (errno = %d)", run.result);
  VLOG_ERR("%s", message);
  UPDTLogWrite(message);
  UPDTProgressSet(run.stage, -run.result);
  return run.result;
}

int RunUpdate(const char* szProgramPath, const RunFlags& flags) {
  RunContext run(Settings(), flags);
  run.returnDir = vorn::updater::OpenCurrentDirectory();
  if (!run.returnDir) {
    VLOG_ERR("fail to open current directory. errno=%d, %s", errno, std::strerror(errno));
    run.result = UPDT_RESULT_NO_CURRENT_DIR;
    return FinishFailedRun(run);
  }

  const Outcome outcome = RunUpdateSteps(run, szProgramPath);
  bool removeBackup = outcome == Outcome::kSucceeded;
  if (outcome == Outcome::kFailedWithRollback) {
    const vorn::updater::RollbackResult rollback = run.boot.Rollback();
    if (rollback == vorn::updater::RollbackResult::kRestoreFailed) {
      // The boot partition holds neither the old images nor the new: that,
      // not the failure that asked for the rollback, is what the run leaves.
      run.result = UPDT_RESULT_BOOT_FAILED;
      run.stage = UPDT_STAGE_PARTITION;
    }
    removeBackup = BackupMayGo(rollback);
  }
  if (removeBackup) VORNBootRemoveBackup(run.volume());

  if (fchdir(run.returnDir.get()) != 0) run.result = UPDT_RESULT_CANNOT_RETURN;
  run.returnDir.reset();
  if (run.result == 0) {
    UPDTProgressSet(run.stage, 0);
    return 0;
  }
  return FinishFailedRun(run);
}

}  // namespace

int UPDTUpdate(const char* szProgramPath, int isSmallUpdate, int isDecompress, int isSilent) {
  RunFlags flags;
  flags.smallUpdate = isSmallUpdate != 0;
  flags.decompress = isDecompress != 0;
  flags.silent = isSilent != 0;
  return RunUpdate(szProgramPath != nullptr ? szProgramPath : "", flags);
}

int VORNBootRollback(int isRollbackArmed, int isGroupUpdate) {
  if (isRollbackArmed == 0 || isGroupUpdate != 0) return 0;
  vorn::updater::BootPhase& phase = vorn::updater::ProcessBootPhase();
  phase.set_drop_staged([volume = std::string(Settings().szUpgradeVolume)] {
    return vorn::updater::DropStagedUpgrade(volume);
  });
  return BackupMayGo(phase.Restore()) ? 0 : -1;
}

int UPDTMain(int argc, char** argv) {
  // While an update runs, this program stands in for /sbin/reboot; started
  // under that name it schedules the next power-on and powers off instead of
  // doing an update's work.
  if (argc > 0 && argv[0] != nullptr && UPDTRebootHook(argv[0]) == 0) return 0;

  UPDT_SETTINGS& settings = Settings();
  settings = {};
  settings.isEmmcBoot = VORNConfSupportGet("support_emmc_boot");
  VLOG_ERR("Start of the updater...");
  UPDTLogWrite("Start of the update...");
  CopyCut(settings.szUpgradeVolume, kDefaultVolume);
  CopyCut(settings.szLanguage, kDefaultLanguage);

  const char* programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  RunFlags flags;
  ModeFlags modes;
  int opt;
  while ((opt = getopt(argc, argv, kOptions)) != -1) {
    switch (opt) {
      case 'h':
        PrintHelp();
        return 0;
      case 'g':
        settings.isGroupUpdate = 1;
        if (settings.isEmmcBoot != 0) CopyCut(settings.szUpgradeVolume, "/tmp");
        break;
      case 'x':
        flags.decompress = true;
        break;
      case 's':
        flags.silent = true;
        break;
      case 'p':
        modes.preCheck = true;
        CopyCut(settings.szProgramPath, programPath);
        break;
      case 'v':
        CopyCut(settings.szUpgradeVolume, optarg);
        break;
      case 'r':
        flags.smallUpdate = true;
        CopyCut(settings.szUpgradeVolume, optarg);
        break;
      case 'd':
        modes.diskCheck = true;
        CopyCut(settings.szUpgradeVolume, optarg);
        break;
      case 'a':
        modes.recoverCheck = true;
        CopyCut(settings.szRecoverRoot, optarg);
        break;
      case 'f':
        return RunFactoryUpdate(optarg);
      case 'b':
        return RunBiosUpdate(optarg);
      case 'k':
        if (std::strcmp(optarg, "pre") == 0) {
          modes.preHook = true;
        } else if (std::strcmp(optarg, "post") == 0) {
          modes.postHook = true;
        } else {
          VLOG_ERR("updater: invalid option for -k [pre/post]");
          return RefuseCommandLine();
        }
        break;
      case 'l': {
        if (optarg[0] == '\0') break;
        char language[sizeof settings.szLanguage];
        CopyCut(language, optarg);
        if (IsSafeLanguage(language)) {
          CopyCut(settings.szLanguage, language);
        } else {
          VLOG_ERR("ignore language code [%s]", optarg);
        }
        break;
      }
      default:
        VLOG_ERR("updater: invalid option [%c]", opt);
        return RefuseCommandLine();
    }
  }

  if (!vorn::PathExists(kInstalledSystemMarker)) settings.isNetworkInstall = 1;
  if (settings.isNetworkInstall != 0) {
    if (vorn::PathExists(kDisableNcqScript) && vorn::proc::Shell(kDisableNcqScript) == 0) {
      VLOG_ERR("Disable NCQ done");
    }
    if (modes.diskCheck) return CheckDiskVersion();
    if (modes.recoverCheck) return CheckRecoverPatch();
    return RunUpdate(programPath, flags);
  }
  if (modes.diskCheck) {
    VLOG_ERR("Bad parameters: is network install: %d", 0);
    return -1;
  }
  if (modes.recoverCheck) return CheckRecoverPatch();
  if (modes.preCheck) return UPDTPreUpdateCheck();
  if (modes.preHook) return UPDTHookRun(1);
  if (modes.postHook) return UPDTHookRun(0);
  return RunUpdate(programPath, flags);
}
