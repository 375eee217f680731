/*
 * Picks the system partition's device from the model's RAID and SAS support and copies it, with
 * its terminating zero, into the caller's buffer.
 */
#include <cstring>
#include <string_view>

#include "lib/conf.h"
#include "lib/disk/disk.h"
#include "lib/error.h"
#include "lib/log.h"

namespace {
constexpr char kModule[] = "disk_sys_device_path_get";
}  // namespace

int VORNDiskSysDevicePathGet(char* szDevPath, int cbDevPath) {
  if (szDevPath == nullptr || cbDevPath < 1) {
    VLOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  std::string_view device;
  if (VORNConfSupportRaid()) {
    device = "/dev/md0";
  } else if (!VORNConfSupportSas()) {
    device = "/dev/sda1";
  } else {
    VLOG_ERR("SAS model should goes here ! Please check vorninfo.conf or implement 1 bay sas logic here");
    return -1;
  }
  // A cut device name would name another device.
  if (device.size() >= static_cast<size_t>(cbDevPath)) {
    VLIBC_ERR_SET(VLIBC_ERR_BUFFER_SMALL);
    return -1;
  }
  // The size check leaves a byte for the zero: "/dev/md0" takes 8 bytes and needs cbDevPath of at
  // least 9.
  std::memcpy(szDevPath, device.data(), device.size());
  szDevPath[device.size()] = '\0';
  return 0;
}
