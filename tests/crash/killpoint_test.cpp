// The kill-point explorer: an update of a 6.1 (build 7300) appliance to a
// small good patch, cut short at every point in turn.
//
// Killed: for every point K, a fresh appliance runs the update until just
// before the K-th program it starts (or, in the call-level sweep, the K-th
// file-changing system call), where the updater and all its children are
// killed at once. What is left is judged as the next boot would see it
// (tests/crash/appliance_state.h): the boot partition old, new or mixed, the
// backup folder, the staged root archive and its checksum line, the recovery
// copy; and it must keep the rules that hold at every instant (the old
// images never beside a staged root, a staged root always with its line, a
// mixed partition only with the old set backed up). Then the same update is
// started again on that state: in the same boot, with the mounts the dead
// run left in place as they would be until a reboot; after a reboot (a new
// boot id, no mounts left); and with a step of the restart failing once (its
// decompression, its installation of the boot images, its verification).
// A restart must end with exit 0 and the new system whole, or with a failure
// that leaves the old system whole (or 21 with the old set backed up).
//
// Failing: for every program the update starts, a fresh appliance runs the
// update with that program failing once (it exits with 1), judged the same
// way.
//
// Each test prints its table and figures and expects every figure at 100%.
// The call-level sweep takes long and is disabled here; scripts/crash.sh killpoints
// runs it with every restart at every point. The program-level tests here
// start every point again in the same boot and, in turn, with one of the
// other restarts. Built with the sanitizers, the program-level tests take
// every fourth point only: those builds look for memory errors of the
// program, which a few points of each kind show as well as all of them, at
// several times the cost of the plain build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/crash/appliance_state.h"
#include "tests/crash/old_appliance.h"
#include "tools/sandbox/sandbox.h"

