// The factory partition step of an update.
#pragma once

// Updates the factory partition from the current directory. Returns 0 or a
// failure.
[[nodiscard]] int VORNFactoryUpdate();
