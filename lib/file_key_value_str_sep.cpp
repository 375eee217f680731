#include <cstring>

#include "lib/error.h"
#include "lib/file_key_value.h"

namespace {
constexpr char kModule[] = "str_sep";
}  // namespace

char* VLIBCStrSep(char** pszCursor, const char* szDelim) {
  if (pszCursor == nullptr || szDelim == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  // strsep(3) one token at a time, empty ones included, so every delimiter
  // passed over is cut exactly as strsep would cut it.
  while (char* token = *pszCursor) {
    char* end = token + std::strcspn(token, szDelim);
    if (*end == '\0') {
      *pszCursor = nullptr;
    } else {
      *end = '\0';
      *pszCursor = end + 1;
    }
    if (*token != '\0') return token;
  }
  return nullptr;
}
