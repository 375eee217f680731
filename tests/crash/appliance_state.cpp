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
constexpr char kProgressFile[] = "/tmp/update.progress";
constexpr char kMessageFile[] = "/tmp/update.message";
constexpr char kUpdateLog[] = "/var/log/vornupdate.log";
constexpr char kStartLine[] = "Start of the updater...";
constexpr char kSuccessLine[] = "Congratulations!! The update has been completed!!";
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

// The progress record up to its second ':', as the web interface reads it.
std::string ProgressRecord(const std::string& text) {
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  return second == std::string::npos ? text : text.substr(0, second);
}

// The text of the last line of the update log, without its time stamp.
std::string LastUpdateLogText(const std::string& log) {
  std::string last;
  for (const std::string& line : test::Lines(log)) {
    if (!line.empty()) last = line;
  }
  const size_t tab = last.find('\t');
  return tab == std::string::npos ? last : last.substr(tab + 1);
}

// Whether the message file is absent, or holds only whole key="value"
// lines: what the web interface can read.
bool MessageWhole(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) return false;
  const std::string text = test::ReadFile(path);
  if (!text.empty() && text.back() != '\n') return false;
  for (const std::string& line : test::Lines(text)) {
    const size_t eq = line.find('=');
    if (eq == 0 || eq == std::string::npos || line.size() < eq + 3 || line[eq + 1] != '"' ||
        line.back() != '"')
      return false;
  }
  return true;
}

// The result codes whose stage is fixed, with the letters they may be
// reported under; a code not listed may be reported under any.
std::string_view StagesOf(int result) {
  switch (result) {
    case 1:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case 20:
    case 56:
    case 57:
    case 58:
      return "A";
    case 15:
    case 19:
      return "P";
    case 16:
    case 21:
      return "AP";
    case 26:
    case 61:
      return "C";
    default:
      return "APCRS";
  }
}

// The lines by which the step that failed with result says so (any one of
// them will do); none for a result that has no line of its own.
std::vector<std::string> StepLines(int result) {
  const std::string analysis = "fail to analyze, error = " + std::to_string(result) + ",";
  switch (result) {
    case 1:
      return {"fail to open current directory."};
    case 2:
      return {};
    case 3:
      return {"fail to chdir, errno = "};
    case 12:
      return {analysis, "fail to analyze smallupdate Unique"};
    case 15:
      return {"failed to backup images"};
    case 16:
      return {analysis, "failed to install images"};
    case 19:
      return {"fail to initialize patch info", "fail to check if the uboot update is needed"};
    case 21:
      return {"Failed to mount boot partition", "fail to unlock boot partition", "failed to verify images",
              "fail to upgrade BIOS", "fail to rollback flash"};
    case 26:
      return {"Fail to move/extract hda1 and packages!!"};
    case 56:
    case 57:
    case 58:
      return {"fail to analyze ccc, error = " + std::to_string(result)};
    case 61:
      return {"Failed to backup image"};
    default:
      return {analysis};
  }
}

bool Holds(const std::vector<std::string>& lines, size_t from, size_t to, const std::string& text) {
  for (size_t i = from; i < to && i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return true;
  }
  return false;
}

