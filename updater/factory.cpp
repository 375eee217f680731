/*
 * Covers the factory partition step of an update: the update itself only logs the hardware
 * version, while the refresh copies boot files onto the factory partition. Each refresh attempt
 * holds its own BootMount of the partition for the length of RefreshOnce. The update directory is
 * read once, from the working directory, before the first attempt.
 */
#include "updater/factory.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/boot/boot_mount.h"
#include "lib/hw.h"
#include "lib/log.h"
#include "lib/proc.h"

namespace {

constexpr char kModule[] = "factory";

constexpr int kRefreshAttempts = 5;

struct RefreshFile {
  const char* source;  // in the update directory
  const char* folder;  // under the mount point, with its trailing "/"
};

constexpr RefreshFile kRefreshFiles[] = {
    {"rd.gz", ""},
    {"zImage", ""},
    {"grub.conf", "boot/grub/"},
};

// One attempt: mount, copy the three files, unmount.
bool RefreshOnce(const std::string& updateDir) {
  const vorn::BootMount factory(VORN_FACTORY_PARTITION_DEVICE);
  if (!factory) {
    VLOG_ERR("Failed to mount factory partition");
    return false;
  }
  for (const RefreshFile& file : kRefreshFiles) {
    // For grub.conf this gives VORN_BOOT_MOUNT_POINT + "/boot/grub/grub.conf"; the other two files
    // land at the top of the mount point.
    const std::string target = std::string(VORN_BOOT_MOUNT_POINT) + "/" + file.folder + file.source;
    // The program runner starts its child in "/": the source is named whole.
    const std::string source = updateDir + "/" + file.source;
    if (VLIBCExec("/bin/cp", "-af", source.c_str(), target.c_str(), nullptr) != 0) {
      VLOG_ERR("Failed to update %s on vornboot1", file.source);
      return false;
    }
  }
  return true;
}

}  // namespace

int VORNFactoryUpdate() {
  char version[32] = "";
  if (VORNHwVersionGet(version, sizeof version) != 0) {
    VLOG_ERR("Failed to get HW version");
  } else {
    // Cuts the text at its first newline, e.g. "X\n" becomes "X"; without a newline strcspn
    // returns the length and the terminator is rewritten in place.
    version[std::strcspn(version, "\n")] = '\0';
    VLOG_ERR("This model %s needs no factory upgrade", version);
  }
  return 0;
}

int VORNFactoryRefresh() {
  char cwd[4096];
  const std::string updateDir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    if (RefreshOnce(updateDir)) return 0;
    // Attempts are numbered from 0, so the five retries log 0 to 4.
    VLOG_INFO("failed to specially update factory partition, retry %d", attempt);
  }
  VLOG_ERR("fail to specially upgrade factory partition");
  return -1;
}
