/*
 * Builds a power-cut scenario, records one logged update on it and judges the appliance at any cut
 * of that log. MakeScenario builds the old and new releases with mkpatch and describes a 6.1
 * appliance whose factory, boot and system disks and volume all log their writes. Record runs the
 * update once between a start and an end mark, checks the mount options the disks keep, saves the
 * write log and keeps what the update left as reference sets in the Scenario. CheckCut rebuilds
 * every disk image at a cut from the saved log, runs e2fsck on each, boots an appliance on them,
 * classifies it and can run the update again. The Scenario carries the state between these steps,
 * so MakeScenario, then Record, must come before any CheckCut.
 */
#include "tests/crash/powercut.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "lib/proc.h"
#include "tools/mkpatch/mkpatch.h"
#include "tools/writelog/sparse_copy.h"

namespace vorn::powercut {

namespace {

constexpr char kUnique[] = "vornstation_x86_64_vs920p";
constexpr char kRecoverDir[] = "/.vorn/patch";
constexpr uint64_t kRootStart = 2048;  // sectors
constexpr uint64_t kRootSectors = 131072;
constexpr int kUpdateTimeoutMs = 300000;

// Only trailing whitespace goes, which is enough for the newline at the end of findmnt's output.
std::string Trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.pop_back();
  return text;
}

bool ReadHostFile(const std::string& path, std::string* out) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // False when the open fails or the read fails.
  return fd && ReadToEnd(fd.get(), *out);
}

// The lines of a patch's checksum file, by the file each names.
std::map<std::string, std::string> ChecksumLines(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string crc, size, name;
    // A line needs three fields and a first field not starting with '#'; a later line for the same
    // name replaces an earlier one, and each keeps its newline so the lines can be joined into a
    // file.
    if (fields >> crc >> size >> name && crc[0] != '#') lines[name] = line + "\n";
  }
  return lines;
}

mkpatch::Options Release(const std::string& out, int minor, int build) {
  mkpatch::Options options;
  options.out = out;
  options.release.major = 6;
  options.release.minor = minor;
  options.release.build = build;
  options.release.productversion = "6." + std::to_string(minor);
  options.release.unique = kUnique;
  options.languages = {"enu"};
  // The seed follows the build number, so the old and new releases get different seeds.
  options.seed = static_cast<uint64_t>(build);
  return options;
}

sandbox::Command UpdateCommand() {
  sandbox::Command command;
  // No arguments: the regular update, run without the tracer.
  command.argv = {std::string(kUpdateDir) + "/updater"};
  command.timeout_ms = kUpdateTimeoutMs;
  return command;
}

crash::Places AppliancePlaces() {
  crash::Places places;
  places.updater = std::string(sandbox::BuildDir()) + "/bin/updater";
  return places;
}

// The same appliance on rebuilt disk images, nothing logged.
sandbox::Description FromImages(const Scenario& scenario, const std::map<std::string, std::string>& images) {
  sandbox::Description d = scenario.appliance;
  d.vornboot1->image = images.at(kFactoryDisk);
  d.vornboot2->image = images.at(kBootDisk);
  d.sda->image = images.at(kSystemDisk);
  d.volumes[0].image = images.at(kVolumeDisk);
  d.vornboot1->write_log = d.vornboot2->write_log = d.sda->write_log = d.volumes[0].write_log = false;
  // The update directory is on the volume's image already.
  d.copies.clear();
  return d;
}

// What the root partition and the volume keep in their superblocks.
std::string MountOptions(FileSystems file_systems) {
  // Only kExt4NoAutoDaAlloc gets an option; plain Ext4 keeps none.
  return file_systems == FileSystems::kExt4NoAutoDaAlloc ? "noauto_da_alloc" : "";
}

// The mount options the file system on device keeps in its superblock, as
// dumpe2fs reads them inside the appliance (it names none when it keeps
// none).
std::optional<std::string> KeptMountOptions(sandbox::Sandbox& sb, const std::string& device) {
  const sandbox::RunResult run = sb.Run({"/sbin/dumpe2fs", "-h", device});
  if (!run.ok()) return std::nullopt;
  constexpr std::string_view kField = "Mount options:";
  std::istringstream in(run.out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(kField)) continue;
    const size_t value = line.find_first_not_of(' ', kField.size());
    // The value starts at the first non-space after the field name; spaces alone give an empty
    // string.
    return value == std::string::npos ? "" : line.substr(value);
  }
  // A dump with no such field also counts as no options.
  return "";
}

