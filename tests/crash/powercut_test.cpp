// Power cuts during a whole regular update: the update runs once on logged
// disks, and every crash image the log can rebuild at a flush barrier or
// between two (tools/writelog/replay.h) must keep what the next boot needs:
// the old images never beside a staged root archive, a staged root always
// with its matching checksum line, and a complete old or new set on the
// boot partition, or the complete old set in the backup folder with a
// recovery copy that "updater -a" accepts; a cut after the update reported
// success must leave the new system whole (new images, staging, recovery
// copy). Where asked, the same update is
// started again on the crash image and must finish with the new set.
//
// The sweep runs once on each make of the root partition and the data
// volume (pc::FileSystems): ext4 as made, and ext4 that leaves a file's data
// in the page cache when the file is renamed over another, where a missing
// fsync before a rename shows.
//
// Prints the table of cut points and each unsafe one with the last
// operations before it. By default a reduced run: every barrier, two samples
// per gap, restarts at the barriers (built with the sanitizers, the second
// make is cut at its barriers only, without restarts). The environment
// chooses more (scripts/crash.sh powercut runs the full sweep):
//   VORN_POWERCUT_SAMPLES   samples per gap between barriers (2)
//   VORN_POWERCUT_SEED      seed of the samples (1)
//   VORN_POWERCUT_RESTARTS  all, barriers or none: where the update is started again (barriers)
//   VORN_POWERCUT_JOBS      appliances checked at once (6; they mostly wait)
//   VORN_POWERCUT_UNIT      bytes a power cut leaves whole or not at all (4096)
//   VORN_POWERCUT_KEEP      a folder that keeps the log and the last crash images
#include "tests/crash/powercut.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/workers.h"
#include "tools/sandbox/internal.h"
#include "tools/sandbox/sandbox.h"
#include "tools/writelog/replay.h"
#include "tools/writelog/write_log.h"

namespace {

namespace pc = vorn::powercut;
namespace wl = vorn::writelog;
using vorn::crash::BootState;
using vorn::crash::StagedRoot;

constexpr char kCompleted[] = "Congratulations!! The update has been completed!!";
constexpr size_t kOperationsShown = 8;
constexpr size_t kMessagesShown = 3;

enum class Restarts { kAll, kBarriers, kNone };

struct Options {
  int samples = 2;
  uint64_t seed = 1;
  Restarts restarts = Restarts::kBarriers;
  int jobs = 6;
  uint64_t unit = 4096;
  std::string keep;
};

uint64_t Number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (*end != '\0') ADD_FAILURE() << name << " is not a number: " << text;
  return *end == '\0' ? value : fallback;
}

// Built with the sanitizers, the sweep looks for memory errors of the
// program on odd disks, which the first make's images and restarts show as
// well; the second make is cut at its barriers only and judged without
// restarts, which cost the most there.
#ifdef VORN_POWERCUT_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

Options FromEnvironment(pc::FileSystems file_systems) {
  Options options;
  const bool lean = kSanitized && file_systems != pc::FileSystems::kExt4;
  options.samples =
      static_cast<int>(std::min<uint64_t>(Number("VORN_POWERCUT_SAMPLES", lean ? 0 : 2), 10000));
  options.seed = Number("VORN_POWERCUT_SEED", 1);
  options.jobs = static_cast<int>(std::clamp<uint64_t>(Number("VORN_POWERCUT_JOBS", 6), 1, 64));
  options.unit = std::max<uint64_t>(Number("VORN_POWERCUT_UNIT", 4096) / 512 * 512, 512);
  const char* restarts = std::getenv("VORN_POWERCUT_RESTARTS");
  const std::string choice = restarts != nullptr ? restarts : lean ? "none" : "barriers";
  options.restarts = choice == "all"    ? Restarts::kAll
                     : choice == "none" ? Restarts::kNone
                                        : Restarts::kBarriers;
  if (choice != "all" && choice != "none" && choice != "barriers")
    ADD_FAILURE() << "VORN_POWERCUT_RESTARTS is all, barriers or none, not " << choice;
  if (const char* keep = std::getenv("VORN_POWERCUT_KEEP")) options.keep = keep;
  return options;
}

