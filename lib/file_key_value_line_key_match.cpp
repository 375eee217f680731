/*
 * Splits a line at its first '=' with VLIBCStrSep, which writes a zero there, and compares the
 * trimmed key part with szKey.
 */
#include <string_view>

#include "lib/base/key_value_line.h"
#include "lib/error.h"
#include "lib/file_key_value.h"

namespace {
constexpr char kModule[] = "file_line_key_match";
}  // namespace

int VLIBCFileLineKeyMatch(char* szLine, const char* szKey) {
  if (szLine == nullptr || szKey == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return 0;
  }
  if (szLine[0] == ';' || szLine[0] == '#') return 0;
  char* cursor = szLine;
  const char* key_part = VLIBCStrSep(&cursor, "=");
  // Only non-empty tokens come back, so leading '=' are skipped; a line that is empty or all '='
  // matches nothing.
  if (key_part == nullptr) return 0;
  return vorn::kv::TrimBlanks(key_part) == std::string_view(szKey) ? 1 : 0;
}
