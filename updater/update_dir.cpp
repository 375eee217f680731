/*
 * Finds the update directory from the program path and enters it. EnterUpdateDirectory changes
 * into it through Enter, takes the absolute path from getcwd, and copies it into the process
 * settings only when it fits there.
 */
#include "updater/update_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/log.h"
#include "updater/settings.h"

namespace {

constexpr char kModule[] = "updater";

}  // namespace

namespace vorn::updater {

std::string UpdateDirOf(const char* szProgramPath, const char* szVolume) {
  const char* slash = std::strrchr(szProgramPath, '/');
  if (slash == nullptr) return std::string(szVolume) + "/upd@te";
  if (slash == szProgramPath) return "/";
  return std::string(szProgramPath, static_cast<size_t>(slash - szProgramPath));
}

UniqueFd OpenCurrentDirectory() { return UniqueFd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

namespace {

std::string Enter(const std::string& dir, size_t cbMax) {
  if (chdir(dir.c_str()) != 0) return {};
  char cwd[4096];
  errno = 0;
  // A path of cbMax characters or more is refused because the copy into the setting would cut it;
  // with cbMax 256, a 256-character path leaves no room for the terminating zero.
  if (getcwd(cwd, sizeof cwd) == nullptr || std::strlen(cwd) >= cbMax) {
    // Both the too-long case (errno still 0) and getcwd's ERANGE are reported as ENAMETOOLONG.
    if (errno == 0 || errno == ERANGE) errno = ENAMETOOLONG;
    return {};
  }
  return cwd;
}

}  // namespace

std::string EnterUpdateDirectory(const std::string& dir) {
  UPDT_SETTINGS& settings = *UPDTSettingsGet();
  std::string entered = Enter(dir, sizeof settings.szUpdateDir);
  if (entered.empty()) {
    // Saved because the log call may change errno; the caller reads it after the return.
    const int error = errno;
    VLOG_ERR("fail to chdir, errno = %d, %s", error, std::strerror(error));
    errno = error;
    return {};
  }
  std::snprintf(settings.szUpdateDir, sizeof settings.szUpdateDir, "%s", entered.c_str());
  return entered;
}

}  // namespace vorn::updater
