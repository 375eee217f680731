// What an appliance holds after an update was cut short or failed, judged as
// its next boot would see it: the boot images on the boot partition against
// the old and the new set, the backup folder against the old images a
// rollback must be able to put back, the root archive staged on the data
// volume with the checksum line the next boot checks before it unpacks it,
// the staged companions, and the recovery copy of the patch by the program's
// own check ("updater -a ROOT").
//
// The next boot runs whatever these leave together: the old kernel with a
// new root staged beside it, or a staged archive whose checksum line is
// stale, is as broken as a half-written boot partition, however whole each
// piece is on its own. Judgement() says which of the rules an appliance
// breaks.
//
// The judgement is the same whether the update was killed in a running
// appliance sandbox, a call of it failed, or its disks are images rebuilt
// after a power cut: the reading functions take device and folder paths as
// the appliance sees them and run inside it (a sandbox callable); ClassifyIn
// runs them from the test process.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"
#include "tools/sandbox/sandbox.h"

namespace vorn::crash {

// Files by name with their whole content.
using FileMap = std::map<std::string, std::string>;

// The complete states around one update: the boot partition before it and
// after it ran to its end, what the update's backup must hold to put the
// first one back, and what it leaves staged for the next boot.
struct ImageSets {
  FileMap old_files;  // the boot partition's files before the update
  FileMap new_files;  // the same partition after the update ran to its end
  // The boot names the update backs up and a rollback restores: a name the
  // backup folder lacks is removed from the boot partition by a restore.
  std::set<std::string> backed_up;
  // The staged names (as ReadStaged gives them) a finished update leaves on
  // the data volume, but "checksum.vorn": its sample is taken at a random
  // offset, so it is judged by checking it against the archive. Empty for an
  // update that stages nothing.
  FileMap staged;
};

enum class BootState { kOld, kNew, kMixed };

[[nodiscard]] std::string_view Name(BootState state);

// The root archive the next boot would unpack.
enum class StagedRoot {
  kNone,      // no "VornUpgrade.tar" or "VornUpgrade.tar.gz"
  kMatching,  // one of them, and "checksum.vorn" beside it is its line, which it passes
  kStale      // one without a line that matches it, or both
};

[[nodiscard]] std::string_view Name(StagedRoot staged);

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

// Inside the appliance: the staged names under volume with what they hold:
// the root archives, the index and image archives, "checksum.vorn" and the
// files of the package folder as "VornUpgradePackages/NAME".
[[nodiscard]] FileMap ReadStaged(const std::string& volume);

// Inside the appliance: the top-level regular files of the file system on
// device, mounted for the look at a place of its own and unmounted again. A
// device a dead run left mounted is read through the same file system, as
// that run left it; nullopt when it cannot be mounted.
[[nodiscard]] std::optional<FileMap> ReadPartition(const std::string& device);

// From the test process: ReadPartition of a running appliance, or the
// regular files of folder ("/.vorn/patch") in that file system.
[[nodiscard]] std::optional<FileMap> ReadPartitionIn(sandbox::Sandbox& sb, const std::string& device,
                                                     const std::string& folder = "");

// Where the appliance keeps what is judged, as it sees the paths.
struct Places {
  std::string boot_device = "/dev/vornboot2";
  std::string volume = "/volume1";  // the staged names and the backup folder
  std::string backup_dir = "/volume1/vornb@ckup";
  std::string root_device = "/dev/sda1";  // holds "/.vorn/patch"
  std::string updater;                    // the program whose "-a" judges the recovery copy
};

struct ApplianceState {
  bool boot_read = false;  // false: the boot partition could not be mounted
  BootState boot = BootState::kMixed;
  bool backup_complete = false;
  bool recovery_accepted = false;
  StagedRoot staged_root = StagedRoot::kNone;
  // Every staged name as the finished update leaves it (ImageSets::staged),
  // no other, and the root archive matching its line.
  bool staged_whole = false;
  bool staged_any = false;  // some staged name at all, checksum.vorn aside
  // Temporaries ("NAME.XXXXXX") beside the staged names, in the backup folder,
  // beside the recovery copy and in "/tmp": what a run builds before it
  // renames it in.
  std::vector<std::string> temporaries;

