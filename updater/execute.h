// Shell commands of the update, and the root partition of the installed
// system mounted at "/tmpRoot".
#pragma once

#include <string>

// Where the root partition of the installed system is mounted.
inline constexpr char UPDT_ROOT_MOUNT_POINT[] = "/tmpRoot";

// Runs szCommand with the system shell and waits for it. Returns 0 when it
// exits with status 0; -1 otherwise (also for a null command, a shell that
// cannot be started and a shell ended by a signal), each failure but the
// null command logged with the command and the status.
[[nodiscard]] int UPDTExecute(const char* szCommand);

// Unmounts szPath: forced ("-f") in the installer environment, recursively
// ("-R") on an installed system. Returns the exit status of "/bin/umount"
// (0 to 255; 128 plus the signal number when it was killed; 255 when no
// shell can be started, szPath is null or the command line does not fit).
// Never logs.
[[nodiscard]] int UPDTUmount(const char* szPath);

// Makes sure "/tmpRoot" exists and has szDevice mounted on it. Returns 0 when
// it is mounted (also when it already was, which is logged); otherwise the
// non-zero exit status of the failing "/bin/mkdir" or "/bin/mount" (255 for
// a null device or a command line that does not fit). The caller unmounts
// "/tmpRoot" with UPDTUmount when done, also after a failure.
[[nodiscard]] int UPDTMountRootPartition(const char* szDevice);

namespace vorn::updater {

// "/bin/rm -rf path", run from an argument vector (VLIBCExec: in "/", so
// path is absolute): its exit status, -1 when it could not be run or waited
// for.
[[nodiscard]] int RemoveTree(const std::string& path);

// UPDTUmount with the flavour given: forced ("-f") in the installer
// environment (networkInstall), recursive ("-R") otherwise.
[[nodiscard]] int Umount(const char* szPath, bool networkInstall);

// "/tmpRoot" held for one piece of work: whatever is mounted there when the
// holder ends is unmounted, whether or not Mount was called or succeeded, so
// that every mount is paired and a mount left from an earlier run goes too.
class RootMount {
 public:
  // networkInstall chooses the unmount flavour, as for Umount.
  explicit RootMount(bool networkInstall) : networkInstall_(networkInstall) {}
  RootMount(const RootMount&) = delete;
  RootMount& operator=(const RootMount&) = delete;
  ~RootMount() { (void)Umount(UPDT_ROOT_MOUNT_POINT, networkInstall_); }

  // UPDTMountRootPartition: 0, or the status of the failing command.
  [[nodiscard]] int Mount(const char* szDevice) { return UPDTMountRootPartition(szDevice); }

 private:
  bool networkInstall_;
};

}  // namespace vorn::updater