// One result per line of fields, written by a worker and read back.
void WriteResult(std::ostream& out, size_t index, const pc::CrashResult& r) {
  out << "R " << index << "\n";
  if (!r.error.empty()) out << "E " << r.error << "\n";
  for (const std::string& name : r.unfounded) out << "U " << name << "\n";
  for (const pc::FsckReport& f : r.fsck) {
    out << "K " << f.name << " " << f.status << " " << f.journal << "\n";
    for (const std::string& repair : f.repairs) out << "Q " << repair << "\n";
  }
  out << "S " << r.state.boot_read << " " << static_cast<int>(r.state.boot) << " " << r.state.backup_complete
      << " " << r.state.recovery_accepted << " " << r.staged_kept << " "
      << static_cast<int>(r.state.staged_root) << " " << r.state.staged_whole << " " << r.state.staged_any
      << "\n";
  out << "T " << r.restarted << " " << r.restart_status << " " << r.restart_new << " "
      << r.after_restart.boot_read << " " << static_cast<int>(r.after_restart.boot) << " "
      << r.after_restart.backup_complete << "\n";
}

void ReadResults(const std::string& path, std::vector<pc::CrashResult>* results) {
  std::ifstream in(path);
  std::string line;
  pc::CrashResult* r = nullptr;
  while (std::getline(in, line)) {
    if (line.size() < 2) continue;
    const std::string rest = line.substr(2);
    std::istringstream fields(rest);
    if (line[0] == 'R') {
      size_t index = 0;
      fields >> index;
      r = index < results->size() ? &(*results)[index] : nullptr;
      if (r != nullptr) *r = pc::CrashResult{};
    } else if (r == nullptr) {
      continue;
    } else if (line[0] == 'E') {
      r->error = rest;
    } else if (line[0] == 'U') {
      r->unfounded.push_back(rest);
    } else if (line[0] == 'K') {
      pc::FsckReport f;
      fields >> f.name >> f.status >> f.journal;
      r->fsck.push_back(f);
    } else if (line[0] == 'Q' && !r->fsck.empty()) {
      r->fsck.back().repairs.push_back(rest);
    } else if (line[0] == 'S') {
      int boot = 0;
      int root = 0;
      fields >> r->state.boot_read >> boot >> r->state.backup_complete >> r->state.recovery_accepted >>
          r->staged_kept >> root >> r->state.staged_whole >> r->state.staged_any;
      r->state.boot = static_cast<BootState>(boot);
      r->state.staged_root = static_cast<vorn::crash::StagedRoot>(root);
    } else if (line[0] == 'T') {
      int boot = 0;
      fields >> r->restarted >> r->restart_status >> r->restart_new >> r->after_restart.boot_read >> boot >>
          r->after_restart.backup_complete;
      r->after_restart.boot = static_cast<BootState>(boot);
    }
  }
}

// Checks the crash images in jobs worker processes, each with an appliance
// at a time; an image a dead worker did not finish stays "not checked".
std::vector<pc::CrashResult> CheckAll(const pc::Scenario& scenario, const wl::WriteLog& log,
                                      const wl::Replayer& replayer, const std::vector<wl::Cut>& images,
                                      const std::vector<bool>& restart, const std::string& work, int jobs) {
  std::vector<pc::CrashResult> results(images.size());
  for (pc::CrashResult& r : results) r.error = "not checked";
  vorn::crash::RunWorkers(
      jobs,
      [&](int w) {
        const std::string dir = work + "/worker" + std::to_string(w);
        std::filesystem::create_directories(dir);
        std::ofstream out(work + "/results" + std::to_string(w));
        for (size_t i = static_cast<size_t>(w); i < images.size(); i += static_cast<size_t>(jobs)) {
          WriteResult(out, i,
                      pc::CheckCut(scenario, log, replayer, images[i], work + "/log", dir, restart[i]));
          out.flush();
        }
      },
      [&](int w) { ReadResults(work + "/results" + std::to_string(w), &results); });
  return results;
}

const char* KindName(wl::Cut::Kind kind) {
  switch (kind) {
    case wl::Cut::Kind::kBarrier:
      return "barrier";
    case wl::Cut::Kind::kPrefix:
      return "prefix";
    case wl::Cut::Kind::kSubset:
      break;
  }
  return "subset";
}

