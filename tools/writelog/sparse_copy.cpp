/*
 * Copies disk images, or ranges of them, by reading only the data regions that SEEK_DATA and
 * SEEK_HOLE report and leaving the holes unwritten. CopySparse sizes the destination with
 * ftruncate, so the skipped holes read as zeros, and then copies the whole file through
 * CopyRangeSparse.
 */
#include "tools/writelog/sparse_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vorn::writelog {

namespace {

bool Fail(const char* what, std::string* error) {
  *error = std::string(what) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool CopySparse(int src, int dst, std::string* error) {
  struct stat st {};
  if (fstat(src, &st) != 0) return Fail("stat the image", error);
  // Setting the size first keeps any trailing hole at the end of src, which is never written.
  if (ftruncate(dst, st.st_size) != 0) return Fail("size the copy", error);
  return CopyRangeSparse(src, 0, dst, 0, st.st_size, error);
}

bool CopyRangeSparse(int src, off_t from, int dst, off_t to, off_t length, std::string* error) {
  std::vector<char> buffer(1 << 20);
  const off_t end = from + length;
  off_t pos = from;
  // Each pass finds the next data region at or after pos and copies it in chunks of at most 1 MiB,
  // stopping at end.
  while (pos < end) {
    const off_t data = lseek(src, pos, SEEK_DATA);
    // No data after pos: the rest is one hole.
    if ((data < 0 && errno == ENXIO) || data >= end) break;
    if (data < 0) return Fail("find the image's data", error);
    const off_t hole = lseek(src, data, SEEK_HOLE);
    if (hole < 0) return Fail("find the image's holes", error);
    for (pos = data; pos < std::min(hole, end);) {
      const size_t want =
          static_cast<size_t>(std::min<off_t>(std::min(hole, end) - pos, static_cast<off_t>(buffer.size())));
      const ssize_t got = pread(src, buffer.data(), want, pos);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) errno = EIO;  // the file shrank under us
      if (got <= 0) return Fail("read the image", error);
      for (ssize_t done = 0; done < got;) {
        const ssize_t put =
            pwrite(dst, buffer.data() + done, static_cast<size_t>(got - done), to + (pos - from) + done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return Fail("write the copy", error);
        done += put;
      }
      pos += got;
    }
  }
  return true;
}

}  // namespace vorn::writelog
