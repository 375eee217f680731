#include <string_view>

#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/log.h"

namespace {

constexpr char kModule[] = "file_check_key_value";

// ASCII only, whatever the locale: the values compared are settings such as
// "yes", and a locale must not make "YES" differ from "yes".
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

int VLIBCFileCheckKeyValue(const char* szPath, const char* szKey, const char* szExpected, int defaultValue) {
  if (szPath == nullptr || szKey == nullptr || szExpected == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return 0;
  }
  char value[512];
  const int rc = VLIBCFileGetKeyValue(szPath, szKey, value, sizeof value, 0);
  if (rc < 0) {
    VLOG_DEBUG("VLIBCFileGetKeyValue(%s) failed " VLIBC_ERR_FMT, szKey, VLIBC_ERR_ARGS);
    return 0;
  }
  if (rc == 0) return defaultValue;
  return EqualsIgnoringAsciiCase(value, szExpected) ? 1 : 0;
}
