/*
 * Implements the file helpers over POSIX calls. Write does the open, the write loop and an
 * optional fchmod; WriteFile and TryWriteFile differ only in whether Written passes a failure to
 * ReportFailure. TryReadFile reads in chunks, and ReadFile and ReadText map its nullopt to their
 * own default. TempDir makes its folder with mkdtemp, and its destructor removes it through
 * RemoveAll.
 */
#include "tests/support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/failures.h"

namespace vorn::test {

namespace {

// The file at path made to hold content, created with createMode; mode
// when given also applies to a file that was there before, whose bits
// open() leaves alone.
bool Write(const std::string& path, std::string_view content, mode_t createMode, const mode_t* mode) {
  // O_TRUNC empties an existing file so that shorter content leaves no old tail; createMode, less
  // the umask, applies only when the file is created.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    // A write interrupted by a signal is retried. A return of 0 counts as failure, so the loop
    // cannot spin without progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // fchmod sets the bits exactly, whatever the umask. close is still attempted when fchmod fails,
  // so the descriptor is not left open.
  const bool moded = mode == nullptr || fchmod(fd, *mode) == 0;
  return close(fd) == 0 && moded;
}

bool Written(const std::string& path, bool ok) {
  // The message adds strerror(errno) to the path.
  if (!ok) ReportFailure(__FILE__, __LINE__, "cannot write " + path + ": " + std::strerror(errno));
  return ok;
}

}  // namespace

TempDir::TempDir(const char* szPrefix) {
  // mkdtemp replaces the six X in place, so pattern becomes the created path.
  std::string pattern = std::string("/tmp/") + szPrefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ReportFailure(__FILE__, __LINE__, "mkdtemp " + pattern + ": " + std::strerror(errno));
    // path_ stays empty, so the destructor has nothing to remove.
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The check keeps RemoveAll from being called with an empty path.
  if (!path_.empty()) RemoveAll(path_);
}

std::optional<std::string> TryReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried; 0 marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::string ReadFile(const std::string& path) { return TryReadFile(path).value_or(""); }

std::string ReadText(const std::string& path) { return TryReadFile(path).value_or("<none>"); }

std::map<std::string, std::string> ReadFolder(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  // "." and ".." are directories and lstat does not follow links, so S_ISREG keeps only regular
  // files.
  while (const dirent* entry = readdir(d)) {
    const std::string path = dir + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[entry->d_name] = ReadFile(path);
  }
  closedir(d);
  return files;
}

bool WriteFile(const std::string& path, std::string_view content) {
  return Written(path, TryWriteFile(path, content));
}

bool WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  return Written(path, TryWriteFile(path, content, mode));
}

bool TryWriteFile(const std::string& path, std::string_view content) {
  return Write(path, content, 0666, nullptr);
}

bool TryWriteFile(const std::string& path, std::string_view content, mode_t mode) {
  return Write(path, content, mode, &mode);
}

bool MakeDirs(const std::string& path) {
  std::error_code ignored;
  // Errors are ignored; the result comes from is_directory, so a folder that already exists counts
  // as success.
  std::filesystem::create_directories(path, ignored);
  return std::filesystem::is_directory(path, ignored);
}

void RemoveAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A final '\n' adds no empty line: "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and
// empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace vorn::test
