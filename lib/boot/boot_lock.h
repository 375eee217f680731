// Access to the boot device's two partitions under one system-wide lock.
//
// The factory partition "/dev/vornboot1" and the boot partition
// "/dev/vornboot2" are both mounted at "/tmp/bootmnt", one at a time. A
// System V semaphore (key 0x09335808, shared with every other program that
// touches the boot device) serialises the access between processes, and the
// kernel's install-flag reference count ("/proc/sys/kernel/vorn_install_flag")
// is raised while an installation holds the lock. The module keeps no state in
// the process; the semaphore is looked up on every call.
//
// Calling order: every successful mount is followed by exactly one unmount of
// the same partition before the next mount; a failed mount holds nothing and
// is not followed by an unmount.
//
// Messages go to the system log at error priority. Failures also set the
// error record (lib/error.h).
#pragma once

#include "../api.h"

// The mount point of both partitions.
#define VORN_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define VORN_BOOT_PARTITION_DEVICE "/dev/vornboot2"
#define VORN_FACTORY_PARTITION_DEVICE "/dev/vornboot1"

VORN_BEGIN_DECLS

// Whether the appliance boots from the two VornBoot partitions: 1 for yes,
// 0 for no. Always 1 on this platform. The lock maintains the install-flag
// count only when this answers yes.
VORN_NODISCARD VORN_API int VORNBootPartitionsExist(void);

// Looks up the boot semaphore set, creating it with value 1 when it does not
// exist yet. Returns 1 and stores the identifier in *pSemId; returns 0 on
// failure (also for a null pSemId), *pSemId untouched.
VORN_NODISCARD VORN_API int VORNBootSemGet(int* pSemId);

// One wait (-1) or signal (+1) on the boot semaphore, both undone by the
// kernel if the process ends without the other. The wait has no time-out.
// 1 on success, 0 on failure.
VORN_NODISCARD VORN_API int VORNBootSemWait(void);
VORN_NODISCARD VORN_API int VORNBootSemSignal(void);

// Takes the lock: waits on the semaphore, then raises the install-flag count.
// 1 when the lock is held; 0 when not (nothing is held then).
VORN_NODISCARD VORN_API int VORNBootLock(void);

// Releases the lock: lowers the install-flag count, then signals the
// semaphore (in every case). 1 when the install-flag step succeeded or was
// skipped, 0 when it failed.
VORN_NODISCARD VORN_API int VORNBootUnlock(void);

// Creates szDir (with "/bin/mkdir -p") and mounts szDevice there, as "ext2"
// and failing that as "vfat". szDir must be a directory of this user, not a
// symbolic link. Returns 0 when mounted, -1 otherwise; a mount refused with
// EBUSY (something of that device is mounted there already) returns at once,
// without a second attempt and without a message.
VORN_NODISCARD VORN_API int VORNBootMountAt(const char* szDevice, const char* szDir);

// mode 1: takes the lock and mounts szDevice ("/dev/vornboot2" when null) at
// "/tmp/bootmnt". A boot partition found mounted there once the lock is held
// was left by a run that ended without its unmount: it is unmounted first,
// with a log line (one still in use stays, and the mount fails). Anything
// else mounted there is left alone and mounted over. Returns 0 when it is
// mounted with the lock held, and -1 when it is not; -1 always means nothing
// is mounted and no lock is held, also when the lock itself could not be
// taken.
// Any other mode: unmounts "/tmp/bootmnt" and releases the lock; returns 0
// even when the unmount or the release failed.
VORN_NODISCARD VORN_API int VORNBootDeviceMount(const char* szDevice, int mode);

// VORNBootDeviceMount on "/dev/vornboot2" (the boot partition) and on
// "/dev/vornboot1" (the factory partition), mode 1 to mount, 0 to unmount.
VORN_NODISCARD VORN_API int VORNBootPartitionMount(void);
VORN_NODISCARD VORN_API int VORNBootPartitionUnmount(void);
VORN_NODISCARD VORN_API int VORNFactoryPartitionMount(void);
VORN_NODISCARD VORN_API int VORNFactoryPartitionUnmount(void);

VORN_END_DECLS
