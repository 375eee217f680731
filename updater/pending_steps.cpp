// Steps of the update that this build does not carry yet. Each one says so in
// the system log and reports a failure, so that no run mode that depends on
// one of them can end as a success.
#include "lib/log.h"
#include "updater/bios_update.h"
#include "updater/boot_flash.h"
#include "updater/factory.h"
#include "updater/stage.h"
#include "updater/updater_util.h"

namespace {

constexpr char kModule[] = "pending_steps";

void LogMissing(const char* szStep) { VLOG_ERR("%s: not available in this build", szStep); }

}  // namespace

int VORNBootFlashUpdate(const char* /*szVolume*/, const char* /*szProgramPath*/, int /*isGroupUpdate*/,
                        int /*isSmallUpdate*/, int /*isEmmcBoot*/, char* pStage, int* pRollbackArmed,
                        int* pSavedDirFd) {
  LogMissing(__func__);
  if (pStage != nullptr) *pStage = 'A';
  if (pRollbackArmed != nullptr) *pRollbackArmed = 0;
  if (pSavedDirFd != nullptr) *pSavedDirFd = -1;
  return -1;
}

int VORNBootMigrationBackup() {
  LogMissing(__func__);
  return -1;
}

int VORNBootRollback(int /*isRollbackArmed*/, int /*isGroupUpdate*/) {
  LogMissing(__func__);
  return -1;
}

void VORNBootRemoveBackup(const char* /*szVolume*/) { LogMissing(__func__); }

int VORNFactoryUpdate() {
  LogMissing(__func__);
  return -1;
}

int VORNBiosUpdate() {
  LogMissing(__func__);
  return -1;
}

int UPDTStagePatch(const char* /*szUpdateDir*/, const char* /*szVolume*/, int /*isDecompress*/,
                   const PATCH_VERSION_INFO* /*pPatch*/) {
  LogMissing(__func__);
  return -1;
}