// The first record the disks had not received when the power went (a
// prefix cut may have received part of the one at its position).
size_t NextRecord(const wl::Cut& cut) { return cut.position + (cut.units != 0 ? 1 : 0); }

std::string CutName(const wl::Cut& cut) {
  char text[160];
  switch (cut.kind) {
    case wl::Cut::Kind::kBarrier:
      std::snprintf(text, sizeof text, "barrier %zu (records before #%zu)", cut.number, cut.position);
      break;
    case wl::Cut::Kind::kPrefix:
      std::snprintf(text, sizeof text, "prefix in gap %zu (records before #%zu and %zu units of it)",
                    cut.number, cut.position, cut.units);
      break;
    case wl::Cut::Kind::kSubset:
      std::snprintf(text, sizeof text, "subset in gap %zu (records before #%zu, seed 0x%016llx)", cut.number,
                    cut.position, static_cast<unsigned long long>(cut.seed));
      break;
  }
  return text;
}

std::string Describe(const wl::WriteLog& log, size_t index) {
  const wl::Record& r = log.Records()[index];
  const char* device = r.kind != wl::Kind::kMarker ? log.Devices()[r.device].name.c_str() : "";
  char text[256];
  switch (r.kind) {
    case wl::Kind::kWrite:
    case wl::Kind::kZero:
      std::snprintf(text, sizeof text, "%s %s %llu bytes at %llu",
                    r.kind == wl::Kind::kWrite ? "write" : "zero", device,
                    static_cast<unsigned long long>(r.extent), static_cast<unsigned long long>(r.offset));
      break;
    case wl::Kind::kFlush:
      std::snprintf(text, sizeof text, "flush %s", device);
      break;
    default:
      std::snprintf(text, sizeof text, "marker \"%.*s\"", static_cast<int>(r.payload), r.data);
      break;
  }
  return "#" + std::to_string(index) + " " + text;
}

// The messages of the system-log record up to byte upto, the last count.
std::vector<std::string> MessagesBefore(const std::string& syslog, uint64_t upto, size_t count) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = syslog.find('\n', start);
    if (end == std::string::npos || end >= upto) break;
    vorn::sandbox::SyslogLine line;
    if (vorn::sandbox::internal::ParseRecord(std::string_view(syslog).substr(start, end - start), &line))
      lines.push_back(line.ident + ": " + line.text);
    start = end + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

std::string BootText(const vorn::crash::ApplianceState& state) {
  return state.boot_read ? std::string(vorn::crash::Name(state.boot)) : "unreadable";
}

// One crash image that was unsafe or whose restart did not finish, with
// the last operations on the disks and the last messages before the cut.
void PrintImage(const wl::WriteLog& log, const std::string& syslog, const wl::Cut& cut,
                const pc::CrashResult& r, bool safe, bool after_report) {
  std::string state = r.error;
  if (state.empty()) {
    state = "boot " + BootText(r.state) + ", backup folder " +
            (r.state.backup_complete ? "complete" : "incomplete") + ", recovery copy " +
            (r.state.recovery_accepted ? "accepted" : "refused");
    state += ", staged root " + std::string(vorn::crash::Name(r.state.staged_root));
    for (const std::string& why : vorn::crash::Violations(r.state)) state += "; " + why;
    if (!r.unfounded.empty()) {
      state += "; the backup's record vouches for copies that are not the old images:";
      for (const std::string& name : r.unfounded) state += " " + name;
    }
    if (after_report)
      state +=
          std::string(", after the success report, new system ") + (r.staged_kept ? "whole" : "NOT whole");
  }
  for (const pc::FsckReport& f : r.fsck) {
    if (f.Repaired()) state += "; e2fsck mended " + f.name + " (" + f.repairs.front() + ")";
    if (f.status == 4) state += "; e2fsck left errors on " + f.name;
  }
  if (r.restarted && !r.restart_new)
    state += "; the restarted update ended with " + std::to_string(r.restart_status) + ", leaving boot " +
             BootText(r.after_restart) + " and the backup folder " +
             (r.after_restart.backup_complete ? "complete" : "incomplete");
  std::printf("\n%s %s: %s\n  last operations before it:\n", safe ? "RESTART FAILED" : "UNSAFE",
              CutName(cut).c_str(), state.c_str());
  const size_t next = std::min(NextRecord(cut), log.Records().size());
  for (size_t j = next > kOperationsShown ? next - kOperationsShown : 0; j < next; ++j)
    std::printf("    %s\n", Describe(log, j).c_str());
  const uint64_t upto = next < log.Records().size() ? log.Records()[next].note : syslog.size();
  for (const std::string& message : MessagesBefore(syslog, upto, kMessagesShown))
    std::printf("    logged: %s\n", message.c_str());
}

