/*
 * Reads the file line by line, parses each line as key and value, and stops at the first line
 * giving the key unless last-match mode reads on. Only the chosen line sets found, so in
 * last-match mode a later "key=" line without a value undoes an earlier value.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/key_value_line.h"
#include "lib/base/line_reader.h"
#include "lib/base/unique_file.h"
#include "lib/error.h"
#include "lib/file_key_value.h"

namespace {
constexpr char kModule[] = "file_get_key_value";
}  // namespace

int VLIBCFileGetKeyValue(const char* szPath, const char* szKey, char* szValue, int cbValue, int flags) {
  if (flags < 0 || szPath == nullptr || szKey == nullptr || cbValue < 0 ||
      (szValue == nullptr && cbValue != 0)) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  vorn::UniqueFile file(std::fopen(szPath, "re"));
  if (!file) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  const bool last_match = (flags & 1) != 0;
  const std::string_view key(szKey);
  vorn::LineReader reader(file.get());
  std::string_view text;
  bool stopped = false;
  bool found = false;
  std::string_view value;  // points into the line buffer in first-match mode
  std::string last_value;  // last-match mode reads on, so it keeps a copy
  while (reader.Next(text)) {
    const vorn::kv::Line line = vorn::kv::Parse(text);
    if (!line.has_key || line.key != key) continue;
    found = line.has_value;
    if (found) value = vorn::kv::TrimBlanks(line.value);
    if (!last_match) {
      stopped = true;
      break;
    }
    if (found) last_value.assign(value);
  }
  // A file that cannot be read to the end is not a file without the key.
  if (!stopped && reader.failed()) {
    // A directory can be opened but fails on reading with EISDIR, which is reported as an open
    // failure.
    VLIBC_ERR_SET(errno == EISDIR ? VLIBC_ERR_OPEN : VLIBC_ERR_READ);
    return -1;
  }
  if (!found) {
    VLIBC_ERR_SET(VLIBC_ERR_KEY_NOT_FOUND);
    return 0;
  }
  if (last_match) value = last_value;
  if (szValue != nullptr) {
    // The zero needs one byte more: a value of 5 bytes needs cbValue of at least 6 and makes the
    // call return 6.
    if (value.size() >= static_cast<size_t>(cbValue)) {
      VLIBC_ERR_SET(VLIBC_ERR_BUFFER_SMALL);
      return -1;
    }
    std::memcpy(szValue, value.data(), value.size());
    szValue[value.size()] = '\0';
  }
  // In measuring mode, with no buffer, this is the size the caller must then provide.
  return static_cast<int>(value.size() + 1);
}
