#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <string>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "lib/service_cfg_internal.h"

namespace vorn::service_cfg {

namespace {

struct TokenerFree {
  void operator()(json_tokener* tok) const noexcept { json_tokener_free(tok); }
};

// json-c's own idea of white space between tokens.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool ParseJson(const std::string& text, JsonPtr* out) {
  // The tokener takes an int length, and the terminating zero passed with
  // the text (which ends a number at the very end) must fit as well.
  if (text.size() >= static_cast<size_t>(INT_MAX)) return false;
  std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new());
  if (!tok) return false;
  JsonPtr value(json_tokener_parse_ex(tok.get(), text.c_str(), static_cast<int>(text.size()) + 1));
  if (json_tokener_get_error(tok.get()) != json_tokener_success) return false;
  // The tokener stops after the first complete value; anything but white
  // space after it (a second object, a stray zero byte) makes the file
  // something other than one JSON value.
  for (size_t i = json_tokener_get_parse_end(tok.get()); i < text.size(); ++i) {
    if (!IsJsonSpace(text[i])) return false;
  }
  *out = std::move(value);
  return true;
}

ReadStatus ReadJsonFile(const char* path, JsonPtr* out) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kUnreadable;
  std::string text;
  try {
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < INT_MAX) {
      text.reserve(static_cast<size_t>(st.st_size));
    }
    if (!ReadToEnd(fd.get(), text)) return ReadStatus::kUnreadable;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return ReadStatus::kUnreadable;
  }
  return ParseJson(text, out) ? ReadStatus::kOk : ReadStatus::kNotJson;
}

}  // namespace vorn::service_cfg