// Counts of one kind of cut.
struct Row {
  size_t cuts = 0, safe = 0, old_set = 0, new_set = 0, mixed = 0, by_backup = 0, repaired = 0, reported = 0,
         staged = 0, restarted = 0, finished = 0;
  void Add(const pc::CrashResult& r, bool after_report, bool safe_here) {
    ++cuts;
    safe += safe_here ? 1 : 0;
    const bool complete = r.state.boot_read && r.state.boot != BootState::kMixed;
    old_set += complete && r.state.boot == BootState::kOld ? 1 : 0;
    new_set += complete && r.state.boot == BootState::kNew ? 1 : 0;
    mixed += complete ? 0 : 1;
    by_backup += !complete && r.Safe() ? 1 : 0;
    repaired += r.Repaired() ? 1 : 0;
    reported += after_report ? 1 : 0;
    staged += after_report && r.staged_kept ? 1 : 0;
    restarted += r.restarted ? 1 : 0;
    finished += r.restarted && r.restart_new ? 1 : 0;
  }
  void Print(const char* name) const {
    std::printf("%-8s %5zu %5zu %5zu %5zu %6zu %10zu %9zu %9zu %7zu %10zu %9zu\n", name, cuts, safe, old_set,
                new_set, mixed, by_backup, repaired, reported, staged, restarted, finished);
  }
};

