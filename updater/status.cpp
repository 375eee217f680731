#include "updater/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/file_key_value.h"

namespace {

// The web interface reads the file between our writes; these bound how long
// a reader may hold us up: 21 tries and about 7 ms of sleep in all.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

// The progress and message files sit at fixed paths in the world-writable
// /tmp: a symbolic link planted there must not redirect our writes.
vorn::UniqueFd OpenForRewrite(const char* path) {
  vorn::UniqueFd fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fd.reset(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  return fd;
}

bool LockExclusive(int fd, bool retry) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (!retry) return false;
  for (int i = 0; i < kLockRetries; ++i) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    usleep(kLockRetryPauseUs);
  }
  return false;
}

}  // namespace

int UPDTFileWriteLocked(const char* szPath, const char* szText, int retry) {
  if (szPath == nullptr || szText == nullptr) return -1;
  vorn::UniqueFd fd = OpenForRewrite(szPath);
  if (!fd) return -1;
  if (!LockExclusive(fd.get(), retry != 0)) return -2;
  // A single positioned write from the first byte: the reader sees either
  // the old record or the new one over the old tail, never a gap.
  const size_t length = std::strlen(szText);
  const ssize_t written = pwrite(fd.get(), szText, length, 0);
  (void)flock(fd.get(), LOCK_UN);
  const bool closed = fd.close() == 0;
  return written == static_cast<ssize_t>(length) && closed ? 0 : -3;
}

void UPDTProgressSet(char letter, int value) {
  if (value > 100) value = 100;
  char record[32];
  std::snprintf(record, sizeof record, "%c:%d:      ", letter, value);
  (void)UPDTFileWriteLocked(UPDT_PROGRESS_PATH, record, 1);
}

void UPDTLogWrite(const char* szText) {
  if (szText == nullptr) return;
  char stamp[64] = "";
  const time_t now = std::time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) {
    if (std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local) == 0) stamp[0] = '\0';
  }
  std::string line;
  try {
    line.reserve(std::strlen(stamp) + 1 + std::strlen(szText));
    line.append(stamp).append(1, '\t').append(szText);
  } catch (const std::bad_alloc&) {
    return;
  }
  (void)VLIBCErrLogSet(UPDT_LOG_PATH, line.c_str());
}

int UPDTMessageSet(const char* szMessage) {
  // Anyone may plant a link in /tmp. The rewrite would read the link's target
  // and publish its lines in the message file, so whatever stands at the path
  // and is not a regular file goes first.
  struct stat st;
  if (lstat(UPDT_MESSAGE_PATH, &st) == 0 && !S_ISREG(st.st_mode)) (void)unlink(UPDT_MESSAGE_PATH);
  return VLIBCFileSetKeyValue(UPDT_MESSAGE_PATH, "extramsg", szMessage, "%s=\"%s\"\n");
}
