/*
 * Wraps small process and I/O calls: a line read and a write that each retry up to kAttempts times
 * on EINTR, a liveness probe and a pid-file reader. The read and write hold an ErrnoKept for the
 * whole call, so errno on return is what the caller had before.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "lib/base/unique_file.h"
#include "lib/error.h"
#include "lib/proc.h"

namespace {

constexpr char kModule[] = "proc_io";

constexpr int kAttempts = 3;

// Callers test errno of their own earlier calls after these helpers.
class ErrnoKept {
 public:
  ErrnoKept() : saved_(errno) {}
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;
  ~ErrnoKept() { errno = saved_; }

 private:
  int saved_;
};

}  // namespace

char* VLIBCProcFgets(char* szBuf, int cbBuf, std::FILE* pStream) {
  ErrnoKept kept;
  if (cbBuf < 1 || pStream == nullptr || szBuf == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  char* result = nullptr;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    errno = 0;
    result = std::fgets(szBuf, cbBuf, pStream);
    if (result != nullptr || errno != EINTR) break;
  }
  return result;
}

ssize_t VLIBCProcWrite(int fd, const void* pData, size_t cbData) {
  ErrnoKept kept;
  if (pData == nullptr || cbData == 0 || fd < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  ssize_t written = -1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    written = write(fd, pData, cbData);
    if (written >= 0 || errno != EINTR) break;
  }
  return written;
}

// Signal 0 only checks the target; EPERM means it exists but may not be signalled, so it still
// counts as alive.
int VLIBCProcAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0; }

std::uint32_t VLIBCPidFileRead(const char* szPath) {
  constexpr std::uint32_t kNoFile = 0xFFFFFFFFu;
  if (szPath == nullptr) return kNoFile;
  vorn::UniqueFile file(std::fopen(szPath, "r"));
  if (!file) return kNoFile;
  unsigned int pid = 0;
  // A file not starting with a number gives 0, apart from kNoFile for a missing file.
  return std::fscanf(file.get(), "%u\n", &pid) == 1 ? pid : 0;
}
