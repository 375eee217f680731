#include <sys/stat.h>

#include "lib/error.h"
#include "lib/file_key_value.h"

namespace {
constexpr char kModule[] = "file_is_regular";
}  // namespace

int VLIBCFileIsRegular(const char* szPath) {
  if (szPath == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return 0;
  }
  struct stat st;
  // stat follows symbolic links, so a link to a regular file gives 1 and a dangling link gives 0.
  return stat(szPath, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
