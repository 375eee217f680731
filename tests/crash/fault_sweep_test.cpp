// The fault sweep: an update of a 6.1 (build 7300) appliance to a small good
// patch (the kill-point explorer's, tests/crash/old_appliance.h) in which
// one call fails, for every call of the whole run in turn, in whichever
// process of the run makes it (the updater, cp, mv, xz, cksum, mount, ...):
// a write or a copy that meets a full volume or a tired disk (ENOSPC, EIO),
// a sync that reports EIO, a file, folder, link or rename that meets a full
// volume or one gone read-only (ENOSPC, EROFS), a removal that fails (EIO),
// a read of the patch's own files (EIO), a mount or unmount that finds the
// mount point busy (EBUSY), a close after writing that reports EIO, and a
// program that cannot be started (EIO). vorn-killpoint numbers the points as
// the kill sweep does, over the whole run, and fails the chosen one once.
// And the volumes the update writes to, each filled so that only so many
// bytes stay free: the data volume (backup folder, staged archives), the
// root partition (the recovery copy) and the boot partition (the images).
//
// Each run is judged as every sweep judges an update's end
// (tests/crash/appliance_state.h): exit 0 only with the new system whole,
// a failure only with the old system whole or 21 with the old set in the
// backup folder, the progress record, update log, system log and message
// file telling that end, no temporaries left. Beyond that: no scratch file
// in /tmp that a clean run does not leave, no mount left, the install flag
// count back at 0, and after a success nothing that differs from a clean
// run (the recovery copy, the staged companions, the backup folder) nor a
// failed sync or close of what the next boot reads. An outcome that breaks
// one of these because the update ignores that failure on purpose (a lost
// progress record, a recovery copy that could not be refreshed on a
// single-head model, ...) is listed as ignored by design, with the reason.
// Then the same update is started again without a fault (with the room
// given back) and must finish with the new system.
//
// By default the sweep runs reduced (scripts/test.sh): every program start
// and every sync (but the update log's) failing, a seeded sample of the
// other points and their error numbers, and the full volumes at 0 bytes
// free and just below each size the update writes there. scripts/crash.sh faults
// runs it whole. Environment:
//   VORN_FAULTS          "full" for the whole sweep
//   VORN_FAULTS_SAMPLES  call cases sampled per kind of update when reduced (10)
//   VORN_FAULTS_SEED     seed of that sample (1)
//   VORN_FAULTS_JOBS     appliances run at once (3; they mostly wait)
//   VORN_FAULTS_ONLY     case numbers to run, comma-separated (to look at one
//                        case again; with VORN_FAULTS_LOG=1 its system log is
//                        printed)
// Built with the sanitizers, the reduced sweep takes every fourth case only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/crash/appliance_state.h"
#include "tests/crash/old_appliance.h"
#include "tests/crash/workers.h"
#include "tests/support/files.h"
#include "tools/sandbox/sandbox.h"

namespace {

namespace sb = vorn::sandbox;
namespace crash = vorn::crash;
using crash::ApplianceState;
using crash::FileMap;
using crash::UpdateKind;

#ifdef VORN_FAULTS_STRIDE
constexpr int kStride = VORN_FAULTS_STRIDE;
#else
constexpr int kStride = 1;
#endif

constexpr char kBootDevice[] = "/dev/vornboot2";
constexpr char kRootDevice[] = "/dev/sda1";
constexpr char kVolume[] = "/volume1";
constexpr char kFillMount[] = "/run/fault-fill";
constexpr char kSuccessLine[] = "Congratulations!! The update has been completed!!";

struct Options {
  bool full = false;
  std::set<size_t> only;  // case numbers, from 1; empty: all
  bool log = false;
  int samples = 10;
  uint64_t seed = 1;
  int jobs = 3;
};

Options ReadOptions() {
  Options options;
  const char* mode = std::getenv("VORN_FAULTS");
  options.full = mode != nullptr && std::strcmp(mode, "full") == 0;
  if (const char* text = std::getenv("VORN_FAULTS_SAMPLES")) options.samples = std::max(0, std::atoi(text));
  if (const char* text = std::getenv("VORN_FAULTS_SEED")) options.seed = std::strtoull(text, nullptr, 10);
  if (const char* text = std::getenv("VORN_FAULTS_JOBS")) options.jobs = std::clamp(std::atoi(text), 1, 16);
  if (const char* text = std::getenv("VORN_FAULTS_ONLY")) {
    std::istringstream list(text);
    std::string number;
    while (std::getline(list, number, ',')) options.only.insert(std::strtoul(number.c_str(), nullptr, 10));
  }
  options.log = std::getenv("VORN_FAULTS_LOG") != nullptr;
  return options;
}

// Where a full volume is.
enum class Place { kNone, kDataVolume, kRootPartition, kBootPartition };

const char* PlaceName(Place place) {
  switch (place) {
    case Place::kDataVolume:
      return "data volume";
    case Place::kRootPartition:
      return "root partition";
    case Place::kBootPartition:
      return "boot partition";
    case Place::kNone:
      break;
  }
  return "-";
}

// One run of the sweep: a call failing, or a volume filled.
struct Case {
  int point = 0;  // the failing point's number; 0 for a full volume
  std::string error;
  Place place = Place::kNone;
  uint64_t free_bytes = 0;
  std::string why;  // for a full volume: what the size stands for
};

// What a clean run of one kind of update does and leaves.
struct Reference {
  std::vector<crash::Point> points;
  // Each point as the tracer is told to fail it: its line with the names of
  // temporaries masked, and which of the lines so named it is. Numbers
  // would name another call in a run whose processes interleave otherwise
  // (the decompression runs beside the updater's progress records).
  std::vector<std::pair<std::string, int>> named;
  crash::ImageSets sets;        // with the root archive decompressed, as on the roomy volume
  crash::ImageSets moved_sets;  // with the root archive moved, as on a volume without room for it
  std::set<std::string> tmp_names;
  FileMap recovery;
  // Bytes the update writes, by place, in the order it writes them.
  std::vector<std::pair<std::string, uint64_t>> volume_writes, root_writes, boot_writes;
  uint64_t decompress_free_kib = 0;  // free space from which the archive is decompressed
};

// The judged outcome of one case.
struct Outcome {
  std::string error;  // the case could not be run as meant
  int status = -1;
  std::string category;  // new, old, backup or unsafe
  std::vector<std::string> unsafe;
  std::vector<std::string> design;  // "reason" of each issue ignored by design
  std::string left;                 // boot partition, backup, staged root after the run
  int restart_status = -1;
  bool restart_finished = false;
  std::vector<std::string> restart_broken;
};

std::string HostPath(sb::Sandbox& sandbox, const std::string& path) {
  return "/proc/" + std::to_string(sandbox.InitPid()) + "/root" + path;
}

// A name with what mkstemp and mkdtemp make of "NAME.XXXXXX" masked, so that
// two runs' lines compare.
std::string Masked(const std::string& line) {
  static const std::regex temporary(R"(\.[A-Za-z0-9]{6}(?=[^A-Za-z0-9]|$))");
  return std::regex_replace(line, temporary, ".XXXXXX");
}

bool Holds(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The top-level names in the appliance's /tmp.
std::set<std::string> TmpNames(sb::Sandbox& sandbox) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(HostPath(sandbox, "/tmp"), error))
    names.insert(entry.path().filename().string());
  return names;
}

