// Owner of a block from malloc, for the C-style interfaces that hand such
// blocks across (lists, buffers a callee may replace with realloc). Allocation
// failure is an ordinary result here, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vorn {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Room for count elements of T, or null when it cannot be had: no memory, a
// count of zero, or a count whose byte size does not fit.
template <typename T>
[[nodiscard]] MallocPtr<T> MallocArray(size_t count) {
  if (count == 0 || count > SIZE_MAX / sizeof(T)) return MallocPtr<T>();
  return MallocPtr<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

}  // namespace vorn
