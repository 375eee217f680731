// Reads a stream line by line into one buffer that grows to the longest line,
// so a whole file costs no allocation per line.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vorn {

class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { std::free(buffer_); }

  // The next line with its line feed (the last line may lack one); false at
  // the end of the stream or on an error, which failed() tells apart. The
  // line stays valid until the next call.
  [[nodiscard]] bool Next(std::string_view& line) {
    const ssize_t n = getline(&buffer_, &capacity_, file_);
    if (n < 0) return false;
    line = std::string_view(buffer_, static_cast<size_t>(n));
    return true;
  }

  // Whether reading stopped before the end: a read error, or no memory for a
  // longer line (which sets no error flag on the stream).
  [[nodiscard]] bool failed() const { return std::feof(file_) == 0; }

 private:
  std::FILE* file_;
  char* buffer_ = nullptr;  // getline's, hence malloc'd
  size_t capacity_ = 0;
};

}  // namespace vorn
