// The process-wide settings of the updater: filled from the defaults and the
// command line before a run mode starts. The update itself takes them once,
// into its run context; the public operations that stand alone read them
// here.
#pragma once

// Longer arguments are cut to the field sizes.
struct UPDT_SETTINGS {
  char szUpgradeVolume[32];  // "/volume1"; -v, -r, -d; "/tmp" for -g on eMMC boot
  char szUpdateDir[256];     // -b, -f; the absolute update directory once an update starts
  char szLanguage[8];        // "enu"; -l
  char szProgramPath[1024];  // -p: the path the program was started by
  char szRecoverRoot[32];    // -a
  int isGroupUpdate;         // -g
  int isEmmcBoot;            // the model boots from eMMC
  int isNetworkInstall;      // running in the installer environment (no "/initrd")
};

// The settings of this process.
[[nodiscard]] UPDT_SETTINGS* UPDTSettingsGet();
