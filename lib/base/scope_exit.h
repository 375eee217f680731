// Runs a callable when the scope ends, unless cancelled: temporary files that
// must go on every error path, a directory change to undo, a lock to drop.
#pragma once

#include <utility>

namespace vorn {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (active_) fn_();
  }
  void cancel() { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

}  // namespace vorn