// The staged names of a running appliance, read from the host.
crash::FileMap Staged(sandbox::Sandbox& sb) {
  // Reading through /proc/<init pid>/root lets the host see the appliance's own mounts.
  return crash::ReadStaged("/proc/" + std::to_string(sb.InitPid()) + "/root/volume1");
}

}  // namespace

const char* Name(FileSystems file_systems) {
  return file_systems == FileSystems::kExt4 ? "Ext4" : "Ext4NoAutoDaAlloc";
}

bool MakeScenario(const std::string& work_dir, FileSystems file_systems, Scenario* scenario,
                  std::string* error) {
  scenario->file_systems = file_systems;
  // The release the appliance runs: only the files that reach its boot
  // partition and recovery copy are needed from it.
  mkpatch::Options old_release = Release(work_dir + "/old", 1, 7300);
  // Besides the large payloads, the old release also leaves out its updater: only its boot images
  // and recovery files are used.
  old_release.omit = {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz", "packages", "texts", "updater"};
  if (!mkpatch::Build(old_release, *error)) return false;
  const mkpatch::Options new_release = Release(work_dir + "/patch", 2, 7400);
  if (!mkpatch::Build(new_release, *error)) return false;
  scenario->patch_dir = new_release.out;

  crash::FileMap old;
  for (const char* name :
       {"zImage", "rd.gz", "vender", "grub.conf", "grub_cksum.vorn", "VERSION", "checksum.vorn"}) {
    // The file is read as "vender" here and put on the boot partition as "vendor" below.
    if (!ReadHostFile(old_release.out + "/" + name, &old[name])) {
      *error = "cannot read " + old_release.out + "/" + name;
      return false;
    }
  }
  const std::map<std::string, std::string> lines = ChecksumLines(old["checksum.vorn"]);

  // The boot partition as the last update left it: the images with their
  // checksum lines, the vendor file under its boot name, the version.
  crash::FileMap& boot = scenario->sets.old_files;
  boot = {{"zImage", old["zImage"]},
          {"rd.gz", old["rd.gz"]},
          {"grub_cksum.vorn", old["grub_cksum.vorn"]},
          {"vendor", old["vender"]},
          {"VERSION", old["VERSION"]},
          {"checksum.vorn",
           lines.at("zImage") + lines.at("rd.gz") + lines.at("vender") + lines.at("grub_cksum.vorn")}};
  scenario->sets.backed_up = crash::BackedUpNames(scenario->patch_dir);

  sandbox::Description& d = scenario->appliance;
  d = sandbox::Description::Appliance();
  d.version = {{"majorversion", "6"},       {"minorversion", "1"},    {"productversion", "6.1"},
               {"buildphase", "GM"},        {"buildnumber", "7300"},  {"smallfixnumber", "0"},
               {"builddate", "2022/11/02"}, {"buildtime", "12:00:00"}};
  // The root partition holds the system's version and the recovery copy
  // the last update kept.
  sandbox::Files root = {
      {"/etc.defaults/VERSION", {sandbox::KeyValueText(d.version), 0644}},
      {"/etc.defaults/vorninfo.conf", {sandbox::KeyValueText(d.vorninfo), 0644}},
  };
  std::string recover_sums;
  // Unlike the boot partition, the recovery copy also holds grub.conf, and its checksum file is
  // built in this loop's order.
  for (const char* name : {"VERSION", "zImage", "rd.gz", "vender", "grub.conf", "grub_cksum.vorn"}) {
    root[std::string(kRecoverDir) + "/" + name] = {old[name], 0644};
    recover_sums += lines.at(name);
  }
  root[std::string(kRecoverDir) + "/checksum.vorn"] = {recover_sums, 0644};

  d.vornboot1 = sandbox::BlockDevice{.size_kib = 8192,
                                     .fs = sandbox::Fs::kExt2,
                                     .block_size = 1024,
                                     .files = {{"/boot/grub/grub.conf", {old["grub.conf"], 0644}}},
                                     .write_log = true};
  sandbox::Files boot_files;
  for (const auto& [name, content] : boot) boot_files["/" + name] = {content, 0644};
  d.vornboot2 = sandbox::BlockDevice{.size_kib = 16384,
                                     .fs = sandbox::Fs::kExt2,
                                     .block_size = 1024,
                                     .files = boot_files,
                                     .write_log = true};
  sandbox::Disk disk;
  // The partitions lie back to back: root at sector 2048 for 131072 sectors, the second at 133120
  // for 32768 and the third at 165888 for 16384, the last two with no file system.
  disk.partitions = {
      {.start = kRootStart,
       .sectors = kRootSectors,
       .type = "fd",
       .fs = sandbox::Fs::kExt4,
       .block_size = 4096,
       .files = root},
      {.start = kRootStart + kRootSectors,
       .sectors = 32768,
       .type = "fd",
       .fs = sandbox::Fs::kNone,
       .block_size = 4096,
       .files = {}},
      {.start = kRootStart + kRootSectors + 32768,
       .sectors = 16384,
       .type = "fd",
       .fs = sandbox::Fs::kNone,
       .block_size = 4096,
       .files = {}},
  };
  // Root and volume get the same options, so the two FileSystems cases differ only in what the
  // superblocks keep.
  disk.partitions[0].mount_opts = MountOptions(file_systems);
  disk.write_log = true;
  d.sda = disk;
  // 2048 sectors of 512 bytes put the root partition at byte 1048576, and 131072 sectors make it
  // 67108864 bytes long; CheckPartition cuts it out of the disk image with these numbers.
  scenario->root_offset = kRootStart * 512;
  scenario->root_bytes = kRootSectors * 512;
  sandbox::Volume volume;
  volume.path = "/volume1";
  volume.fs = sandbox::VolumeFs::kExt4;
  volume.size_kib = 131072;
  volume.write_log = true;
  volume.mount_opts = MountOptions(file_systems);
  d.volumes = {volume};
  // The patch is copied into the update directory at start; FromImages drops this, since the
  // volume image already holds it.
  d.copies = {{kUpdateDir, scenario->patch_dir}};
  d.require_tools = true;
  return true;
}

bool Record(Scenario* scenario, const std::string& log_dir, std::string* error) {
  sandbox::Sandbox sb;
  if (!sb.Start(scenario->appliance)) {
    *error = "cannot start the appliance: " + sb.Error();
    return false;
  }
  // The options are read from the disks themselves: a crash image boots
  // with what its superblock keeps, whatever the description said.
  const std::string volume_device = Trim(sb.Run({"/bin/findmnt", "-n", "-o", "SOURCE", "/volume1"}).out);
  const std::string wanted = MountOptions(scenario->file_systems);
  // /dev/sda1 is the root partition; a dumpe2fs failure shows as "?" in the message.
  for (const std::string& device : {std::string("/dev/sda1"), volume_device}) {
    const std::optional<std::string> kept = KeptMountOptions(sb, device);
    if (!kept || *kept != wanted) {
      *error = device + " keeps the mount options \"" + kept.value_or("?") + "\", not \"" + wanted + "\"";
      return false;
    }
  }
  // What the appliance was built with is on its disks before the update
  // starts: the crash images start from there.
  if (!sb.Run({"/bin/sync"}).ok() || !sb.WriteLogMark(kStartMark)) {
    *error = "cannot mark the update's start: " + sb.Error();
    return false;
  }
  // The update runs without the tracer, and every write it makes lands in the log between the two
  // marks.
  const sandbox::RunResult run = sb.Run(UpdateCommand());
  // The end mark is written before the result is checked, so the log has its end however the
  // update went.
  if (!sb.WriteLogMark(kEndMark)) {
    *error = "cannot mark the update's end: " + sb.Error();
    return false;
  }
  if (!run.ok()) {
    *error = "the update itself failed (exit " + std::to_string(run.exit_code) + ", signal " +
             std::to_string(run.signal) + ") " + run.error + run.err;
    return false;
  }
  const std::optional<crash::FileMap> boot = crash::ReadPartitionIn(sb, "/dev/vornboot2");
  scenario->sets.staged = Staged(sb);
  // checksum.vorn is dropped from the staged set before it becomes a reference.
  scenario->sets.staged.erase("checksum.vorn");
  // VornUpgrade.tar must be among the staged names for the run to count as having staged the
  // update.
  if (!boot || !scenario->sets.staged.contains("VornUpgrade.tar")) {
    *error = "cannot read what the update left on the boot partition and the volume";
    return false;
  }
  scenario->sets.new_files = *boot;
  // CheckCut later reads each device's base image from log_dir + "/base/".
  if (!sb.CopyWriteLog(log_dir)) {
    *error = sb.Error();
    return false;
  }
  return true;
}

// Runs e2fsck -fy on an image: journal is set when it recovers a journal, repairs gets one entry
// per question it answered yes, free-count questions aside, and status gets its exit code.
FsckReport CheckFileSystem(const std::string& name, const std::string& image) {
  FsckReport report;
  report.name = name;
  std::FILE* out = VLIBCPopen("/usr/sbin/e2fsck", "rB", "-fy", image.c_str(), nullptr);
  // If e2fsck cannot be started, the report carries only its name.
  if (out == nullptr) return report;
  // With -y every question is printed with its answer, "Fix? yes", after the
  // problem it asks about (on its line or the one before).
  std::string previous;
  char line[1024];
  while (VLIBCProcFgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.find("recovering journal") != std::string::npos) report.journal = true;
    const size_t asked = text.rfind("? yes");
    // The totals in the superblock are not kept up to date by the kernel,
    // which counts again at mount: every file system in use has them wrong.
    const bool total = previous.rfind("Free blocks count wrong (", 0) == 0 ||
                       previous.rfind("Free inodes count wrong (", 0) == 0;
    // The answer must end the line: asked + 5 is where "? yes" ends.
    if (asked != std::string::npos && asked + 5 == text.size() && !total) {
      const size_t end = text.find_last_of(".!:", asked);
      // The problem is the text up to the last '.', '!' or ':' before the question, e.g. "Entry
      // 'x' has deleted inode.  Clear? yes" gives "Entry 'x' has deleted inode."; without one the
      // line before is used, and the whole line if that is empty.
      std::string problem = end != std::string::npos ? text.substr(0, end + 1) : previous;
      report.repairs.push_back(problem.empty() ? text : problem);
    }
    previous = text;
  }
  const int status = VLIBCPclose(out);
  // -1 when pclose fails or e2fsck did not exit normally.
  report.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return report;
}

