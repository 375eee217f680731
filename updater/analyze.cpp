#include "updater/analyze.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "lib/base/unique_fd.h"
#include "lib/unique_list.h"
#include "lib/conf.h"
#include "lib/disk/disk.h"
#include "lib/error.h"
#include "lib/fs.h"
#include "lib/list.h"
#include "lib/log.h"
#include "lib/volume.h"
#include "updater/execute.h"
#include "updater/result.h"
#include "updater/settings.h"
#include "updater/status.h"
#include "updater/updater_util.h"

namespace {

constexpr char kModule[] = "analyze";

constexpr char kRaidSystemDevice[] = "/dev/md0";
constexpr char kSystemDisk[] = "/dev/sda";

// Room the system partition keeps beyond the extracted root archive.
constexpr int64_t kSystemMarginKiB = 10240;
// A first partition of a factory size, ahead of a third partition that
// leaves room to grow, is counted at the size it will be enlarged to.
constexpr uint64_t kLastStartOfFixedLayout = 1333331;
constexpr int64_t kResizeableSectors[] = {530082, 273042};
constexpr unsigned long kResizedCapacityKiB = 361431;

// Systems from this build on carry the packages elsewhere and skip the
// volume check.
constexpr int32_t kLastBuildWithVolumeCheck = 7277;

constexpr char kSystemVolumeMessage[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";

// The sizes come from the patch's VERSION: a value near the limits must not
// wrap round into a small one.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

int64_t SaturatingDouble(int64_t a) { return SaturatingAdd(a, a); }

void SetMessage(const char* szMessage) {
  if (UPDTMessageSet(szMessage) < 0) VLOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
}

// The capacity of the RAID system device in KiB; false when unknown.
bool RaidCapacityKiB(unsigned long* pCapacity) {
  const vorn::UniqueFd fd(open(kRaidSystemDevice, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    VLOG_ERR("Failed to open [%s]", kRaidSystemDevice);
    return false;
  }
  uint64_t bytes = 0;
  if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
    VLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
    return false;
  }
  *pCapacity = bytes / 1024;
  return true;
}

bool PartitionCapacityKiB(unsigned long* pCapacity) {
  const int64_t sectors = RCPartitionConfigs(1, kSystemDisk, nullptr, nullptr);
  if (sectors < 0) {
    VLOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
    return false;
  }
  *pCapacity = UPDTIsSystemPartitionResizeable(sectors) != 0 ? kResizedCapacityKiB
                                                             : static_cast<unsigned long>(sectors / 2);
  return true;
}

enum class VolumeRoom {
  kEnough,   // an internal volume has room, or there is no internal volume
  kShort,    // internal volumes, none with room
  kUnknown,  // the mount points could not be listed
};

// The walk shared by both volume checks, which differ only in what a
// shortage leads to. szStep names the check in the log lines.
VolumeRoom FindVolumeRoom(const char* szStep, int64_t llNeededKiB) {
  vorn::UniqueList owner(VLIBCListAlloc(1024));
  if (!owner) return VolumeRoom::kUnknown;
  const FS_PATH_FILTER filter = {"/volume", FS_PATH_RW};
  if (VORNFSPathEnum(&filter, owner.slot()) < 0) {
    VLOG_ERR("Failed to enumerate file system path, errno=%d \n", VLIBCErrGet());
    return VolumeRoom::kUnknown;
  }
  const VLIBC_LIST* list = owner.get();
  int external = 0;
  for (int i = 0; i < list->nItem; ++i) {
    const char* path = list->items[i];
    VOLUME_ID id = {};
    (void)VORNVolumePathParse(path, &id);
    if (id.type != VOLUME_TYPE_INTERNAL) {
      ++external;
      continue;
    }
    const int64_t availKiB = static_cast<int64_t>(VORNFSGetFSAvailSize(path) / 1024);
    if (availKiB > llNeededKiB) {
      if (list->nItem != external) {
        VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", szStep, list->nItem,
                 external);
      }
      return VolumeRoom::kEnough;
    }
  }
  if (external == list->nItem) return VolumeRoom::kEnough;
  VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", szStep, list->nItem, external);
  return VolumeRoom::kShort;
}

// Whether a data volume can take the packages; a shortage is explained to the
// user in the message file.
bool CheckPackageSize(int64_t llPackageExtractSizeKiB) {
  constexpr char kStep[] = "CheckPackageSize";
  const int64_t neededKiB = SaturatingDouble(llPackageExtractSizeKiB);
  const VolumeRoom room = FindVolumeRoom(kStep, neededKiB);
  if (room == VolumeRoom::kShort) {
    char message[256];
    std::snprintf(
        message, sizeof message,
        "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
        static_cast<double>(neededKiB / 1024 + 1));
    SetMessage(message);
  }
  const bool enough = room == VolumeRoom::kEnough;
  VLOG_ERR("%s, err=%d", kStep, enough ? 0 : -1);
  return enough;
}

// The analysis; in the installer environment root holds "/tmpRoot" for it.
int Check(vorn::updater::VersionRecords& versions, bool networkInstall, vorn::updater::RootMount* root) {
  int errNo = UPDT_RESULT_BAD_PATCH_VERSION;
  const PATCH_VERSION_INFO* patch = versions.ReadPatch(&errNo);
  if (patch == nullptr) return errNo;

  if (UPDTCheckSystemPartitionSize(patch->llExtractSize) == 0) {
    SetMessage(kSystemVolumeMessage);
    return UPDT_RESULT_CANNOT_INSTALL;
  }

  const SYS_VERSION_INFO* sys = versions.ReadSystem(&errNo);
  if (sys == nullptr) return errNo;
  if (UPDTCheckUpgradeVersion(sys, patch, networkInstall ? 1 : 0, 0, &errNo) != 0) return errNo;

  if (std::strncmp(sys->szUnique, patch->szUnique, 128) != 0) {
    VLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys->szUnique, patch->szUnique);
    return UPDT_RESULT_OTHER_MODEL;
  }
  if (sys->nBuildNumber <= kLastBuildWithVolumeCheck && !CheckPackageSize(patch->llPackageExtractSize)) {
    return UPDT_RESULT_CANNOT_INSTALL;
  }
  if (!networkInstall) return 0;

