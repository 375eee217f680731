// Whether anything stands at a path.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vorn {

enum class Links {
  kNotFollowed,  // a symbolic link counts as itself, also one that leads nowhere
  kFollowed,     // a symbolic link counts as what it leads to
};

// Whether szPath names a file, a directory or (unless links are followed) a
// symbolic link.
[[nodiscard]] inline bool PathExists(const char* szPath, Links links = Links::kNotFollowed) {
  struct stat st;
  return (links == Links::kFollowed ? stat(szPath, &st) : lstat(szPath, &st)) == 0;
}

[[nodiscard]] inline bool PathExists(const std::string& path, Links links = Links::kNotFollowed) {
  return PathExists(path.c_str(), links);
}

}  // namespace vorn
