// Copies of disk images that keep their holes: a sandbox's images are
// mostly unwritten, and copying their zeros would fill memory for nothing.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorn::writelog {

// Makes dst (open for writing, empty) a copy of src: the same size, the data
// regions of src written, its holes left as holes. false with *error.
[[nodiscard]] bool CopySparse(int src, int dst, std::string* error);

// Copies the data regions of the length bytes at from in src to the same
// places after to in dst; what src has as holes is not written.
[[nodiscard]] bool CopyRangeSparse(int src, off_t from, int dst, off_t to, off_t length, std::string* error);

}  // namespace vorn::writelog
