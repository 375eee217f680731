#include <cstring>
#include <string>

#include "lib/base/unique_file.h"
#include "lib/error.h"
#include "lib/hw.h"
#include "lib/proc.h"

namespace {
constexpr char kModule[] = "hw_version";
}  // namespace

int VORNHwVersionGet(char* szBuf, int cbBuf) {
  if (szBuf == nullptr || cbBuf < 1) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  vorn::UniqueFile file(std::fopen("/proc/sys/kernel/vorn_hw_version", "re"));
  if (!file) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  // Read aside so that the caller's buffer changes only on success.
  std::string line(static_cast<size_t>(cbBuf), '\0');
  if (VLIBCProcFgets(line.data(), cbBuf, file.get()) == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_READ);
    return -1;
  }
  // Kernels append a build tag after "-j" that is not part of the model.
  if (char* tag = std::strstr(line.data(), "-j"); tag != nullptr) {
    std::memset(tag, 0, static_cast<size_t>(line.data() + cbBuf - tag));
  }
  std::memcpy(szBuf, line.data(), static_cast<size_t>(cbBuf));
  return 0;
}
