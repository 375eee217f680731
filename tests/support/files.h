// Files for tests that work in a folder of their own under /tmp.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorn::test {

// A new folder "/tmp/<prefix>.XXXXXX", removed with everything in it when
// the holder ends. A folder that cannot be made fails the test.
class TempDir {
 public:
  explicit TempDir(const char* szPrefix = "vorn-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::string& path() const { return path_; }
  // The path of name inside the folder.
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of the file at path, byte for byte; empty when it cannot
// be read.
[[nodiscard]] std::string ReadFile(const std::string& path);

// The regular files directly in dir (a symbolic link is none), by name, with
// their whole content; none when dir cannot be read.
[[nodiscard]] std::map<std::string, std::string> ReadFolder(const std::string& dir);

// Makes content the whole content of the file at path, creating it when
// missing; a failed write fails the test.
void WriteFile(const std::string& path, const std::string& content);

// The lines of text without their line feeds; a last line need not end with
// one.
[[nodiscard]] std::vector<std::string> Lines(const std::string& text);

}  // namespace vorn::test
