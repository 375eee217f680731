// The state of one update, built once by the update driver and handed by
// reference to each of its steps: what the command line asked for, where
// the patch lies, the directory to go back to, the version records, the
// boot-device phase, and how the run stands.
#pragma once

#include <string>

#include "lib/base/unique_fd.h"
#include "updater/boot_flash.h"
#include "updater/settings.h"
#include "updater/stage.h"
#include "updater/status.h"
#include "updater/updater_util.h"

namespace vorn::updater {

// The flags of one update from the command line, all off by default.
struct RunFlags {
  bool smallUpdate = false;  // -r
  bool decompress = false;   // -x
  bool silent = false;       // -s
};

struct RunContext {
  RunContext(const UPDT_SETTINGS& settingsIn, RunFlags flagsIn)
      : settings(settingsIn),
        flags(flagsIn),
        boot(BootPhaseOptions{settingsIn.szUpgradeVolume, settingsIn.isGroupUpdate != 0, flagsIn.smallUpdate,
                              settingsIn.isEmmcBoot != 0, [volume = std::string(settingsIn.szUpgradeVolume)] {
                                return DropStagedUpgrade(volume);
                              }}) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  [[nodiscard]] bool groupUpdate() const { return settings.isGroupUpdate != 0; }
  [[nodiscard]] bool networkInstall() const { return settings.isNetworkInstall != 0; }
  [[nodiscard]] const char* volume() const { return settings.szUpgradeVolume; }

  const UPDT_SETTINGS& settings;
  const RunFlags flags;

  // The directory that was current when the run began: it goes back there at
  // the end.
  UniqueFd returnDir;
  // The update directory, entered, as an absolute path; the patch's version
  // record is read from it.
  std::string updateDir;
  VersionRecords versions{""};
  // Fills and keeps the boot image table; the rollback works from it.
  BootPhase boot;

  int result = 0;                   // the update result code, 0 while all is well
  char stage = UPDT_STAGE_ANALYZE;  // the progress stage letter in force
};

}  // namespace vorn::updater
