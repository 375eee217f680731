#include "lib/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace vorn::log {

namespace {

// Room for the longest line the system writes (paths of 4095 bytes and more
// text around them); longer texts are cut, never overrun.
constexpr size_t kLineMax = 8192;

}  // namespace

void Write(int priority, Prefix prefix, const char* module, int line, const char* format, ...) {
  const int saved_errno = errno;
  char text[kLineMax];
  int used = 0;
  switch (prefix) {
    case Prefix::kColon:
      used = std::snprintf(text, sizeof text, "%s:%d ", module, line);
      break;
    case Prefix::kColonBare:
      used = std::snprintf(text, sizeof text, "%s:%d", module, line);
      break;
    case Prefix::kParen:
      used = std::snprintf(text, sizeof text, "%s(%d): ", module, line);
      break;
    case Prefix::kParenBare:
      used = std::snprintf(text, sizeof text, "%s(%d)", module, line);
      break;
    case Prefix::kAuthError:
      used = std::snprintf(text, sizeof text, "ERROR: ");
      break;
    case Prefix::kNone:
      text[0] = '\0';
      break;
  }
  if (used < 0) used = 0;
  if (static_cast<size_t>(used) < sizeof text) {
    va_list args;
    va_start(args, format);
    errno = saved_errno;  // for "%m"
    std::vsnprintf(text + used, sizeof text - static_cast<size_t>(used), format, args);
    va_end(args);
  }
  syslog(priority, "%s", text);
  errno = saved_errno;
}

}  // namespace vorn::log
