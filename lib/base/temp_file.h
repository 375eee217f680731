// A temporary file beside a target, "<target>.XXXXXX", for replacing the
// target atomically: written, synced, then renamed over it. Until that rename
// succeeds the temporary is removed again on every way out.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/base/unique_fd.h"

namespace vorn {

class TempFileBeside {
 public:
  TempFileBeside() = default;
  TempFileBeside(const TempFileBeside&) = delete;
  TempFileBeside& operator=(const TempFileBeside&) = delete;
  ~TempFileBeside() {
    if (created_) {
      const int saved = errno;
      unlink(path_);
      errno = saved;
    }
  }

  // Creates the file (mode 0600, close-on-exec) beside target, on the same
  // file system so the rename stays atomic. False when the name would not fit
  // or the file cannot be created.
  [[nodiscard]] bool Create(const char* target) {
    const int n = std::snprintf(path_, sizeof path_, "%s.XXXXXX", target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path_) return false;
    fd_.reset(mkostemp(path_, O_CLOEXEC));
    created_ = fd_.valid();
    return created_;
  }

  [[nodiscard]] const char* path() const { return path_; }
  [[nodiscard]] UniqueFd& fd() { return fd_; }

  // Renames the temporary over target; it is then no longer removed.
  [[nodiscard]] bool RenameOver(const char* target) {
    if (std::rename(path_, target) != 0) return false;
    created_ = false;
    return true;
  }

 private:
  char path_[4096] = {};
  UniqueFd fd_;
  bool created_ = false;
};

}  // namespace vorn
