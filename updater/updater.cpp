#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/path_exists.h"
#include "lib/boot/boot_lock.h"
#include "lib/conf.h"
#include "lib/disk/disk.h"
#include "lib/file_key_value.h"
#include "lib/hw.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/proc_run.h"
#include "lib/system/cksum.h"
#include "updater/bios_update.h"
#include "updater/boot_flash.h"
#include "updater/ccc.h"
#include "updater/execute.h"
#include "updater/factory.h"
#include "updater/post_update.h"
#include "updater/result.h"
#include "updater/stage.h"
#include "updater/status.h"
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

UPDT_SETTINGS g_settings;

// Flags of one run, all off at the start.
struct RunFlags {
  bool decompress = false;    // -x
  bool smallUpdate = false;   // -r
  bool silent = false;        // -s
  bool preCheck = false;      // -p
  bool preHook = false;       // -k pre
  bool postHook = false;      // -k post
  bool diskCheck = false;     // -d
  bool recoverCheck = false;  // -a
};

// The state of one update, owned by UPDTUpdate.
struct UPDT_RUN_STATE {
  int result;                // update result code, 0 while all is well
  char stage;                // progress stage letter in force
  int isRollbackArmed;       // the boot partition was rewritten
  int savedDirFd;            // the directory to return to at the end
  PATCH_VERSION_INFO patch;  // filled by the analysis, read by the staging
};

// Where a run continues after its main steps.
enum class Outcome { kSucceeded, kFailedWithRollback, kFailed };

template <size_t N>
void CopyCut(char (&dst)[N], const char* src) {
  std::snprintf(dst, N, "%s", src);
}

// A language code names a folder of message texts: one that could leave
// that folder is not taken.
bool IsSafeLanguage(const char* code) {
  return std::strchr(code, '/') == nullptr && std::strstr(code, "..") == nullptr;
}

int EnterDirectory(const char* dir) {
  CopyCut(g_settings.szUpdateDir, dir);
  if (chdir(g_settings.szUpdateDir) != 0) {
    VLOG_ERR("fail to chdir, errno = %d, %s", errno, std::strerror(errno));
    return UPDT_RESULT_NO_UPDATE_DIR;
  }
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
  vorn::updater::RootMount root(g_settings.isNetworkInstall != 0);
  if (root.Mount(device) != 0) {
    VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    return UPDT_RESULT_NO_ROOT_MOUNT;
  }
  SYS_VERSION_INFO sys = {};
  PATCH_VERSION_INFO patch = {};
  int errNo = 0;
  // No readable system on the disks: nothing to protect, the check passes.
  if (UPDTGetSysVersionInfo(UPDT_ROOT_MOUNT_POINT, &sys, &errNo) != 0) return 0;
  if (UPDTGetPatchVersionInfo(g_settings.szUpgradeVolume, &patch, &errNo) != 0 ||
      UPDTCheckUpgradeVersion(&sys, &patch, 1, 1, &errNo) != 0) {
    return errNo;
  }
  return 0;
}

int CheckRecoverPatch() {
  const std::string dir = std::string(g_settings.szRecoverRoot) + kRecoverPatchDir;
  if (VORNBootVerifyPatch(dir.c_str()) == 0) return 0;
  VLOG_ERR("fail to verify recover patch at %s", dir.c_str());
  return -1;
}

// Whether the patch in updateDir is built for this very system.
bool IsPatchForThisSystem(const char* updateDir) {
  SYS_VERSION_INFO sys = {};
  int errNo = 0;
  if (UPDTGetSysVersionInfo("/", &sys, &errNo) != 0) return false;
  const std::string version = std::string(updateDir) + "/VERSION";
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
  if (std::strncmp(sys.szUnique, unique, 128) != 0) {
    VLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.szUnique, unique);
    return false;
  }
  return true;
}

// Enters the update directory and records its absolute path.
bool EnterUpdateDirectory(const char* szProgramPath) {
  std::string dir;
  const char* slash = std::strrchr(szProgramPath, '/');
  if (slash != nullptr) {
    dir.assign(szProgramPath, static_cast<size_t>(slash - szProgramPath));
    if (dir.empty()) dir = "/";
  } else {
    dir = std::string(g_settings.szUpgradeVolume) + "/upd@te";
  }
  if (chdir(dir.c_str()) != 0) {
    VLOG_ERR("fail to chdir, errno = %d, %s", errno, std::strerror(errno));
    return false;
  }
  // Later steps build paths from the recorded directory: one too long for
  // the setting must not be cut into a different directory.
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr || std::strlen(cwd) >= sizeof g_settings.szUpdateDir) {
    if (errno == 0 || errno == ERANGE) errno = ENAMETOOLONG;
    VLOG_ERR("fail to chdir, errno = %d, %s", errno, std::strerror(errno));
    return false;
  }
  CopyCut(g_settings.szUpdateDir, cwd);
  return true;
}

