// The BIOS step of an update.
#pragma once

// Flashes the BIOS image of the current directory. Returns 0 when flashed or
// when no image is provided, -1 on failure.
[[nodiscard]] int VORNBiosUpdate();
