// Move-only owner of a stdio stream.
#pragma once

#include <cerrno>
#include <cstdio>
#include <utility>

namespace vorn {

class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(std::FILE* file) : file_(file) {}
  UniqueFile(UniqueFile&& other) noexcept : file_(other.release()) {}
  UniqueFile& operator=(UniqueFile&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile() { reset(); }

  [[nodiscard]] std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }

  [[nodiscard]] std::FILE* release() { return std::exchange(file_, nullptr); }

  // Closes without disturbing errno (see UniqueFd::reset).
  void reset(std::FILE* file = nullptr) {
    if (file_ != nullptr) {
      const int saved = errno;
      std::fclose(file_);
      errno = saved;
    }
    file_ = file;
  }

  // Closes and reports the result, for streams that were written to.
  [[nodiscard]] int close() { return file_ != nullptr ? std::fclose(std::exchange(file_, nullptr)) : 0; }

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace vorn