// The mount points of the update left with something mounted.
std::vector<std::string> LeftMounted(sb::Sandbox& sandbox) {
  std::vector<std::string> left;
  std::ifstream mounts("/proc/" + std::to_string(sandbox.InitPid()) + "/mounts");
  std::string device, dir, rest;
  while (mounts >> device >> dir && std::getline(mounts, rest)) {
    if (dir == "/tmp/bootmnt" || dir == "/tmpRoot") left.push_back(dir);
  }
  return left;
}

// Inside the appliance: fills the file system mounted at dir until exactly
// free_bytes stay free, with files in a folder "fill" below its top level,
// where no judgement looks. The fillers' own metadata (indirect blocks,
// extents) costs a little beyond their data: measure again and correct
// until it is exact. A filler that can grow no more (its next extent block
// finds no room) gives way to another. ext2 cannot reserve blocks without
// writing them: zeros are written. The free bytes left at the end.
uint64_t FillAt(const std::string& dir, uint64_t free_bytes) {
  const std::string folder = dir + "/fill";
  (void)mkdir(folder.c_str(), 0700);
  struct Filler {
    int fd;
    off_t size;
  };
  std::vector<Filler> fillers;
  static const std::string zeros(1 << 16, '\0');
  uint64_t avail = 0;
  for (int round = 0; round < 256; ++round) {
    for (const Filler& filler : fillers) (void)fsync(filler.fd);
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) break;
    avail = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    if (avail == free_bytes) break;
    if (avail > free_bytes) {
      if (fillers.size() == 16) break;
      if (fillers.empty() || fillers.back().size < 0) {
        const std::string path = folder + "/" + std::to_string(fillers.size());
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) break;
        fillers.push_back({fd, 0});
      }
      Filler& filler = fillers.back();
      const uint64_t grow = avail - free_bytes;
      if (fallocate(filler.fd, 0, 0, filler.size + static_cast<off_t>(grow)) == 0) {
        filler.size += static_cast<off_t>(grow);
        continue;
      }
      ssize_t written = 0;
      for (uint64_t left = grow; left > 0; left -= static_cast<uint64_t>(written)) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        written = pwrite(filler.fd, zeros.data(), n, filler.size);
        if (written <= 0) break;
        filler.size += written;
      }
      if (written <= 0) {
        // Full for this file: the next one starts afresh. Marked by a
        // negative size, its own is kept in the file.
        struct stat st;
        filler.size = fstat(filler.fd, &st) == 0 ? -1 - st.st_size : -1;
      }
    } else {
      if (fillers.empty()) break;
      Filler& filler = fillers.back();
      const off_t size = filler.size < 0 ? -1 - filler.size : filler.size;
      const off_t shrink = std::min<off_t>(size, static_cast<off_t>(free_bytes - avail));
      if (ftruncate(filler.fd, size - shrink) != 0) break;
      filler.size = size - shrink;
    }
  }
  for (const Filler& filler : fillers) close(filler.fd);
  return avail;
}

