// The one system-log writer of the library and the program. Internal: not
// installed, and not exported from the shared library; another program writes
// the same line format with syslog(3), and appends the error record with
// VLIBC_ERR_FMT and VLIBC_ERR_ARGS of error.h.
//
// A diagnostic is one system-log message whose text begins with the source
// module and line: "%s:%d " in general ("%s:%d" where a function name in
// parentheses follows), "%s(%d): " (or "%s(%d)") in the boot-device modules,
// and "ERROR: " with the authorization facility for the credential helpers;
// the boot semaphore's own lines carry no prefix. "%m" in a format is the
// text of errno as it stood when the call was made.
#pragma once

#include <syslog.h>

#include "lib/error.h"

namespace vorn::log {

enum class Prefix {
  kColon,      // "module:line "
  kColonBare,  // "module:line"
  kParen,      // "module(line): "
  kParenBare,  // "module(line)"
  kAuthError,  // "ERROR: ", no module or line
  kNone,       // the text alone
};

void Write(int priority, Prefix prefix, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace vorn::log

// Each source unit names itself with `constexpr char kModule[] = "...";`.
#define VLOG(priority, format, ...)                                              \
  ::vorn::log::Write((priority), ::vorn::log::Prefix::kColon, kModule, __LINE__, \
                     format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_ERR(format, ...) VLOG(LOG_ERR, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_INFO(format, ...) VLOG(LOG_INFO, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_DEBUG(format, ...) VLOG(LOG_DEBUG, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_COLON_BARE(priority, format, ...)                                       \
  ::vorn::log::Write((priority), ::vorn::log::Prefix::kColonBare, kModule, __LINE__, \
                     format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_PAREN(priority, format, ...)                                        \
  ::vorn::log::Write((priority), ::vorn::log::Prefix::kParen, kModule, __LINE__, \
                     format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_PAREN_BARE(priority, format, ...)                                       \
  ::vorn::log::Write((priority), ::vorn::log::Prefix::kParenBare, kModule, __LINE__, \
                     format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_PLAIN(priority, format, ...) \
  ::vorn::log::Write((priority), ::vorn::log::Prefix::kNone, nullptr, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_AUTH(format, ...)                                                        \
  ::vorn::log::Write(LOG_AUTH | LOG_ERR, ::vorn::log::Prefix::kAuthError, nullptr, 0, \
                     format __VA_OPT__(, ) __VA_ARGS__)

// "name(line): " after the module prefix: the operation a message comes from
// and its line, which some messages carry. VLOG_ERR_FN names the calling
// function; VLOG_ERR_FN_BARE leaves out the ": " after it.
#define VLOG_ERR_IN(name, format, ...) \
  VLOG_ERR("%s(%d): " format, (name), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_ERR_FN(format, ...) VLOG_ERR_IN(__func__, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_ERR_FN_BARE(format, ...) VLOG_ERR("%s(%d)" format, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
