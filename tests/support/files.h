// Files for tests, fuzz harnesses and benchmarks that work in a folder of
// their own under /tmp. A failure these helpers cannot return goes to the
// failure reporter (tests/support/failures.h).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

// A new folder "/tmp/<prefix>.XXXXXX", removed with everything in it when
// the holder ends. A folder that cannot be made is reported as a failure
// (path() is then empty).
class TempDir {
 public:
  explicit TempDir(const char* szPrefix = "vorn-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::string& path() const { return path_; }
  // The path of name inside the folder.
  [[nodiscard]] std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole content of the file at path, byte for byte; nullopt when it
// cannot be read.
[[nodiscard]] std::optional<std::string> TryReadFile(const std::string& path);

// The same, empty when the file cannot be read.
[[nodiscard]] std::string ReadFile(const std::string& path);

// The same, "<none>" when the file cannot be read: for comparisons and
// messages that must tell a missing file from an empty one, and for
// callables run inside a sandbox, which see its files at their own paths.
[[nodiscard]] std::string ReadText(const std::string& path);

// The regular files directly in dir (a symbolic link is none), by name, with
// their whole content; none when dir cannot be read.
[[nodiscard]] std::map<std::string, std::string> ReadFolder(const std::string& dir);

// Makes content the whole content of the file at path (a symbolic link is
// followed). A missing file is created as the C library's fopen() would
// (0666 less the umask) and an existing one keeps its mode bits; with mode,
// the file gets exactly those. A failed write is reported as a failure, and
// false.
bool WriteFile(const std::string& path, std::string_view content);
bool WriteFile(const std::string& path, std::string_view content, mode_t mode);

// The same without the report, for callers that take a failure as an
// answer: false when the file could not be written whole.
[[nodiscard]] bool TryWriteFile(const std::string& path, std::string_view content);
[[nodiscard]] bool TryWriteFile(const std::string& path, std::string_view content, mode_t mode);

// Creates the folder and its missing parents; true when it is there.
[[nodiscard]] bool MakeDirs(const std::string& path);

// Removes a file or a folder with everything in it; absent is fine.
void RemoveAll(const std::string& path);

// The lines of text without their line feeds; a last line need not end with
// one.
[[nodiscard]] std::vector<std::string> Lines(const std::string& text);

}  // namespace vorn::test
