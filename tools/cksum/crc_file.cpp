#include "tools/cksum/crc_file.h"

#include <libdeflate.h>
#include <linux/magic.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vorn::cksum {
namespace {

// Small enough to stay in the core's cache between the kernel's copy and the
// CRC that reads it back, large enough that system calls do not count.
constexpr size_t kReadChunk = 256 * 1024;
// Mapping windows: large enough that mapping costs little per byte, bounded
// so a huge file does not need address space or page tables all at once.
constexpr size_t kWindow = 32u << 20;

thread_local sigjmp_buf* t_bus_jump = nullptr;

void OnBusError(int sig) {
  if (t_bus_jump != nullptr) siglongjmp(*t_bus_jump, 1);
  // Not ours: let the fault happen again with the default action.
  signal(sig, SIG_DFL);
}

// Page-cache pages of tmpfs and ramfs are mapped one small page at a time,
// which costs several times what copying them does.
bool MappingPays(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  return fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC;
}

enum class MapResult { kDone, kUnmappable, kFault };

// Sums [*pos, end) through mappings, advancing *pos past what it summed. A
// file system that cannot map leaves the rest to plain reads.
MapResult SumMapped(int fd, off_t end, off_t* pos, uint32_t* crc) {
  const off_t page = sysconf(_SC_PAGESIZE);
  while (*pos < end) {
    const off_t base = *pos - *pos % page;
    const size_t len = std::min<size_t>(kWindow, static_cast<size_t>(end - base));
    void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, base);
    if (map == MAP_FAILED) return MapResult::kUnmappable;
    const size_t skip = static_cast<size_t>(*pos - base);
    const bool ok = CrcMapped(static_cast<const unsigned char*>(map) + skip, len - skip, crc);
    munmap(map, len);
    if (!ok) return MapResult::kFault;
    *pos = base + static_cast<off_t>(len);
  }
  return MapResult::kDone;
}

bool SumRead(int fd, uint32_t* crc, uint64_t* size) {
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kReadChunk);
  for (;;) {
    const ssize_t n = read(fd, buf.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    *crc = libdeflate_crc32(*crc, buf.get(), static_cast<size_t>(n));
    *size += static_cast<uint64_t>(n);
  }
}

}  // namespace

bool CrcMapped(const void* data, size_t len, uint32_t* crc) {
  struct sigaction act {};
  struct sigaction old {};
  act.sa_handler = OnBusError;
  sigemptyset(&act.sa_mask);
  if (sigaction(SIGBUS, &act, &old) != 0) return false;
  sigjmp_buf jump;
  uint32_t result = *crc;
  bool faulted = false;
  if (sigsetjmp(jump, 1) == 0) {
    t_bus_jump = &jump;
    result = libdeflate_crc32(*crc, data, len);
  } else {
    faulted = true;
  }
  t_bus_jump = nullptr;
  sigaction(SIGBUS, &old, nullptr);
  if (faulted) {
    errno = EIO;
    return false;
  }
  *crc = result;
  return true;
}

bool SumFd(int fd, FileSum* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  uint32_t crc = 0;
  uint64_t size = 0;
  if (MappingPays(fd, st)) {
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (start >= 0 && start < st.st_size) {
      off_t pos = start;
      if (SumMapped(fd, st.st_size, &pos, &crc) == MapResult::kFault) {
        errno = EIO;
        return false;
      }
      size = static_cast<uint64_t>(pos - start);
      // Whatever was not mapped, and whatever was appended meanwhile, is read.
      if (lseek(fd, pos, SEEK_SET) < 0) return false;
    }
  }
  if (!SumRead(fd, &crc, &size)) return false;
  *out = {crc, size};
  return true;
}

}  // namespace vorn::cksum
