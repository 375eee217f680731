// Power cuts during a whole regular update: the appliance and the update
// (release 6.1, build 7300, booting from that release's images and keeping
// its recovery copy on the root partition, updated to a small good patch of
// 6.2, build 7400), the update run once on logged disks, and what a crash
// image rebuilt from the log holds: its file systems after "e2fsck -fy", the
// boot partition, backup folder and recovery copy as the crash judgement sees
// them, the staged archive, and whether the same update started again there
// finishes with the new set.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/crash/appliance_state.h"
#include "tools/sandbox/sandbox.h"
#include "tools/writelog/replay.h"
#include "tools/writelog/write_log.h"

namespace vorn::powercut {

inline constexpr char kUpdateDir[] = "/volume1/upd@te";

// The logged disks, by their names in the write log.
inline constexpr char kFactoryDisk[] = "vornboot1";
inline constexpr char kBootDisk[] = "vornboot2";
inline constexpr char kSystemDisk[] = "sda";
inline constexpr char kVolumeDisk[] = "volume_volume1";

// How the root partition and the data volume are made: both ext4, as made
// by default, or keeping "noauto_da_alloc" in their superblocks (every mount
// applies it, the updater's own plain mount of the root partition too). By
// default ext4 starts writing a file's data back when the file is renamed
// over another, which hides a missing fsync before such a rename; without
// it, as on xfs, the data waits in the page cache until a sync asks for it.
enum class FileSystems { kExt4, kExt4NoAutoDaAlloc };

// "Ext4", "Ext4NoAutoDaAlloc".
[[nodiscard]] const char* Name(FileSystems file_systems);
inline void PrintTo(FileSystems file_systems, std::ostream* out) { *out << Name(file_systems); }

struct Scenario {
  FileSystems file_systems = FileSystems::kExt4;
  std::string patch_dir;           // the new release's patch, on the host
  crash::ImageSets sets;           // new_files, staged: what the recorded update left
  sandbox::Description appliance;  // every disk logged
  // Where /dev/sda1 lies on the system disk, in bytes.
  uint64_t root_offset = 0;
  uint64_t root_bytes = 0;
};

// Builds both releases' patches under work_dir and describes the appliance
// with its file systems made as file_systems says. false with *error.
[[nodiscard]] bool MakeScenario(const std::string& work_dir, FileSystems file_systems, Scenario* scenario,
                                std::string* error);

// Runs the update once on the logged disks between the markers "update
// start" and "update end", takes what it left (new_files, staged) and copies
// the log out to log_dir. false with *error, also when the update failed or
// the file systems were not made as the scenario says.
[[nodiscard]] bool Record(Scenario* scenario, const std::string& log_dir, std::string* error);

inline constexpr char kStartMark[] = "update start";
inline constexpr char kEndMark[] = "update end";

// "e2fsck -fy" on one file system image.
struct FsckReport {
  std::string name;
  int status = -1;                   // e2fsck's exit status: 0 clean, 1 repaired, 4 left errors, 8 failed
  bool journal = false;              // it replayed the journal first
  std::vector<std::string> repairs;  // the problems it answered yes to
  [[nodiscard]] bool Repaired() const { return !repairs.empty(); }
};

[[nodiscard]] FsckReport CheckFileSystem(const std::string& name, const std::string& image);
// The same for the bytes [offset, offset + bytes) of a disk image: checked
// in a file of their own beside it and written back.
[[nodiscard]] FsckReport CheckPartition(const std::string& name, const std::string& disk, uint64_t offset,
                                        uint64_t bytes);

// What one crash image showed.
struct CrashResult {
  std::string error;  // why it could not be judged
  std::vector<FsckReport> fsck;
  crash::ApplianceState state;
  // The backed-up names whose copies the backup folder's record vouches for
  // but which are not the old images: a run started here keeps such copies
  // instead of making them again, and restores them when it fails.
  std::vector<std::string> unfounded;
  bool staged_kept = false;  // the new system whole: new images, the staging complete, the recovery copy
  bool restarted = false;
  int restart_status = -1;
  bool restart_new = false;  // the restarted update ended with 0 and the new set
  crash::ApplianceState after_restart;

  // The rules of every instant kept (the old images never beside a staged
  // root, a staged root always with its line, a record only for the old
  // images), and a complete old or new set on the boot partition, or the
  // complete old set in the backup folder while the recovery copy is
  // accepted.
  [[nodiscard]] bool Safe() const {
    return error.empty() && crash::Violations(state).empty() && unfounded.empty() &&
           ((state.boot_read && state.boot != crash::BootState::kMixed) ||
            (state.backup_complete && state.recovery_accepted));
  }
  [[nodiscard]] bool Repaired() const;
};

// The names whose copies in the backup folder (its regular files by name)
// a record vouches for although they are not the old images of sets. A run
// trusts the record (".complete": "boot_id ID", then a name a line) when it
// can read it and the mark that the new system was whole (".installed") is
// missing, as on every crash image, which boots with a boot id of its own.
[[nodiscard]] std::vector<std::string> UnfoundedRecord(const crash::FileMap& backup,
                                                       const crash::ImageSets& sets);

// Rebuilds the disks after cut into dir, checks their file systems, starts a
// fresh appliance on them and judges it; then, when restart, starts the
// same update there.
[[nodiscard]] CrashResult CheckCut(const Scenario& scenario, const writelog::WriteLog& log,
                                   const writelog::Replayer& replayer, const writelog::Cut& cut,
                                   const std::string& log_dir, const std::string& dir, bool restart);

}  // namespace vorn::powercut
