#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "lib/base/arg_vector.h"
#include "lib/base/unique_fd.h"
#include "lib/base/unique_file.h"
#include "lib/base/wait_child.h"
#include "lib/error.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/proc_run.h"

namespace {

constexpr char kModule[] = "proc_popen";

constexpr int kCannotExecute = 127;
constexpr int kSpinsPerRound = 65536;

// One per open pipe stream, newest first.
struct ChildRecord {
  std::FILE* stream = nullptr;
  pid_t pid = -1;
  ChildRecord* next = nullptr;
};

ChildRecord* g_children = nullptr;

// Guards the list and every fork of the pipe runner: a child forked while
// another thread is between linking and unlinking would otherwise inherit a
// stream it does not know it has to close, and the program on the other end
// of that stream would never see the end of its input.
constinit std::atomic<std::uint32_t> g_listLock{0};

class ListLock {
 public:
  ListLock() {
    for (;;) {
      for (int spin = 0; spin < kSpinsPerRound; ++spin) {
        if (g_listLock.exchange(1, std::memory_order_acquire) == 0) return;
      }
      sched_yield();
    }
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  ~ListLock() { g_listLock.store(0, std::memory_order_release); }
};

// A child has one thread: a lock taken by another thread of the parent at the
// moment of the fork would never be released there.
void ReleaseListLockInChild() { g_listLock.store(0, std::memory_order_relaxed); }

__attribute__((constructor)) void RegisterForkHandler() {
  const int rc = pthread_atfork(nullptr, nullptr, ReleaseListLockInChild);
  if (rc != 0) {
    errno = rc;
    VLOG_ERR("Failed to register fork handler (%m)");
  }
}

struct Mode {
  bool read = false;
  bool write = false;
  bool both = false;         // 'B': standard error joins standard output
  bool errorOnly = false;    // 'E': standard error only
  bool keepCloexec = false;  // 'e'
  bool ownerCredentials = false;
};

bool ParseMode(const char* szMode, Mode& mode) {
  for (const char* p = szMode; *p != '\0'; ++p) {
    switch (*p) {
      case 'r':
        mode.read = true;
        break;
      case 'w':
        mode.write = true;
        break;
      case 'B':
        mode.both = true;
        break;
      case 'E':
        mode.errorOnly = true;
        break;
      case 'e':
        mode.keepCloexec = true;
        break;
      case 'p':
        mode.ownerCredentials = true;
        break;
      default:
        return false;
    }
  }
  return mode.read != mode.write;
}

void ClearCloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) VLOG_ERR("fcntl failed, %m");
}

// Makes fd the standard descriptor target, which must survive the exec.
void Attach(int fd, int target) {
  if (fd == target) {
    ClearCloexec(fd);
  } else {
    (void)dup2(fd, target);
  }
}

[[noreturn]] void RunChild(const Mode& mode, int childEnd, const char* szPath, const char* const argv[]) {
  if (mode.read) {
    if (!mode.errorOnly) Attach(childEnd, 1);
    if (mode.both || mode.errorOnly) Attach(childEnd, 2);
  } else {
    Attach(childEnd, 0);
  }
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    if (mode.write) {
      (void)dup2(null, 1);
      (void)dup2(null, 2);
    } else {
      (void)dup2(null, 0);
      if (mode.errorOnly) (void)dup2(null, 1);
      if (!mode.both && !mode.errorOnly) (void)dup2(null, 2);
    }
    if (null > 2) (void)close(null);
  }
  // The parent's other pipe streams are not close-on-exec; a program that
  // kept one open would hold back the end of that pipe.
  for (const ChildRecord* record = g_children; record != nullptr; record = record->next) {
    const int fd = fileno(record->stream);
    if (fd > 2) (void)close(fd);
  }
  vorn::proc::ExecInChild(szPath, argv, mode.ownerCredentials, kCannotExecute);
}

}  // namespace

std::FILE* VLIBCPopenArgv(const char* szPath, const char* szMode, const char* const argv[]) {
  Mode mode;
  if (szPath == nullptr || szMode == nullptr || argv == nullptr || !ParseMode(szMode, mode)) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSCALL);
    return nullptr;
  }
  vorn::UniqueFd readEnd(fds[0]);
  vorn::UniqueFd writeEnd(fds[1]);
  vorn::UniqueFd& callerEnd = mode.read ? readEnd : writeEnd;
  vorn::UniqueFd& childEnd = mode.read ? writeEnd : readEnd;

  std::unique_ptr<ChildRecord> record;
  try {
    record = std::make_unique<ChildRecord>();
  } catch (const std::bad_alloc&) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The stream exists before the child does, so that a failure here leaves no
  // child behind that nobody would wait for.
  vorn::UniqueFile stream(fdopen(callerEnd.get(), mode.read ? "r" : "w"));
  if (!stream) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return nullptr;
  }
  (void)callerEnd.release();

  pid_t pid;
  {
    ListLock lock;
    pid = fork();
    if (pid == 0) RunChild(mode, childEnd.get(), szPath, argv);
    if (pid > 0) {
      // Only now may the stream outlive an exec: every later fork of the
      // pipe runner finds it in the list and closes it.
      if (!mode.keepCloexec) ClearCloexec(fileno(stream.get()));
      record->stream = stream.get();
      record->pid = pid;
      record->next = g_children;
      g_children = record.release();
    }
  }
  childEnd.reset();
  if (pid < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_FORK);
    return nullptr;
  }
  return stream.release();
}

std::FILE* VLIBCPopen(const char* szPath, const char* szMode, ...) {
  if (szPath == nullptr || szMode == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  std::vector<const char*> argv;
  va_list args;
  va_start(args, szMode);
  const bool fCollected = vorn::CollectArgs(szPath, args, argv);
  va_end(args);
  if (!fCollected) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return VLIBCPopenArgv(szPath, szMode, argv.data());
}

int VLIBCPclose(std::FILE* pStream) {
  if (pStream == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  std::unique_ptr<ChildRecord> record;
  {
    ListLock lock;
    for (ChildRecord** link = &g_children; *link != nullptr; link = &(*link)->next) {
      if ((*link)->stream == pStream) {
        record.reset(*link);
        *link = record->next;
        // Closed under the lock: a fork in between would hand the stream's
        // descriptor to a child that no longer finds it in the list.
        (void)std::fclose(pStream);
        break;
      }
    }
  }
  if (!record) {
    VLIBC_ERR_SET(VLIBC_ERR_WAIT);
    return -1;
  }
  int status = 0;
  if (vorn::WaitChild(record->pid, &status) >= 0) return status;
  if (errno == ECHILD) return 0;
  VLIBC_ERR_SET(VLIBC_ERR_WAIT);
  return -1;
}
