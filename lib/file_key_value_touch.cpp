#include <fcntl.h>

#include <cerrno>

#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/log.h"

namespace {
constexpr char kModule[] = "file_touch";
}  // namespace

int VLIBCFileTouch(const char* szPath) {
  if (szPath == nullptr) {
    VLOG_ERR("Bad parameters");
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  if (VLIBCFileIsRegular(szPath) == 1) return 0;
  // Create only: the flag files touched here sit at fixed paths in /tmp, where
  // a planted symbolic link must not make root create or truncate a file
  // elsewhere, and opening a FIFO or device for writing could block or harm.
  vorn::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    // Someone else may have created it since the check.
    const int saved = errno;
    if (saved == EEXIST && VLIBCFileIsRegular(szPath) == 1) return 0;
    errno = saved;
    VLOG_ERR("file exist: %s, errno=%m", szPath);
    return -1;
  }
  return 0;
}