  // The system on the disks may be newer than the installer's own.
  char device[32] = {};
  (void)VORNDiskSysDevicePathGet(device, sizeof device);
  if (root->Mount(device) != 0) {
    VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    return UPDT_RESULT_NO_ROOT_MOUNT;
  }
  SYS_VERSION_INFO installed = {};
  // A root partition without readable version information holds nothing the
  // patch could be too old for.
  if (UPDTGetSysVersionInfo(UPDT_ROOT_MOUNT_POINT, &installed, &errNo) != 0) return 0;
  if (UPDTCheckUpgradeVersion(&installed, patch, 1, 1, &errNo) != 0) return errNo;
  return 0;
}

}  // namespace

int UPDTIsSystemPartitionResizeable(int64_t llPartition1Sectors) {
  uint64_t start = 0;
  if (RCPartitionConfigs(3, kSystemDisk, &start, nullptr) < 0) {
    VLOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
    return 0;
  }
  if (start <= kLastStartOfFixedLayout) {
    VLOG_ERR("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
    return 0;
  }
  for (const int64_t sectors : kResizeableSectors) {
    if (llPartition1Sectors == sectors) return 1;
  }
  return 0;
}

int UPDTCheckSystemPartitionSize(int64_t llExtractSizeKiB) {
  const int64_t thresholdKiB = SaturatingAdd(llExtractSizeKiB, kSystemMarginKiB);
  unsigned long capacityKiB = 0;
  const bool known =
      VORNConfSupportRaid() != 0 ? RaidCapacityKiB(&capacityKiB) : PartitionCapacityKiB(&capacityKiB);
  if (!known) return 0;
  // Compared as signed 64-bit values: a capacity cannot reach their limit.
  if (static_cast<int64_t>(capacityKiB) < thresholdKiB) {
    VLOG_ERR("System Partition is not sufficient. (%lu < %lld)", capacityKiB,
             static_cast<long long>(thresholdKiB));
    return 0;
  }
  return 1;
}

int CheckPackageSizeFullVolume(int64_t llPackageExtractSizeKiB) {
  constexpr char kStep[] = "CheckPackageSizeFullVolume";
  const bool enough = FindVolumeRoom(kStep, SaturatingDouble(llPackageExtractSizeKiB)) == VolumeRoom::kEnough;
  VLOG_ERR("%s, err=%d", kStep, enough ? 0 : -1);
  return enough ? 0 : -1;
}

int UPDTAnalyze(int isNetworkInstall, PATCH_VERSION_INFO* pPatch) {
  if (pPatch == nullptr) return UPDT_RESULT_BAD_PATCH_VERSION;
  *pPatch = {};
  vorn::updater::VersionRecords versions(UPDTSettingsGet()->szUpdateDir);
  const int result = vorn::updater::Analyze(versions, isNetworkInstall != 0);
  if (versions.patch() != nullptr) *pPatch = *versions.patch();
  return result;
}

namespace vorn::updater {

int Analyze(VersionRecords& versions, bool networkInstall) {
  // In the installer environment "/tmpRoot" is held for the whole analysis,
  // so that also a mount left from an earlier run goes before the update.
  std::optional<RootMount> root;
  if (networkInstall) root.emplace(true);
  return Check(versions, networkInstall, root ? &*root : nullptr);
}

}  // namespace vorn::updater
