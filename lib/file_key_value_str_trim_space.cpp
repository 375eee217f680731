#include <cstring>
#include <functional>

#include "lib/base/key_value_line.h"
#include "lib/error.h"
#include "lib/file_key_value.h"

namespace {
constexpr char kModule[] = "str_trim_space";
}  // namespace

int VLIBCStrTrimSpace(char* szSrc, char* szDst) {
  if (szSrc == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  const size_t length = std::strlen(szSrc);
  // A destination inside the source would be overwritten before it is read.
  // Compared as addresses of any objects, which plain '<' does not allow.
  if (szDst != nullptr && std::less<const char*>()(szSrc, szDst) &&
      std::less<const char*>()(szDst, szSrc + length + 1)) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  char* dst = szDst != nullptr ? szDst : szSrc;
  const std::string_view trimmed = vorn::kv::TrimBlanks(std::string_view(szSrc, length));
  // memmove: a destination before the source may still overlap it.
  std::memmove(dst, trimmed.data(), trimmed.size());
  dst[trimmed.size()] = '\0';
  return static_cast<int>(trimmed.size());
}
