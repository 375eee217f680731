// Pieces of the hardware module that depend on no device, shared with their
// unit tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::hw {

// The bytes the hardware controller expects on its serial line for event.
[[nodiscard]] std::string_view SerialBytes(int event);

// How long to wait before sending event on the serial line, in milliseconds.
[[nodiscard]] int SerialPauseMs(int event);

// The one byte "/dev/ttyACM0" gets for event, or 0 when it gets none.
[[nodiscard]] char AcmByte(int event);

// The BIOS driver's hardware event record.
struct EventRecord {
  int64_t event;
  int64_t length;
  char data[128];
};
static_assert(sizeof(EventRecord) == 144);

// The record for event, length (not negative) and pData (non-null when length
// is not zero): the data copied as a text, at most min(length, 127) bytes up
// to its first zero byte, the rest of the field zero.
[[nodiscard]] EventRecord MakeEventRecord(int event, int length, const void* pData);

// The notice line for a build date in the compiler's form ("Mmm dd yyyy"),
// line feed included; empty when the date has no blank.
[[nodiscard]] std::string BannerLine(std::string_view date);

}  // namespace vorn::hw
