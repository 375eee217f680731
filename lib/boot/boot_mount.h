// A partition of the boot device mounted at "/tmp/bootmnt" under the boot
// lock for as long as its holder lives, so that every successful mount is
// followed by exactly one unmount and a failed mount by none.
#pragma once

#include "lib/boot/boot_lock.h"

namespace vorn {

class BootMount {
 public:
  // Mounts szDevice (VORN_BOOT_PARTITION_DEVICE or
  // VORN_FACTORY_PARTITION_DEVICE, which must outlive the holder).
  explicit BootMount(const char* szDevice) : device_(szDevice) { (void)Mount(); }
  BootMount(const BootMount&) = delete;
  BootMount& operator=(const BootMount&) = delete;
  ~BootMount() { Unmount(); }

  [[nodiscard]] bool mounted() const { return mounted_; }
  explicit operator bool() const { return mounted_; }

  // Mounts the partition again after Unmount; whether it is mounted.
  [[nodiscard]] bool Mount() {
    if (!mounted_) mounted_ = VORNBootDeviceMount(device_, 1) == 0;
    return mounted_;
  }

  // Unmounts the partition and releases the lock now; nothing when it is
  // not mounted.
  void Unmount() {
    if (!mounted_) return;
    (void)VORNBootDeviceMount(device_, 0);
    mounted_ = false;
  }

 private:
  const char* device_;
  bool mounted_ = false;
};

}  // namespace vorn
