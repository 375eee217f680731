// Staging of the patch's archives on the upgrade volume for the next boot.
#pragma once

#include "updater/updater_util.h"

// Stages the root archive of szUpdateDir (decompressed when isDecompress is
// non-zero or the volume has room) and its companion archives under
// szVolume. Returns 0; -1 after removing what it staged.
[[nodiscard]] int UPDTStagePatch(const char* szUpdateDir, const char* szVolume, int isDecompress,
                                 const PATCH_VERSION_INFO* pPatch);
