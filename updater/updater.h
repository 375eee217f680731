// Entry of the updater program: the command line, the run modes, and the
// update sequence.
//
// Command line: updater [options], options "hgxspv:r:d:a:f:b:k:l:" taken
// left to right; -h, -b and -f act when they are met. The exit status is the
// run's result modulo 256.
#pragma once

#include "updater/settings.h"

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

// Puts the old boot images back from the backup folder and removes the staged
// archives, after a failed update whose boot-device phase (VORNBootFlashUpdate
// of this process) armed the rollback; nothing when isRollbackArmed is 0 or
// isGroupUpdate is not. Returns -1 when the backup folder must stay: the boot
// partition cannot be mounted (the staged archives then stay too), or not
// every old image could be put back (the folder holds the only copy);
// otherwise 0.
[[nodiscard]] int VORNBootRollback(int isRollbackArmed, int isGroupUpdate);
