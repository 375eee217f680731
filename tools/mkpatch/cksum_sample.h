// The spot-check sample and CRC of one line of a "checksum.vorn" file.
//
// CksumSample follows the platform's sampling rules to the letter (same
// arguments, same results) so that the builder can switch to the platform's
// own routine without changing a line anywhere else.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::mkpatch {

// Samples the file at szPath. *pOffset holds the requested value on entry:
// a line's fourth field (size plus offset), or -1 for a random offset; on
// success it holds the offset actually sampled, *pSample the sum of up to four
// bytes read there and *pSize the size. Returns 0 or a VLIBC_ERR_* code
// (VLIBC_ERR_STAT, VLIBC_ERR_OFFSET, VLIBC_ERR_OPEN, VLIBC_ERR_SEEK,
// VLIBC_ERR_READ); the outputs are untouched on failure.
[[nodiscard]] int CksumSample(const char* szPath, long long* pOffset, long long* pSample, long long* pSize);

// The CRC that "cksum -o 3" prints for the file: CRC-32 of ISO/IEC 8802-3
// over its bytes. False with errno set when the file cannot be read.
[[nodiscard]] bool FileCrc(const std::string& path, std::uint32_t& crc);

}  // namespace vorn::mkpatch
