// Move-only owner of a string list (lib/list.h).
#pragma once

#include <utility>

#include "lib/list.h"

namespace vorn {

class UniqueList {
 public:
  UniqueList() = default;
  explicit UniqueList(VLIBC_LIST* list) : list_(list) {}
  UniqueList(UniqueList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  UniqueList& operator=(UniqueList&& other) noexcept {
    VLIBCListFree(std::exchange(list_, std::exchange(other.list_, nullptr)));
    return *this;
  }
  UniqueList(const UniqueList&) = delete;
  UniqueList& operator=(const UniqueList&) = delete;
  ~UniqueList() { VLIBCListFree(list_); }

  [[nodiscard]] VLIBC_LIST* get() const { return list_; }
  explicit operator bool() const { return list_ != nullptr; }

  // For the operations that may move the list to a bigger block: they
  // replace the owned pointer through this.
  [[nodiscard]] VLIBC_LIST** slot() { return &list_; }

 private:
  VLIBC_LIST* list_ = nullptr;
};

}  // namespace vorn
