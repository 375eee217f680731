// Hardware events reach the controller on the model's own way: bytes on the
// serial line "/dev/ttyS1" (recorded by a pseudo-terminal in the sandbox), or
// a record through the emulated BIOS driver.
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/hw.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::sandbox::Sandbox;

constexpr char kSerial[] = "/dev/ttyS1";
constexpr char kAcm[] = "/dev/ttyACM0";

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::string LittleEndian64(int64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
  return bytes;
}

// The BIOS log line of a hardware event record.
std::string EventLine(int event, int64_t length, const std::string& data) {
  std::string field = data;
  field.resize(128, '\0');
  return "0xC0904B01 " + Hex(LittleEndian64(event) + LittleEndian64(length) + field);
}

vorn::sandbox::Description Model(const char* uart2, const char* acm) {
  vorn::sandbox::Description desc;
  desc.vorninfo = {{"supportuart2", uart2}, {"support_acm", acm}};
  desc.ptys = {kSerial, kAcm};
  desc.stand_ins = false;
  desc.require_tools = true;
  return desc;
}

// All bytes a recorded line carried, in hex, once at least `size` of them
// (in hex digits) have arrived: the recorder logs a moment after the writer
// is done, and writes in quick succession may come as one chunk.
std::string PtyBytes(Sandbox& sb, const char* device, size_t size) {
  std::string bytes;
  for (int i = 0; i < 200 && bytes.size() < size; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bytes.clear();
    std::istringstream log(sb.PtyLog(device));
    std::string line;
    while (std::getline(log, line)) {
      const size_t at = line.rfind(" bytes=");
      if (at != std::string::npos) bytes += line.substr(at + 7);
    }
  }
  return bytes;
}

bool Logged(Sandbox& sb, const std::string& text) {
  for (const auto& line : sb.SyslogLines()) {
    if (line.priority == LOG_ERR && line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(HwEventNotify, SerialModelWritesTheEventBytesAt9600Baud) {
  Sandbox sb;
  ASSERT_TRUE(sb.Start(Model("yes", "no"))) << sb.Error();
  EXPECT_EQ(sb.Run([] { EXPECT_EQ(VORNHwEventNotify(0x5700, 0, nullptr), 0); }), 0);
  EXPECT_EQ(PtyBytes(sb, kSerial, 2), "73");
  const std::string log = sb.PtyLog(kSerial);
  EXPECT_EQ(log.rfind("speed=9600 csize=8 parity=n cstopb=1 icanon=0 echo=0 ", 0), 0u) << log;
  EXPECT_TRUE(sb.BiosLog().empty());
}

TEST(HwEventNotify, DriverModelPassesTheEventRecord) {
  Sandbox sb;
  ASSERT_TRUE(sb.Start(Model("no", "no"))) << sb.Error();
  EXPECT_EQ(sb.Run([] {
    EXPECT_EQ(VORNHwEventNotify(0x5700, 0, nullptr), 0);
    EXPECT_EQ(VORNHwEventNotify(0x4002, 5, "abc\0d"), 0);
    EXPECT_EQ(VORNHwEventNotify(0x4003, -1, "ignored"), 0);  // sends nothing
  }),
            0);
  EXPECT_EQ(sb.BiosLog(), (std::vector<std::string>{EventLine(0x5700, 0, ""), EventLine(0x4002, 5, "abc")}));
  EXPECT_EQ(sb.PtyLog(kSerial), "");
}

// "supportuart2" counts only when written exactly so.
TEST(HwEventNotify, SerialFlagIsCaseSensitive) {
  Sandbox sb;
  ASSERT_TRUE(sb.Start(Model("YES", "no"))) << sb.Error();
  EXPECT_EQ(sb.Run([] { EXPECT_EQ(VORNHwEventNotify(0x5701, 0, nullptr), 0); }), 0);
  EXPECT_EQ(sb.BiosLog(), std::vector<std::string>{EventLine(0x5701, 0, "")});
  EXPECT_EQ(sb.PtyLog(kSerial), "");
}

TEST(HwEventNotify, AcmModelAlsoGetsTheFrontPanelByte) {
  Sandbox sb;
  ASSERT_TRUE(sb.Start(Model("yes", "yes"))) << sb.Error();
  EXPECT_EQ(sb.Run([] {
    EXPECT_EQ(VORNHwEventNotify(0x5205, 0, nullptr), 0);
    EXPECT_EQ(VORNHwEventNotify(0x5700, 0, nullptr), 0);  // not an ACM event
  }),
            0);
  EXPECT_EQ(PtyBytes(sb, kSerial, 8), "4c413173");  // "LA1", "s"
  EXPECT_EQ(PtyBytes(sb, kAcm, 2), "31");           // "1" only
}

TEST(HwEventNotify, PausesBeforeTheShutdownEvents) {
  Sandbox sb;
  ASSERT_TRUE(sb.Start(Model("yes", "no"))) << sb.Error();
  EXPECT_EQ(sb.Run([] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VORNHwEventNotify(0x5302, 0, nullptr), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  }),
            0);
  EXPECT_EQ(PtyBytes(sb, kSerial, 2), "32");
}

TEST(HwEventNotify, FailuresOfEachPath) {
  Sandbox sb;
  vorn::sandbox::Description desc;
  desc.vorninfo = {{"supportuart2", "yes"}, {"support_acm", "yes"}};
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();  // neither serial line exists
  ASSERT_TRUE(sb.ClearSyslog());
  EXPECT_EQ(sb.Run([] {
    EXPECT_EQ(VORNHwEventNotify(0x5700, 0, nullptr), -1);
    EXPECT_EQ(VORNHwEventNotify(0x5201, -1, ""), -1);  // nothing for ttyS1, but the ACM line fails
  }),
            0);
  EXPECT_TRUE(Logged(sb, "open uart2 error, error=(2)No such file or directory"));
  EXPECT_TRUE(Logged(sb, "open CdcAcm error."));

  ASSERT_TRUE(sb.WriteFile("/etc.defaults/vorninfo.conf", "supportuart2=no\n"));
  ASSERT_TRUE(sb.SetBiosFailures({{0xC0904B01, 5}}));
  EXPECT_EQ(sb.Run([] { EXPECT_EQ(VORNHwEventNotify(0x5700, 0, nullptr), -1); }), 0);
}

}  // namespace
