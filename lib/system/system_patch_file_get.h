// The system patch files of an update directory: its regular files except
// the root archive, the companion archives, the checksum file and the flash
// boot loader, which are kept elsewhere or not at all.
#pragma once

#include <stddef.h>

#include "../api.h"

// One name slot of VORNSystemPatchFileGet, terminator included.
#define VORN_PATCH_FILE_NAME_SLOT 64

VORN_BEGIN_DECLS

// Lists the regular files of szDir (in the order the directory yields them,
// entries of unreported type skipped) except "hda1.tgz", "indexdb.txz",
// "vornhdpack_img.txz", "checksum.vorn" and "RedBoot.msys" into the slots of
// rgszPathInfo, whose size in bytes is cbPathInfo (the slots that fit
// wholly are used), and stores their number in *pCount. A name too long for
// a slot is left out with a message.
// Returns 0; -1 for a null argument or a zero cbPathInfo; -5 when szDir
// cannot be opened (slots and count untouched); -7 when there are more names
// than slots, with the names that fitted and their count kept.
VORN_NODISCARD VORN_API int VORNSystemPatchFileGet(const char* szDir,
                                                   char (*rgszPathInfo)[VORN_PATCH_FILE_NAME_SLOT],
                                                   size_t cbPathInfo, int* pCount);

VORN_END_DECLS
