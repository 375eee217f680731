// The write log of vorn-writelog: every write, zeroed range and flush that
// reached the block devices it serves, in the order they arrived, and the
// markers a test dropped in between. Read back, it rebuilds a device as it
// could be after a power cut at any point (see replay.h).
//
// The log is a sequence of records, each a fixed head followed by its
// payload:
//   'D'  a served device: its number, its size (extent), its name (payload)
//   'W'  a write: device, offset, the bytes written (payload)
//   'Z'  a range that now reads as zeros (hole punched, zeroes written):
//        device, offset, extent
//   'F'  a flush of the device: everything written to it before is on disk
//   'M'  a marker: its text (payload)
//   'L'  a write the disk acknowledged but did not store as sent (lie.h):
//        device, offset, the bytes sent (payload); nothing of it reached
//        the disk, or the 'W' right after it holds what did
// Every record also carries the size of a watched file when it was
// recorded (the sandbox's system-log record), so a record can be placed
// among the messages the programs logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/unique_fd.h"

namespace vorn::writelog {

enum class Kind : uint8_t {
  kDevice = 'D',
  kWrite = 'W',
  kZero = 'Z',
  kFlush = 'F',
  kMarker = 'M',
  kLie = 'L',
};

// The head as it is stored, little-endian as on this machine.
struct RecordHead {
  uint8_t kind;
  uint8_t device;
  uint16_t unused;
  uint32_t payload;  // bytes following the head
  uint64_t offset;
  uint64_t extent;  // 'W', 'L': bytes written; 'Z': bytes zeroed; 'D': the device's size
  uint64_t note;    // size of the watched file
};
static_assert(sizeof(RecordHead) == 32);

// Appends records to a log file; each record is one write(2), so a reader
// never sees half of one.
class LogWriter {
 public:
  explicit LogWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  // The watched file, whose size every record carries from now on.
  void Watch(UniqueFd fd) { watched_ = std::move(fd); }
  // 0 or an errno.
  [[nodiscard]] int Append(Kind kind, unsigned device, uint64_t offset, uint64_t extent,
                           std::string_view payload);

 private:
  UniqueFd fd_;
  UniqueFd watched_;
};

struct Device {
  std::string name;
  uint64_t size = 0;
};

// One record as read back; data points into the log's mapping.
struct Record {
  Kind kind;
  unsigned device;
  uint64_t offset;
  uint64_t extent;
  uint64_t note;
  const char* data;  // 'W', 'L': extent bytes; 'M': the text
  uint32_t payload;
  [[nodiscard]] std::string_view Text() const { return {data, payload}; }
  [[nodiscard]] bool Changes() const { return kind == Kind::kWrite || kind == Kind::kZero; }
};

// A whole log, mapped read-only.
class WriteLog {
 public:
  WriteLog() = default;
  ~WriteLog();
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;

  // false with *error when the file cannot be read or is not a write log;
  // a record cut short at the end (the writer killed mid-append cannot do
  // that, but a copy taken while it ran can) is left out.
  [[nodiscard]] bool Open(const std::string& path, std::string* error);

  [[nodiscard]] const std::vector<Device>& Devices() const { return devices_; }
  [[nodiscard]] const std::vector<Record>& Records() const { return records_; }
  // The device of that name, or -1.
  [[nodiscard]] int DeviceIndex(std::string_view name) const;
  // The index of the first marker with this text, or -1.
  [[nodiscard]] long FindMarker(std::string_view text) const;

 private:
  void* map_ = nullptr;
  size_t size_ = 0;
  std::vector<Device> devices_;
  std::vector<Record> records_;
};

}  // namespace vorn::writelog