// The broken rules of what a run that ended with status reported.
std::vector<std::string> JudgeReports(const ApplianceState& state, int status) {
  std::vector<std::string> broken;
  const std::string failed = "Failed to accomplish the update! (errno = " + std::to_string(status) + ")";
  if (status == 0) {
    if (state.progress != "R:0" && state.progress != "S:0")
      broken.push_back(std::string(kBrokenProgress) + " is \"" + state.progress + "\" after a success");
    if (state.update_log_last != kSuccessLine)
      broken.push_back(std::string(kBrokenUpdateLog) + " ends with \"" + state.update_log_last +
                       "\" after a success");
    if (!Holds(state.run_log, 0, state.run_log.size(), kSuccessLine))
      broken.push_back(std::string(kBrokenSystemLog) + " lacks the success line");
  } else {
    const std::string value = ":-" + std::to_string(status);
    if (state.progress.size() != 1 + value.size() || !state.progress.ends_with(value) ||
        StagesOf(status).find(state.progress[0]) == std::string_view::npos) {
      broken.push_back(std::string(kBrokenProgress) + " is \"" + state.progress + "\" after a failure with " +
                       std::to_string(status));
    }
    if (state.update_log_last != failed)
      broken.push_back(std::string(kBrokenUpdateLog) + " ends with \"" + state.update_log_last +
                       "\", not \"" + failed + "\"");
    size_t end = state.run_log.size();
    while (end > 0 && state.run_log[end - 1].find(failed) == std::string::npos) --end;
    if (end == 0) {
      broken.push_back(std::string(kBrokenSystemLog) + " lacks \"" + failed + "\"");
    } else {
      const std::vector<std::string> steps = StepLines(status);
      bool said = steps.empty();
      for (const std::string& step : steps) said = said || Holds(state.run_log, 0, end - 1, step);
      if (!said) broken.push_back(std::string(kBrokenSystemLog) + " lacks the line of the step that failed");
    }
  }
  if (!state.message_whole) broken.push_back(std::string(kBrokenMessage) + " is not whole");
  return broken;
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

std::optional<FileMap> ReadPartitionIn(sandbox::Sandbox& sb, const std::string& device,
                                       const std::string& folder) {
  const std::string dir = std::string(kLookDir) + "/host-look";
  if (!sb.Run({"/bin/mkdir", "-p", dir}).ok()) return std::nullopt;
  // Read-only unless a dead run left it mounted read-write (see MountForLook).
  if (!sb.Run({"/bin/mount", "-o", "ro", device, dir}).ok() && !sb.Run({"/bin/mount", device, dir}).ok()) {
    return std::nullopt;
  }
  FileMap files = ReadFolder("/proc/" + std::to_string(sb.InitPid()) + "/root" + dir + folder);
  (void)sb.Run({"/bin/umount", dir});
  return files;
}

ApplianceState Classify(const Places& places, const ImageSets& sets) {
  ApplianceState state;
  // Before the look at the recovery copy: "updater -a" writes the update
  // log too.
  state.progress = ProgressRecord(test::ReadFile(kProgressFile));
  state.update_log_last = LastUpdateLogText(test::ReadFile(kUpdateLog));
  state.message_whole = MessageWhole(kMessageFile);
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
  AddTemporaries("/tmp", state.temporaries);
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
  // Names are random: what was there before the run is what an earlier run
  // left, which this one takes away only once it gets that far.
  std::string names;
  for (const std::string& name : state.temporaries) {
    if (before == nullptr ||
        std::find(before->temporaries.begin(), before->temporaries.end(), name) == before->temporaries.end())
      names += " " + name;
  }
  if (!names.empty()) broken.push_back(std::string(kBrokenTemporaries) + ":" + names);
  if (state.reports_read) {
    for (std::string& why : JudgeReports(state, status)) broken.push_back(std::move(why));
  }
  return broken;
}

// The system-log texts of the updater's last run: from its last start line
// on, each without the "module:line " or "module(line): " in front.
std::vector<std::string> LastRunLog(const std::vector<sandbox::SyslogLine>& lines) {
  std::vector<std::string> texts;
  for (const sandbox::SyslogLine& line : lines) {
    if (line.text.find(kStartLine) != std::string::npos) texts.clear();
    texts.push_back(line.text);
  }
  return texts;
}

bool RemovesATemporary(const std::string& line) {
  std::istringstream words(line);
  std::string what, word, last;
  words >> what;
  if (what == "exec") words >> what;
  if (what != "/bin/rm" && what != "unlink" && what != "unlinkat" && what != "rmdir") return false;
  while (words >> word) last = word;
  for (size_t start = 0; start < last.size();) {
    const size_t end = std::min(last.find('/', start), last.size());
    if (IsTemporary(std::string_view(last).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::optional<ApplianceState> ClassifyIn(sandbox::Sandbox& sb, const Places& places, const ImageSets& sets) {
  // Before the look: its "updater -a" is a run of the updater too.
  const std::vector<std::string> run_log = LastRunLog(sb.SyslogLines());
  const int ran = sb.Run([&] {
    const ApplianceState state = Classify(places, sets);
    (void)mkdir(kLookDir, 0700);
    std::FILE* out = std::fopen(kResultFile, "w");
    if (out == nullptr) _exit(3);
    std::fprintf(out, "%d %d %d %d %d %d %d %d\n%s\n%s\n", state.boot_read ? 1 : 0,
                 static_cast<int>(state.boot), state.backup_complete ? 1 : 0, state.recovery_accepted ? 1 : 0,
                 static_cast<int>(state.staged_root), state.staged_whole ? 1 : 0, state.staged_any ? 1 : 0,
                 state.message_whole ? 1 : 0, state.progress.c_str(), state.update_log_last.c_str());
    for (const std::string& name : state.temporaries) std::fprintf(out, "%s\n", name.c_str());
    std::fclose(out);
  });
  const std::optional<std::string> text = sb.ReadFile(kResultFile);
  int read = 0, boot = 0, backup = 0, recovery = 0, root = 0, whole = 0, any = 0, message = 0;
  const std::vector<std::string> lines = text ? test::Lines(*text) : std::vector<std::string>{};
  if (ran != 0 || lines.size() < 3 ||
      std::sscanf(lines[0].c_str(), "%d %d %d %d %d %d %d %d", &read, &boot, &backup, &recovery, &root,
                  &whole, &any, &message) != 8) {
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
  state.message_whole = message != 0;
  state.progress = lines[1];
  state.update_log_last = lines[2];
  state.temporaries.assign(lines.begin() + 3, lines.end());
  state.run_log = run_log;
  state.reports_read = true;
  return state;
}

}  // namespace vorn::crash
