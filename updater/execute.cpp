/*
 * Runs the update's shell commands and mounts the installed system's root partition at "/tmpRoot".
 * Each path that goes into a command line is quoted with ShellQuote. A line that reaches
 * kCommandMax is refused before the shell sees it. A shell that cannot be started reports a
 * negative status, which turns into 255 like those refusals. RemoveTree alone goes through an
 * argument vector instead of a shell.
 */
#include "updater/execute.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/fs.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/proc_run.h"
#include "updater/settings.h"

namespace {

constexpr char kModule[] = "execute";

// Command lines of this unit are limited to this size. One that does not fit
// is refused: cut, it would name a different path, or leave a quote open.
constexpr size_t kCommandMax = 1024;

// Status for a null argument, a command line that does not fit or a shell that failed to start; a
// command that itself exits with 255 looks the same to the caller.
constexpr int kNoShell = 255;

// Strictly below the limit: a 1023-character line fits, a 1024-character one is refused.
bool Fits(const std::string& command) { return command.size() < kCommandMax; }

}  // namespace

namespace vorn::updater {

int RemoveTree(const std::string& path) {
  return VLIBCExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr);
}

int Umount(const char* szPath, bool networkInstall) {
  if (szPath == nullptr) return kNoShell;
  const std::string command =
      std::string(networkInstall ? "/bin/umount -f " : "/bin/umount -R ") + vorn::proc::ShellQuote(szPath);
  if (!Fits(command)) return kNoShell;
  const int status = vorn::proc::Shell(command.c_str());
  // A negative status means the shell never ran; it is folded into 255 so that callers see only
  // exit statuses.
  return status < 0 ? kNoShell : status;
}

}  // namespace vorn::updater

int UPDTExecute(const char* szCommand) {
  if (szCommand == nullptr) return -1;
  const int status = vorn::proc::Shell(szCommand);
  if (status == 0) return 0;
  VLOG_ERR_FN("failed to execute cmd=[%s], ret = %d", szCommand, status);
  return -1;
}

int UPDTUmount(const char* szPath) {
  return vorn::updater::Umount(szPath, UPDTSettingsGet()->isNetworkInstall != 0);
}

int UPDTMountRootPartition(const char* szDevice) {
  if (szDevice == nullptr) return kNoShell;
  // Cleared so that a stale EEXIST left by an earlier call cannot excuse a failed mkdir.
  errno = 0;
  int status = vorn::proc::Shell("/bin/mkdir -p /tmpRoot > /dev/null 2>&1");
  if (status < 0) status = kNoShell;
  if (status != 0 && errno != EEXIST) {
    VLOG_ERR("fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
    return status;
  }

  FS_INFO* info = nullptr;
  const int count = FSInfoGet(UPDT_ROOT_MOUNT_POINT, &info);
  // Only the first record FSInfoGet gives for the mount point is compared, byte for byte, with
  // szDevice.
  const bool mounted = count > 0 && info != nullptr && std::strcmp(info->szDevice, szDevice) == 0;
  FSInfoFree(info);
  if (mounted) {
    VLOG_ERR("already mounted. dev=%s, path=%s", szDevice, UPDT_ROOT_MOUNT_POINT);
    return 0;
  }

  const std::string command =
      "/bin/mount " + vorn::proc::ShellQuote(szDevice) + " " + vorn::proc::ShellQuote(UPDT_ROOT_MOUNT_POINT);
  // A line that does not fit never runs and counts as a failed mount with status 255.
  status = Fits(command) ? vorn::proc::Shell(command.c_str()) : kNoShell;
  if (status < 0) status = kNoShell;
  if (status != 0) {
    VLOG_ERR("mount root partition failed. devPath=%s, path=%s", szDevice, UPDT_ROOT_MOUNT_POINT);
    return status;
  }
  return 0;
}
