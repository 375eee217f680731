/*
 * Implements the shutdown-command swap and the power-on scheduling around an update.
 * UPDTShutdownCommandsReplace and UPDTShutdownCommandsRestore move the same three files in
 * opposite directions, sharing the backup path from BackupOfReboot and the installed-system test
 * on "/initrd". When the updater later runs as "reboot", UPDTRebootHook calls UPDTNextPowerOnSet.
 * That call stops the daemon first, reads the clock, lets NextPowerOn compute the schedule, and
 * hands it to the hardware.
 */
#include "updater/updater_reboot.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/base/path_exists.h"
#include "lib/base/unique_fd.h"
#include "lib/external/external.h"
#include "lib/hw.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/proc_run.h"
#include "updater/updater_reboot_internal.h"

namespace {

constexpr char kModule[] = "updater_reboot";

constexpr char kReboot[] = "/sbin/reboot";
constexpr char kHalt[] = "/sbin/halt";
constexpr char kPowerOff[] = "/sbin/poweroff";
constexpr char kInstalledMarker[] = "/initrd";
constexpr char kDaemonPidFile[] = "/var/run/tolvd.pid";

constexpr unsigned long kBiosReadClock = 0xC0074B05;
constexpr int kDaemonWaitSeconds = 5;
constexpr uint8_t kEveryDay = 0x7F;

// Yields "/sbin/reboot.bak", which fits the 64-byte buffer with room to spare.
std::string BackupOfReboot() {
  char path[64];
  std::snprintf(path, sizeof path, "%s.bak", kReboot);
  return path;
}

bool OnInstalledSystem() { return vorn::PathExists(kInstalledMarker); }

// Runs a fixed command line through the shell; its exit status, or -1 when no
// shell could be run.
int Shell(const std::string& command) { return vorn::proc::Shell(command.c_str()); }

// Gives the hardware control daemon five seconds to end, then kills it. Only
// a real process id is waited for or signalled: an empty or damaged pid file
// must never lead to a signal for init or a whole process group.
void StopDaemon() {
  const uint32_t raw = VLIBCPidFileRead(kDaemonPidFile);
  if (raw < 2 || raw > static_cast<uint32_t>(INT_MAX)) return;
  const pid_t pid = static_cast<pid_t>(raw);
  for (int remaining = kDaemonWaitSeconds; remaining > 0; --remaining) {
    if (VLIBCProcAlive(pid) == 0) return;
    VLOG_ERR("Waiting for tolvd terminatation --- %d", remaining);
    sleep(1);
  }
  VLOG_ERR("Send SIGKILL to Tolvd");
  kill(pid, SIGKILL);
  sleep(3);
}

}  // namespace

namespace vorn::updater::reboot {

// Worked example: 23:59:45 with a lead of 2 gives minute 61, then 62 because the second is past
// 29. That wraps to minute 2 and hour 24, then hour 0, so the result is 00:02. With in-range
// inputs the minute reaches at most 62 and the hour at most 24, so one subtraction each is enough.
POWER_ON_SCHEDULE NextPowerOn(int hour, int minute, int second, int leadMinutes) {
  minute += leadMinutes;
  if (second > 29) ++minute;
  if (minute > 59) {
    minute -= 60;
    ++hour;
  }
  if (hour > 23) hour -= 24;
  POWER_ON_SCHEDULE schedule{};
  schedule.count = 1;
  schedule.enabled = 1;
  schedule.entries[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), kEveryDay};
  return schedule;
}

}  // namespace vorn::updater::reboot

