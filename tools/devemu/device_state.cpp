/*
 * Implements DeviceState on top of plain files under dir_. Small helpers read a whole file, append
 * to a log, and replace a file through a temporary name and a rename. Each request method first
 * appends its log line, then reads the steering files (bios_fail, bios_clock, mtd/geometry) afresh
 * on every call, so a test can change them between requests. Only the install-flag count is held
 * in memory, and Load must run before WriteInstallFlag so the count continues from
 * install_flag.count rather than from zero. Each flash partition is a regular file whose size is
 * the partition's size.
 */
#include "tools/devemu/device_state.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"

namespace vorn::devemu {
namespace {

// The whole file; false with errno (ENOENT when absent).
bool ReadWhole(const std::string& path, std::string* out) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text;
  if (!ReadToEnd(fd.get(), text)) return false;
  *out = std::move(text);
  // *out is assigned only after a successful read, so on failure it keeps what it held.
  return true;
}

bool Append(const std::string& path, std::string_view data) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  // The result of close is checked, so an error reported only at close still counts as a failed
  // append.
  return fd && WriteAll(fd.get(), data) && fd.close() == 0;
}

// Readers of the state see the old or the new content, never a torn one.
bool Replace(const std::string& path, std::string_view data) {
  // The temporary sits beside path, so rename stays within one file system and swaps the content
  // in a single step.
  std::string tmp = path + ".XXXXXX";
  UniqueFd fd(mkstemp(tmp.data()));
  if (!fd) return false;
  // mkstemp creates the file 0600; fchmod widens it to 0644 before it becomes visible under path.
  if (!WriteAll(fd.get(), data) || fchmod(fd.get(), 0644) != 0 || fd.close() != 0 ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may overwrite errno, so it is saved and restored for the caller to report the step
    // that failed.
    const int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  return true;
}

std::string_view TrimEnd(std::string_view text) {
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// "NN" of at most max; -1 otherwise.
int TwoDigits(std::string_view text, int max) {
  // Exactly two ASCII digits, e.g. "07" with max 59 gives 7, while "7" or "60" give -1.
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return -1;
  const int value = (text[0] - '0') * 10 + (text[1] - '0');
  return value <= max ? value : -1;
}

// "0x%08X <argument bytes in lower-case hex>\n"
std::string RequestLine(uint32_t request, std::span<const unsigned char> in) {
  static constexpr char kHex[] = "0123456789abcdef";
  char head[16];
  // "0x", eight hex digits, a space and the terminator take 12 bytes, within head's 16.
  std::snprintf(head, sizeof head, "0x%08X ", request);
  std::string line = head;
  for (const unsigned char b : in) {
    // High nibble first, so the byte 0xA5 becomes "a5".
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  line += '\n';
  return line;
}

// FlashRequest requires out_size 32 and replies with sizeof info bytes; this keeps the two equal.
static_assert(sizeof(mtd_info_user) == 32, "the geometry record the flash driver hands back");

}  // namespace

bool DeviceState::Load(std::string* error) {
  // EEXIST is accepted so a rerun on an existing directory succeeds; only the last path component
  // is created.
  if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  if (!ReadWhole(Path("install_flag.count"), &text)) {
    // No count file means a fresh state, and count_ stays 0.
    if (errno == ENOENT) return true;
    *error = "cannot read " + Path("install_flag.count") + ": " + std::strerror(errno);
    return false;
  }
  char* end = nullptr;
  const long count = std::strtol(text.c_str(), &end, 10);
  // Rejects text without digits, negative counts, counts over 1000000 (which keeps the int cast in
  // range) and anything but whitespace after the number; "3\n" loads, "3x" fails.
  if (end == text.c_str() || count < 0 || count > 1000000 || !TrimEnd(end).empty()) {
    *error = Path("install_flag.count") + " does not hold a count";
    return false;
  }
  count_ = static_cast<int>(count);
  return true;
}

std::string DeviceState::InstallFlagText() const { return std::to_string(count_) + "\n"; }

int DeviceState::WriteInstallFlag(std::string_view bytes) {
  // The raw bytes are logged before the count changes, so they are recorded even when replacing
  // the count then fails.
  if (!Append(Path("install_flag.log"), bytes)) return errno != 0 ? errno : EIO;
  int count = count_;
  // Bytes other than '1' and '0' are ignored. From 0, "0110" gives 0 (no drop below zero), then 1,
  // 2 and 1.
  for (const char c : bytes) {
    if (c == '1') ++count;
    if (c == '0' && count > 0) --count;
  }
  // The count file is rewritten only on a change, and count_ is updated only after the replace
  // succeeds, so memory and file agree.
  if (count != count_) {
    if (!Replace(Path("install_flag.count"), std::to_string(count) + "\n")) return errno != 0 ? errno : EIO;
    count_ = count;
  }
  return 0;
}

std::string DeviceState::HwVersion() const {
  std::string text;
  return ReadWhole(Path("hw_version"), &text) ? text : std::string();
}

int DeviceState::FailureFor(uint32_t request) const {
  std::string text;
  // A missing or unreadable bios_fail means no request is made to fail.
  if (!ReadWhole(Path("bios_fail"), &text)) return 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string req;
    int err = 0;
    // Lines without two fields, or with an errno that is not positive, are skipped.
    if (!(fields >> req >> err) || err <= 0) continue;
    // Base 0 accepts "0x" hex as well as decimal; the first matching line decides.
    if (std::strtoul(req.c_str(), nullptr, 0) == request) return err;
  }
  return 0;
}

int DeviceState::ReadClock(unsigned char* hms) const {
  std::string text;
  int h, m, s;
  if (ReadWhole(Path("bios_clock"), &text)) {
    const std::string_view t = TrimEnd(text);
    // A text shorter than eight characters yields -1 for minutes and seconds, because they require
    // exactly "HH:MM:SS".
    h = TwoDigits(t.substr(0, 2), 23);
    m = t.size() == 8 && t[2] == ':' ? TwoDigits(t.substr(3, 2), 59) : -1;
    s = t.size() == 8 && t[5] == ':' ? TwoDigits(t.substr(6, 2), 59) : -1;
    if (h < 0 || m < 0 || s < 0) {
      std::fprintf(stderr, "vorn-devemu: %s is not HH:MM:SS\n", Path("bios_clock").c_str());
      return EIO;
    }
  } else {
    // Without a readable bios_clock, the current UTC time is served.
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    h = utc.tm_hour;
    m = utc.tm_min;
    s = utc.tm_sec;
  }
  // The reply record holds seconds, minutes and hours, in that order.
  hms[0] = static_cast<unsigned char>(s);
  hms[1] = static_cast<unsigned char>(m);
  hms[2] = static_cast<unsigned char>(h);
  return 0;
}

int DeviceState::BiosRequest(uint32_t request, std::span<const unsigned char> in, size_t out_size,
                             std::string* reply) {
  // Logging comes first, so injected failures and unknown requests also appear in bios.log.
  if (!Append(Path("bios.log"), RequestLine(request, in))) return EIO;

  if (const int err = FailureFor(request); err != 0) return err;
  if (request != kBiosSetPowerOn && request != kBiosHwEvent && request != kBiosReadClock) return ENOTTY;

  // The driver hands the caller's record back; the clock request fills in
  // seconds, minutes and hours and leaves the rest as it came.
  std::string out(out_size, '\0');
  // Input beyond out_size is dropped, and reply bytes beyond the input stay zero.
  for (size_t i = 0; i < out_size && i < in.size(); ++i) out[i] = static_cast<char>(in[i]);
  if (request == kBiosReadClock) {
    unsigned char hms[3];
    if (const int err = ReadClock(hms); err != 0) return err;
    // Only as many of the three clock bytes as the reply holds are written.
    for (size_t i = 0; i < 3 && i < out.size(); ++i) out[i] = static_cast<char>(hms[i]);
  }
  *reply = std::move(out);
  return 0;
}

off_t DeviceState::FlashSize(int n) const {
  struct stat st {};
  // n is range-checked before FlashPath is built; a path that is not a regular file counts as not
  // configured.
  if (n < 0 || n >= kFlashPartitions || stat(FlashPath(n).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return st.st_size;
}

int DeviceState::FlashRead(int n, size_t size, off_t off, std::string* out) const {
  const UniqueFd fd(open(FlashPath(n).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  std::string buf(size, '\0');
  const ssize_t got = pread(fd.get(), buf.data(), size, off);
  if (got < 0) return errno;
  // A read that reaches the end returns fewer bytes, so the reply shrinks to what was read; past
  // the end it is empty.
  buf.resize(static_cast<size_t>(got));
  *out = std::move(buf);
  return 0;
}

int DeviceState::FlashWrite(int n, std::string_view bytes, off_t off, size_t* written) const {
  const off_t size = FlashSize(n);
  if (size < 0) return ENOENT;
  if (off < 0) return EINVAL;
  // A partition is as large as the flash made it; a writer runs out of room
  // at its end as on the device.
  if (off >= size) return bytes.empty() ? 0 : ENOSPC;
  // With size 16384, off 16000 and 1000 bytes, only 384 are written and *written is 384.
  bytes = bytes.substr(0, std::min(bytes.size(), static_cast<size_t>(size - off)));
  const UniqueFd fd(open(FlashPath(n).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        pwrite(fd.get(), bytes.data() + done, bytes.size() - done, off + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    // A write that makes no progress becomes EIO instead of looping forever.
    if (put <= 0) return put < 0 ? errno : EIO;
    done += static_cast<size_t>(put);
  }
  *written = done;
  return 0;
}

int DeviceState::FlashRequest(int n, uint32_t request, std::span<const unsigned char> in, size_t out_size,
                              std::string* reply) {
  // Logged before the partition is checked, so requests on absent partitions are recorded too.
  if (!Append(Path("mtd.log"), "mtd" + std::to_string(n) + " " + RequestLine(request, in))) return EIO;
  const off_t size = FlashSize(n);
  if (size < 0) return ENODEV;
  if (request != kMemGetInfo || out_size != 32) return ENOTTY;

  // The defaults apply only when mtd/geometry is absent; a file that is present but unreadable
  // gives EIO.
  unsigned long type = MTD_NORFLASH, flags = MTD_CAP_NORFLASH, erasesize = 16384, writesize = 1, oobsize = 0;
  std::string text;
  if (ReadWhole(Path("mtd/geometry"), &text)) {
    std::istringstream fields(text);
    // info.type holds one byte, so larger types are refused rather than cut.
    if (!(fields >> type >> flags >> erasesize >> writesize >> oobsize) || type > 0xFF) {
      std::fprintf(stderr, "vorn-devemu: %s is not TYPE FLAGS ERASESIZE WRITESIZE OOBSIZE\n",
                   Path("mtd/geometry").c_str());
      return EIO;
    }
  } else if (errno != ENOENT) {
    return EIO;
  }
  mtd_info_user info{};
  info.type = static_cast<uint8_t>(type);
  info.flags = static_cast<uint32_t>(flags);
  info.size = static_cast<uint32_t>(size);
  info.erasesize = static_cast<uint32_t>(erasesize);
  info.writesize = static_cast<uint32_t>(writesize);
  info.oobsize = static_cast<uint32_t>(oobsize);
  std::string out(sizeof info, '\0');
  std::memcpy(out.data(), &info, sizeof info);
  *reply = std::move(out);
  return 0;
}

// The ready file holds the daemon's pid, and it is replaced atomically so a watcher never reads a
// partial pid.
bool DeviceState::MarkReady() const { return Replace(Path("ready"), std::to_string(getpid()) + "\n"); }

// Errors are ignored; an absent ready file is the intended end state.
void DeviceState::ClearReady() const { unlink(Path("ready").c_str()); }

}  // namespace vorn::devemu
