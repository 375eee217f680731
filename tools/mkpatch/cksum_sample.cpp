/*
 * Computes what a checksum line records besides the size: a sample, the sum of up to four bytes at
 * an offset, and the CRC-32 of the whole file. CksumSample uses lstat, so a symbolic link is
 * described by its own size and never followed, while device nodes, FIFOs and empty files get
 * fixed results without any read. FileCrc streams the file in 1 MiB reads.
 */
#include "tools/mkpatch/cksum_sample.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "lib/error.h"

namespace vorn::mkpatch {

namespace {

// Offset and sample handed out for a file type with no content to read.
struct Fixed {
  long long offset;
  long long sample;
};

// Files without readable content carry fixed values, so their lines still
// check something about the file type.
constexpr Fixed kBlockDevice{117, 2552};
constexpr Fixed kCharDevice{130, 1814};
constexpr Fixed kFifo{51, 1824};
constexpr long long kEmptySample = 2767;

}  // namespace

int CksumSample(const char* szPath, long long* pOffset, long long* pSample, long long* pSize) {
  struct stat st {};
  if (::lstat(szPath, &st) != 0) return VLIBC_ERR_STAT;

  const auto store = [&](long long size, long long offset, long long sample) {
    *pSize = size;
    *pOffset = offset;
    *pSample = sample;
    return 0;
  };
  if (S_ISBLK(st.st_mode)) return store(0, kBlockDevice.offset, kBlockDevice.sample);
  if (S_ISCHR(st.st_mode)) return store(0, kCharDevice.offset, kCharDevice.sample);
  if (S_ISFIFO(st.st_mode)) return store(0, kFifo.offset, kFifo.sample);
  const long long size = st.st_size;
  if (size == 0) return store(0, 0, kEmptySample);

  // A non-negative request is a line's position, size plus offset, so subtracting the size
  // recovers the offset; any negative request draws one from random(). A position below the size
  // gives a negative offset and fails.
  long long r = *pOffset >= 0 ? *pOffset - size : ::random() % size;
  if (r < 0) return VLIBC_ERR_OFFSET;
  // A link's sample is its offset itself, since nothing is read through it.
  if (S_ISLNK(st.st_mode)) return store(size, r, r);

  UniqueFd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return VLIBC_ERR_OPEN;
  // Keep all four bytes inside the file: a sample near the end moves back.
  if (r + 3 >= size) r = r > 3 ? r - 4 : (size < 4 ? 0 : size - 4);
  // Size 10 with offset 8: 8 + 3 reaches the end, so the read starts at 4; a 3-byte file starts at
  // 0.
  if (::lseek(fd.get(), r, SEEK_SET) == static_cast<off_t>(-1)) return VLIBC_ERR_SEEK;
  unsigned char bytes[4] = {0, 0, 0, 0};
  // A file shorter than four bytes is read whole, and the bytes not read stay zero in the sum.
  const auto want = static_cast<std::size_t>(std::min<long long>(size, 4));
  const ssize_t got = ReadFull(fd.get(), std::span<char>(reinterpret_cast<char*>(bytes), want));
  // Fewer bytes than wanted is an error, returned before any output is stored.
  if (got < 0 || static_cast<std::size_t>(got) < want) return VLIBC_ERR_READ;
  return store(size, r, bytes[0] + bytes[1] + bytes[2] + bytes[3]);
}

// Chains the CRC over successive reads and takes a read shorter than the buffer as the end; crc is
// assigned only on success.
bool FileCrc(const std::string& path, std::uint32_t& crc) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::vector<char> buffer(1 << 20);
  std::uint32_t value = 0;
  for (;;) {
    const ssize_t n = ReadFull(fd.get(), buffer);
    if (n < 0) return false;
    value = libdeflate_crc32(value, buffer.data(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < buffer.size()) break;
  }
  crc = value;
  return true;
}

}  // namespace vorn::mkpatch
