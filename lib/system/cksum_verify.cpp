#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/io.h"
#include "lib/base/line_reader.h"
#include "lib/base/unique_fd.h"
#include "lib/base/unique_file.h"
#include "lib/error.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/system/cksum.h"
#include "lib/system/cksum_programs.h"

namespace {

constexpr char kModule[] = "lib/system/cksum_verify";

constexpr char kChecksumFile[] = "checksum.vorn";
constexpr char kTrailerTag[] = "Vorncksum";
constexpr size_t kLineMax = 511;
constexpr size_t kPathMax = 255;
constexpr size_t kNumberMax = 15;

#define FAIL(code)       \
  do {                   \
    VLIBC_ERR_SET(code); \
    return (code);       \
  } while (0)

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits off up to out.size() fields: each ends at a space, a tab, a line
// feed or the end; runs of spaces and tabs separate them. The count found.
size_t SplitFields(std::string_view line, std::span<std::string_view> out) {
  size_t count = 0;
  size_t i = 0;
  while (count < out.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size() || line[i] == '\n') break;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i]) && line[i] != '\n') ++i;
    out[count++] = line.substr(start, i - start);
  }
  return count;
}

// A decimal field of at most 15 digits. Anything else (a sign, other
// characters, more digits) never counts as a number, so it can never match.
bool ParseNumber(std::string_view field, long& value) {
  if (field.empty() || field.size() > kNumberMax) return false;
  long result = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  return true;
}

// A listed path must name something inside the directory being verified.
bool StaysInside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Running sums for the trailer; an overflow can never be matched by a
// trailer of 15-digit numbers.
struct Sums {
  long sizes = 0;
  long offsets = 0;
  long samples = 0;
  bool overflowed = false;

  void Add(long& sum, long value) {
    if (__builtin_add_overflow(sum, value, &sum)) overflowed = true;
  }
};

bool TrailerMatches(std::string_view line, const Sums& sums) {
  std::array<std::string_view, 4> fields;
  if (SplitFields(line.substr(1), fields) != fields.size() || fields[0] != kTrailerTag) return false;
  long sizes = 0;
  long offsets = 0;
  long samples = 0;
  return !sums.overflowed && ParseNumber(fields[1], sizes) && ParseNumber(fields[2], offsets) &&
         ParseNumber(fields[3], samples) && sizes == sums.sizes && offsets == sums.offsets &&
         samples == sums.samples;
}

// Fills the scratch file with what the CRC program reports for the file.
// 0 or a result code.
int WriteProgramReport(int scratch, const std::string& path, const struct stat& st, const char* szCksum) {
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    if (!vorn::WriteAll(scratch, "0 0\n")) FAIL(VLIBC_ERR_SYSCALL);
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "0 %ld\n", static_cast<long>(st.st_size));
    if (!vorn::WriteAll(scratch, std::string_view(text, static_cast<size_t>(n)))) FAIL(VLIBC_ERR_SYSCALL);
    return 0;
  }
  std::FILE* out = VLIBCPopen(szCksum, "re", "-o", "3", path.c_str(), nullptr);
  if (out == nullptr) FAIL(VLIBC_ERR_SYSCALL);
  bool written = false;
  const int status = vorn::cksum::CopyPipeOutput(out, scratch, written);
  if (!written) FAIL(VLIBC_ERR_WRITE);
  if (status != 0) FAIL(VLIBC_ERR_SYSCALL);
  return 0;
}

// Compares the first line of the scratch file, as text, with the CRC and
// size fields of the data line. 0 or a result code.
int CompareProgramReport(int scratch, std::string_view crc, std::string_view size) {
  char text[kLineMax + 1];
  if (lseek(scratch, 0, SEEK_SET) != 0) FAIL(VLIBC_ERR_OPEN);
  const ssize_t n = vorn::ReadFull(scratch, std::span<char>(text, sizeof text));
  if (n < 0) FAIL(VLIBC_ERR_OPEN);
  std::string_view first(text, static_cast<size_t>(n));
  first = first.substr(0, first.find('\n'));
  std::array<std::string_view, 2> fields;
  if (SplitFields(first, fields) != fields.size() || fields[0].size() > kNumberMax ||
      fields[1].size() > kNumberMax || fields[0] != crc || fields[1] != size) {
    FAIL(VLIBC_ERR_CHECKSUM);
  }
  return 0;
}

