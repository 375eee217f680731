// The arithmetic of the next power-on time, apart from the clocks it is read
// from.
#pragma once

#include "lib/external/external.h"

namespace vorn::updater::reboot {

// The one-entry, enabled, every-day schedule `leadMinutes` ahead of the clock
// time hour:minute:second, one minute later still when the second is past
// 29, wrapping at the hour and at midnight.
[[nodiscard]] POWER_ON_SCHEDULE NextPowerOn(int hour, int minute, int second, int leadMinutes);

}  // namespace vorn::updater::reboot
