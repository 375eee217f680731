/*
 * Runs the partitioning tool for one partition of a disk, reads only the first line of its output
 * and parses that line into start, size and type id. NextField walks the line by consuming fields
 * from a view, and ParseWhole accepts a field only when all of it is a number in the given base.
 * The caller's outputs are written only after the line parsed and the size fits the signed return
 * value.
 */
#include <charconv>
#include <cstdio>
#include <string_view>

#include "lib/disk/disk.h"
#include "lib/disk/partition_internal.h"
#include "lib/error.h"
#include "lib/proc.h"

namespace {

constexpr char kModule[] = "partition_configs";

constexpr bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// The next field of text, separators before it skipped; empty at the end.
std::string_view NextField(std::string_view& text) {
  size_t begin = 0;
  while (begin < text.size() && IsSeparator(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && !IsSeparator(text[end])) ++end;
  const std::string_view field = text.substr(begin, end - begin);
  // The view is advanced past the field, so repeated calls walk the line; past the last field the
  // result is empty and text stays empty.
  text.remove_prefix(end);
  return field;
}

template <typename T>
bool ParseWhole(std::string_view field, int base, T* value) {
  if (field.empty()) return false;
  // A field such as "2048x" stops early at 'x' and is refused, and a value too large for T fails
  // with an error code; unsigned targets also refuse a leading '-'.
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *value, base);
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

namespace vorn::disk {

bool ParsePartitionLine(std::string_view line, PartitionLine* out) {
  // The result is built locally, so *out stays untouched when any field is refused.
  PartitionLine parsed{};
  if (NextField(line).empty()) return false;  // the device
  if (!ParseWhole(NextField(line), 10, &parsed.start)) return false;
  if (NextField(line).empty()) return false;  // the end sector
  if (!ParseWhole(NextField(line), 10, &parsed.sectors)) return false;
  // The id is hexadecimal: "83" gives 0x83, that is 131.
  if (!ParseWhole(NextField(line), 16, &parsed.type_id)) return false;
  // The system name follows the id: a line that ends at the id was cut.
  if (line.empty() || !IsSeparator(line.front())) return false;
  *out = parsed;
  return true;
}

}  // namespace vorn::disk

int64_t RCPartitionConfigs(int partition, const char* szDisk, uint64_t* pStart, unsigned int* pTypeId) {
  if (partition < 1 || szDisk == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  std::string_view disk = szDisk;
  // "sda" and "/dev/sda" both end up as "sda", so the device argument is always rebuilt as
  // "/dev/sda".
  if (disk.starts_with("/dev/")) disk.remove_prefix(5);
  char partition_arg[32];
  char device_arg[256];
  std::snprintf(partition_arg, sizeof partition_arg, "-N%d", partition);
  const int n =
      std::snprintf(device_arg, sizeof device_arg, "/dev/%.*s", static_cast<int>(disk.size()), disk.data());
  // A disk name that would be cut to fit the buffer is refused rather than naming another device.
  if (n < 0 || static_cast<size_t>(n) >= sizeof device_arg) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  std::FILE* pipe = VLIBCPopen("/sbin/sfdisk", "r", "-l", "-uS", partition_arg, device_arg, nullptr);
  if (pipe == nullptr) return -1;
  char line[256];
  // The pipe is closed before parsing; any further output lines are ignored.
  const bool have_line = VLIBCProcFgets(line, sizeof line, pipe) != nullptr;
  (void)VLIBCPclose(pipe);
  vorn::disk::PartitionLine parsed;
  if (!have_line || !vorn::disk::ParsePartitionLine(line, &parsed)) return -1;
  // The size is unsigned in the listing but returned signed, with -1 kept for failure.
  if (parsed.sectors > static_cast<uint64_t>(INT64_MAX)) return -1;
  if (pStart != nullptr) *pStart = parsed.start;
  if (pTypeId != nullptr) *pTypeId = parsed.type_id;
  return static_cast<int64_t>(parsed.sectors);
}
