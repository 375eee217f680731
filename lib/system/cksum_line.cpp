#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "lib/base/io.h"
#include "lib/base/line_reader.h"
#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/system/cksum.h"
#include "lib/system/cksum_programs.h"

namespace {

constexpr char kModule[] = "lib/system/cksum_line";

constexpr size_t kLineMax = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first two fields of a line of "cksum -o 3": CRC and size.
bool CrcAndSize(std::string_view line, std::string_view& crc, std::string_view& size) {
  std::string_view* fields[] = {&crc, &size};
  size_t i = 0;
  for (std::string_view* field : fields) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i == start) return false;
    *field = line.substr(start, i - start);
  }
  return true;
}

}  // namespace

namespace vorn::cksum {

int CopyPipeOutput(std::FILE* stream, int fd, bool& written) {
  char chunk[4096];
  written = true;
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
    if (written && !vorn::WriteAll(fd, std::string_view(chunk, n))) written = false;
  }
  return VLIBCPclose(stream);
}

int DataLine(const char* szPath, const char* szCksum, const char* szName, std::string& line) {
  if (szPath == nullptr || *szPath == '\0' || szCksum == nullptr || szName == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  std::FILE* out = VLIBCPopen(szCksum, "re", "-o", "3", szPath, nullptr);
  if (out == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSCALL);
    return -1;
  }
  // CRC and size open the output: a name holding a line feed goes on over
  // more lines, which may read like a line of their own.
  std::string first;
  {
    vorn::LineReader reader(out);
    std::string_view text;
    for (bool isFirst = true; reader.Next(text); isFirst = false) {
      if (isFirst) first.assign(text.substr(0, text.find('\n')));
    }
  }
  if (VLIBCPclose(out) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_EXEC);
    return -1;
  }
  std::string_view crc;
  std::string_view size;
  if (!CrcAndSize(first, crc, size)) {
    VLIBC_ERR_SET(VLIBC_ERR_CHECKSUM);
    return -1;
  }

  long offset = -1;
  long sample = 0;
  long sampledSize = 0;
  if (VORNCksumSample(szPath, &offset, &sample, &sampledSize) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_READ);
    return -1;
  }

  // The line as the program prints it when run in the file's directory on
  // the name, without changing this process's working directory.
  char text[kLineMax + 1];
  const int n =
      std::snprintf(text, sizeof text, "%.*s %.*s %s %ld %ld\n", static_cast<int>(crc.size()), crc.data(),
                    static_cast<int>(size.size()), size.data(), szName, sampledSize + offset, sample);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  line.assign(text, static_cast<size_t>(n));
  return 0;
}

int WriteDataLine(const char* szPath, const char* szCksum) {
  if (szPath == nullptr || *szPath == '\0' || szCksum == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  const std::string path(szPath);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string line;
  if (DataLine(szPath, szCksum, name.c_str(), line) != 0) return -1;
  const std::string listPath = dir + "/checksum.vorn";
  vorn::UniqueFd list(open(listPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!list) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  if (!vorn::WriteAll(list.get(), line) || list.close() != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE);
    return -1;
  }
  return 0;
}

}  // namespace vorn::cksum

int VORNCksumLineWrite(const char* szPath) {
  return vorn::cksum::WriteDataLine(szPath, vorn::cksum::kAppliancePrograms.cksum);
}

int VORNCksumSubsetCut(const char* szName, const char* szFull, const char* szTarget) {
  if (szName == nullptr || *szName == '\0' || szFull == nullptr || szTarget == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  // The targets live in /tmp under fixed names: never written through a
  // link someone planted there.
  vorn::UniqueFd target(open(szTarget, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!target) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  // No shell: the name comes from a patch directory and may hold anything.
  std::FILE* out = VLIBCPopen("/bin/grep", "re", "-i", "-e", szName, "--", szFull, nullptr);
  if (out == nullptr) return -1;
  bool written = false;
  const int status = vorn::cksum::CopyPipeOutput(out, target.get(), written);
  if (!written || target.close() != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE);
    return -1;
  }
  if (status < 0 || !WIFEXITED(status)) {
    VLIBC_ERR_SET(VLIBC_ERR_EXEC);
    return -1;
  }
  return WEXITSTATUS(status);
}
