// Entry of the updater program: the command line, the run modes, and the
// update sequence.
//
// Command line: updater [options], options "hgxspv:r:d:a:f:b:k:l:" taken
// left to right; -h, -b and -f act when they are met. The exit status is the
// run's result modulo 256.
#pragma once

// The process-wide settings, filled from the defaults and the command line
// before a run mode starts, and read by the steps of the run. Longer
// arguments are cut to the field sizes.
struct UPDT_SETTINGS {
  char szUpgradeVolume[32];  // "/volume1"; -v, -r, -d; "/tmp" for -g on eMMC boot
  char szUpdateDir[256];     // -b, -f; the absolute update directory once an update starts
  char szLanguage[8];        // "enu"; -l
  char szProgramPath[1024];  // -p: the path the program was started by
  char szRecoverRoot[32];    // -a
  int isGroupUpdate;         // -g
  int isEmmcBoot;            // the model boots from eMMC
  int isNetworkInstall;      // running in the installer environment (no "/initrd")
  int hasBootPartitions;     // the boot partitions are present
};

// The settings of this process.
[[nodiscard]] UPDT_SETTINGS* UPDTSettingsGet();

// Runs the program with its command line and returns its result: 0, an
// update result code, or -1 for a refused command line.
[[nodiscard]] int UPDTMain(int argc, char** argv);

// Runs a regular update, or with isSmallUpdate a small update (-r), or with
// the group update setting a group update (-g), of the patch in the directory
// of szProgramPath ("<upgrade volume>/upd@te" when it holds no "/").
// isDecompress (-x) always decompresses the root archive; isSilent (-s)
// reports completion with the letter S instead of R. Returns 0 or the update
// result code, which the progress file also carries (negated) when not 0.
[[nodiscard]] int UPDTUpdate(const char* szProgramPath, int isSmallUpdate, int isDecompress, int isSilent);
