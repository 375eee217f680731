#include <unistd.h>

#include <cstdio>

#include "lib/base/unique_file.h"
#include "lib/error.h"

namespace {
constexpr char kModule[] = "error_log_set";
}  // namespace

int VLIBCErrLogSet(const char* szPath, const char* szText) {
  if (szPath == nullptr || szText == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  vorn::UniqueFile file(std::fopen(szPath, "a+"));
  if (!file) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  if (std::fputs(szText, file.get()) == EOF || std::fputc('\n', file.get()) == EOF) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE);
    return -1;
  }
  // The log is a record of milestones: get each line onto the disk, but a
  // failure to do so does not undo a line the file already holds.
  (void)std::fflush(file.get());
  (void)fsync(fileno(file.get()));
  return 0;
}
