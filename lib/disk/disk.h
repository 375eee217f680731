// The appliance's disks: which device holds the system partition, and where
// a partition lies on its disk.
#pragma once

#include <stdint.h>

#include "../api.h"

VORN_BEGIN_DECLS

// Writes the device of the system partition into szDevPath (cbDevPath bytes):
// "/dev/md0" on models that support RAID, else "/dev/sda1" on models without
// SAS. Returns 0; -1 (logged) for a SAS model without RAID, for a null buffer
// or a size below 1 (VLIBC_ERR_PARAM), and for a buffer too small for the
// path (VLIBC_ERR_BUFFER_SMALL). The buffer is written only on success.
VORN_NODISCARD VORN_API int VORNDiskSysDevicePathGet(char* szDevPath, int cbDevPath);

// Asks "/sbin/sfdisk -l -uS -N<partition> /dev/<disk>" where partition
// number partition of szDisk ("sda" or "/dev/sda") lies. Returns its size in
// sectors and stores its first sector in *pStart and its partition type id
// in *pTypeId (either may be null when not wanted); -1 when partition is
// below 1, szDisk is null or too long (VLIBC_ERR_PARAM), the tool cannot be
// started, or its first output line is missing or is not "DEVICE START END
// SECTORS ID SYSTEM". The outputs are written only on success; nothing is
// logged.
VORN_NODISCARD VORN_API int64_t RCPartitionConfigs(int partition, const char* szDisk, uint64_t* pStart,
                                                   unsigned int* pTypeId);

VORN_END_DECLS
