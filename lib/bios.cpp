/*
 * Opens the device node "/dev/vornbios" for reading and writing, closed on exec.
 */
#include <fcntl.h>

#include "lib/hw.h"

namespace {
constexpr char kModule[] = "bios";
}  // namespace

// The new descriptor, or -1 with errno set when open fails.
int VORNBiosOpen() { return open("/dev/vornbios", O_RDWR | O_CLOEXEC); }
