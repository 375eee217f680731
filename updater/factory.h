// The factory partition "/dev/vornboot1", which holds a second copy of the
// boot files.
#pragma once

// The factory partition step of an update, also run alone by "-f DIR" in
// DIR. No model of this system needs a factory upgrade: logs the hardware
// version ("This model <version> needs no factory upgrade", or "Failed to get
// HW version") and returns 0 without touching the partition.
[[nodiscard]] int VORNFactoryUpdate();

// The special refresh of a group update whose patch carries
// ".update_vornboot1": copies "rd.gz", "zImage" and "grub.conf" of the current
// directory onto the factory partition ("grub.conf" into "boot/grub/"), with
// "/bin/cp -af". A failed mount or copy costs one of five attempts. Returns 0
// once an attempt copied all three, -1 after five failed attempts.
[[nodiscard]] int VORNFactoryRefresh();
