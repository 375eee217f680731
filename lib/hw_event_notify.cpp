/*
 * Delivers a hardware event to the controller. VORNHwEventNotify sends it either as bytes on the
 * serial line "/dev/ttyS1" or as an ioctl record to the BIOS driver, depending on the
 * configuration. When "support_acm" is 1, it also writes one byte to "/dev/ttyACM0". The vorn::hw
 * helpers only map an event to what is sent. The sending functions open their device anew on each
 * call.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "lib/base/unique_fd.h"
#include "lib/conf.h"
#include "lib/hw.h"
#include "lib/hw_internal.h"
#include "lib/log.h"
#include "lib/proc.h"

namespace {

constexpr char kModule[] = "hw_event_notify";
constexpr unsigned long kBiosHwEvent = 0xC0904B01;

int g_acm = -1;  // `support_acm`, read on the first event

struct SerialEvent {
  int event;
  std::string_view bytes;
};

constexpr SerialEvent kSerialEvents[] = {
    {0x4002, "4"},   {0x4003, "5"}, {0x5100, "B"}, {0x5101, "\x40"}, {0x5102, "A"},   {0x5200, "8"},
    {0x5201, ":"},   {0x5202, ";"}, {0x5203, "7"}, {0x5204, "9"},    {0x5205, "LA1"}, {0x5206, "LA2"},
    {0x5207, "LA3"}, {0x5301, "3"}, {0x5302, "2"}, {0x5400, "1"},    {0x5500, "q"},   {0x5600, "p"},
    {0x5700, "s"},   {0x5701, "r"}, {0x5800, "u"}, {0x5801, "t"},
};

// The controller's front-panel bytes for 0x5200 to 0x5207 on the ACM line.
constexpr char kAcmBytes[] = "8:;79123";

// Waits the event's pause before opening the line. Returns -1 when opening, setup or the write
// fails; any positive write count counts as success.
int SendSerial(int event) {
  const std::string_view bytes = vorn::hw::SerialBytes(event);
  if (const int pause = vorn::hw::SerialPauseMs(event); pause > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  vorn::UniqueFd fd(open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    VLOG_ERR("open uart2 error, error=(%d)%s", err, std::strerror(err));
    return -1;
  }
  if (VORNUart2Setup(fd.get()) != 0) return -1;
  if (VLIBCProcWrite(fd.get(), bytes.data(), bytes.size()) <= 0) {
    const int err = errno;
    VLOG_ERR("write to uart2 error, error=(%d)%s", err, std::strerror(err));
    return -1;
  }
  return 0;
}

// Returns the ioctl's own result, or -1 when the driver cannot be opened.
int SendToDriver(int event, int length, const void* pData) {
  vorn::hw::EventRecord record = vorn::hw::MakeEventRecord(event, length, pData);
  vorn::UniqueFd fd(VORNBiosOpen());
  if (!fd) return -1;
  return ioctl(fd.get(), kBiosHwEvent, &record);
}

int SendAcm(char byte) {
  vorn::UniqueFd fd(open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || VLIBCProcWrite(fd.get(), &byte, 1) != 1) {
    VLOG_ERR("open CdcAcm error.");
    return -1;
  }
  return 0;
}

}  // namespace

namespace vorn::hw {

std::string_view SerialBytes(int event) {
  for (const SerialEvent& known : kSerialEvents) {
    if (known.event == event) return known.bytes;
  }
  // Unlisted events fall back on their high byte: for example 0x0812 >> 8 is 0x08, which gives
  // "8". Any other event gives one zero byte, so a byte is still written.
  switch (event >> 8) {
    case 0x08:
    case 0x10:
      return "8";
    case 0x09:
    case 0x11:
      return ";";
    default:
      return std::string_view("\0", 1);
  }
}

int SerialPauseMs(int event) {
  if (event == 0x5301) return 1200;
  if (event == 0x5302) return 600;
  return 0;
}

// For example, 0x5203 takes kAcmBytes[3]. A zero result tells the caller to send nothing.
char AcmByte(int event) { return event >= 0x5200 && event <= 0x5207 ? kAcmBytes[event - 0x5200] : '\0'; }

EventRecord MakeEventRecord(int event, int length, const void* pData) {
  EventRecord record{};
  record.event = event;
  record.length = length;
  if (length > 0) {
    // At most 127 bytes are copied, so data[127] keeps the zero from the value-initialisation: a
    // length of 200 still copies only up to 127 bytes.
    const size_t limit = std::min<size_t>(static_cast<size_t>(length), sizeof record.data - 1);
    const size_t n = strnlen(static_cast<const char*>(pData), limit);
    std::memcpy(record.data, pData, n);
  }
  return record;
}

}  // namespace vorn::hw

int VORNHwEventNotify(int event, int length, const void* pData) {
  // A negative length skips the main send but still allows the ACM byte.
  if (length != 0 && pData == nullptr) return -1;
  int result = 0;
  if (length >= 0) result = VORNConfSupportUart2() ? SendSerial(event) : SendToDriver(event, length, pData);
  // Read once and kept; a negative answer is asked for again on the next event.
  if (g_acm < 0) g_acm = VORNConfSupportGet("support_acm");
  if (const char byte = vorn::hw::AcmByte(event); g_acm == 1 && byte != '\0') {
    // An ACM failure makes the result -1 even after a successful main send.
    if (SendAcm(byte) != 0) result = -1;
  }
  return result;
}

int VORNUart2Setup(int fd) {
  if (fd < 0) return -1;
  termios tio{};
  // When the current settings cannot be read, the setup starts from all-zero settings.
  if (tcgetattr(fd, &tio) != 0) tio = termios{};
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  // Together with the next two lines this gives 8 data bits, no parity, one stop bit, no hardware
  // flow control, ignored modem lines and raw input without echo.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag = 0;
  return tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : -1;
}
