#include "tests/crash/appliance_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>

#include "lib/system/cksum.h"
#include "updater/patch_info.h"

namespace vorn::crash {

namespace {

constexpr char kLookDir[] = "/run/appliance-state";
constexpr char kResultFile[] = "/run/appliance-state/result";

constexpr char kStagedTar[] = "VornUpgrade.tar";
constexpr char kStagedTarGz[] = "VornUpgrade.tar.gz";
constexpr char kStagedChecksum[] = "checksum.vorn";
constexpr char kStagedPackages[] = "VornUpgradePackages";
constexpr const char* kStagedFiles[] = {kStagedTar, kStagedTarGz, kStagedChecksum, "VornUpgradeIndexdb.txz",
                                        "VornUpgradeVornhdpackImg.txz"};

// Mounts device at dir for a look. The look wants no change, but a file
// system a dead run left mounted read-write can only be mounted the same way
// (the kernel shares one superblock per device), and a boot partition is
// mounted as ext2 by the updater, a root partition as ext4.
bool MountForLook(const std::string& device, const std::string& dir) {
  for (const char* type : {"ext2", "ext4"}) {
    for (const unsigned long flags : {static_cast<unsigned long>(MS_RDONLY), 0UL}) {
      if (mount(device.c_str(), dir.c_str(), type, flags, nullptr) == 0) return true;
    }
  }
  return false;
}

// A private mount point under kLookDir, removed again when done.
class LookMount {
 public:
  LookMount(const std::string& device, const char* name) : dir_(std::string(kLookDir) + "/" + name) {
    (void)mkdir(kLookDir, 0700);
    (void)mkdir(dir_.c_str(), 0700);
    mounted_ = MountForLook(device, dir_);
  }
  LookMount(const LookMount&) = delete;
  LookMount& operator=(const LookMount&) = delete;
  ~LookMount() {
    if (mounted_) (void)umount2(dir_.c_str(), 0);
    (void)rmdir(dir_.c_str());
  }

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// "updater -a root": 0 when the recovery copy under root passes.
bool RecoveryCheckPasses(const std::string& updater, const std::string& root) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execl(updater.c_str(), updater.c_str(), "-a", root.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether name is what mkstemp and mkdtemp make of a name: "NAME.XXXXXX".
bool IsTemporary(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 != 6) return false;
  return std::all_of(name.begin() + static_cast<long>(dot) + 1, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The temporaries directly in dir, named with the folder.
void AddTemporaries(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = readdir(d)) {
    if (IsTemporary(entry->d_name)) out.push_back(dir + "/" + entry->d_name);
  }
  closedir(d);
}

// The archive the next boot would unpack, and whether the line of
// "checksum.vorn" beside it is its own and passes: the line names it, and
// its CRC, size and sample are the archive's.
StagedRoot JudgeStagedRoot(const std::string& volume) {
  struct stat st;
  const bool tar = lstat((volume + "/" + kStagedTar).c_str(), &st) == 0;
  const bool tar_gz = lstat((volume + "/" + kStagedTarGz).c_str(), &st) == 0;
  if (!tar && !tar_gz) return StagedRoot::kNone;
  if (tar && tar_gz) return StagedRoot::kStale;
  const std::string lines = test::ReadFile(volume + "/" + kStagedChecksum);
  std::istringstream fields(lines);
  std::string crc, size, name;
  if (!(fields >> crc >> size >> name) || name != (tar ? kStagedTar : kStagedTarGz) ||
      lines.find('\n') + 1 != lines.size()) {
    return StagedRoot::kStale;
  }
  return VORNCksumVerify(volume.c_str()) == 0 ? StagedRoot::kMatching : StagedRoot::kStale;
}

}  // namespace

std::string_view Name(BootState state) {
  switch (state) {
    case BootState::kOld:
      return "old";
    case BootState::kNew:
      return "new";
    case BootState::kMixed:
      break;
  }
  return "mixed";
}

BootState ClassifyBoot(const FileMap& boot, const ImageSets& sets) {
  if (boot == sets.old_files) return BootState::kOld;
  if (boot == sets.new_files) return BootState::kNew;
  return BootState::kMixed;
}

std::string_view Name(StagedRoot staged) {
  switch (staged) {
    case StagedRoot::kNone:
      return "none";
    case StagedRoot::kMatching:
      return "matching";
    case StagedRoot::kStale:
      break;
  }
  return "stale";
}

bool BackupHoldsOldSet(const FileMap& backup, const ImageSets& sets) {
  for (const std::string& name : sets.backed_up) {
    const auto old = sets.old_files.find(name);
    const auto saved = backup.find(name);
    if (old == sets.old_files.end()) {
      if (saved != backup.end()) return false;
    } else if (saved == backup.end() || saved->second != old->second) {
      return false;
    }
  }
  return true;
}

std::set<std::string> BackedUpNames(const std::string& patch_dir) {
  std::set<std::string> names;
  for (const PATCHINFO& entry : UPDT_PATCHINFO_DEFAULT) {
    struct stat st;
    // The installation writes each file under its name in the patch, so that
    // is the name it has on the boot partition and in the backup.
    if (lstat((patch_dir + "/" + entry.file).c_str(), &st) == 0) names.insert(entry.file);
  }
  return names;
}

FileMap ReadStaged(const std::string& volume) {
  FileMap staged;
  for (const char* name : kStagedFiles) {
    const std::string path = volume + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) staged[name] = test::ReadFile(path);
  }
  for (const auto& [name, content] : ReadFolder(volume + "/" + kStagedPackages))
    staged[std::string(kStagedPackages) + "/" + name] = content;
  return staged;
}

std::optional<FileMap> ReadPartition(const std::string& device) {
  const LookMount look(device, "partition");
  if (!look.mounted()) return std::nullopt;
  return ReadFolder(look.dir());
}

std::optional<FileMap> ReadPartitionIn(sandbox::Sandbox& sb, const std::string& device) {
  const std::string dir = std::string(kLookDir) + "/host-look";
  if (!sb.Run({"/bin/mkdir", "-p", dir}).ok()) return std::nullopt;
  // Read-only unless a dead run left it mounted read-write (see MountForLook).
  if (!sb.Run({"/bin/mount", "-o", "ro", device, dir}).ok() && !sb.Run({"/bin/mount", device, dir}).ok()) {
    return std::nullopt;
  }
  FileMap files = ReadFolder("/proc/" + std::to_string(sb.InitPid()) + "/root" + dir);
  (void)sb.Run({"/bin/umount", dir});
  return files;
}

ApplianceState Classify(const Places& places, const ImageSets& sets) {
  ApplianceState state;
  if (const std::optional<FileMap> boot = ReadPartition(places.boot_device)) {
    state.boot_read = true;
    state.boot = ClassifyBoot(*boot, sets);
  }
  struct stat st;
  state.backup_complete =
      stat(places.backup_dir.c_str(), &st) == 0 && BackupHoldsOldSet(ReadFolder(places.backup_dir), sets);
  const LookMount root(places.root_device, "root");
  state.recovery_accepted = root.mounted() && RecoveryCheckPasses(places.updater, root.dir());

  FileMap staged = ReadStaged(places.volume);
  staged.erase(kStagedChecksum);
  state.staged_any = !staged.empty();
  state.staged_root = JudgeStagedRoot(places.volume);
  const bool stages_root = sets.staged.contains(kStagedTar) || sets.staged.contains(kStagedTarGz);
  state.staged_whole =
      staged == sets.staged && state.staged_root == (stages_root ? StagedRoot::kMatching : StagedRoot::kNone);

  AddTemporaries(places.volume, state.temporaries);
  AddTemporaries(places.backup_dir, state.temporaries);
  if (root.mounted()) AddTemporaries(root.dir() + "/.vorn", state.temporaries);
  return state;
}

std::vector<std::string> Violations(const ApplianceState& state) {
  std::vector<std::string> broken;
  if (state.boot_read && state.boot == BootState::kOld && state.staged_root != StagedRoot::kNone)
    broken.push_back("the old boot images beside a staged root archive");
  if (state.staged_root == StagedRoot::kStale)
    broken.push_back("a staged root archive without its checksum line");
  if (!state.CompleteSetKept())
    broken.push_back("a mixed boot partition without the old set in the backup folder");
  return broken;
}

std::vector<std::string> JudgeEnd(const ApplianceState& state, int status, const ApplianceState* before) {
  std::vector<std::string> broken = Violations(state);
  if (status == 0) {
    if (!state.NewSystemWhole()) broken.push_back("success without the new system whole");
  } else if (!state.OldSystemWhole() && !(status == 21 && state.backup_complete) &&
             !(before != nullptr && before->NewSystemWhole() && state.NewSystemWhole())) {
    broken.push_back("a failure that leaves neither the old system whole nor 21 with the old set backed up");
  }
  return broken;
}

std::optional<ApplianceState> ClassifyIn(sandbox::Sandbox& sb, const Places& places, const ImageSets& sets) {
  const int ran = sb.Run([&] {
    const ApplianceState state = Classify(places, sets);
    (void)mkdir(kLookDir, 0700);
    std::FILE* out = std::fopen(kResultFile, "w");
    if (out == nullptr) _exit(3);
    std::fprintf(out, "%d %d %d %d %d %d %d\n", state.boot_read ? 1 : 0, static_cast<int>(state.boot),
                 state.backup_complete ? 1 : 0, state.recovery_accepted ? 1 : 0,
                 static_cast<int>(state.staged_root), state.staged_whole ? 1 : 0, state.staged_any ? 1 : 0);
    for (const std::string& name : state.temporaries) std::fprintf(out, "%s\n", name.c_str());
    std::fclose(out);
  });
  const std::optional<std::string> text = sb.ReadFile(kResultFile);
  int read = 0, boot = 0, backup = 0, recovery = 0, root = 0, whole = 0, any = 0;
  if (ran != 0 || !text ||
      std::sscanf(text->c_str(), "%d %d %d %d %d %d %d", &read, &boot, &backup, &recovery, &root, &whole,
                  &any) != 7) {
    return std::nullopt;
  }
  (void)sb.Remove(kResultFile);
  ApplianceState state;
  state.boot_read = read != 0;
  state.boot = static_cast<BootState>(boot);
  state.backup_complete = backup != 0;
  state.recovery_accepted = recovery != 0;
  state.staged_root = static_cast<StagedRoot>(root);
  state.staged_whole = whole != 0;
  state.staged_any = any != 0;
  const std::vector<std::string> lines = test::Lines(*text);
  state.temporaries.assign(lines.begin() + 1, lines.end());
  return state;
}

}  // namespace vorn::crash