// A run started after a power cut keeps the copies a record vouches for:
// they must be the old images, or there must be no record a run trusts.
TEST(PowerCutJudgement, ABackupRecordVouchesOnlyForTheOldImages) {
  vorn::crash::ImageSets sets;
  sets.old_files = {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}};
  const std::string record = "boot_id 1234\nzImage\nrd.gz\n";
  struct Case {
    const char* what;
    vorn::crash::FileMap backup;
    std::vector<std::string> unfounded;
  } const cases[] = {
      {"no record", {{"zImage", ""}}, {}},
      {"the old images", {{".complete", record}, {"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}}, {}},
      {"a copy lost to the page cache",
       {{".complete", record}, {"zImage", ""}, {"rd.gz", "old ramdisk"}},
       {"zImage"}},
      {"a copy missing", {{".complete", record}, {"zImage", "old kernel"}}, {"rd.gz"}},
      // A restore removes a vouched name the folder lacks.
      {"a name the old partition did not hold, without a copy",
       {{".complete", record + "grub_cksum.vorn\n"}, {"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}},
       {}},
      {"a name the old partition did not hold, with a copy",
       {{".complete", record + "grub_cksum.vorn\n"},
        {"zImage", "old kernel"},
        {"rd.gz", "old ramdisk"},
        {"grub_cksum.vorn", "new"}},
       {"grub_cksum.vorn"}},
      {"the mark that the new system was whole", {{".complete", record}, {".installed", ""}}, {}},
      {"the mark as earlier releases wrote it", {{".complete", "boot_id 1234\ninstalled\nzImage\n"}}, {}},
      {"a record a run cannot read", {{".complete", ""}, {"zImage", ""}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pc::UnfoundedRecord(c.backup, sets), c.unfounded) << c.what;
}

class PowerCut : public testing::TestWithParam<pc::FileSystems> {};

TEST_P(PowerCut, EveryCrashImageOfARegularUpdateKeepsABootableSet) {
  std::string why;
  if (!vorn::sandbox::CanRun(&why)) GTEST_SKIP() << why;
  const pc::FileSystems file_systems = GetParam();
  const Options options = FromEnvironment(file_systems);
  std::string work = options.keep;
  if (work.empty()) {
    char pattern[] = "/tmp/vorn-powercut.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
    work = pattern;
  } else {
    // Never emptied here: the folder is the caller's.
    std::error_code ec;
    ASSERT_FALSE(std::filesystem::exists(work, ec) && !std::filesystem::is_empty(work, ec))
        << work << " is not empty";
    std::filesystem::create_directories(work, ec);
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } cleanup{options.keep.empty() ? work : ""};

  pc::Scenario scenario;
  std::string error;
  ASSERT_TRUE(pc::MakeScenario(work, file_systems, &scenario, &error)) << error;
  ASSERT_TRUE(pc::Record(&scenario, work + "/log", &error)) << error;
  wl::WriteLog log;
  ASSERT_TRUE(log.Open(work + "/log/log", &error)) << error;
  for (const char* name : {pc::kFactoryDisk, pc::kBootDisk, pc::kSystemDisk, pc::kVolumeDisk})
    ASSERT_GE(log.DeviceIndex(name), 0) << name;
  const long begin = log.FindMarker(pc::kStartMark);
  const long end = log.FindMarker(pc::kEndMark);
  ASSERT_TRUE(begin >= 0 && end > begin);
  std::ifstream syslog_file(work + "/log/syslog", std::ios::binary);
  const std::string syslog((std::istreambuf_iterator<char>(syslog_file)), std::istreambuf_iterator<char>());

  const wl::Replayer replayer(log, options.unit);
  const std::vector<wl::Cut> cuts =
      replayer.Cuts(static_cast<size_t>(begin), static_cast<size_t>(end), options.samples, options.seed);
  // Cuts that rebuild the same disks are checked once.
  std::map<uint64_t, size_t> by_key;
  std::vector<wl::Cut> images;
  std::vector<bool> restart;
  std::vector<size_t> image_of(cuts.size());
  for (size_t i = 0; i < cuts.size(); ++i) {
    const auto [it, added] = by_key.emplace(wl::Replayer::Key(replayer.Plan(cuts[i])), images.size());
    if (added) {
      images.push_back(cuts[i]);
      restart.push_back(false);
    }
    image_of[i] = it->second;
    restart[it->second] =
        restart[it->second] || options.restarts == Restarts::kAll ||
        (options.restarts == Restarts::kBarriers && cuts[i].kind == wl::Cut::Kind::kBarrier);
  }
  // A cut after the success report: the next record was made once the
  // message was logged, so the power may have gone with the disks in this
  // state and the report given.
  const size_t reported_at = syslog.find(kCompleted);
  ASSERT_NE(reported_at, std::string::npos) << "the update did not report success";
  const uint64_t report_end = syslog.find('\n', reported_at) + 1;
  const auto after_report = [&](const wl::Cut& cut) {
    const size_t next = NextRecord(cut);
    return next >= log.Records().size() || log.Records()[next].note >= report_end;
  };
  const auto safe = [&](const wl::Cut& cut, const pc::CrashResult& r) {
    return r.Safe() && (!after_report(cut) || r.staged_kept);
  };

  size_t writes = 0, flushes = 0;
  uint64_t written = 0;
  for (long i = begin; i < end; ++i) {
    const wl::Record& r = log.Records()[static_cast<size_t>(i)];
    writes += r.Changes() ? 1 : 0;
    flushes += r.kind == wl::Kind::kFlush ? 1 : 0;
    written += r.Changes() ? r.extent : 0;
  }
  std::map<wl::Cut::Kind, size_t> count;
  for (const wl::Cut& cut : cuts) ++count[cut.kind];
  std::printf(
      "Power cuts during a regular update of 6.1 (build 7300) to 6.2 (build 7400), root partition and "
      "data volume %s\n",
      file_systems == pc::FileSystems::kExt4 ? "ext4" : "ext4 with noauto_da_alloc");
  std::printf("the update's write log: %zu writes (%.1f MiB) and %zu flushes on", writes,
              static_cast<double>(written) / (1 << 20), flushes);
  for (const wl::Device& device : log.Devices()) std::printf(" %s", device.name.c_str());
  std::printf(
      "\ncut points: %zu barriers, %zu prefixes and %zu subsets between them (%d per gap, seed %llu, "
      "%llu-byte units), %zu distinct crash images\n",
      count[wl::Cut::Kind::kBarrier], count[wl::Cut::Kind::kPrefix], count[wl::Cut::Kind::kSubset],
      options.samples, static_cast<unsigned long long>(options.seed),
      static_cast<unsigned long long>(options.unit), images.size());
  std::fflush(stdout);

  const std::vector<pc::CrashResult> results =
      CheckAll(scenario, log, replayer, images, restart, work, options.jobs);

  std::map<wl::Cut::Kind, Row> rows;
  Row all;
  std::vector<bool> image_safe(images.size(), true);
  // The boot set and the staged root of one crash image, when they do not
  // belong to the same system: the old images beside a staged root never
  // may; the new images before the root is staged are the update's own
  // order, which a restart finishes.
  size_t old_with_root = 0, new_without_root = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const pc::CrashResult& r = results[image_of[i]];
    const bool safe_here = safe(cuts[i], r);
    if (r.error.empty() && r.state.boot_read) {
      old_with_root += r.state.boot == BootState::kOld && r.state.staged_root != StagedRoot::kNone ? 1 : 0;
      new_without_root +=
          r.state.boot == BootState::kNew && r.state.staged_root != StagedRoot::kMatching ? 1 : 0;
    }
    rows[cuts[i].kind].Add(r, after_report(cuts[i]), safe_here);
    all.Add(r, after_report(cuts[i]), safe_here);
    if (!safe_here) image_safe[image_of[i]] = false;
  }
  std::map<std::string, size_t> repaired;
  std::map<std::string, size_t> problems;  // "disk: problem" with its numbers left out, by images
  for (const pc::CrashResult& r : results) {
    for (const pc::FsckReport& f : r.fsck) {
      repaired[f.name] += f.Repaired() ? 1 : 0;
      std::set<std::string> seen;
      for (std::string problem : f.repairs) {
        problem.erase(std::remove_if(problem.begin(), problem.end(),
                                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }),
                      problem.end());
        if (seen.insert(problem).second) ++problems[f.name + ": " + problem];
      }
    }
  }
  std::printf("\n%-8s %5s %5s %5s %5s %6s %10s %9s %9s %7s %10s %9s\n", "cut", "cuts", "safe", "old", "new",
              "mixed", "by backup", "repaired", "reported", "staged", "restarted", "finished");
  for (const auto& [kind, row] : rows) row.Print(KindName(kind));
  all.Print("all");
  std::printf(
      "\n(old/new: a complete set on the boot partition; by backup: the complete old set in the backup "
      "folder\n"
      "and an accepted recovery copy; repaired: e2fsck mended a file system; reported: cut after the update\n"
      "reported success, staged: of those, the new system whole; finished: restarted updates that ended\n"
      "with the new set)\n");
  std::printf("\nsafe: %zu of %zu cuts (%.1f%%); restarts finished with the new set: %zu of %zu\n", all.safe,
              all.cuts,
              all.cuts != 0 ? 100.0 * static_cast<double>(all.safe) / static_cast<double>(all.cuts) : 0.0,
              all.finished, all.restarted);
  std::printf(
      "boot set and staged root apart: %zu cuts with the old images beside a staged root, %zu with the new "
      "images\nand no matching staged root\n",
      old_with_root, new_without_root);
  std::printf("e2fsck mended, of %zu distinct crash images:", results.size());
  for (const auto& [name, n] : repaired) std::printf(" %s %zu", name.c_str(), n);
  std::printf("\n");
  for (const auto& [problem, n] : problems) std::printf("  %s (%zu)\n", problem.c_str(), n);

  for (size_t i = 0; i < images.size(); ++i) {
    const bool stuck = results[i].restarted && !results[i].restart_new;
    if (!image_safe[i] || stuck)
      PrintImage(log, syslog, images[i], results[i], image_safe[i], after_report(images[i]));
  }
  std::fflush(stdout);
  EXPECT_EQ(all.safe, all.cuts) << "crash images without a complete set of boot images";
  EXPECT_EQ(all.finished, all.restarted) << "restarted updates that did not finish with the new set";
  EXPECT_GE(count[wl::Cut::Kind::kBarrier], 3u);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut,
                         testing::Values(pc::FileSystems::kExt4, pc::FileSystems::kExt4NoAutoDaAlloc),
                         [](const testing::TestParamInfo<pc::FileSystems>& info) {
                           return pc::Name(info.param);
                         });

}  // namespace
