// Mounted file systems: free space, the mount points of the kernel's mount
// table "/proc/mounts", what is mounted on a directory, and the creation of
// directory paths.
#pragma once

#include <stdint.h>

#include "api.h"
#include "list.h"

// Mount states of FS_INFO.
#define FS_MOUNT_RW 1
#define FS_MOUNT_RO 2  // options beginning with "ro" or containing "corrupt"

// File system type codes of FS_INFO: the mount table's type name decides
// for ext4 and GlusterFS, the statfs magic number for the others. Mounts of
// any other type are not reported.
#define FS_TYPE_FAT 0
#define FS_TYPE_EXT 1  // ext2, ext3, and tmpfs
#define FS_TYPE_EXT4 2
#define FS_TYPE_BTRFS 3
#define FS_TYPE_ZFS 4
#define FS_TYPE_NTFS 5  // also other FUSE file systems
#define FS_TYPE_CIFS 6
#define FS_TYPE_HFSPLUS 7
#define FS_TYPE_ISO9660 8
#define FS_TYPE_UDF 9
#define FS_TYPE_GLUSTERFS 10
#define FS_TYPE_UBIFS 11
#define FS_TYPE_AUFS 13
#define FS_TYPE_NFS 14
#define FS_TYPE_EXFAT 18

// One mounted file system.
typedef struct FS_INFO {
  char szPath[256];        // the mount point as requested (its first 255 characters)
  char szDevice[256];      // the device as the mount table names it
  uint64_t ullAvailBytes;  // block size x blocks available to unprivileged users
  uint64_t ullTotalBytes;  // block size x blocks
  int32_t mountState;      // FS_MOUNT_RW or FS_MOUNT_RO
  int32_t fsType;          // FS_TYPE_...
  uint64_t ullFreeInodes;
  uint64_t ullTotalInodes;
} FS_INFO;

// Which mount points VORNFSPathEnum lists.
#define FS_PATH_RW 0x1u  // options beginning with "rw"
#define FS_PATH_RO 0x2u  // options beginning with "ro"

typedef struct FS_PATH_FILTER {
  const char* szPrefix;  // mount points beginning with this text; null: any
  uint32_t flags;        // FS_PATH_RW, FS_PATH_RO or both; 0: any options
} FS_PATH_FILTER;

VORN_BEGIN_DECLS

// Bytes available to unprivileged users on the file system holding szPath;
// 0 when statfs fails, or for a null path (logged).
VORN_NODISCARD VORN_API uint64_t VORNFSGetFSAvailSize(const char* szPath);

// Appends to the existing list *ppList, in mount table order, every mount
// point that passes pFilter (null: every one). Mounts of type "aufs" are never
// listed. A mount point that cannot be appended is left out. Returns 0; -1
// when the list is missing (VLIBC_ERR_PARAM) or the mount table cannot be
// opened (VLIBC_ERR_OPEN), both logged at debug priority.
VORN_NODISCARD VORN_API int VORNFSPathEnum(const FS_PATH_FILTER* pFilter, VLIBC_LIST** ppList);

// For the mount points in pPaths, sets *pppInfo to a new array of
// pPaths->nItem slots (at least one), in the same order: the FS_INFO of a path
// that is mounted, null for one that is not (or whose file system cannot be
// read or is of an unknown type). A directory mounted more than once gets
// the record of its last mount; each mount counts. Mounts of type "aufs" are
// ignored. Returns the number of records made. Release each record with
// FSInfoFree and the array with free(). On failure returns -1 with *pppInfo
// null (when pppInfo is given), logged: null arguments (VLIBC_ERR_PARAM),
// a mount table that cannot be opened (VLIBC_ERR_OPEN), no memory
// (VLIBC_ERR_OUT_OF_MEMORY).
VORN_NODISCARD VORN_API int FSInfoGetAll(const VLIBC_LIST* pPaths, FS_INFO*** pppInfo);

// FSInfoGetAll for the single path szPath: sets *ppInfo to its record, or to
// null when szPath is not a mount point, and returns the count (0 when not
// mounted). -1 on failure (null arguments: VLIBC_ERR_PARAM, logged), *ppInfo
// then unchanged. Release the record with FSInfoFree.
VORN_NODISCARD VORN_API int FSInfoGet(const char* szPath, FS_INFO** ppInfo);

// Releases a record of FSInfoGetAll or FSInfoGet; null is ignored.
VORN_API void FSInfoFree(FS_INFO* pInfo);

// Creates every missing directory of szPath, like "mkdir -p".
//
// mode: the mode of new directories, which then is not reduced by the process
// umask (cleared for the call); -1 for 0777 under the umask. owner, group:
// both -1 leaves ownership alone; otherwise every directory this call creates
// gets them, -1 standing for the effective user or group id (a failure there
// is ignored). replace: a path component that exists and is not a directory
// (following symbolic links; a link itself is what gets removed) is removed
// and replaced by a directory; without it the call fails there.
//
// Returns 0; -1 with the record set: VLIBC_ERR_PARAM (null or empty path),
// VLIBC_ERR_OUT_OF_MEMORY, VLIBC_ERR_EXIST and errno EEXIST (the last
// component is not a directory), VLIBC_ERR_NOT_DIR and errno ENOTDIR (an inner
// one is not), VLIBC_ERR_MKDIR with mkdir's errno. When pszStop is given it
// is set to point into szPath: after a failure at the "/" or end that follows
// the failing component, after success at the end of szPath (its trailing "/"
// when it ends in one).
VORN_NODISCARD VORN_API int VORNFSMkdirP(const char* szPath, const char** pszStop, int replace, int owner,
                                         int group, int mode);

VORN_END_DECLS
