/*
 * Loops the read and write system calls until the whole transfer is done, restarting after EINTR,
 * and opens folders only long enough to sync them.
 */
#include "lib/base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/unique_fd.h"

namespace vorn {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Partial writes advance the view, and the loop writes the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ssize_t ReadFull(int fd, std::span<char> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A read of 0 is the end of the file, so the count returned may be below data.size().
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool ReadToEnd(int fd, std::string& out) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(chunk, static_cast<size_t>(n));
  }
}

bool SyncFileSystemOf(const char* szDir) {
  // The descriptor closes when dir leaves scope; a failed open leaves dir empty, and the sync is
  // skipped.
  const UniqueFd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && syncfs(dir.get()) == 0;
}

bool SyncFolder(const char* szDir) {
  const UniqueFd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && fsync(dir.get()) == 0;
}

}  // namespace vorn
