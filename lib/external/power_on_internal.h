// The time-zone arithmetic of the power-on schedule, apart from the driver so
// that it can be checked for any zone.
#pragma once

#include <ctime>

#include "lib/external/external.h"

namespace vorn::external {

// Seconds west of universal time of the local zone at now, daylight saving
// included (east of Greenwich is negative).
[[nodiscard]] long LocalOffsetWest(std::time_t now);

// The enabled schedule local, given offsetWest seconds west of universal time,
// as the driver keeps it in universal time: count and enabled copied, the
// first count entries (at most POWER_ON_ENTRY_MAX) converted, the rest zero.
[[nodiscard]] POWER_ON_SCHEDULE ToUniversalTime(const POWER_ON_SCHEDULE& local, long offsetWest);

}  // namespace vorn::external
