/*
 * Opens the BIOS driver device for reading and writing, close-on-exec.
 */
#include <fcntl.h>

#include "lib/hw.h"

int VORNBiosOpen() { return open("/dev/vornbios", O_RDWR | O_CLOEXEC); }
