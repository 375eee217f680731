#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "lib/base/scope_exit.h"
#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/fs.h"
#include "lib/log.h"

namespace {

constexpr char kModule[] = "fs_mkdir_p";

bool IsDirectory(const char* szPath) {
  struct stat st;
  return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives a directory just created its owner. Through a descriptor of the
// directory itself, so that a name swapped meanwhile for a link or a file
// does not hand someone else's file over.
void SetOwner(const char* szPath, uid_t owner, gid_t group) {
  vorn::UniqueFd dir(open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir && fchown(dir.get(), owner, group) != 0) {
    // The directory stays made, with the creator's owner: ownership is the
    // caller's wish, not a condition of the path, and the walk goes on.
  }
}

}  // namespace

int VORNFSMkdirP(const char* szPath, const char** pszStop, int replace, int owner, int group, int mode) {
  if (szPath == nullptr) {
    VLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  if (*szPath == '\0') {
    VLOG_ERR("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  std::string path;
  try {
    path = szPath;
  } catch (const std::bad_alloc&) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }

  mode_t dir_mode = 0777;
  mode_t saved_umask = 0;
  const bool own_mode = mode != -1;
  if (own_mode) {
    dir_mode = static_cast<mode_t>(mode);
    saved_umask = umask(0);
  }
  vorn::ScopeExit restore_umask([&] {
    if (own_mode) umask(saved_umask);
  });
  const bool set_owner = owner != -1 || group != -1;
  const uid_t uid = owner == -1 ? geteuid() : static_cast<uid_t>(owner);
  const gid_t gid = group == -1 ? getegid() : static_cast<gid_t>(group);

  const size_t length = path.size();
  // A leading "/" belongs to the first component.
  size_t begin = path[0] == '/' ? 1 : 0;
  for (;;) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = length;
    const bool last = end == length || end + 1 == length;
    const char saved = path[end];
    path[end] = '\0';
    const char* prefix = path.c_str();
    const auto fail = [&](int code, int err) {
      if (pszStop != nullptr) *pszStop = szPath + end;
      VLIBC_ERR_SET(code);
      errno = err;
      return -1;
    };

    struct stat st;
    bool create = true;
    if (stat(prefix, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        create = false;
      } else if (!replace) {
        return last ? fail(VLIBC_ERR_EXIST, EEXIST) : fail(VLIBC_ERR_NOT_DIR, ENOTDIR);
      } else if (unlink(prefix) != 0) {
        return fail(VLIBC_ERR_MKDIR, errno);
      }
    }
    if (create) {
      if (mkdir(prefix, dir_mode) == 0) {
        if (set_owner) SetOwner(prefix, uid, gid);
      } else if (const int err = errno; !(err == EEXIST && IsDirectory(prefix))) {
        return fail(VLIBC_ERR_MKDIR, err);
      }
    }

    path[end] = saved;
    if (last) {
      if (pszStop != nullptr) *pszStop = szPath + end;
      return 0;
    }
    begin = end + 1;
  }
}
