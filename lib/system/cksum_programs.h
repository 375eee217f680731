// The checksum routines with the CRC program and the scratch file named by
// the caller. The appliance's operations (lib/system/cksum.h) run them with
// kAppliancePrograms; tools and benchmarks that have the CRC program
// elsewhere run them with their own.
#pragma once

#include <cstdio>
#include <string>

namespace vorn::cksum {

struct Programs {
  const char* cksum;    // run as "<cksum> -o 3 <path>"
  const char* scratch;  // rewritten for every data line, left in place
};

inline constexpr Programs kAppliancePrograms = {"/usr/bin/cksum", "/tmp/cksum.tmp"};

// VORNCksumVerify with these programs.
[[nodiscard]] int VerifyDirectory(const char* szDir, const Programs& programs);

// VORNCksumLineWrite with this CRC program.
[[nodiscard]] int WriteDataLine(const char* szPath, const char* szCksum);

// The data line VORNCksumLineWrite writes for the file szPath, but naming it
// szName: the line it will pass once renamed to szName beside where it is.
// 0, or -1 with the error record set as VORNCksumLineWrite sets it before it
// opens "checksum.vorn".
[[nodiscard]] int DataLine(const char* szPath, const char* szCksum, const char* szName, std::string& line);

// Copies all a pipe runner stream delivers to fd and closes the stream.
// Returns the pipe runner's wait status (VLIBCPclose); written tells whether
// every byte reached fd.
[[nodiscard]] int CopyPipeOutput(std::FILE* stream, int fd, bool& written);

}  // namespace vorn::cksum
