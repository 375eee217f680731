// Data volume paths: "/volume1", "/volumeUSB1/usbshare1-1", ... and what kind
// of storage each names.
#pragma once

#include <stdint.h>

#include "api.h"

// Volume types, bit values.
#define VOLUME_TYPE_INTERNAL 1  // "/volume%d", also "/volume%d.snap_%d"
#define VOLUME_TYPE_X 2         // "/volumeX%d"
#define VOLUME_TYPE_USB 4       // "/volumeUSB%d", shares "usbshare..."
#define VOLUME_TYPE_SATA 8      // "/volumeSATA%d", "/volumeSATA/satashare"
#define VOLUME_TYPE_GLUSTER 64  // "/volumeGluster%d"

// A data volume's number and type. Callers clear it before parsing: a path
// that is not a volume path leaves it as it was, so type 0 means no volume.
typedef struct VOLUME_ID {
  int32_t number;
  int32_t type;
} VOLUME_ID;

// The root of the volume or share a path lies on.
typedef struct VOLUME_ROOT {
  char szRoot[128];
  int32_t type;
} VOLUME_ROOT;

VORN_BEGIN_DECLS

// Tells which volume szPath names, by its prefix: "/volumeX", "/volumeUSB",
// "/volumeSATA", "/volumeGluster", "/volume" (tested in this order). After
// "/volume" and "/volumeX" only decimal digits may follow up to the next "/"
// (none at all gives number 0); after the others the number ends at the
// first non-digit. Returns 1 with *pVolumeId filled, 0 (logged at debug
// priority) when szPath is not a volume path or its number does not fit an
// int32, -1 with VLIBC_ERR_PARAM for a null argument.
VORN_NODISCARD VORN_API int VORNVolumePathParse(const char* szPath, VOLUME_ID* pVolumeId);

// Writes into *pVolumeRoot the root of the volume or share holding szPath and
// its type: a snapshot "/volume2.snap_5", "/volume1", "/volumeGluster1",
// "/volumeX1", a USB share "/volumeUSB1/usbshare1-2" or "/volumeUSB1/usbshare
// <name>", a SATA share "/volumeSATA1/satashare1-2", "/volumeSATA1/satashare",
// "/volumeSATA/satashare1-2" or "/volumeSATA/satashare" (first match in that
// order; a volume number is read as scanf's "%d" reads it). Returns 0; -1
// when szPath lies on no volume, when the root would not fit szRoot
// (VLIBC_ERR_BUFFER_SMALL), or for a null argument (VLIBC_ERR_PARAM). The
// record is written only on success.
VORN_NODISCARD VORN_API int VORNVolumePathRootGet(const char* szPath, VOLUME_ROOT* pVolumeRoot);

VORN_END_DECLS
