// The system partition's device follows the model's description.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "lib/disk/disk.h"
#include "lib/error.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::sandbox::Sandbox;

TEST(SysDevicePath, ByRaidAndSasSupport) {
  struct Case {
    const char* raid;
    const char* sas;
    const char* device;  // null: refused
  };
  const Case cases[] = {
      {"yes", "no", "/dev/md0"},
      {"yes", "yes", "/dev/md0"},
      {"no", "no", "/dev/sda1"},
      {"no", "yes", nullptr},
  };
  // One sandbox serves every case: each case rewrites the config file in place instead of starting
  // a new sandbox.
  Sandbox sb;
  vorn::sandbox::Description desc;
  desc.emulator.enabled = false;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("raid=") + c.raid + " sas=" + c.sas);
    ASSERT_TRUE(sb.WriteFile("/etc.defaults/vorninfo.conf",
                             std::string("supportraid=\"") + c.raid + "\"\nsupportsas=\"" + c.sas + "\"\n"));
    // Clearing the log per case lets the refused case demand exactly one line, its own.
    ASSERT_TRUE(sb.ClearSyslog());
    EXPECT_EQ(sb.Run([&] {
      // The preset text shows whether a refused call wrote into the buffer.
      char device[32] = "untouched";
      if (c.device == nullptr) {
        EXPECT_EQ(VORNDiskSysDevicePathGet(device, sizeof device), -1);
        EXPECT_STREQ(device, "untouched");
      } else {
        EXPECT_EQ(VORNDiskSysDevicePathGet(device, sizeof device), 0);
        EXPECT_STREQ(device, c.device);
      }
    }),
              0);
    // The combination raid "no" with sas "yes" must log exactly one LOG_ERR line that carries the
    // quoted message.
    if (c.device == nullptr) {
      const auto lines = sb.SyslogLines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].priority, LOG_ERR);
      EXPECT_NE(
          lines[0].text.find(" SAS model should goes here ! Please check vorninfo.conf or implement 1 bay "
                             "sas logic here"),
          std::string::npos);
    }
  }
}

// A device path cut to fit would name another device.
TEST(SysDevicePath, BufferTooSmallForThePath) {
  Sandbox sb;
  vorn::sandbox::Description desc;
  desc.emulator.enabled = false;
  desc.vorninfo = {{"supportraid", "no"}, {"supportsas", "no"}};
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  EXPECT_EQ(sb.Run([] {
    // Nine bytes are one short of the ten that "/dev/sda1" and its terminator need, so the call
    // must fail and leave the buffer as it was.
    char device[9] = "untouch";
    EXPECT_EQ(VORNDiskSysDevicePathGet(device, sizeof device), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BUFFER_SMALL);
    EXPECT_STREQ(device, "untouch");
    // Ten bytes is the exact fit and succeeds.
    char exact[10];
    EXPECT_EQ(VORNDiskSysDevicePathGet(exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "/dev/sda1");
  }),
            0);
}

}  // namespace