namespace {

namespace sb = vorn::sandbox;
using vorn::crash::ApplianceState;
using vorn::crash::BootState;
using vorn::crash::FileMap;
using vorn::crash::kKilled;
using vorn::crash::kPointsFile;
using vorn::crash::kRegular;
using vorn::crash::kSmall;
using vorn::crash::OldAppliance;
using vorn::crash::OldBootImages;
using vorn::crash::ParsePoints;
using vorn::crash::Patches;
using vorn::crash::Point;
using vorn::crash::RunTraced;
using vorn::crash::Share;
using vorn::crash::StagedRoot;
using vorn::crash::UpdateKind;

#ifdef VORN_KILLPOINT_STRIDE
constexpr int kStride = VORN_KILLPOINT_STRIDE;
#else
constexpr int kStride = 1;
#endif

// A restart of the update on what a killed run left.
struct Restart {
  const char* name;
  bool reboot = false;    // in a new boot: a new boot id, the dead run's mounts gone
  const char* fail = "";  // the first program whose command line holds this fails once
  bool small_too = true;  // a small update has this step too
};

const Restart kSameBoot{"same boot"};
const Restart kOthers[] = {
    {"after a reboot", true},
    {"decompression failing", false, "/usr/bin/xz -cd", false},
    {"installation failing", false, "/bin/cp -f zImage /tmp/bootmnt"},
    {"verification failing", false, "cksum -o 3 /tmp/bootmnt/", false},
};

class KillPointTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!sb::CanRun(&why)) GTEST_SKIP() << "no appliance sandbox here: " << why;
    ASSERT_TRUE(Patches::Get().ok()) << Patches::Get().error();
    places_.updater = std::string(sb::BuildDir()) + "/bin/updater";
  }

  // A clean run of the update through the tracer: its points, and the boot
  // images and staged names it ends with.
  void Reference(const UpdateKind& kind, bool calls) {
    sb::Sandbox sandbox;
    ASSERT_TRUE(sandbox.Start(OldAppliance())) << sandbox.Error();
    std::vector<std::string> args = {"--points", kPointsFile};
    if (calls) args.push_back("--calls");
    const sb::RunResult run = RunTraced(sandbox, args, kind);
    ASSERT_EQ(run.exit_code, 0) << run.error << run.err;
    points_ = ParsePoints(sandbox.ReadFile(kPointsFile).value_or(""));
    ASSERT_FALSE(points_.empty());
    sets_.old_files = OldBootImages();
    const std::optional<FileMap> boot = vorn::crash::ReadPartitionIn(sandbox, "/dev/vornboot2");
    ASSERT_TRUE(boot.has_value());
    sets_.new_files = *boot;
    ASSERT_NE(sets_.new_files, sets_.old_files);
    sets_.backed_up = vorn::crash::BackedUpNames(Patches::Get().patch_dir());
    sets_.staged = vorn::crash::ReadStaged("/proc/" + std::to_string(sandbox.InitPid()) + "/root/volume1");
    sets_.staged.erase("checksum.vorn");
    const std::optional<ApplianceState> done = vorn::crash::ClassifyIn(sandbox, places_, sets_);
    ASSERT_TRUE(done.has_value());
    ASSERT_THAT(vorn::crash::JudgeEnd(*done, 0), testing::IsEmpty()) << "the clean run itself";
  }

  // A fresh appliance with the update killed at point `number`.
  void StartKilled(sb::Sandbox& sandbox, const UpdateKind& kind, int number,
                   const std::vector<std::string>& tracer_args) {
    ASSERT_TRUE(sandbox.Start(OldAppliance())) << sandbox.Error();
    std::vector<std::string> args = tracer_args;
    args.insert(args.end(), {"--kill", std::to_string(number)});
    const sb::RunResult killed = RunTraced(sandbox, args, kind);
    ASSERT_EQ(killed.exit_code, kKilled) << "point " << number << ": " << killed.error << killed.err;
  }

  // The update started again on a killed appliance; the broken rules of
  // how it ended, none when it is sound.
  std::vector<std::string> RunAgain(sb::Sandbox& sandbox, const UpdateKind& kind, const Restart& restart,
                                    const ApplianceState& before, int& status) {
    if (restart.reboot) {
      // What a reboot leaves: no mounts of the dead run, another boot.
      (void)sandbox.Run({"/bin/umount", "/tmp/bootmnt"});
      (void)sandbox.Run({"/bin/umount", "/tmpRoot"});
      EXPECT_TRUE(sandbox.WriteFile("/proc/sys/kernel/random/boot_id", "another boot\n"));
    }
    std::vector<std::string> args;
    if (*restart.fail != '\0') args = {"--fail-match", restart.fail};
    const sb::RunResult again = RunTraced(sandbox, args, kind);
    status = again.exit_code;
    const std::optional<ApplianceState> after = vorn::crash::ClassifyIn(sandbox, places_, sets_);
    if (!after) return {"cannot judge the appliance"};
    std::vector<std::string> broken = vorn::crash::JudgeEnd(*after, status, &before);
    // Without a failure of its own, a restart finishes the job.
    if (*restart.fail == '\0' && status != 0) broken.push_back("the restart did not finish");
    return broken;
  }

  // Kills the update at point `number` of a fresh appliance, judges what is
  // left and starts the update again in each of the ways asked for. Prints
  // one line of the table, and a line for each broken rule.
  void KillAt(const UpdateKind& kind, int number, const std::vector<std::string>& tracer_args,
              const std::vector<const Restart*>& restarts) {
    sb::Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(StartKilled(sandbox, kind, number, tracer_args));
    const std::optional<ApplianceState> left = vorn::crash::ClassifyIn(sandbox, places_, sets_);
    ASSERT_TRUE(left.has_value()) << "point " << number;
    std::vector<std::string> broken = vorn::crash::Violations(*left);
    kept_ += left->CompleteSetKept() ? 1 : 0;
    accepted_ += left->recovery_accepted ? 1 : 0;
    whole_ += broken.empty() ? 1 : 0;
    disagreed_ +=
        left->boot_read && left->boot == BootState::kOld && left->staged_root != StagedRoot::kNone ? 1 : 0;
    ++total_;

    std::string ends;
    for (size_t i = 0; i < restarts.size(); ++i) {
      const Restart& restart = *restarts[i];
      sb::Sandbox fresh;
      sb::Sandbox* on = &sandbox;
      std::optional<ApplianceState> before = left;
      if (i > 0) {
        ASSERT_NO_FATAL_FAILURE(StartKilled(fresh, kind, number, tracer_args));
        on = &fresh;
        // The same state, but for the names of its temporaries.
        before = vorn::crash::ClassifyIn(fresh, places_, sets_);
        ASSERT_TRUE(before.has_value()) << "point " << number;
      }
      int status = -1;
      const std::vector<std::string> wrong = RunAgain(*on, kind, restart, *before, status);
      Figure& figure = restarts_[restart.name];
      ++figure.total;
      figure.sound += wrong.empty() ? 1 : 0;
      for (const std::string& why : wrong) broken.push_back(std::string(restart.name) + ": " + why);
      ends += " " + std::to_string(status);
    }
    const Point& point = points_[static_cast<size_t>(number) - 1];
    std::printf("%4d  %-15s %-6s %-9s %-9s %-8s %-10s %s\n", number, point.what.c_str(),
                left->boot_read ? std::string(vorn::crash::Name(left->boot)).c_str() : "unread",
                left->backup_complete ? "old set" : "-", left->recovery_accepted ? "accepted" : "REFUSED",
                std::string(vorn::crash::Name(left->staged_root)).c_str(), ends.c_str(),
                point.target.c_str());
    for (const std::string& why : broken) std::printf("      <-- %s\n", why.c_str());
  }

  // The columns: the point, what the kill left (boot partition, backup
  // folder, recovery copy, staged root), the exit status of each restart.
  static void PrintHeader(const std::string& title) {
    std::printf("\n== %s\n%4s  %-15s %-6s %-9s %-9s %-8s %-10s %s\n", title.c_str(), "K", "point", "boot",
                "backup", "recovery", "staged", "restarts", "target");
  }

  void ExpectAllKillFigures() {
    std::printf("complete old or new set on the boot partition, or the old set in the backup: %s\n",
                Share(kept_, total_).c_str());
    std::printf("recovery copy accepted by \"updater -a\": %s\n", Share(accepted_, total_).c_str());
    std::printf("next boot whole (boot images and staged root agree, a mix backed up): %s\n",
                Share(whole_, total_).c_str());
    std::printf("points where the old boot images stood beside a staged root: %d\n", disagreed_);
    for (const auto& [name, figure] : restarts_) {
      std::printf(
          "restarts %s ending sound (exit 0 with the new system whole, or a failure with the old): %s\n",
          name.c_str(), Share(figure.sound, figure.total).c_str());
    }
    std::fflush(stdout);
    EXPECT_EQ(kept_, total_);
    EXPECT_EQ(accepted_, total_);
    EXPECT_EQ(whole_, total_);
    for (const auto& [name, figure] : restarts_) EXPECT_EQ(figure.sound, figure.total) << name;
  }

  // What a title says of the points taken.
  static std::string Sampled() {
    return kStride > 1 ? " (every " + std::to_string(kStride) + "th point)" : "";
  }

  // The restarts at the n-th point taken: every one, or the same-boot one
  // and one of the others in turn.
  static std::vector<const Restart*> RestartsAt(const UpdateKind& kind, int n, bool every) {
    std::vector<const Restart*> others;
    for (const Restart& restart : kOthers) {
      if (restart.small_too || &kind != &kSmall) others.push_back(&restart);
    }
    std::vector<const Restart*> chosen = {&kSameBoot};
    if (every) {
      chosen.insert(chosen.end(), others.begin(), others.end());
    } else {
      chosen.push_back(others[static_cast<size_t>(n) % others.size()]);
    }
    return chosen;
  }

  // Kills the update before each program it starts.
  void ExplorePrograms(const UpdateKind& kind) {
    ASSERT_NO_FATAL_FAILURE(Reference(kind, false));
    PrintHeader(std::string(kind.name) + ", killed before each program it starts" + Sampled());
    for (int k = 1, n = 0; k <= static_cast<int>(points_.size()); k += kStride, ++n) {
      ASSERT_NO_FATAL_FAILURE(KillAt(kind, k, {}, RestartsAt(kind, n, false)));
    }
    ExpectAllKillFigures();
  }

  // Kills the update before each file-changing call of the whole run, and
  // starts it again in every way. VORN_KILLPOINT_SHARD=I/N takes the points
  // K with K - 1 = I modulo N only, so that N processes share the sweep.
  void ExploreCalls(const UpdateKind& kind) {
    ASSERT_NO_FATAL_FAILURE(Reference(kind, true));
    int shard = 0;
    int shards = 1;
    if (const char* text = std::getenv("VORN_KILLPOINT_SHARD")) {
      ASSERT_EQ(std::sscanf(text, "%d/%d", &shard, &shards), 2) << text;
      ASSERT_TRUE(shards > 0 && shard >= 0 && shard < shards) << text;
    }
    PrintHeader(
        std::string(kind.name) + ", killed before each of its " + std::to_string(points_.size()) +
        " programs and file-changing calls" +
        (shards > 1 ? " (share " + std::to_string(shard + 1) + " of " + std::to_string(shards) + ")" : ""));
    for (int k = 1 + shard; k <= static_cast<int>(points_.size()); k += shards) {
      ASSERT_NO_FATAL_FAILURE(KillAt(kind, k, {"--calls"}, RestartsAt(kind, k, true)));
    }
    ExpectAllKillFigures();
  }

  // Kills the update before a seeded sample of its file-changing calls:
  // every call that replaces, removes or makes durable something the next
  // boot reads (a rename, link, unlink, sync, mount or unmount on the boot
  // partition, the root partition or the volume: where a replace that is not
  // atomic, or a step out of order, shows), and `others` of the rest. What
  // a kill leaves is what is judged; each point is started again once, in
  // the same boot.
  void ExploreSampledCalls(const UpdateKind& kind, int others, unsigned seed) {
    ASSERT_NO_FATAL_FAILURE(Reference(kind, true));
    static const std::set<std::string> kAlways = {
        "rename",   "renameat", "renameat2", "link",      "linkat", "symlink", "symlinkat", "unlink",
        "unlinkat", "rmdir",    "fsync",     "fdatasync", "syncfs", "sync",    "mount",     "umount"};
    std::vector<int> chosen;
    std::vector<int> rest;
    // Scratch files and logs: nothing the next boot reads.
    const auto scratch = [](const std::string& target) {
      return (target.starts_with("/tmp/") && !target.starts_with("/tmp/bootmnt")) ||
             target.starts_with("/var/log/");
    };
    // Of a run of the same call on names of one folder (a removal of a
    // whole folder, a folder linked file by file), its first and last.
    const auto folder = [](const std::string& target) { return target.substr(0, target.rfind('/')); };
    const auto inRun = [&](int k) {
      if (k <= 1 || k >= static_cast<int>(points_.size())) return false;
      const Point& point = points_[static_cast<size_t>(k) - 1];
      const auto same = [&](const Point& other) {
        return other.what == point.what && folder(other.target) == folder(point.target);
      };
      return same(points_[static_cast<size_t>(k) - 2]) && same(points_[static_cast<size_t>(k)]);
    };
    for (int k = 1; k <= static_cast<int>(points_.size()); ++k) {
      const Point& point = points_[static_cast<size_t>(k) - 1];
      (kAlways.contains(point.what) && !scratch(point.target) && !inRun(k) ? chosen : rest).push_back(k);
    }
    std::mt19937 random(seed);
    std::shuffle(rest.begin(), rest.end(), random);
    rest.resize(std::min(rest.size(), static_cast<size_t>(std::max(others, 0))));
    chosen.insert(chosen.end(), rest.begin(), rest.end());
    std::sort(chosen.begin(), chosen.end());
    std::vector<int> taken;
    for (size_t i = 0; i < chosen.size(); i += static_cast<size_t>(kStride)) taken.push_back(chosen[i]);
    PrintHeader(std::string(kind.name) + ", killed before " + std::to_string(taken.size()) + " of its " +
                std::to_string(points_.size()) + " programs and file-changing calls (seed " +
                std::to_string(seed) + ")" + Sampled());
    for (const int k : taken) ASSERT_NO_FATAL_FAILURE(KillAt(kind, k, {"--calls"}, {&kSameBoot}));
    ExpectAllKillFigures();
  }

  // Fails each program the update starts, one per run.
  void FailEach(const UpdateKind& kind) {
    ASSERT_NO_FATAL_FAILURE(Reference(kind, false));
    std::printf("\n== %s, each program failing once%s\n%4s  %3s %-6s %-8s %s\n", kind.name, Sampled().c_str(),
                "F", "st", "boot", "staged", "program");
    int sound = 0;
    int total = 0;
    for (int f = 1; f <= static_cast<int>(points_.size()); f += kStride) {
      ++total;
      sb::Sandbox sandbox;
      ASSERT_TRUE(sandbox.Start(OldAppliance())) << sandbox.Error();
      const sb::RunResult run = RunTraced(sandbox, {"--fail", std::to_string(f)}, kind);
      ASSERT_TRUE(run.error.empty()) << run.error;
      const std::optional<ApplianceState> after = vorn::crash::ClassifyIn(sandbox, places_, sets_);
      ASSERT_TRUE(after.has_value());
      std::vector<std::string> broken = vorn::crash::JudgeEnd(*after, run.exit_code);
      // The temporary whose removal is the program that fails stays for the
      // next run to remove.
      if (vorn::crash::RemovesATemporary("exec " + points_[static_cast<size_t>(f) - 1].target)) {
        std::erase_if(
            broken, [](const std::string& why) { return why.starts_with(vorn::crash::kBrokenTemporaries); });
      }
      sound += broken.empty() ? 1 : 0;
      std::printf("%4d  %3d %-6s %-8s %s\n", f, run.exit_code,
                  after->boot_read ? std::string(vorn::crash::Name(after->boot)).c_str() : "unread",
                  std::string(vorn::crash::Name(after->staged_root)).c_str(),
                  points_[static_cast<size_t>(f) - 1].target.c_str());
      for (const std::string& why : broken) std::printf("      <-- %s\n", why.c_str());
    }
    std::printf("runs ending with the new system whole (exit 0) or the old one (failed): %s\n",
                Share(sound, total).c_str());
    std::fflush(stdout);
    EXPECT_EQ(sound, total);
  }

  struct Figure {
    int sound = 0;
    int total = 0;
  };

  vorn::crash::Places places_;
  vorn::crash::ImageSets sets_;
  std::vector<Point> points_;
  int total_ = 0;
  int kept_ = 0;
  int accepted_ = 0;
  int whole_ = 0;
  int disagreed_ = 0;
  std::map<std::string, Figure> restarts_;
};

