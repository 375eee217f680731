// Numbers in the key-value files of a release, read the one lenient way
// those files are read everywhere.
#pragma once

#include <cstdlib>
#include <limits>
#include <utility>

namespace vorn {

// The decimal number at the start of szText: leading blanks and a sign
// allowed, it ends at the first character that is no digit, and no digits
// give 0. A value beyond T saturates at T's limit instead of wrapping.
template <typename T>
[[nodiscard]] T ParseDecimal(const char* szText) {
  const long long value = std::strtoll(szText, nullptr, 10);
  if (std::cmp_less(value, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (std::cmp_greater(value, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

}  // namespace vorn