// Checks one data line against its file. 0 or a result code.
int VerifyDataLine(std::string_view line, const std::string& dir, const vorn::cksum::Programs& programs,
                   Sums& sums) {
  // CRC, size, path, size plus offset, sample.
  std::array<std::string_view, 5> fields;
  if (SplitFields(line, fields) != fields.size()) FAIL(VLIBC_ERR_CHECKSUM);
  long size = 0;
  long position = 0;
  long sample = 0;
  if (fields[0].size() > kNumberMax || !ParseNumber(fields[1], size) || fields[2].size() > kPathMax ||
      !StaysInside(fields[2]) || !ParseNumber(fields[3], position) || !ParseNumber(fields[4], sample)) {
    FAIL(VLIBC_ERR_CHECKSUM);
  }
  const std::string path = dir + "/" + std::string(fields[2]);
  if (path.size() > kPathMax) FAIL(VLIBC_ERR_STAT);
  struct stat st = {};
  if (lstat(path.c_str(), &st) != 0) FAIL(VLIBC_ERR_STAT);

  // Created afresh for every line, never through whatever someone may have
  // left at the fixed name, and read back through the same descriptor.
  (void)unlink(programs.scratch);
  vorn::UniqueFd scratch(open(programs.scratch, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!scratch) FAIL(VLIBC_ERR_SYSCALL);
  if (const int rc = WriteProgramReport(scratch.get(), path, st, programs.cksum); rc != 0) return rc;

  sums.Add(sums.offsets, position);
  long offset = position;
  long sampled = 0;
  long actualSize = 0;
  if (const int rc = VORNCksumSample(path.c_str(), &offset, &sampled, &actualSize); rc != 0) return rc;
  if (sampled != sample || actualSize != size) FAIL(VLIBC_ERR_CHECKSUM);
  sums.Add(sums.samples, sampled);
  if (const int rc = CompareProgramReport(scratch.get(), fields[0], fields[1]); rc != 0) return rc;
  sums.Add(sums.sizes, actualSize);
  return 0;
}

}  // namespace

namespace vorn::cksum {

int VerifyDirectory(const char* szDir, const Programs& programs) {
  if (szDir == nullptr || *szDir == '\0') FAIL(VLIBC_ERR_NO_DIR_GIVEN);
  const std::string dir(szDir);
  const std::string listPath = dir + "/" + kChecksumFile;
  if (listPath.size() > kPathMax) FAIL(VLIBC_ERR_OPEN);
  vorn::UniqueFile list(std::fopen(listPath.c_str(), "re"));
  if (!list) FAIL(VLIBC_ERR_OPEN);

  Sums sums;
  bool sawDataLine = false;
  vorn::LineReader reader(list.get());
  std::string_view line;
  while (reader.Next(line)) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Longer lines and bytes no C string can carry are outside the format.
    if (line.empty() || line.size() > kLineMax || line.find('\0') != std::string_view::npos) {
      FAIL(VLIBC_ERR_CHECKSUM);
    }
    if (line.front() == '#') {
      if (!TrailerMatches(line, sums) || !sawDataLine) FAIL(VLIBC_ERR_CHECKSUM);
      return 0;
    }
    if (const int rc = VerifyDataLine(line, dir, programs, sums); rc != 0) return rc;
    sawDataLine = true;
  }
  // A checksum file that cannot be read to its end has not been verified.
  if (reader.failed()) FAIL(VLIBC_ERR_READ);
  if (!sawDataLine) FAIL(VLIBC_ERR_CHECKSUM);
  return 0;
}

}  // namespace vorn::cksum

int VORNCksumVerify(const char* szDir) {
  return vorn::cksum::VerifyDirectory(szDir, vorn::cksum::kAppliancePrograms);
}

int VORNBootVerifyPatch(const char* szDir) {
  if (VORNCksumVerify(szDir) == 0) return 0;
  vorn::log::Write(LOG_ERR, vorn::log::Prefix::kParen, __func__, __LINE__, "fail to copy checksum file.");
  return -1;
}
