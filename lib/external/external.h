// The appliance's hardware controller as seen from outside the system: the
// automatic power-on schedule kept by the BIOS driver.
#pragma once

#include <stdint.h>

#include "../api.h"

// One time of the week at which the appliance switches itself on.
typedef struct POWER_ON_ENTRY {
  uint8_t minute;    // 0 to 59
  uint8_t hour;      // 0 to 23
  uint8_t weekdays;  // bits 0 to 6, one per day, consecutive days in consecutive bits (6 wraps to 0)
} POWER_ON_ENTRY;

#define POWER_ON_ENTRY_MAX 100

// The schedule record in the layout the BIOS driver expects (308 bytes).
typedef struct POWER_ON_SCHEDULE {
  int32_t count;    // entries used
  int32_t enabled;  // 0: automatic power-on off
  POWER_ON_ENTRY entries[POWER_ON_ENTRY_MAX];
} POWER_ON_SCHEDULE;
#ifdef __cplusplus
static_assert(sizeof(POWER_ON_SCHEDULE) == 308, "the BIOS driver's layout");
#else
_Static_assert(sizeof(POWER_ON_SCHEDULE) == 308, "the BIOS driver's layout");
#endif

VORN_BEGIN_DECLS

// Hands the schedule, given in local time, to the BIOS driver "/dev/vornbios",
// which keeps it in universal time; then tells the hardware controller that
// automatic power-on is switched on (event 0x5700) or off (0x5701). A
// switched-off schedule goes as it is; a switched-on one is converted entry by
// entry (at most POWER_ON_ENTRY_MAX; a negative count converts none), moving
// the weekday bits when the time crosses midnight. pSchedule is not changed.
// Returns 0; -1 for a null schedule (VLIBC_ERR_PARAM), a driver that cannot be
// opened (VLIBC_ERR_OPEN) or refuses the schedule (VLIBC_ERR_EXEC).
VORN_NODISCARD VORN_API int VORNExternalAutoPowerOnHwSet(const POWER_ON_SCHEDULE* pSchedule);

VORN_END_DECLS