int UPDTShutdownCommandsReplace() {
  const std::string backup = BackupOfReboot();
  // The backup holds the appliance's own reboot command; replacing twice must
  // not put the updater in its place.
  if (renameat2(AT_FDCWD, kReboot, AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) != 0) {
    VLOG_ERR("failed to backup reboot binary.");
    return -1;
  }
  // Only here are halt and poweroff removed and then recreated as copies of the backup, which the
  // rename above has just created.
  if (OnInstalledSystem()) {
    if (unlink(kPowerOff) != 0) {
      VLOG_ERR("failed to remove original poweroff.");
      return -1;
    }
    if (unlink(kHalt) != 0) {
      VLOG_ERR("failed to remove original halt.");
      return -1;
    }
    int status = Shell("/bin/cp -af " + backup + " " + kPowerOff);
    if (status != 0) {
      VLOG_ERR("failed to create new poweroff.");
      return status;
    }
    status = Shell("/bin/cp -af " + backup + " " + kHalt);
    if (status != 0) {
      VLOG_ERR("failed to create new halt.");
      return status;
    }
  }
  // The relative source name is resolved against the current directory of the process, not the
  // program's own location.
  const int status = Shell(std::string("/bin/cp -af updater ") + kReboot);
  if (status != 0) VLOG_ERR("failed to create new reboot.");
  return status;
}

int UPDTShutdownCommandsRestore() {
  const std::string backup = BackupOfReboot();
  if (!vorn::PathExists(backup)) {
    VLOG_ERR("backup file does not exist.");
    return -1;
  }
  // The replaced reboot is removed first, so that the rename below puts the backup under the
  // original name.
  if (unlink(kReboot) != 0) {
    VLOG_ERR("failed to remove replaced reboot.");
    return -1;
  }
  if (rename(backup.c_str(), kReboot) != 0) {
    VLOG_ERR("failed to restore reboot binary.");
    return -1;
  }
  // In the installer environment halt and poweroff were never touched, so there is nothing more to
  // restore.
  if (!OnInstalledSystem()) return 0;

  if (unlink(kPowerOff) != 0) {
    VLOG_ERR("failed to remove replaced poweroff.");
    return -1;
  }
  if (unlink(kHalt) != 0) {
    VLOG_ERR("failed to remove replaced halt.");
    return -1;
  }
  // The links point at the restored reboot command, not at the backup name.
  int status = Shell(std::string("/bin/ln -s ") + kReboot + " " + kPowerOff);
  if (status != 0) {
    VLOG_ERR("failed to restore poweroff.");
    return status;
  }
  status = Shell(std::string("/bin/ln -s ") + kReboot + " " + kHalt);
  if (status != 0) VLOG_ERR("failed to restore halt.");
  return status;
}

int UPDTNextPowerOnSet() {
  StopDaemon();

  int hour = 0;
  int minute = 0;
  int second = 0;
  int lead = 0;
  // Without "/initrd" the time comes from the BIOS device. Only the first three bytes of the ioctl
  // reply are used, taken as seconds, minutes and hours in that order.
  if (!OnInstalledSystem()) {
    // The descriptor is closed on every return from this branch, including the failure paths.
    vorn::UniqueFd bios(VORNBiosOpen());
    if (!bios) {
      VLOG_ERR("Failed to get device.");
      return -1;
    }
    unsigned char clock[7] = {};
    if (ioctl(bios.get(), kBiosReadClock, clock) != 0) {
      VLOG_ERR("Failed to get current time.");
      return -1;
    }
    second = clock[0];
    minute = clock[1];
    hour = clock[2];
    lead = 1;
  } else {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
      VLOG_ERR("Failed to get current time.");
      return -1;
    }
    second = local.tm_sec;
    minute = local.tm_min;
    hour = local.tm_hour;
    lead = 2;
  }

  const POWER_ON_SCHEDULE schedule = vorn::updater::reboot::NextPowerOn(hour, minute, second, lead);
  if (VORNExternalAutoPowerOnHwSet(&schedule) != 0) {
    VLOG_ERR("Failed to set next power-on. please do it manually.");
    return -1;
  }
  return 0;
}

int UPDTRebootHook(const char* szProgramName) {
  if (szProgramName == nullptr) {
    VLOG_ERR("Invalid parameter.");
    return -1;
  }
  // Compares only the last path component: "/sbin/reboot" and "reboot" both match, while
  // "reboot.bak" returns 1.
  const char* slash = std::strrchr(szProgramName, '/');
  const char* name = slash != nullptr ? slash + 1 : szProgramName;
  if (std::strcmp(name, "reboot") != 0) return 1;
  // Poweroff runs only after the schedule was accepted, and its exit status is ignored. The
  // function returns 0 either way.
  if (UPDTNextPowerOnSet() == 0) (void)Shell(kPowerOff);
  return 0;
}