// Inside the appliance: removes the fillers below dir.
void Unfill(const std::string& dir) {
  const std::string folder = dir + "/fill";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Inside the appliance: FillAt or Unfill the file system on device, mounted
// for the purpose.
uint64_t FillDevice(const char* device, const char* type, const uint64_t* free_bytes) {
  (void)mkdir(kFillMount, 0700);
  if (mount(device, kFillMount, type, 0, nullptr) != 0) return UINT64_MAX;
  uint64_t left = 0;
  if (free_bytes != nullptr) {
    left = FillAt(kFillMount, *free_bytes);
  } else {
    Unfill(kFillMount);
  }
  (void)umount(kFillMount);
  return left;
}

// What the update ignores on purpose, and why: an issue a case shows is
// ignored by design when the failed call (or the full volume) and what the
// run logged match one of these.
struct ByDesign {
  const char* issue;   // the beginning of the issue it explains
  const char* call;    // the failed call ("" any call, or a full volume)
  const char* target;  // in the failed call's target ("" any)
  const char* logged;  // in one of the run's log lines ("" no line needed)
  const char* reason;
};

constexpr char kNotNewRecovery[] = "the recovery copy is not the new one";
constexpr char kCompanions[] = "the staged companions differ from a clean run's";
constexpr char kBackupStays[] = "the backup folder stays after a success";
constexpr char kUnsynced[] = "success after a failed";
constexpr char kLeftMounted[] = "left mounted:";
constexpr char kInstallFlag[] = "the install flag count is";
constexpr char kScratch[] = "scratch left in /tmp:";

constexpr char kMigrationIgnored[] =
    "the System Migration backup's failure is only logged on a single-head model: the copy in place stays "
    "whole (\"updater -a\" accepts it), and the next update refreshes it";

const ByDesign kByDesign[] = {
    {crash::kBrokenProgress, "", "/tmp/update.progress", "",
     "a progress record that cannot be written is lost and the run goes on; the next record replaces it"},
    {crash::kBrokenUpdateLog, "", "/var/log/vornupdate.log", "",
     "an update log line that cannot be written is lost and the run goes on"},
    {kNotNewRecovery, "", "", "fail to back up image to", kMigrationIgnored},
    {kNotNewRecovery, "", "", "not enough space for backup vorn image.", kMigrationIgnored},
    {kNotNewRecovery, "", "", "fail to mount root partition at", kMigrationIgnored},
    {kNotNewRecovery, "", "", "fail to make vorn boot folder", kMigrationIgnored},
    {kUnsynced, "", "/tmpRoot/.vorn/", "fail to back up image to", kMigrationIgnored},
    {kLeftMounted, "umount", "/tmpRoot", "",
     "the root partition's unmount reports nothing and no caller treats its failure as an error; the next "
     "mount finds it mounted already"},
    {kLeftMounted, "umount", "/tmp/bootmnt", "failed to umount /tmp/bootmnt",
     "an unmount of the boot partition whose umount fails still releases the lock; the next mount under the "
     "lock clears a boot partition left mounted"},
    {kInstallFlag, "", "/proc/sys/kernel/vorn_install_flag", "failed to dec refcnt on",
     "an install-flag count that cannot be lowered is logged, and the lock is released all the same"},
    {kUnsynced, "", "/volume1/vornb@ckup", "fail to mark /volume1/vornb@ckup/.installed",
     "a mark that the new system is whole that cannot be made only leaves the backup to be kept by later "
     "runs"},
    {kUnsynced, "", "/volume1/vornb@ckup", "fail to remove /volume1/vornb@ckup",
     "the backup folder's removal after a success only logs its failure"},
    {kBackupStays, "", "", "fail to remove /volume1/vornb@ckup",
     "the backup folder's removal after a success only logs its failure"},
    {kCompanions, "", "", "mv packages to",
     "a companion archive that cannot be staged is only logged; the next boot goes on without it"},
    {kCompanions, "", "", "mv indexdb.txz to",
     "a companion archive that cannot be staged is only logged; the next boot goes on without it"},
    {kCompanions, "", "", "mv vornhdpack_img.txz to",
     "a companion archive that cannot be staged is only logged; the next boot goes on without it"},
};

// Whether two recovery copies hold the same files. The lines of their
// checksum files may come in another order: they follow the order in which
// the patch's folder lists its files, which differs between file systems.
bool SameRecoveryCopy(const std::optional<FileMap>& got, const FileMap& want) {
  if (!got || got->size() != want.size()) return false;
  for (const auto& [name, content] : want) {
    const auto it = got->find(name);
    if (it == got->end()) return false;
    if (name == "checksum.vorn") {
      std::vector<std::string> a = vorn::test::Lines(it->second), b = vorn::test::Lines(content);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b) return false;
    } else if (it->second != content) {
      return false;
    }
  }
  return true;
}

// Whether a failed call or write of target reaches what the next boot reads.
// The mount points count themselves: a syncfs names the file system by its
// top folder, an fsync of a folder the names made in it.
bool Lasting(const std::string& target) {
  const auto within = [&](const std::string& dir) { return target == dir || StartsWith(target, dir + "/"); };
  return within("/tmp/bootmnt") || within("/tmpRoot") ||
         (within(kVolume) && !StartsWith(target, crash::kUpdateDir));
}

// A failure that leaves no trace in the files themselves: the data is in
// the page cache, only the call said it may not reach the disk.
bool LeavesNoTrace(const std::string& call) {
  return call == "fsync" || call == "fdatasync" || call == "syncfs" || call == "close";
}

