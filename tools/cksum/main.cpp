// vorn-cksum: `cksum -o 3 [FILE...]`, the appliance's cksum for the one
// algorithm the system asks it for. Prints "CRC SIZE NAME" per file (no name
// for standard input). Any other algorithm or option is refused rather than
// answered with a different CRC that a caller would take as a mismatch.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/base/unique_fd.h"
#include "tools/cksum/crc_file.h"

namespace {

constexpr char kUsage[] = "usage: cksum -o 3 [file ...]\n";

int Refuse(const char* why) {
  std::fprintf(stderr, "cksum: %s\n%s", why, kUsage);
  return 1;
}

bool PrintSum(int fd, const char* name) {
  vorn::cksum::FileSum sum;
  if (!vorn::cksum::SumFd(fd, &sum)) {
    std::fprintf(stderr, "cksum: %s: %s\n", name != nullptr ? name : "stdin", std::strerror(errno));
    return false;
  }
  if (name != nullptr) {
    std::printf("%" PRIu32 " %" PRIu64 " %s\n", sum.crc, sum.size, name);
  } else {
    std::printf("%" PRIu32 " %" PRIu64 "\n", sum.crc, sum.size);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool algorithm3 = false;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg == "--") {
      ++first;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view value;
    if (arg == "-o") {
      if (first + 1 >= argc) return Refuse("option -o needs an algorithm number");
      value = argv[++first];
    } else if (arg.starts_with("-o")) {
      value = arg.substr(2);
    } else {
      return Refuse("only -o 3 is implemented");
    }
    if (value != "3") return Refuse("only algorithm 3 of -o is implemented");
    algorithm3 = true;
  }
  if (!algorithm3) return Refuse("only -o 3 is implemented; it is required");

  bool ok = true;
  if (first == argc) {
    ok = PrintSum(STDIN_FILENO, nullptr);
  }
  for (int i = first; i < argc; ++i) {
    const vorn::UniqueFd fd(open(argv[i], O_RDONLY | O_CLOEXEC));
    if (!fd) {
      std::fprintf(stderr, "cksum: %s: %s\n", argv[i], std::strerror(errno));
      ok = false;
      continue;
    }
    ok = PrintSum(fd.get(), argv[i]) && ok;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "cksum: write error: %s\n", std::strerror(errno));
    return 1;
  }
  return ok ? 0 : 1;
}
