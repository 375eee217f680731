/*
 * Writes and reads the log of device activity. LogWriter appends a fixed RecordHead followed by an
 * optional payload. WriteLog maps the file read-only and parses it into records whose data points
 * into that mapping, so the records are valid only while the WriteLog lives. Parsing checks that
 * devices are declared in number order before any record uses them, that write data matches its
 * extent, and that ranges fit their device.
 */
#include "tools/writelog/write_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace vorn::writelog {

int LogWriter::Append(Kind kind, unsigned device, uint64_t offset, uint64_t extent,
                      std::string_view payload) {
  RecordHead head{};
  head.kind = static_cast<uint8_t>(kind);
  // The device number keeps only its low 8 bits and the payload length its low 32 bits.
  head.device = static_cast<uint8_t>(device);
  head.payload = static_cast<uint32_t>(payload.size());
  head.offset = offset;
  head.extent = extent;
  struct stat st {};
  // note holds the watched file's size at the moment of the append; it stays 0 with no watched
  // file or when fstat fails.
  if (watched_ && fstat(watched_.get(), &st) == 0) head.note = static_cast<uint64_t>(st.st_size);
  iovec parts[2] = {{&head, sizeof head}, {const_cast<char*>(payload.data()), payload.size()}};
  const size_t total = sizeof head + payload.size();
  // The log lives on a local file system: a short write means it is full.
  for (;;) {
    // Head and payload go out in one writev call. An empty payload sends the head alone.
    const ssize_t n = writev(fd_.get(), parts, payload.empty() ? 1 : 2);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    return static_cast<size_t>(n) == total ? 0 : ENOSPC;
  }
}

WriteLog::~WriteLog() {
  if (map_ != nullptr) munmap(map_, size_);
}

bool WriteLog::Open(const std::string& path, std::string* error) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  size_ = static_cast<size_t>(st.st_size);
  // An empty log maps nothing and yields no records.
  if (size_ != 0) {
    map_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      *error = "cannot map " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  const char* at = static_cast<const char*>(map_);
  size_t pos = 0;
  // A trailing head that is incomplete, or whose payload runs past the file's end, ends parsing
  // without an error, so a log cut short mid-record still loads.
  while (size_ - pos >= sizeof(RecordHead)) {
    RecordHead head;
    std::memcpy(&head, at + pos, sizeof head);
    if (size_ - pos - sizeof head < head.payload) break;
    const Kind kind = static_cast<Kind>(head.kind);
    Record record{kind,        head.device, head.offset, head.extent, head.note, at + pos + sizeof head,
                  head.payload};
    pos += sizeof head + head.payload;
    switch (kind) {
      case Kind::kDevice:
        // Devices must be declared as 0, 1, 2 and so on. Their declarations fill devices_ and do
        // not become records.
        if (head.device != devices_.size()) {
          *error = path + ": device " + std::to_string(head.device) + " declared out of order";
          return false;
        }
        devices_.push_back({std::string(record.Text()), head.extent});
        continue;
      case Kind::kWrite:
      case Kind::kLie:
        if (head.payload != head.extent) {
          *error = path + ": a write whose length is not its data's";
          return false;
        }
        [[fallthrough]];
      case Kind::kZero:
      case Kind::kFlush:
        if (head.device >= devices_.size()) {
          *error = path + ": a record for the undeclared device " + std::to_string(head.device);
          return false;
        }
        // Comparing extent with size - offset avoids overflowing offset + extent. With size 1000,
        // offset 900 and extent 200, the check 200 > 100 rejects the record. Flushes carry no
        // range.
        if (kind != Kind::kFlush && (head.offset > devices_[head.device].size ||
                                     head.extent > devices_[head.device].size - head.offset)) {
          *error = path + ": a record past the end of " + devices_[head.device].name;
          return false;
        }
        break;
      case Kind::kMarker:
        break;
      default:
        *error = path + ": unknown record kind " + std::to_string(head.kind);
        return false;
    }
    records_.push_back(record);
  }
  return true;
}

int WriteLog::DeviceIndex(std::string_view name) const {
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Returns the index of the first marker whose text matches, or -1 when there is none.
long WriteLog::FindMarker(std::string_view text) const {
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].kind == Kind::kMarker && records_[i].Text() == text) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace vorn::writelog