// e2fsck runs on a side file holding only the partition's bytes; whatever it mends is copied back
// into the disk image at the same offset, and the side file is removed either way.
FsckReport CheckPartition(const std::string& name, const std::string& disk, uint64_t offset, uint64_t bytes) {
  const std::string part = disk + "." + name;
  FsckReport report;
  report.name = name;
  const UniqueFd whole(open(disk.c_str(), O_RDWR | O_CLOEXEC));
  const UniqueFd copy(open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const off_t at = static_cast<off_t>(offset), length = static_cast<off_t>(bytes);
  std::string why;
  // The side file is sized first so a sparse copy still leaves it at the partition's full length.
  if (whole && copy && ftruncate(copy.get(), length) == 0 &&
      writelog::CopyRangeSparse(whole.get(), at, copy.get(), 0, length, &why)) {
    report = CheckFileSystem(name, part);
    // e2fsck writes what it mends and punches no holes: the copy's holes
    // are the disk's own.
    if (!writelog::CopyRangeSparse(copy.get(), 0, whole.get(), at, length, &why)) report.status = -1;
  }
  unlink(part.c_str());
  return report;
}

// Lists the names in the backup's .complete record that the backup does not hold as the old system
// had them: an old file must be present with the same content, and a name the old system lacked
// must be absent. E.g. with "boot_id x\nzImage\nfoo\n", a zImage differing from the old one and
// any foo at all are both listed.
std::vector<std::string> UnfoundedRecord(const crash::FileMap& backup, const crash::ImageSets& sets) {
  std::vector<std::string> unfounded;
  const auto record = backup.find(".complete");
  // Nothing is checked without a .complete record, or once .installed is present.
  if (record == backup.end() || backup.contains(".installed")) return unfounded;
  const std::string& text = record->second;
  const size_t first = text.find('\n');
  // A record with no "boot_id " line followed by a newline is not judged.
  if (!text.starts_with("boot_id ") || first == std::string::npos) return unfounded;
  std::istringstream lines(text.substr(first + 1));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  // Earlier releases said the new system was whole on the record's second
  // line: such a backup is rebuilt as one with the mark.
  if (!names.empty() && names.front() == "installed") return unfounded;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    const auto old = sets.old_files.find(name);
    const auto copy = backup.find(name);
    const bool holds_old = old != sets.old_files.end() ? copy != backup.end() && copy->second == old->second
                                                       : copy == backup.end();
    if (!holds_old) unfounded.push_back(name);
  }
  return unfounded;
}