TEST_F(KillPointTest, RegularUpdateKilledBeforeEachProgram) { ExplorePrograms(kRegular); }

TEST_F(KillPointTest, SmallUpdateKilledBeforeEachProgram) { ExplorePrograms(kSmall); }

TEST_F(KillPointTest, RegularUpdateWithEachProgramFailing) { FailEach(kRegular); }

TEST_F(KillPointTest, SmallUpdateWithEachProgramFailing) { FailEach(kSmall); }

// The calls of a regular update that replace, remove or make something
// durable, and a seeded sample of the others; VORN_KILLPOINT_SAMPLE and
// VORN_KILLPOINT_SEED choose (12 others, seed 1).
TEST_F(KillPointTest, RegularUpdateKilledAtSampledCalls) {
  const char* others = std::getenv("VORN_KILLPOINT_SAMPLE");
  const char* seed = std::getenv("VORN_KILLPOINT_SEED");
  ExploreSampledCalls(kRegular, others != nullptr ? std::atoi(others) : 12,
                      seed != nullptr ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 1U);
}

// Long: run by scripts/crash.sh killpoints.
TEST_F(KillPointTest, DISABLED_RegularUpdateKilledBeforeEachCall) { ExploreCalls(kRegular); }

TEST_F(KillPointTest, DISABLED_SmallUpdateKilledBeforeEachCall) { ExploreCalls(kSmall); }

}  // namespace
