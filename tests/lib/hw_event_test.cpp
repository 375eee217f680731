// What goes to the hardware controller, apart from any device; the devices
// themselves are checked inside the sandbox.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "lib/hw.h"
#include "lib/hw_internal.h"

namespace {

using vorn::hw::SerialBytes;

// Each pair is an event and the exact bytes SerialBytes returns for it; the last rows expect one
// zero byte, built with an explicit length because a plain "\0" literal would make an empty
// std::string.
TEST(HwSerialEvent, BytesOfEachEvent) {
  const std::pair<int, std::string> cases[] = {
      {0x4002, "4"},   {0x4003, "5"},       {0x5100, "B"},       {0x5101, "\x40"},    {0x5102, "A"},
      {0x5200, "8"},   {0x5201, ":"},       {0x5202, ";"},       {0x5203, "7"},       {0x5204, "9"},
      {0x5205, "LA1"}, {0x5206, "LA2"},     {0x5207, "LA3"},     {0x5301, "3"},       {0x5302, "2"},
      {0x5400, "1"},   {0x5500, "q"},       {0x5600, "p"},       {0x5700, "s"},       {0x5701, "r"},
      {0x5800, "u"},   {0x5801, "t"},       {0x0812, "8"},       {0x1000, "8"},       {0x09FF, ";"},
      {0x1101, ";"},   {0x5208, {"\0", 1}}, {0x0000, {"\0", 1}}, {0x1200, {"\0", 1}},
  };
  for (const auto& [event, bytes] : cases) {
    // std::hex prints a failing event in hexadecimal, the way the table writes it.
    EXPECT_EQ(SerialBytes(event), bytes) << std::hex << event;
  }
}

// The ACM byte is acm[event - 0x5200]; 0x5205, for example, gives acm[5], '1'. Events outside
// 0x5200 to 0x5207 give a zero byte.
TEST(HwSerialEvent, PausesAndAcmBytes) {
  EXPECT_EQ(vorn::hw::SerialPauseMs(0x5301), 1200);
  EXPECT_EQ(vorn::hw::SerialPauseMs(0x5302), 600);
  EXPECT_EQ(vorn::hw::SerialPauseMs(0x5700), 0);
  const std::string acm = "8:;79123";
  for (int event = 0x5200; event <= 0x5207; ++event) EXPECT_EQ(vorn::hw::AcmByte(event), acm[event - 0x5200]);
  for (int event : {0x51FF, 0x5208, 0x5700}) EXPECT_EQ(vorn::hw::AcmByte(event), '\0');
}

// The record keeps the length it was given, copies at most that many bytes of data, stops at the
// first zero byte and keeps no more than 127, and every byte after the copied text is zero.
TEST(HwEventRecord, DataIsATextOfAtMost127Bytes) {
  const std::string long_text(200, 'x');
  struct Case {
    const char* name;
    int length;
    const char* data;
    std::string expected;
  };
  const Case cases[] = {
      {"no data", 0, nullptr, ""},
      {"shorter length", 3, "abcdef", "abc"},
      {"stops at zero", 6, "ab\0cd", "ab"},
      {"cut at 127", 200, long_text.c_str(), std::string(127, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vorn::hw::EventRecord record = vorn::hw::MakeEventRecord(0x5700, c.length, c.data);
    EXPECT_EQ(record.event, 0x5700);
    EXPECT_EQ(record.length, c.length);
    // strnlen bounds the read by the field's size, so an unterminated field fails the comparison
    // instead of reading past it.
    EXPECT_EQ(std::string(record.data, strnlen(record.data, sizeof record.data)), c.expected);
    for (size_t i = c.expected.size(); i < sizeof record.data; ++i) ASSERT_EQ(record.data[i], '\0') << i;
  }
}

// A positive length with no data is refused, while length 0 with nullptr (above) succeeds.
TEST(HwEventNotify, DataMissingForALength) { EXPECT_EQ(VORNHwEventNotify(0x5700, 4, nullptr), -1); }

TEST(HwUart2Setup, RefusesANegativeDescriptor) { EXPECT_EQ(VORNUart2Setup(-1), -1); }

// A banner line is 19 fixed bytes, the four-digit year, 36 fixed bytes and a line feed; only the
// year is taken from the date, so two dates in 2031 give the same line, and a date text without
// the month and day gives an empty string.
TEST(BuildBanner, YearBetweenTheTwoTexts) {
  const std::string line = vorn::hw::BannerLine("Mar  7 2031");
  ASSERT_EQ(line.size(), 19u + 4 + 36 + 1);
  EXPECT_EQ(line.substr(19, 4), "2031");
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line, vorn::hw::BannerLine("Dec 25 2031"));
  EXPECT_EQ(vorn::hw::BannerLine("2031"), "");

  testing::internal::CaptureStdout();
  VORNBuildBannerPrint();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, vorn::hw::BannerLine(VORN_BUILD_DATE));
  // Beyond matching BannerLine, the printed text must be printable ASCII apart from a year of four
  // digits.
  EXPECT_TRUE(std::regex_match(printed, std::regex("[ -~]{19}[0-9]{4}[ -~]{36}\n"))) << printed;
}

}  // namespace
