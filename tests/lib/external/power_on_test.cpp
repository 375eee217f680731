/*
 * Tests the pure helpers behind the power-on schedule. ToUniversalTime shifts each entry in use by
 * a west offset given in seconds; when the shift crosses midnight it rotates the entry's weekday
 * mask one day, wrapping bit 0 and bit 6 into each other. LocalOffsetWest reports the zone's
 * offset at a given instant, daylight saving included. Schedule and Of convert between the test's
 * Entry and the library's entry struct, so cases can be written as short initializers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/external/external.h"
#include "lib/external/power_on_internal.h"

namespace {

using vorn::external::ToUniversalTime;

struct Entry {
  // The field order matches the order used to initialize the library's entry: minute, hour,
  // weekdays.
  int minute, hour, weekdays;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.hour << ":" << e.minute << " mask 0x" << std::hex << e.weekdays << std::dec;
}

POWER_ON_SCHEDULE Schedule(const std::vector<Entry>& entries) {
  POWER_ON_SCHEDULE s{};
  s.count = static_cast<int32_t>(entries.size());
  s.enabled = 1;
  for (size_t i = 0; i < entries.size(); ++i) {
    s.entries[i] = {static_cast<uint8_t>(entries[i].minute), static_cast<uint8_t>(entries[i].hour),
                    static_cast<uint8_t>(entries[i].weekdays)};
  }
  return s;
}

Entry Of(const POWER_ON_ENTRY& e) { return {e.minute, e.hour, e.weekdays}; }

// Offsets count seconds west of Greenwich, so zones east of it are negative: India is -19800.
constexpr long kIndia = -(5 * 3600 + 30 * 60);  // 5:30 east of Greenwich
constexpr long kNewYork = 5 * 3600;
constexpr long kNewfoundland = 3 * 3600 + 30 * 60;

TEST(PowerOnSchedule, LocalEntriesBecomeUniversalTime) {
  struct Case {
    const char* name;
    long west;
    Entry local;
    Entry utc;
  };
  // Worked cases: 12:10 - 5:30 = 06:40; 22:00 + 5:00 = 03:00 on the next day, moving bits 6 and 2
  // to bits 0 and 3; 20:45 + 3:30 = 00:15 on the next day, moving 0x10 to 0x20; a full mask 0x7F
  // stays full.
  const Case cases[] = {
      {"same day", kIndia, {30, 23, 1 << 6}, {0, 18, 1 << 6}},
      {"day before", kIndia, {0, 2, 1 << 0}, {30, 20, 1 << 6}},
      {"minutes borrow an hour", kIndia, {10, 12, 0x01}, {40, 6, 0x01}},
      {"every day stays every day", kIndia, {0, 1, 0x7F}, {30, 19, 0x7F}},
      {"day after", kNewYork, {0, 22, 1 << 6 | 1 << 2}, {0, 3, 1 << 0 | 1 << 3}},
      {"minutes carry an hour", kNewfoundland, {45, 20, 0x10}, {15, 0, 0x20}},
      {"universal time", 0, {59, 23, 0x55}, {59, 23, 0x55}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const POWER_ON_SCHEDULE utc = ToUniversalTime(Schedule({c.local}), c.west);
    EXPECT_EQ(utc.count, 1);
    EXPECT_EQ(utc.enabled, 1);
    EXPECT_EQ(Of(utc.entries[0]), c.utc);
  }
}

// Only the entries in use are converted, never more than the record holds;
// the rest of the record is zero.
TEST(PowerOnSchedule, CountBoundsTheConversion) {
  POWER_ON_SCHEDULE local = Schedule({{0, 2, 1}, {0, 3, 1}});
  // Filler past the two real entries must never reach the result.
  for (int i = 2; i < POWER_ON_ENTRY_MAX; ++i) local.entries[i] = {7, 7, 7};
  // Counts -5 and 1000 check that conversion is clamped to 0..POWER_ON_ENTRY_MAX entries, while
  // the count field itself is copied unchanged.
  for (const int count : {2, 0, -5, 1000}) {
    SCOPED_TRACE(count);
    local.count = count;
    const POWER_ON_SCHEDULE utc = ToUniversalTime(local, kIndia);
    EXPECT_EQ(utc.count, count);
    const int used = count < 0 ? 0 : count > POWER_ON_ENTRY_MAX ? POWER_ON_ENTRY_MAX : count;
    for (int i = used; i < POWER_ON_ENTRY_MAX; ++i) {
      ASSERT_EQ(Of(utc.entries[i]), (Entry{0, 0, 0})) << i;
    }
    if (used == 2) {
      // 03:00 - 5:30 = 21:30 on the day before, so bit 0 moves to bit 6.
      EXPECT_EQ(Of(utc.entries[1]), (Entry{30, 21, 1 << 6}));
    }
  }
}

// Sets TZ for its lifetime and restores the old value on destruction, calling tzset after each
// change so the C library rereads it; an empty saved value is restored as no TZ at all.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_;
};

std::time_t Utc(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  // timegm reads the fields as universal time whatever TZ is set to.
  return timegm(&tm);
}

TEST(PowerOnSchedule, OffsetOfTheLocalZoneWithDaylightSaving) {
  struct Case {
    const char* tz;
    std::time_t when;
    long west;
  };
  const Case cases[] = {
      {"IST-5:30", Utc(2024, 7, 1), kIndia},
      {"UTC0", Utc(2024, 7, 1), 0},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2024, 1, 15), 5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2024, 7, 1), 4 * 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2024, 7, 1), -2 * 3600},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", Utc(2024, 12, 1), -13 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    TimeZone zone(c.tz);
    EXPECT_EQ(vorn::external::LocalOffsetWest(c.when), c.west);
  }
}

TEST(PowerOnSchedule, NullScheduleIsRefused) {
  // The record is cleared first, so VLIBC_ERR_PARAM can only come from the null-schedule call.
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VORNExternalAutoPowerOnHwSet(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
}

}  // namespace