bool CrashResult::Repaired() const {
  return std::any_of(fsck.begin(), fsck.end(), [](const FsckReport& r) { return r.Repaired(); });
}

CrashResult CheckCut(const Scenario& scenario, const writelog::WriteLog& log,
                     const writelog::Replayer& replayer, const writelog::Cut& cut, const std::string& log_dir,
                     const std::string& dir, bool restart) {
  CrashResult result;
  // The plan holds one list of pieces per device, in the order of log.Devices().
  const std::vector<std::vector<writelog::Piece>> plan = replayer.Plan(cut);
  std::map<std::string, std::string> images;
  for (size_t d = 0; d < log.Devices().size(); ++d) {
    const std::string& name = log.Devices()[d].name;
    const std::string path = dir + "/" + name;
    const UniqueFd base(open((log_dir + "/base/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // why starts with errno so a failed open has a reason; a failed Build writes its own.
    std::string why = std::strerror(errno);
    if (!base || !out || !replayer.Build(plan[d], base.get(), out.get(), &why)) {
      result.error = "cannot rebuild " + name + ": " + why;
      return result;
    }
    images[name] = path;
  }
  // The three whole-disk file systems are checked in place; the system disk holds a partition
  // table, so its root partition is checked at its offset.
  for (const char* name : {kFactoryDisk, kBootDisk, kVolumeDisk})
    result.fsck.push_back(CheckFileSystem(name, images.at(name)));
  result.fsck.push_back(
      CheckPartition("sda1", images.at(kSystemDisk), scenario.root_offset, scenario.root_bytes));
  // e2fsck ran with -y before the boot, so the appliance starts on the mended images.
  for (const FsckReport& f : result.fsck) {
    // 4 leaves errors, which the look below judges; from 8 on nothing was
    // checked.
    if (f.status < 0 || f.status >= 8) {
      result.error = "e2fsck could not check " + f.name + " (status " + std::to_string(f.status) + ")";
      return result;
    }
  }

  sandbox::Sandbox sb;
  if (!sb.Start(FromImages(scenario, images))) {
    result.error = "cannot start an appliance on the images: " + sb.Error();
    return result;
  }
  const std::optional<crash::ApplianceState> state = crash::ClassifyIn(sb, AppliancePlaces(), scenario.sets);
  if (!state) {
    result.error = "cannot judge the appliance";
    return result;
  }
  result.state = *state;
  result.unfounded = UnfoundedRecord(
      crash::ReadFolder("/proc/" + std::to_string(sb.InitPid()) + "/root/volume1/vornb@ckup"), scenario.sets);
  result.staged_kept = state->NewSystemWhole();
  // The restart reruns the regular update on the same running appliance and classifies it again.
  if (restart) {
    result.restarted = true;
    const sandbox::RunResult run = sb.Run(UpdateCommand());
    result.restart_status = run.exit_code;
    const std::optional<crash::ApplianceState> after =
        crash::ClassifyIn(sb, AppliancePlaces(), scenario.sets);
    if (after) result.after_restart = *after;
    // restart_new needs the update to succeed, the state to be read and JudgeEnd to find nothing
    // wrong with it.
    result.restart_new = run.ok() && after && crash::JudgeEnd(*after, 0).empty();
  }
  return result;
}

}  // namespace vorn::powercut
