// The upgrade analysis a regular update runs before it changes anything: the
// patch against the appliance, and the room checks: the system partition
// must take the extracted root archive, and a data volume the packages.
#pragma once

#include <cstdint>

#include "updater/updater_util.h"

// The upgrade analysis run before a regular update: clears and fills *pPatch
// from the update directory and checks the patch against the appliance.
// Returns 0 when the update may go on, otherwise the update result code.
[[nodiscard]] int UPDTAnalyze(int isNetworkInstall, PATCH_VERSION_INFO* pPatch);

// Whether the system partition can hold llExtractSizeKiB KiB plus a margin of
// 10240 KiB. On a RAID model the capacity is the size of "/dev/md0"; otherwise
// the size of the first partition of "/dev/sda" (counted as 361431 KiB when
// it may be enlarged, see UPDTIsSystemPartitionResizeable). Returns 1 when it
// fits, 0 when it does not or the size cannot be learnt (logged).
[[nodiscard]] int UPDTCheckSystemPartitionSize(int64_t llExtractSizeKiB);

// Whether the first partition of "/dev/sda", of llPartition1Sectors 512-byte
// sectors, counts as enlargeable: the third partition starts after sector
// 1333331 and the first has one of the two factory sizes. Returns 1 or 0 (0
// also when the third partition cannot be read, logged).
[[nodiscard]] int UPDTIsSystemPartitionResizeable(int64_t llPartition1Sectors);

// The data-volume check of the pre-update check: whether an internal volume
// mounted read-write under "/volume" has more than twice
// llPackageExtractSizeKiB KiB available (no internal volume at all passes).
// Returns 0 when there is room, -1 when there is none or the volumes cannot
// be looked at; each outcome is logged. Nothing is written to the message
// file.
[[nodiscard]] int CheckPackageSizeFullVolume(int64_t llPackageExtractSizeKiB);

namespace vorn::updater {

// UPDTAnalyze for one update: the patch's and the running system's records
// are read through versions, so the update reads each once.
[[nodiscard]] int Analyze(VersionRecords& versions, bool networkInstall);

}  // namespace vorn::updater
