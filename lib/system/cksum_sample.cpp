/*
 * Samples a file's content for a checksum line: lstat classifies the path, devices, fifos and
 * empty files get fixed offset and sample values with size 0, a symbolic link takes its offset as
 * its sample, and any other file has up to four bytes at the offset summed. The offset, sample and
 * size go back through the three pointers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <span>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/system/cksum.h"

namespace {

constexpr char kModule[] = "lib/system/cksum_sample";

constexpr long kSampleBytes = 4;

// Files without readable content have fixed samples, so that their lines
// still carry a value that a changed file type would not match.
struct FixedSample {
  long offset;
  long sample;
};
constexpr FixedSample kBlockDevice = {117, 2552};
constexpr FixedSample kCharDevice = {130, 1814};
constexpr FixedSample kFifo = {51, 1824};
constexpr FixedSample kEmpty = {0, 2767};

void Store(long* pOffset, long* pSample, long* pSize, long offset, long sample, long size) {
  *pOffset = offset;
  *pSample = sample;
  *pSize = size;
}

}  // namespace

int VORNCksumSample(const char* szPath, long* pOffset, long* pSample, long* pSize) {
  if (szPath == nullptr || pOffset == nullptr || pSample == nullptr || pSize == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return VLIBC_ERR_PARAM;
  }
  struct stat st = {};
  if (lstat(szPath, &st) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_STAT);
    return VLIBC_ERR_STAT;
  }
  const FixedSample* fixed = nullptr;
  if (S_ISBLK(st.st_mode)) {
    fixed = &kBlockDevice;
  } else if (S_ISCHR(st.st_mode)) {
    fixed = &kCharDevice;
  } else if (S_ISFIFO(st.st_mode)) {
    fixed = &kFifo;
  } else if (st.st_size == 0) {
    fixed = &kEmpty;
  }
  if (fixed != nullptr) {
    Store(pOffset, pSample, pSize, fixed->offset, fixed->sample, 0);
    return 0;
  }

  const long size = st.st_size;
  // A negative *pOffset draws a fresh offset below the size; otherwise it holds size plus offset,
  // so 17 for a 10-byte file gives offset 7.
  long offset = *pOffset < 0 ? random() % size : *pOffset - size;
  if (offset < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_OFFSET);
    return VLIBC_ERR_OFFSET;
  }
  if (S_ISLNK(st.st_mode)) {
    Store(pOffset, pSample, pSize, offset, offset, size);
    return 0;
  }

  vorn::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return VLIBC_ERR_OPEN;
  }
  // Moved back so that the four bytes lie inside the file where it can.
  if (offset >= size - (kSampleBytes - 1)) {
    // For size 10 and offset 7, 7 >= 7 so the offset becomes 3; for size 5 and offset 2 it becomes
    // 1, and for a 2-byte file 0.
    if (offset > 3) {
      offset -= kSampleBytes;
    } else {
      offset = size < kSampleBytes ? 0 : size - kSampleBytes;
    }
  }
  if (lseek(fd.get(), offset, SEEK_SET) < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SEEK);
    return VLIBC_ERR_SEEK;
  }
  unsigned char bytes[kSampleBytes] = {};
  // Files shorter than four bytes read only what they have; the zeroed rest of bytes adds nothing
  // to the sum.
  const long wanted = size < kSampleBytes ? size : kSampleBytes;
  const ssize_t got =
      vorn::ReadFull(fd.get(), std::span<char>(reinterpret_cast<char*>(bytes), static_cast<size_t>(wanted)));
  fd.reset();
  if (got != wanted) {
    VLIBC_ERR_SET(VLIBC_ERR_READ);
    return VLIBC_ERR_READ;
  }
  long sample = 0;
  for (const unsigned char byte : bytes) sample += byte;
  Store(pOffset, pSample, pSize, offset, sample, size);
  return 0;
}
