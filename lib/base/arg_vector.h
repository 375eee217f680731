// Argument vectors for exec from C-style variadic lists that end with null.
#pragma once

#include <cstdarg>
#include <new>
#include <vector>

namespace vorn {

// Fills argv with szFirst, the arguments of args up to the first null, and a
// closing null. False when memory runs out. The caller still ends args with
// va_end.
[[nodiscard]] inline bool CollectArgs(const char* szFirst, va_list args,
                                      std::vector<const char*>& argv) noexcept {
  try {
    argv.clear();
    argv.push_back(szFirst);
    for (const char* szArg = va_arg(args, const char*); szArg != nullptr; szArg = va_arg(args, const char*)) {
      argv.push_back(szArg);
    }
    argv.push_back(nullptr);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace vorn
