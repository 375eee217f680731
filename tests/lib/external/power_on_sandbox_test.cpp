// The power-on schedule as the emulated BIOS driver receives it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/external/external.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::sandbox::Sandbox;

// Each byte becomes two lower-case digits, high nibble first, so byte 0xC1 gives "c1" and the
// result is twice size long.
std::string Hex(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char b = static_cast<const unsigned char*>(data)[i];
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The BIOS log line the sandbox records for a schedule request: the request number, then the raw
// bytes of the whole struct.
std::string ScheduleLine(const POWER_ON_SCHEDULE& s) { return "0xC1344B13 " + Hex(&s, sizeof s); }

// The record of a hardware event without data.
std::string EventLine(int event) {
  // A 144-byte zero record with the event number stored low byte first: 0x5700 gives record[0] =
  // 0x00 and record[1] = 0x57.
  unsigned char record[144] = {};
  record[0] = static_cast<unsigned char>(event & 0xFF);
  record[1] = static_cast<unsigned char>(event >> 8);
  return "0xC0904B01 " + Hex(record, sizeof record);
}

POWER_ON_SCHEDULE LocalSchedule(int enabled) {
  POWER_ON_SCHEDULE s{};
  s.count = 2;
  s.enabled = enabled;
  // Entries are {minute, hour, weekday mask}: 23:30 on bit 6, and 02:00 on bit 0.
  s.entries[0] = {30, 23, 1 << 6};
  s.entries[1] = {0, 2, 1 << 0};
  return s;
}

class PowerOn : public testing::Test {
 protected:
  void SetUp() override {
    vorn::sandbox::Description desc;
    desc.vorninfo = {{"supportuart2", "no"}};
    desc.stand_ins = false;
    desc.require_tools = true;
    ASSERT_TRUE(sb_.Start(desc)) << sb_.Error();
  }
  Sandbox sb_;
};

// 5 hours 30 minutes east of universal time, no daylight saving.
TEST_F(PowerOn, EnabledScheduleIsStoredInUniversalTime) {
  EXPECT_EQ(sb_.Run([] {
    setenv("TZ", "IST-5:30", 1);
    const POWER_ON_SCHEDULE local = LocalSchedule(1);
    // The copy shows that the caller's struct comes back unchanged after the conversion.
    const POWER_ON_SCHEDULE copy = local;
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&local), 0);
    EXPECT_EQ(std::memcmp(&local, &copy, sizeof local), 0) << "the caller's schedule changed";
  }),
            0);
  POWER_ON_SCHEDULE utc{};
  utc.count = 2;
  utc.enabled = 1;
  // 23:30 minus 5:30 is 18:00 on the same day; 02:00 minus 5:30 is 20:30 on the day before, so bit
  // 0 wraps to bit 6.
  utc.entries[0] = {0, 18, 1 << 6};
  utc.entries[1] = {30, 20, 1 << 6};
  EXPECT_EQ(sb_.BiosLog(), (std::vector<std::string>{ScheduleLine(utc), EventLine(0x5700)}));
}

TEST_F(PowerOn, DisabledScheduleGoesAsItIs) {
  EXPECT_EQ(sb_.Run([] {
    setenv("TZ", "IST-5:30", 1);
    const POWER_ON_SCHEDULE local = LocalSchedule(0);
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&local), 0);
  }),
            0);
  // A disabled schedule is sent with its local times unconverted and is followed by event 0x5701
  // instead of 0x5700.
  EXPECT_EQ(sb_.BiosLog(), (std::vector<std::string>{ScheduleLine(LocalSchedule(0)), EventLine(0x5701)}));
}

TEST_F(PowerOn, RefusedScheduleSendsNoEvent) {
  // The schedule request is made to fail; the function must then return -1 with VLIBC_ERR_EXEC,
  // and the log holds only that request, with no event line after it.
  ASSERT_TRUE(sb_.SetBiosFailures({{0xC1344B13, 22}}));
  EXPECT_EQ(sb_.Run([] {
    const POWER_ON_SCHEDULE local = LocalSchedule(1);
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&local), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_EXEC);
  }),
            0);
  EXPECT_EQ(sb_.BiosLog().size(), 1u);
}

TEST_F(PowerOn, NoDriver) {
  EXPECT_EQ(sb_.Run([] {
    // The driver node is detached and removed, so opening it fails with VLIBC_ERR_OPEN.
    ASSERT_EQ(umount2("/dev/vornbios", MNT_DETACH), 0);
    ASSERT_EQ(unlink("/dev/vornbios"), 0);
    const POWER_ON_SCHEDULE local = LocalSchedule(1);
    EXPECT_EQ(VORNExternalAutoPowerOnHwSet(&local), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
  }),
            0);
}

}  // namespace