  // What the last run told the web interface and the logs (ClassifyIn only;
  // judged only for a run that ended): the progress record up to its second
  // ":" ("R:0", "P:-21"; empty when there is none), the text of the update
  // log's last line, whether the message file is absent or whole
  // (key="value" lines only, the last one ended), and the texts of the
  // system-log lines of the updater's last run, from its start line on.
  bool reports_read = false;
  std::string progress;
  std::string update_log_last;
  bool message_whole = true;
  std::vector<std::string> run_log;

  // Whether a complete set of boot images is still at hand: on the boot
  // partition itself, or as the old set in the backup folder.
  [[nodiscard]] bool CompleteSetKept() const {
    return (boot_read && boot != BootState::kMixed) || backup_complete;
  }
  // The next boot runs the old system as it was: the old images, and nothing
  // staged that it would unpack under them.
  [[nodiscard]] bool OldSystemWhole() const {
    return boot_read && boot == BootState::kOld && staged_root == StagedRoot::kNone;
  }
  // The next boot runs the new system whole: the new images, the update's
  // staging complete (nothing for an update that stages nothing) and a
  // recovery copy the installer environment accepts.
  [[nodiscard]] bool NewSystemWhole() const {
    return boot_read && boot == BootState::kNew && staged_whole && recovery_accepted;
  }
};

// The rules that hold at every instant of an update, whatever cut it short:
// - the old boot images never stand beside a staged root archive;
// - a staged root archive always has its matching checksum line;
// - a boot partition that holds neither whole set has the old set in the
//   backup folder.
// The broken ones, in words; none when the appliance keeps them all.
[[nodiscard]] std::vector<std::string> Violations(const ApplianceState& state);

// How a run ended, judged with the rules above: exit status 0 only with the
// new system whole; a failure with the old system whole, or with 21 (the
// boot partition in trouble) and the old set in the backup folder. A run
// started again on an appliance that already had the new system whole
// (before: an earlier run finished, and was cut short only as it cleaned
// up) may also fail leaving it as it found it. No temporary stays behind
// that was not there before.
// When the reports were read, they tell the end as it is: the last progress
// record "R:0" after a success, else the negated result under a stage the
// result can be reported under; the update log's last line and the system
// log the success line, or the failure line with its code after a line of
// the step that failed; the message file whole. The broken rules, in words,
// each beginning with one of the texts below where it is about a report.
[[nodiscard]] std::vector<std::string> JudgeEnd(const ApplianceState& state, int status,
                                                const ApplianceState* before = nullptr);

inline constexpr char kBrokenProgress[] = "the last progress record";
inline constexpr char kBrokenUpdateLog[] = "the update log";
inline constexpr char kBrokenSystemLog[] = "the system log";
inline constexpr char kBrokenMessage[] = "the message file";
inline constexpr char kBrokenTemporaries[] = "temporaries left";

// Whether the point of a run named by line ("exec /bin/rm -rf PATH",
// "unlinkat PATH", as the kill-point tracer names it) removes a temporary or
// something in one. When that fails, the temporary stays through no fault of
// the run: the next run removes what earlier runs left before it builds its
// own.
[[nodiscard]] bool RemovesATemporary(const std::string& line);

// Inside the appliance: reads and judges the places.
[[nodiscard]] ApplianceState Classify(const Places& places, const ImageSets& sets);

// From the test process: Classify run inside sb; nullopt when it could not
// be run there.
[[nodiscard]] std::optional<ApplianceState> ClassifyIn(sandbox::Sandbox& sb, const Places& places,
                                                       const ImageSets& sets);

}  // namespace vorn::crash