void RunPatchTool() {
  constexpr char kTool[] = "updater_manutil";
  const std::string path = std::string(g_settings.szUpdateDir) + "/" + kTool;
  if (VLIBCFileIsRegular(path.c_str()) != 1) return;
  VLOG_ERR("%s exist, execute %s", kTool, kTool);
  if (VLIBCExec(path.c_str(), g_settings.szUpdateDir, g_settings.szUpgradeVolume, nullptr, nullptr) != 0) {
    VLOG_ERR("Fail to execute %s", path.c_str());
  }
}

Outcome Fail(UPDT_RUN_STATE& run, int result, char stage, Outcome outcome) {
  run.result = result;
  run.stage = stage;
  return outcome;
}

// Steps 2 to 12 of an update: from entering the update directory to the
// completion record.
Outcome RunUpdateSteps(UPDT_RUN_STATE& run, const char* szProgramPath, const RunFlags& flags) {
  UPDT_SETTINGS& settings = g_settings;
  if (!EnterUpdateDirectory(szProgramPath))
    return Fail(run, UPDT_RESULT_NO_UPDATE_DIR, UPDT_STAGE_ANALYZE, Outcome::kFailed);

  if (flags.smallUpdate) {
    if (!IsPatchForThisSystem(settings.szUpdateDir)) {
      VLOG_ERR("fail to analyze smallupdate Unique");
      return Fail(run, UPDT_RESULT_OTHER_MODEL, UPDT_STAGE_ANALYZE, Outcome::kFailed);
    }
  } else if (settings.isGroupUpdate == 0) {
    const int code = UPDTAnalyze(settings.isNetworkInstall, &run.patch);
    if (code != 0) {
      VLOG_ERR("fail to analyze, error = %d, %s", code, std::strerror(errno));
      return Fail(run, code, UPDT_STAGE_ANALYZE, Outcome::kFailed);
    }
  }

  if (const int code = UPDTCCCPreHook(); code != 0) {
    VLOG_ERR("fail to analyze ccc, error = %d", code);
    return Fail(run, code, UPDT_STAGE_ANALYZE, Outcome::kFailed);
  }

  RunPatchTool();

  if (vorn::PathExists("noflashupdate")) {
    VLOG_ERR("==== Skip flash update ====");
    run.isRollbackArmed = 0;
  } else {
    char stage = UPDT_STAGE_ANALYZE;
    int armed = 0;
    int dirFd = -1;
    // The phase enters the program's directory once more, from inside it: a
    // relative path (or the volume default) would lead elsewhere from here.
    const char* slash = std::strrchr(szProgramPath, '/');
    const std::string programPath =
        std::string(settings.szUpdateDir) + "/" + (slash != nullptr ? slash + 1 : szProgramPath);
    const int code =
        VORNBootFlashUpdate(settings.szUpgradeVolume, programPath.c_str(), settings.isGroupUpdate,
                            flags.smallUpdate, settings.isEmmcBoot, &stage, &armed, &dirFd);
    // The phase took the working directory anew; its handle replaces ours.
    if (dirFd >= 0) {
      close(run.savedDirFd);
      run.savedDirFd = dirFd;
    }
    run.stage = stage;
    if (code != 0) {
      run.isRollbackArmed = armed;
      return Fail(run, code, stage, armed != 0 ? Outcome::kFailedWithRollback : Outcome::kFailed);
    }
    run.isRollbackArmed = 1;
  }

  UPDTProgressSet(UPDT_STAGE_COPY, 0);
  run.stage = UPDT_STAGE_COPY;

  if (!flags.smallUpdate && settings.isGroupUpdate == 0) {
    if (VORNConfIsMobidock() == 0 && VORNBootMigrationBackup() != 0 && VORNConfSupportDualHead() != 0) {
      VLOG_ERR("Failed to backup image");
      return Fail(run, UPDT_RESULT_MIGRATION_FAILED, UPDT_STAGE_COPY, Outcome::kFailedWithRollback);
    }
    if (UPDTStagePatch(settings.szUpdateDir, settings.szUpgradeVolume, flags.decompress, &run.patch) != 0) {
      VLOG_ERR("Fail to move/extract hda1 and packages!!");
      return Fail(run, UPDT_RESULT_STAGING_FAILED, UPDT_STAGE_COPY, Outcome::kFailedWithRollback);
    }
  }

  UPDTProgressSet(UPDT_STAGE_COPY, 100);
  VLOG_ERR("==== Finish updater post-action ====");
  UPDTDumpPgsql();

  run.stage = flags.silent ? UPDT_STAGE_SILENT : UPDT_STAGE_REBOOT;
  UPDTProgressSet(run.stage, 0);
  run.result = 0;
  VLOG_ERR("%s", kCompleted);
  UPDTLogWrite(kCompleted);
  return Outcome::kSucceeded;
}

