/*
 * Helpers for the sandbox's setup. Failures become SetupError exceptions carrying the errno text,
 * and the other helpers report through that one path. Data and whole trees are copied from
 * descriptors opened earlier, and paths are opened or created confined below a root descriptor.
 * Programs are looked up on a colon-separated list, a forked child is reset before exec, and one
 * message goes per send or recv call.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/base/io.h"
#include "tools/sandbox/internal.h"

namespace vorn::sandbox::internal {

void Fail(const std::string& what) { throw SetupError(what); }

// Call it right after the failing call, while errno still holds that call's error.
void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

void MakeDirs(const std::string& path, mode_t mode) {
  // Each prefix that ends before a slash is made, then the whole path; "/a/b" tries "/a" and then
  // "/a/b", and existing ones are accepted.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) FailErrno("mkdir " + prefix);
  }
}

void WriteWholeFile(const std::string& path, std::string_view content, mode_t mode) {
  // O_NOFOLLOW makes a symbolic link as the last component fail instead of being written through.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) FailErrno("create " + path);
  // The open mode is masked by umask and ignored for an existing file, so it is set again here.
  if (fchmod(fd.get(), mode) != 0) FailErrno("chmod " + path);
  if (!WriteAll(fd.get(), content)) FailErrno("write " + path);
  if (fd.close() != 0) FailErrno("close " + path);
}

void CopyData(int src, int dst) {
  // sendfile copies inside the kernel between any two file systems; a source
  // it cannot map (a pipe, some special files) falls back to plain reads.
  for (;;) {
    // With a null offset, sendfile advances src's own position, so the read loop below goes on
    // from where this stopped.
    const ssize_t n = sendfile(dst, src, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) FailErrno("copy");
    break;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = read(src, buffer.data(), buffer.size());
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno("read");
    }
    if (!WriteAll(dst, std::string_view(buffer.data(), static_cast<size_t>(n)))) FailErrno("write");
  }
}

namespace {

// Reopening through /proc turns a descriptor, possibly O_PATH, into one with the given flags; it
// needs /proc mounted.
UniqueFd Reopen(int fd, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return UniqueFd(open(self.c_str(), flags | O_CLOEXEC));
}

}  // namespace

void CopyTree(int src, int dir_fd, const std::string& name) {
  struct stat st {};
  if (fstat(src, &st) != 0) FailErrno("stat " + name);
  if (S_ISDIR(st.st_mode)) {
    if (mkdirat(dir_fd, name.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) FailErrno("mkdir " + name);
    UniqueFd dst(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst) FailErrno("open " + name);
    // src may be an O_PATH descriptor, which cannot be listed.
    UniqueFd listing = Reopen(src, O_RDONLY | O_DIRECTORY);
    if (!listing) FailErrno("open " + name);
    DIR* dir = fdopendir(listing.get());
    if (dir == nullptr) FailErrno("list " + name);
    // From here the DIR owns the descriptor, and closedir closes it.
    const int dir_src = listing.release();
    std::vector<std::string> entries;
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        entries.emplace_back(entry->d_name);
    }
    for (const std::string& entry : entries) {
      // O_NOFOLLOW with O_PATH opens a symbolic link itself, so the recursion copies the link
      // rather than its target.
      UniqueFd child(openat(dir_src, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        closedir(dir);
        FailErrno("open " + entry);
      }
      try {
        CopyTree(child.get(), dst.get(), entry);
      } catch (...) {
        closedir(dir);
        throw;
      }
    }
    closedir(dir);
    return;
  }
  // A non-directory already there is removed first, so that the O_EXCL create and symlinkat below
  // can succeed.
  if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) FailErrno("replace " + name);
  if (S_ISLNK(st.st_mode)) {
    // A link's st_size is its target's length; the extra byte holds the terminator, and the empty
    // path makes readlinkat read the link src itself.
    std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
    const ssize_t n = readlinkat(src, "", target.data(), target.size());
    if (n < 0) FailErrno("readlink " + name);
    target[static_cast<size_t>(n)] = '\0';
    if (symlinkat(target.data(), dir_fd, name.c_str()) != 0) FailErrno("symlink " + name);
    return;
  }
  if (!S_ISREG(st.st_mode)) Fail("cannot copy " + name + ": not a file, directory or symbolic link");
  UniqueFd in = Reopen(src, O_RDONLY);
  if (!in) FailErrno("open " + name);
  UniqueFd out(
      openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out) FailErrno("create " + name);
  // The umask would strip bits; 07777 keeps the setuid, setgid and sticky bits with the
  // permissions.
  if (fchmod(out.get(), st.st_mode & 07777) != 0) FailErrno("chmod " + name);
  CopyData(in.get(), out.get());
  if (out.close() != 0) FailErrno("close " + name);
}

UniqueFd OpenInRoot(int root_fd, const std::string& path, int flags, mode_t mode) {
  // Leading slashes are dropped, so "//etc/x" becomes "etc/x", and an empty or all-slash path
  // means the root itself.
  size_t start = path.find_first_not_of('/');
  const std::string relative = start == std::string::npos ? "." : path.substr(start);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a nonzero mode without O_CREAT.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // RESOLVE_IN_ROOT resolves absolute links and ".." against root_fd, so the lookup cannot leave
  // it.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // The kernel asks for a retry when a rename raced with the lookup.
    if (errno != EAGAIN && errno != EINTR) return UniqueFd();
  }
}

UniqueFd OpenDirInRoot(int root_fd, const std::string& path, bool create) {
  UniqueFd fd = OpenInRoot(root_fd, path, O_PATH | O_DIRECTORY);
  // Errno is left from the failed open.
  if (fd || !create || errno != ENOENT) return fd;
  // Missing prefixes are made one by one under a parent opened inside the root, so a link on the
  // way cannot lead outside; "/a/b" makes "/a", then "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (OpenInRoot(root_fd, prefix, O_PATH | O_DIRECTORY)) continue;
    if (errno != ENOENT) return UniqueFd();
    const std::string name = BaseName(prefix);
    if (name.empty() || name == "." || name == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    UniqueFd parent = OpenInRoot(root_fd, DirName(prefix), O_PATH | O_DIRECTORY);
    if (!parent) return parent;
    // EEXIST means another process made it in between.
    if (mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
  }
  return OpenInRoot(root_fd, path, O_PATH | O_DIRECTORY);
}

std::string FindProgram(const std::string& name, const std::string& path_list) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    // An empty entry, as in "/bin:" or "a::b", stands for the current directory; the loop's <=
    // lets a trailing one be tried.
    const std::string dir = end > start ? path_list.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // An empty result means no executable candidate was found.
  return "";
}

// Runs in a forked child before exec: empty signal mask, default handlers, and every descriptor
// above keep_up_to closed.
void ResetChildProcess(int keep_up_to) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  syscall(SYS_close_range, keep_up_to + 1, ~0U, 0);
}

std::string BaseName(const std::string& path) {
  // "/a/b" gives "b", "a/" gives "", a name without slashes is returned whole.
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  // "/a" gives "/", "a/b" gives "a", "b" gives ".".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool SendMessage(int fd, std::string_view message) {
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; a short send counts as
    // failure.
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size()))
      return true;
    if (errno != EINTR) return false;
  }
}

bool ReceiveMessage(int fd, std::string* message, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  for (;;) {
    // A timeout of 0 checks once, a negative one waits without limit; timing out returns false.
    const int ready = poll(&pfd, 1, timeout_ms);
    if (ready > 0) break;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      message->assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    // Zero means the peer closed its end.
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace vorn::sandbox::internal
