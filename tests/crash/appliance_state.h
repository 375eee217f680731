// What an appliance holds after an update was cut short or failed, judged
// against the two complete states it may be in: the boot partition against
// the old and the new boot images, the backup folder against the old images a
// rollback must be able to put back, and the recovery copy of the patch by
// the program's own check ("updater -a ROOT").
//
// The judgement is the same whether the update was killed in a running
// appliance sandbox or its disks are images rebuilt after a power cut: the
// reading functions take device and folder paths as the appliance sees them
// and run inside it (a sandbox callable); ClassifyIn runs them from the test
// process.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tests/support/files.h"
#include "tools/sandbox/sandbox.h"

namespace vorn::crash {

// Files by name with their whole content.
using FileMap = std::map<std::string, std::string>;

// The two complete states of the boot partition around one update, and what
// the update's backup must hold to put the first one back.
struct ImageSets {
  FileMap old_files;  // the boot partition's files before the update
  FileMap new_files;  // the same partition after the update ran to its end
  // The boot names the update backs up and a rollback restores: a name the
  // backup folder lacks is removed from the boot partition by a restore.
  std::set<std::string> backed_up;
};

enum class BootState { kOld, kNew, kMixed };

[[nodiscard]] std::string_view Name(BootState state);

// kOld or kNew when the files are exactly one of the two sets, else kMixed.
[[nodiscard]] BootState ClassifyBoot(const FileMap& boot, const ImageSets& sets);

// Whether a restore from this backup folder gives back the old set: every
// backed-up name the old partition held is there with its old bytes, and
// none that it did not hold.
[[nodiscard]] bool BackupHoldsOldSet(const FileMap& backup, const ImageSets& sets);

// The backed-up names of an update from the patch in dir: the boot image
// table's entries whose file the patch carries, by the name they have on the
// boot partition.
[[nodiscard]] std::set<std::string> BackedUpNames(const std::string& patch_dir);

// The regular files directly in dir (none when it cannot be read).
using test::ReadFolder;

// Inside the appliance: the top-level regular files of the file system on
// device, mounted for the look at a place of its own and unmounted again. A
// device a dead run left mounted is read through the same file system, as
// that run left it; nullopt when it cannot be mounted.
[[nodiscard]] std::optional<FileMap> ReadPartition(const std::string& device);

// From the test process: ReadPartition of a running appliance.
[[nodiscard]] std::optional<FileMap> ReadPartitionIn(sandbox::Sandbox& sb, const std::string& device);

// Where the appliance keeps what is judged, as it sees the paths.
struct Places {
  std::string boot_device = "/dev/vornboot2";
  std::string backup_dir = "/volume1/vornb@ckup";
  std::string root_device = "/dev/sda1";  // holds "/.vorn/patch"
  std::string updater;                    // the program whose "-a" judges the recovery copy
};

struct ApplianceState {
  bool boot_read = false;  // false: the boot partition could not be mounted
  BootState boot = BootState::kMixed;
  bool backup_complete = false;
  bool recovery_accepted = false;

  // Whether a complete set of boot images is still at hand: on the boot
  // partition itself, or as the old set in the backup folder.
  [[nodiscard]] bool CompleteSetKept() const {
    return (boot_read && boot != BootState::kMixed) || backup_complete;
  }
};

// Inside the appliance: reads and judges the three places.
[[nodiscard]] ApplianceState Classify(const Places& places, const ImageSets& sets);

// From the test process: Classify run inside sb; nullopt when it could not
// be run there.
[[nodiscard]] std::optional<ApplianceState> ClassifyIn(sandbox::Sandbox& sb, const Places& places,
                                                       const ImageSets& sets);

}  // namespace vorn::crash
