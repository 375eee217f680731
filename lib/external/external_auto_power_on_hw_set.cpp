#include <sys/ioctl.h>

#include <algorithm>
#include <ctime>

#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/external/external.h"
#include "lib/external/power_on_internal.h"
#include "lib/hw.h"

namespace {

constexpr char kModule[] = "external_auto_power_on_hw_set";
constexpr unsigned long kBiosSetPowerOn = 0xC1344B13;
constexpr int kEventPowerOnEnabled = 0x5700;
constexpr int kEventPowerOnDisabled = 0x5701;

constexpr int FloorMod(int value, int divisor) { return (value % divisor + divisor) % divisor; }

// The mask with every day moved by shift days (bit 6 wraps to bit 0).
uint8_t ShiftWeekdays(uint8_t mask, int shift) {
  shift = FloorMod(shift, 7);
  uint8_t out = 0;
  for (int day = 0; day < 7; ++day) {
    if (mask & (1u << day)) out = static_cast<uint8_t>(out | (1u << ((day + shift) % 7)));
  }
  return out;
}

}  // namespace

namespace vorn::external {

long LocalOffsetWest(std::time_t now) {
  tzset();
  long west = timezone;
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr && local.tm_isdst > 0) {
    // The daylight shift: how far the same wall-clock time lies when read as
    // standard time.
    local.tm_isdst = 0;
    const std::time_t as_standard = std::mktime(&local);
    if (as_standard != static_cast<std::time_t>(-1)) west -= static_cast<long>(as_standard - now);
  }
  return west;
}

POWER_ON_SCHEDULE ToUniversalTime(const POWER_ON_SCHEDULE& local, long offsetWest) {
  POWER_ON_SCHEDULE utc{};
  utc.count = local.count;
  utc.enabled = local.enabled;
  // Whole hours and minutes, both truncated towards zero with the same sign.
  const int hours = static_cast<int>(offsetWest / 3600);
  const int minutes = static_cast<int>(offsetWest % 3600 / 60);
  const int count = std::clamp(local.count, 0, POWER_ON_ENTRY_MAX);
  for (int i = 0; i < count; ++i) {
    const POWER_ON_ENTRY& in = local.entries[i];
    POWER_ON_ENTRY& out = utc.entries[i];
    const int m = in.minute + minutes;
    int h = in.hour;
    if (m < 0) --h;
    if (m >= 60) ++h;
    out.minute = static_cast<uint8_t>(FloorMod(m, 60));
    const int t = h + hours + 24;
    out.hour = static_cast<uint8_t>(FloorMod(t, 24));
    // 0: the day before, 1: the same day, 2: the day after.
    out.weekdays = ShiftWeekdays(in.weekdays, (t - FloorMod(t, 24)) / 24 - 1);
  }
  return utc;
}

}  // namespace vorn::external

int VORNExternalAutoPowerOnHwSet(const POWER_ON_SCHEDULE* pSchedule) {
  if (pSchedule == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  vorn::UniqueFd bios(VORNBiosOpen());
  if (!bios) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  // The driver may write the record back; the caller's copy stays as given.
  POWER_ON_SCHEDULE request =
      pSchedule->enabled == 0
          ? *pSchedule
          : vorn::external::ToUniversalTime(*pSchedule, vorn::external::LocalOffsetWest(std::time(nullptr)));
  if (ioctl(bios.get(), kBiosSetPowerOn, &request) < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_EXEC);
    return -1;
  }
  bios.reset();
  // The schedule is in place; whether the controller heard of it changes nothing.
  (void)VORNHwEventNotify(pSchedule->enabled == 0 ? kEventPowerOnDisabled : kEventPowerOnEnabled, 0, nullptr);
  return 0;
}