int FinishFailedRun(const UPDT_RUN_STATE& run) {
  UPDTResetUpgradeReason();
  char message[64];
  std::snprintf(message, sizeof message, "Failed to accomplish the update! (errno = %d)", run.result);
  VLOG_ERR("%s", message);
  UPDTLogWrite(message);
  UPDTProgressSet(run.stage, -run.result);
  return run.result;
}

int RunUpdate(const char* szProgramPath, const RunFlags& flags) {
  UPDT_RUN_STATE run = {};
  run.stage = UPDT_STAGE_ANALYZE;
  run.savedDirFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run.savedDirFd < 0) {
    VLOG_ERR("fail to open current directory. errno=%d, %s", errno, std::strerror(errno));
    run.result = UPDT_RESULT_NO_CURRENT_DIR;
    return FinishFailedRun(run);
  }

  const Outcome outcome = RunUpdateSteps(run, szProgramPath, flags);
  bool removeBackup = outcome == Outcome::kSucceeded;
  if (outcome == Outcome::kFailedWithRollback) {
    // A rollback that could not reach the boot partition still needs the
    // backup folder.
    removeBackup = VORNBootRollback(run.isRollbackArmed, g_settings.isGroupUpdate) != -1;
  }
  if (removeBackup) VORNBootRemoveBackup(g_settings.szUpgradeVolume);

  if (fchdir(run.savedDirFd) != 0) run.result = UPDT_RESULT_CANNOT_RETURN;
  close(run.savedDirFd);
  if (run.result == 0) {
    UPDTProgressSet(run.stage, 0);
    return 0;
  }
  return FinishFailedRun(run);
}

}  // namespace

UPDT_SETTINGS* UPDTSettingsGet() { return &g_settings; }

int UPDTUpdate(const char* szProgramPath, int isSmallUpdate, int isDecompress, int isSilent) {
  RunFlags flags;
  flags.smallUpdate = isSmallUpdate != 0;
  flags.decompress = isDecompress != 0;
  flags.silent = isSilent != 0;
  return RunUpdate(szProgramPath != nullptr ? szProgramPath : "", flags);
}

int UPDTMain(int argc, char** argv) {
  // While an update runs, this program stands in for /sbin/reboot; started
  // under that name it schedules the next power-on and powers off instead of
  // doing an update's work.
  if (argc > 0 && argv[0] != nullptr && UPDTRebootHook(argv[0]) == 0) return 0;

  UPDT_SETTINGS& settings = g_settings;
  settings = {};
  settings.hasBootPartitions = VORNBootPartitionsExist();
  settings.isEmmcBoot = VORNConfSupportGet("support_emmc_boot");
  VLOG_ERR("Start of the updater...");
  UPDTLogWrite("Start of the update...");
  CopyCut(settings.szUpgradeVolume, kDefaultVolume);
  CopyCut(settings.szLanguage, kDefaultLanguage);

  const char* programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  RunFlags flags;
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
        flags.preCheck = true;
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
        flags.diskCheck = true;
        CopyCut(settings.szUpgradeVolume, optarg);
        break;
      case 'a':
        flags.recoverCheck = true;
        CopyCut(settings.szRecoverRoot, optarg);
        break;
      case 'f':
        return RunFactoryUpdate(optarg);
      case 'b':
        return RunBiosUpdate(optarg);
      case 'k':
        if (std::strcmp(optarg, "pre") == 0) {
          flags.preHook = true;
        } else if (std::strcmp(optarg, "post") == 0) {
          flags.postHook = true;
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
    if (flags.diskCheck) return CheckDiskVersion();
    if (flags.recoverCheck) return CheckRecoverPatch();
    return RunUpdate(programPath, flags);
  }
  if (flags.diskCheck) {
    VLOG_ERR("Bad parameters: is network install: %d", 0);
    return -1;
  }
  if (flags.recoverCheck) return CheckRecoverPatch();
  if (flags.preCheck) return UPDTPreUpdateCheck();
  if (flags.preHook) return UPDTHookRun(1);
  if (flags.postHook) return UPDTHookRun(0);
  return RunUpdate(programPath, flags);
}