class FaultSweep : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!sb::CanRun(&why)) GTEST_SKIP() << "no appliance sandbox here: " << why;
    ASSERT_TRUE(crash::Patches::Get().ok()) << crash::Patches::Get().error();
    places_.updater = std::string(sb::BuildDir()) + "/bin/updater";
    options_ = ReadOptions();
    char work[] = "/tmp/vorn-faults.XXXXXX";
    ASSERT_NE(mkdtemp(work), nullptr);
    work_ = work;
  }

  void TearDown() override {
    std::error_code ignored;
    if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
  }

  // A clean run of the update through the tracer with every point counted:
  // its points, what it leaves, and what it writes where.
  void MakeReference(const UpdateKind& kind) {
    sb::Sandbox sandbox;
    ASSERT_TRUE(sandbox.Start(crash::OldAppliance())) << sandbox.Error();
    std::vector<std::string> args = TracerArgs();
    args.insert(args.end(), {"--with-errnos", "--points", crash::kPointsFile});
    const sb::RunResult run = crash::RunTraced(sandbox, args, kind);
    ASSERT_EQ(run.exit_code, 0) << run.error << run.err;
    ref_.points = crash::ParsePoints(sandbox.ReadFile(crash::kPointsFile).value_or(""));
    ASSERT_FALSE(ref_.points.empty());
    std::map<std::string, int> seen;
    for (const crash::Point& point : ref_.points) {
      const std::string line = Masked(point.what + " " + point.target);
      ref_.named.emplace_back(line, ++seen[line]);
    }
    ref_.sets.old_files = crash::OldBootImages();
    const std::optional<FileMap> boot = crash::ReadPartitionIn(sandbox, kBootDevice);
    ASSERT_TRUE(boot.has_value());
    ref_.sets.new_files = *boot;
    ref_.sets.backed_up = crash::BackedUpNames(crash::Patches::Get().patch_dir());
    ref_.sets.staged = crash::ReadStaged(HostPath(sandbox, kVolume));
    ref_.sets.staged.erase("checksum.vorn");
    ref_.moved_sets = ref_.sets;
    if (ref_.moved_sets.staged.erase("VornUpgrade.tar") != 0) {
      ref_.moved_sets.staged["VornUpgrade.tar.gz"] =
          vorn::test::ReadFile(crash::Patches::Get().patch_dir() + "/hda1.tgz");
    }
    ref_.tmp_names = TmpNames(sandbox);
    const std::optional<FileMap> recovery =
        crash::ReadPartitionIn(sandbox, kRootDevice, crash::kRecoveryCopy);
    ASSERT_TRUE(recovery.has_value());
    ref_.recovery = *recovery;
    EXPECT_THAT(LeftMounted(sandbox), testing::IsEmpty());
    const std::optional<ApplianceState> done = crash::ClassifyIn(sandbox, places_, ref_.sets);
    ASSERT_TRUE(done.has_value());
    ASSERT_THAT(crash::JudgeEnd(*done, 0), testing::IsEmpty()) << "the clean run itself";
    WhatIsWritten(kind);
  }

  // The files the update writes on each volume, from the patch and the
  // clean run: the sizes a full volume is swept across.
  void WhatIsWritten(const UpdateKind& kind) {
    const std::string patch = crash::Patches::Get().patch_dir();
    for (const auto& [name, content] : crash::OldBootImages())
      ref_.volume_writes.emplace_back("vornb@ckup/" + name, content.size());
    ref_.volume_writes.emplace_back("vornb@ckup/.complete", 64);
    for (const auto& [name, content] : ref_.moved_sets.staged) {
      // Linked from the patch: only a name, no data.
      if (name == "VornUpgrade.tar.gz") ref_.volume_writes.emplace_back("checksum.vorn", 64);
    }
    // In the order the installation copies them.
    for (const char* name : {"zImage", "rd.gz", "vender", "grub_cksum.vorn", "checksum.vorn"}) {
      if (const auto file = ref_.sets.new_files.find(name); file != ref_.sets.new_files.end())
        ref_.boot_writes.emplace_back(name, file->second.size());
    }
    if (&kind == &crash::kRegular) {
      for (const auto& [name, content] : ref_.recovery) ref_.root_writes.emplace_back(name, content.size());
    }
    // The staging decompresses from the extract sizes plus 10240 KiB free.
    uint64_t sum = 0;
    const std::string version = vorn::test::ReadFile(patch + "/VERSION");
    static const std::regex size_key(
        R"((extractsize|packageextractsize|indexdbextractsize|vornhdpackimgextractsize)="?(\d+))");
    for (auto it = std::sregex_iterator(version.begin(), version.end(), size_key);
         it != std::sregex_iterator(); ++it) {
      sum += std::strtoull((*it)[2].str().c_str(), nullptr, 10);
    }
    ref_.decompress_free_kib = sum + 10240;
  }

  static std::vector<std::string> TracerArgs() {
    return {"--calls", "--reads", crash::kUpdateDir, "--closes"};
  }

  // The cases of a call sweep: every point with every error number it is
  // tried with, or, reduced, every program start and every sync (where a
  // failure leaves no trace in the files, only the call's result says it)
  // but the update log's, whose lost lines are ignored by design, and a
  // seeded sample of the rest.
  std::vector<Case> CallCases() const {
    std::vector<Case> always, others;
    for (size_t i = 0; i < ref_.points.size(); ++i) {
      const std::string& what = ref_.points[i].what;
      const bool taken = what == "exec" || ((what == "fsync" || what == "fdatasync" || what == "syncfs") &&
                                            ref_.points[i].target != "/var/log/vornupdate.log");
      for (const std::string& error : ref_.points[i].errnos) {
        Case c;
        c.point = static_cast<int>(i) + 1;
        c.error = error;
        (taken ? always : others).push_back(c);
      }
    }
    if (!options_.full) {
      std::mt19937_64 random(options_.seed);
      std::shuffle(others.begin(), others.end(), random);
      others.resize(std::min(others.size(), static_cast<size_t>(options_.samples)));
    }
    std::vector<Case> cases = always;
    cases.insert(cases.end(), others.begin(), others.end());
    std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) {
      return a.point != b.point ? a.point < b.point : a.error < b.error;
    });
    return Strided(cases);
  }

  // The free space of each place: 0, and just below, at and just above
  // each size the update writes there, alone and added up in the order it
  // writes them (in whole blocks of the place's file system); reduced: 0
  // and just below each.
  std::vector<Case> VolumeCases() const {
    std::vector<Case> cases;
    const auto sweep = [&](Place place, const std::vector<std::pair<std::string, uint64_t>>& writes,
                           uint64_t block) {
      std::map<uint64_t, std::string> sizes = {{0, "nothing"}};
      uint64_t total = 0;
      const auto blocks = [&](uint64_t bytes) { return (bytes + block - 1) / block * block; };
      for (const auto& [name, bytes] : writes) {
        total += blocks(bytes);
        sizes.emplace(blocks(bytes), name);
        sizes.emplace(total, "up to " + name);
      }
      std::set<uint64_t> taken;
      for (const auto& [bytes, name] : sizes) {
        const std::vector<std::pair<int64_t, const char*>> around =
            options_.full
                ? std::vector<std::pair<int64_t, const char*>>{{-1, "below"}, {0, "at"}, {1, "above"}}
                : std::vector<std::pair<int64_t, const char*>>{{-1, "below"}};
        for (const auto& [step, word] : around) {
          const int64_t free = static_cast<int64_t>(bytes) + step * static_cast<int64_t>(block);
          if (bytes == 0) {
            if (step != 0 && options_.full) continue;
          } else if (free < 0) {
            continue;
          }
          const uint64_t at = bytes == 0 ? 0 : static_cast<uint64_t>(free);
          if (!taken.insert(at).second) continue;
          Case c;
          c.place = place;
          c.free_bytes = at;
          c.why = bytes == 0 ? "0" : std::string(word) + " " + name;
          cases.push_back(c);
        }
      }
    };
    sweep(Place::kDataVolume, ref_.volume_writes, 1024);
    if (!ref_.root_writes.empty()) sweep(Place::kRootPartition, ref_.root_writes, 4096);
    sweep(Place::kBootPartition, ref_.boot_writes, 1024);
    if (options_.full && !ref_.root_writes.empty()) {
      // Around the free space from which the root archive is decompressed.
      for (const uint64_t kib : {ref_.decompress_free_kib - 1, ref_.decompress_free_kib}) {
        Case c;
        c.place = Place::kDataVolume;
        c.free_bytes = kib * 1024;
        c.why = kib == ref_.decompress_free_kib ? "room to decompress the root archive"
                                                : "just too little room to decompress the root archive";
        cases.push_back(c);
      }
    }
    return Strided(cases);
  }

  static std::vector<Case> Strided(const std::vector<Case>& cases) {
    std::vector<Case> taken;
    for (size_t i = 0; i < cases.size(); i += static_cast<size_t>(kStride)) taken.push_back(cases[i]);
    return taken;
  }

  // The appliance of a case, filled as it says; false with error set when
  // it cannot be made so.
  static bool StartAppliance(sb::Sandbox& sandbox, const Case& c, std::string& error) {
    sb::Description desc = crash::OldAppliance();
    if (c.place == Place::kDataVolume) {
      // An ext4 volume of 1 KiB blocks: its free space is exact to the KiB.
      sb::Volume volume;
      volume.path = kVolume;
      volume.fs = sb::VolumeFs::kExt4;
      volume.size_kib = 65536;
      desc.volumes = {volume};
    }
    if (!sandbox.Start(desc)) {
      error = "cannot start the appliance: " + sandbox.Error();
      return false;
    }
    if (c.place == Place::kNone) return true;
    const uint64_t want = c.free_bytes;
    const Place place = c.place;
    if (sandbox.Run([&] {
          const uint64_t left = place == Place::kDataVolume      ? FillAt(kVolume, want)
                                : place == Place::kRootPartition ? FillDevice(kRootDevice, "ext4", &want)
                                                                 : FillDevice(kBootDevice, "ext2", &want);
          if (left != want) _exit(3);
        }) != 0) {
      error = std::string("cannot fill the ") + PlaceName(c.place) + " to " + std::to_string(want) +
              " bytes free";
      return false;
    }
    return true;
  }

  // The sets to judge by: the staging decompresses the root archive or,
  // on a volume without room for that, moves it.
  const crash::ImageSets& SetsOf(sb::Sandbox& sandbox) const {
    return sandbox.Exists("/volume1/VornUpgrade.tar.gz") ? ref_.moved_sets : ref_.sets;
  }

  static void GiveRoomBack(sb::Sandbox& sandbox, const Case& c) {
    const Place place = c.place;
    if (place == Place::kNone) return;
    (void)sandbox.Run([&] {
      if (place == Place::kDataVolume) Unfill(kVolume);
      if (place == Place::kRootPartition) (void)FillDevice(kRootDevice, "ext4", nullptr);
      if (place == Place::kBootPartition) (void)FillDevice(kBootDevice, "ext2", nullptr);
    });
  }

  // What breaks besides the shared judgement, for a run that ended with
  // status: scratch files, mounts and the install flag left, and after a
  // success what differs from a clean run. tmp: the names in /tmp after the
  // run, before it was judged (the judgement's own "updater -a" leaves a
  // scratch file); before: those before the run; flag: the install flag
  // count before the run.
  std::vector<std::string> MoreIssues(sb::Sandbox& sandbox, const ApplianceState& state, int status,
                                      const crash::ImageSets& sets, const crash::Point* failed,
                                      const std::set<std::string>& tmp, const std::set<std::string>& before,
                                      int flag) const {
    std::vector<std::string> issues;
    // Not scratch: the message for the user, and the markers that keep the
    // model's dual-head answer until the next boot (asked for only when the
    // System Migration backup fails).
    static const std::set<std::string> kKept = {"update.message", ".dualhead", ".not.dualhead"};
    for (const std::string& name : tmp) {
      if (!ref_.tmp_names.contains(name) && !before.contains(name) && !kKept.contains(name))
        issues.push_back(std::string(kScratch) + " " + name);
    }
    for (const std::string& dir : LeftMounted(sandbox))
      issues.push_back(std::string(kLeftMounted) + " " + dir);
    if (const int count = sandbox.InstallFlagCount(); count != flag) {
      issues.push_back(std::string(kInstallFlag) + " " + std::to_string(count) + " at the end, " +
                       std::to_string(flag) + " before");
    }
    if (status != 0) return issues;
    if (failed != nullptr && LeavesNoTrace(failed->what) && Lasting(failed->target))
      issues.push_back(std::string(kUnsynced) + " " + failed->what + " of " + failed->target);
    if (!SameRecoveryCopy(crash::ReadPartitionIn(sandbox, kRootDevice, crash::kRecoveryCopy), ref_.recovery))
      issues.push_back(kNotNewRecovery);
    if (sandbox.Exists("/volume1/vornb@ckup")) issues.push_back(kBackupStays);
    // The judgement wants every staged name; without a companion the rest
    // may still be whole.
    FileMap staged = crash::ReadStaged(HostPath(sandbox, kVolume));
    staged.erase("checksum.vorn");
    if (staged != sets.staged && state.boot == crash::BootState::kNew &&
        state.staged_root ==
            (sets.staged.contains("VornUpgrade.tar") || sets.staged.contains("VornUpgrade.tar.gz")
                 ? crash::StagedRoot::kMatching
                 : crash::StagedRoot::kNone) &&
        state.recovery_accepted) {
      bool companions_only = true;
      for (const char* root : {"VornUpgrade.tar", "VornUpgrade.tar.gz"}) {
        const auto got = staged.find(root);
        const auto want = sets.staged.find(root);
        companions_only = companions_only && (got == staged.end()) == (want == sets.staged.end()) &&
                          (got == staged.end() || got->second == want->second);
      }
      if (companions_only) issues.push_back(kCompanions);
    }
    return issues;
  }

  // Splits issues into unsafe ones and those ignored by design.
  static void Sort(const std::vector<std::string>& issues, const crash::Point* failed,
                   const std::vector<std::string>& run_log, Outcome& outcome) {
    for (const std::string& issue : issues) {
      const ByDesign* rule = nullptr;
      for (const ByDesign& candidate : kByDesign) {
        if (!StartsWith(issue, candidate.issue)) continue;
        if (*candidate.call != '\0' &&
            (failed == nullptr ||
             (failed->what + " " + failed->target).find(candidate.call) == std::string::npos))
          continue;
        if (*candidate.target != '\0' &&
            (failed == nullptr || failed->target.find(candidate.target) == std::string::npos))
          continue;
        if (*candidate.logged != '\0' && !Holds(run_log, candidate.logged)) continue;
        rule = &candidate;
        break;
      }
      if (rule == nullptr && StartsWith(issue, crash::kBrokenTemporaries) && failed != nullptr &&
          crash::RemovesATemporary(failed->what + " " + failed->target)) {
        outcome.design.push_back(
            "a temporary whose removal fails stays; the next run removes what earlier runs left before it "
            "builds its own");
      } else if (rule != nullptr) {
        outcome.design.push_back(rule->reason);
      } else {
        outcome.unsafe.push_back(issue);
      }
    }
  }

  static void PrintLog(const char* what, const std::string& err, const std::vector<std::string>& log) {
    std::printf("-- %s: tracer and program output\n%s-- %s: system log\n", what, err.c_str(), what);
    for (const std::string& line : log) std::printf("   %s\n", line.c_str());
    std::fflush(stdout);
  }

  // Runs one case in a fresh appliance and judges it and its restart.
  Outcome Run(const UpdateKind& kind, const Case& c) const {
    Outcome outcome;
    sb::Sandbox sandbox;
    if (!StartAppliance(sandbox, c, outcome.error)) return outcome;
    std::vector<std::string> args = TracerArgs();
    const crash::Point* failed = nullptr;
    const std::pair<std::string, int>* named = nullptr;
    if (c.point > 0) {
      failed = &ref_.points[static_cast<size_t>(c.point) - 1];
      named = &ref_.named[static_cast<size_t>(c.point) - 1];
      args.insert(args.end(), {"--fail-call-line", named->first, "--nth", std::to_string(named->second),
                               "--errno", c.error});
    }
    const std::set<std::string> tmp_before = TmpNames(sandbox);
    const sb::RunResult run = crash::RunTraced(sandbox, args, kind);
    const std::set<std::string> tmp_after = TmpNames(sandbox);
    if (!run.error.empty() || run.exit_code < 0) {
      outcome.error = "the run did not end: " + run.error + run.err;
      return outcome;
    }
    if (named != nullptr) {
      // The same call as in the clean run fails, whatever its number here.
      static const std::regex said(R"(vorn-killpoint: failed point \d+ with errno \d+ \((.*), pid \d+\))");
      std::smatch match;
      if (!std::regex_search(run.err, match, said)) {
        // One word: the worker writes the outcome as fields of a line.
        outcome.category = "unreached";
        return outcome;
      }
      if (Masked(match[1].str()) != named->first) {
        outcome.error = "point " + std::to_string(c.point) + " is \"" + match[1].str() + "\" in this run";
        return outcome;
      }
    }
    outcome.status = run.exit_code;
    const crash::ImageSets& sets = SetsOf(sandbox);
    const std::optional<ApplianceState> state = crash::ClassifyIn(sandbox, places_, sets);
    if (!state) {
      outcome.error = "cannot judge the appliance";
      return outcome;
    }
    outcome.left = std::string(state->boot_read ? std::string(crash::Name(state->boot)) : "unread") + "/" +
                   (state->backup_complete ? "kept" : "-") + "/" +
                   std::string(crash::Name(state->staged_root));
    std::vector<std::string> issues = crash::JudgeEnd(*state, outcome.status);
    // A success whose only gap is a companion the run could not stage is
    // judged as such below.
    std::vector<std::string> more =
        MoreIssues(sandbox, *state, outcome.status, sets, failed, tmp_after, tmp_before, 0);
    if (Holds(more, kCompanions)) {
      std::erase(issues, std::string("success without the new system whole"));
    }
    issues.insert(issues.end(), more.begin(), more.end());
    Sort(issues, failed, state->run_log, outcome);
    if (options_.log) PrintLog("the run", run.err, state->run_log);
    if (!outcome.unsafe.empty()) {
      outcome.category = "unsafe";
    } else if (outcome.status == 0) {
      outcome.category = "new";
    } else if (state->OldSystemWhole()) {
      outcome.category = "old";
    } else {
      outcome.category = "backup";
    }

    // The same update once more, without a fault and with the room back.
    GiveRoomBack(sandbox, c);
    const std::set<std::string> tmp_judged = TmpNames(sandbox);
    const int flag = sandbox.InstallFlagCount();
    const sb::RunResult again = crash::RunTraced(sandbox, {}, kind);
    const std::set<std::string> tmp_again = TmpNames(sandbox);
    outcome.restart_status = again.exit_code;
    const crash::ImageSets& sets_again = SetsOf(sandbox);
    const std::optional<ApplianceState> after = crash::ClassifyIn(sandbox, places_, sets_again);
    if (!after) {
      outcome.restart_broken = {"cannot judge the appliance"};
      return outcome;
    }
    if (options_.log) PrintLog("the restart", again.err, after->run_log);
    outcome.restart_broken = crash::JudgeEnd(*after, again.exit_code, &*state);
    for (const std::string& issue :
         MoreIssues(sandbox, *after, again.exit_code, sets_again, nullptr, tmp_again, tmp_judged, flag))
      outcome.restart_broken.push_back(issue);
    if (again.exit_code != 0) outcome.restart_broken.push_back("the restart did not finish");
    outcome.restart_finished = outcome.restart_broken.empty();
    return outcome;
  }

  static void Write(std::ostream& out, size_t index, const Outcome& o) {
    const auto line = [&](char tag, const std::string& text) {
      std::string flat = text;
      std::replace(flat.begin(), flat.end(), '\n', ' ');
      out << tag << ' ' << index << ' ' << flat << '\n';
    };
    line('S', std::to_string(o.status) + " " + std::to_string(o.restart_status) + " " +
                  (o.restart_finished ? "1" : "0") + " " + (o.category.empty() ? "-" : o.category) + " " +
                  (o.left.empty() ? "-" : o.left));
    if (!o.error.empty()) line('E', o.error);
    for (const std::string& text : o.unsafe) line('U', text);
    for (const std::string& text : o.design) line('D', text);
    for (const std::string& text : o.restart_broken) line('R', text);
    out.flush();
  }

  static void Read(const std::string& path, std::vector<Outcome>& outcomes) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      char tag = 0;
      size_t index = 0;
      if (!(fields >> tag >> index) || index >= outcomes.size()) continue;
      std::string rest;
      std::getline(fields, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      Outcome& o = outcomes[index];
      if (tag == 'S') {
        std::istringstream s(rest);
        int finished = 0;
        s >> o.status >> o.restart_status >> finished >> o.category >> o.left;
        o.restart_finished = finished != 0;
        o.error.clear();
      } else if (tag == 'E') {
        o.error = rest;
      } else if (tag == 'U') {
        o.unsafe.push_back(rest);
      } else if (tag == 'D') {
        o.design.push_back(rest);
      } else if (tag == 'R') {
        o.restart_broken.push_back(rest);
      }
    }
  }

  // Runs the cases in worker processes, an appliance at a time each; a case
  // a dead worker did not finish stays "not run".
  std::vector<Outcome> RunAll(const UpdateKind& kind, const std::vector<Case>& cases) const {
    std::vector<Outcome> outcomes(cases.size());
    for (Outcome& o : outcomes) o.error = "not run";
    // The workers share the cases chosen: with every other case chosen, a
    // stride over all of them would leave one worker with none.
    std::vector<size_t> chosen;
    for (size_t i = 0; i < cases.size(); ++i) {
      if (options_.only.empty() || options_.only.contains(i + 1)) chosen.push_back(i);
    }
    const int jobs = std::min<int>(options_.jobs, std::max<int>(1, static_cast<int>(chosen.size())));
    vorn::crash::RunWorkers(
        jobs,
        [&](int w) {
          std::ofstream out(work_ + "/results" + std::to_string(w));
          for (size_t k = static_cast<size_t>(w); k < chosen.size(); k += static_cast<size_t>(jobs))
            Write(out, chosen[k], Run(kind, cases[chosen[k]]));
        },
        [&](int w) { Read(work_ + "/results" + std::to_string(w), outcomes); });
    return outcomes;
  }

  // Prints the table and the figures of a sweep, and expects no unsafe
  // outcome, no false success and every restart finished.
  void Report(const std::string& title, const std::vector<Case>& cases,
              const std::vector<Outcome>& outcomes) const {
    std::printf("\n== %s\n%5s %-16s %-7s %4s %-22s %-8s %-8s %s\n", title.c_str(), "case", "point", "errno",
                "st", "boot/backup/staged", "outcome", "restart", "target");
    int counts[4] = {0, 0, 0, 0};
    int false_successes = 0, finished = 0, errors = 0, ignored = 0, not_reached = 0;
    std::map<std::string, int> reasons;
    std::set<int> points;
    int total = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      if (!options_.only.empty() && !options_.only.contains(i + 1)) continue;
      ++total;
      const Case& c = cases[i];
      const Outcome& o = outcomes[i];
      std::string what, target;
      if (c.point > 0) {
        const crash::Point& p = ref_.points[static_cast<size_t>(c.point) - 1];
        what = std::to_string(c.point) + " " + p.what;
        target = p.target;
        points.insert(c.point);
      } else {
        what = PlaceName(c.place);
        target = std::to_string(c.free_bytes) + " bytes free (" + c.why + ")";
      }
      std::printf("%5zu %-16s %-7s %4d %-22s %-8s %-8s %s\n", i + 1, what.c_str(),
                  c.error.empty() ? "-" : c.error.c_str(), o.status, o.left.c_str(),
                  o.error.empty() ? o.category.c_str() : "ERROR",
                  o.restart_finished ? "finished" : std::to_string(o.restart_status).c_str(), target.c_str());
      if (!o.error.empty()) {
        ++errors;
        std::printf("      <-- could not run: %s\n", o.error.c_str());
        continue;
      }
      if (o.category == "unreached") {
        ++not_reached;
        continue;
      }
      for (const std::string& why : o.unsafe) std::printf("      <-- %s\n", why.c_str());
      for (const std::string& why : o.design) std::printf("      (ignored by design: %s)\n", why.c_str());
      for (const std::string& why : o.restart_broken) std::printf("      <-- restart: %s\n", why.c_str());
      if (o.category == "new") ++counts[0];
      if (o.category == "old") ++counts[1];
      if (o.category == "backup") ++counts[2];
      if (o.category == "unsafe") ++counts[3];
      if (o.category == "unsafe" && o.status == 0) ++false_successes;
      if (!o.design.empty()) ++ignored;
      for (const std::string& why : o.design) ++reasons[why];
      finished += o.restart_finished ? 1 : 0;
    }
    if (!points.empty()) {
      std::set<std::string> errnos;
      for (const Case& c : cases) errnos.insert(c.error);
      std::printf("points x errnos tried: %d (%zu points, %zu error numbers)\n", total, points.size(),
                  errnos.size());
    } else {
      std::printf("full-volume cases: %d\n", total);
    }
    std::printf("exit 0 with the new system whole: %d\n", counts[0]);
    std::printf("failure with the old system whole: %d\n", counts[1]);
    std::printf("failure with the old set in the backup folder: %d\n", counts[2]);
    std::printf("unsafe: %d\n", counts[3]);
    std::printf("false successes: %d\n", false_successes);
    std::printf("cases with an outcome ignored by design: %d\n", ignored);
    for (const auto& [why, n] : reasons) std::printf("  %3d x %s\n", n, why.c_str());
    if (not_reached > 0) {
      // A point the clean run had but this one did not: the number of
      // progress records the updater writes while it waits for the
      // decompression depends on how long that takes.
      std::printf("points the run did not reach: %d\n", not_reached);
    }
    std::printf("restarts finished: %s\n", crash::Share(finished, total - errors - not_reached).c_str());
    std::fflush(stdout);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(counts[3], 0);
    EXPECT_EQ(false_successes, 0);
    EXPECT_EQ(finished, total - errors - not_reached);
  }

  std::string Sampled() const {
    std::string text = options_.full ? "" : " (reduced";
    if (kStride > 1)
      text += (text.empty() ? " (" : ", ") + std::string("every ") + std::to_string(kStride) + "th case";
    return text.empty() ? text : text + ")";
  }

  void SweepCalls(const UpdateKind& kind) {
    ASSERT_NO_FATAL_FAILURE(MakeReference(kind));
    const std::vector<Case> cases = CallCases();
    Report(std::string(kind.name) + ", one call of its " + std::to_string(ref_.points.size()) +
               " points failing at a time" + Sampled(),
           cases, RunAll(kind, cases));
  }

  void SweepVolumes(const UpdateKind& kind) {
    ASSERT_NO_FATAL_FAILURE(MakeReference(kind));
    const std::vector<Case> cases = VolumeCases();
    Report(std::string(kind.name) + ", each volume it writes to nearly full" + Sampled(), cases,
           RunAll(kind, cases));
  }

  Options options_;
  crash::Places places_;
  Reference ref_;
  std::string work_;
};

TEST_F(FaultSweep, RegularUpdateWithEachCallFailing) { SweepCalls(crash::kRegular); }

TEST_F(FaultSweep, SmallUpdateWithEachCallFailing) { SweepCalls(crash::kSmall); }

TEST_F(FaultSweep, RegularUpdateOnFullVolumes) { SweepVolumes(crash::kRegular); }

TEST_F(FaultSweep, SmallUpdateOnFullVolumes) { SweepVolumes(crash::kSmall); }

}  // namespace
