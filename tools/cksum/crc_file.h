// The CRC routine of the `cksum -o 3` stand-in: the 32-bit CRC of
// ISO/IEC 8802-3 (reflected polynomial 0xEDB88320, initial value all ones,
// final complement, length not folded in) over everything a descriptor yields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::cksum {

struct FileSum {
  uint32_t crc = 0;
  uint64_t size = 0;
};

// Sums what fd yields from its current position to its end. Regular files
// are mapped in large windows where the page cache hands out large pages and
// read in large chunks otherwise. true with *out filled; false with errno set
// (EIO when a mapped file shrank under the reader), *out untouched.
[[nodiscard]] bool SumFd(int fd, FileSum* out);

// Continues *crc over len mapped bytes at data. A page of the mapping that no
// longer has file behind it ends the call with false and errno EIO instead of
// killing the process; *crc is then untouched.
[[nodiscard]] bool CrcMapped(const void* data, size_t len, uint32_t* crc);

}  // namespace vorn::cksum
