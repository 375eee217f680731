// The kill-point explorer: an update of a 6.1 (build 7300) appliance to a
// small good patch, cut short at every point in turn.
//
// Killed: for every point K, a fresh appliance runs the update until just
// before the K-th program it starts (or, in the call-level sweep, the K-th
// file-changing system call of the boot-partition window), where the
// updater and all its children are killed at once. What is left is judged
// (boot partition old, new or mixed; backup folder holding the old set or
// not; recovery copy accepted by "updater -a" or not), and the same update
// is started once more on that state, with the mounts the dead run left in
// place as they would be until a reboot. The restart must end with exit 0
// and the new images.
//
// Failing: for every program the update starts, a fresh appliance runs the
// update with that program failing once (it exits with 1). The run must end
// with the new images and exit 0, or fail and leave the old images byte for
// byte.
//
// Failing late: in the call-level sweep of a regular update, a second fresh
// appliance is killed at the same point and the update started again with
// its decompression failing; that restart must roll back to the old images
// byte for byte, from the backup the killed run left.
//
// Each test prints its table and figures and expects every figure at 100%.
// The call-level sweep takes long and is disabled here; scripts/killpoints.sh
// runs it. Built with the sanitizers, the program-level tests take every
// fourth point only: those builds look for memory errors of the program,
// which a few points of each kind show as well as all of them, at several
// times the cost of the plain build.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/crash/appliance_state.h"
#include "tools/mkpatch/mkpatch.h"
#include "tools/sandbox/sandbox.h"

namespace {

namespace sb = vorn::sandbox;
using vorn::crash::ApplianceState;
using vorn::crash::BootState;
using vorn::crash::FileMap;

constexpr char kUpdateDir[] = "/volume1/upd@te";
constexpr char kUpdater[] = "/volume1/upd@te/updater";
constexpr char kRecoveryCopy[] = "/.vorn/patch";
constexpr char kPointsFile[] = "/run/killpoint.points";
constexpr int kRunTimeoutMs = 300000;
constexpr int kKilled = 128 + 9;
constexpr char kLateFailure[] = "/usr/bin/xz -cd";

#ifdef VORN_KILLPOINT_STRIDE
constexpr int kStride = VORN_KILLPOINT_STRIDE;
#else
constexpr int kStride = 1;
#endif

struct UpdateKind {
  const char* name;
  std::vector<std::string> args;
};

const UpdateKind kRegular{"regular update", {}};
const UpdateKind kSmall{"small update (-r)", {"-r", "/volume1"}};

// The boot partition of the 6.1 system, as its own update left it.
FileMap OldBootImages() {
  return {{"zImage", "kernel 7300\n"},
          {"rd.gz", "ramdisk 7300\n"},
          {"grub_cksum.vorn", "grub sums 7300\n"},
          {"vendor", "vendor 7300\n"},
          {"VERSION", "majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"7300\"\n"},
          {"updater", "updater 7300\n"},
          {"checksum.vorn", "checksum list 7300\n"}};
}

// One point of a run as the tracer names it.
struct Point {
  std::string what;    // "exec" or the call
  std::string target;  // the program with its arguments, or the file
};

std::vector<Point> ParsePoints(const std::string& text) {
  std::vector<Point> points;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    if (first != std::string::npos && second != std::string::npos) {
      points.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    start = end + 1;
  }
  return points;
}

// A share as "n/total (p%)".
std::string Share(int n, int total) {
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d (%d%%)", n, total, total > 0 ? 100 * n / total : 0);
  return text;
}

// The patch and the old recovery copy, built once on the host for every
// appliance of the test program.
class Patches {
 public:
  static Patches& Get() {
    static Patches patches;
    return patches;
  }

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& patch_dir() const { return patch_dir_; }
  [[nodiscard]] const sb::Files& recovery_files() const { return recovery_files_; }

  ~Patches() {
    std::error_code ignored;
    if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
  }

 private:
  Patches() {
    char work[] = "/tmp/vorn-killpoint.XXXXXX";
    if (mkdtemp(work) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    work_ = work;
    patch_dir_ = work_ + "/patch";
    vorn::mkpatch::Options patch;  // the default patch: 6.0 build 7400 for this model
    patch.out = patch_dir_;
    patch.languages = {"enu"};
    if (!vorn::mkpatch::Build(patch, error_)) return;

    // What the 6.1 update kept of its own patch on the root partition: the
    // small files with their checksum lines, no trailer.
    const std::string old_updater = work_ + "/updater-7300";
    if (std::FILE* f = std::fopen(old_updater.c_str(), "w")) {
      std::fputs("updater 7300\n", f);
      std::fclose(f);
    }
    vorn::mkpatch::Options recovery;
    recovery.out = work_ + "/recovery";
    recovery.release.minor = 1;
    recovery.release.build = 7300;
    recovery.release.productversion = "6.1";
    recovery.seed = 7300;
    recovery.updater = old_updater;
    recovery.omit = {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz", "packages", "texts"};
    recovery.trailer = vorn::mkpatch::Trailer::kNone;
    if (!vorn::mkpatch::Build(recovery, error_)) return;
    for (const auto& [name, content] : vorn::crash::ReadFolder(recovery.out)) {
      recovery_files_[std::string(kRecoveryCopy) + "/" + name] = sb::File{content, 0644};
    }
  }

  std::string work_;
  std::string patch_dir_;
  sb::Files recovery_files_;
  std::string error_;
};

// The 6.1 appliance with the patch unpacked in its update directory.
sb::Description OldAppliance() {
  sb::Description desc = sb::Description::Appliance();
  desc.version = {{"majorversion", "6"},       {"minorversion", "1"},    {"productversion", "6.1"},
                  {"buildphase", "GM"},        {"buildnumber", "7300"},  {"smallfixnumber", "0"},
                  {"builddate", "2021/06/01"}, {"buildtime", "12:00:00"}};
  for (auto& [key, value] : desc.vorninfo) {
    if (key == "unique") value = "quenda_x86_64_vq1621";
  }
  sb::Files& root = desc.sda->partitions[0].files;
  root["/etc.defaults/VERSION"] = sb::File{sb::KeyValueText(desc.version), 0644};
  root["/etc.defaults/vorninfo.conf"] = sb::File{sb::KeyValueText(desc.vorninfo), 0644};
  for (const auto& [path, file] : Patches::Get().recovery_files()) root[path] = file;
  for (const auto& [name, content] : OldBootImages())
    desc.vornboot2->files["/" + name] = sb::File{content, 0644};
  desc.copies = {{kUpdateDir, Patches::Get().patch_dir()}};
  return desc;
}

// The update run through the tracer, with the tracer's options before it.
sb::RunResult RunTraced(sb::Sandbox& sandbox, const std::vector<std::string>& tracer_args,
                        const UpdateKind& kind) {
  sb::Command command;
  command.argv = {std::string(sb::BuildDir()) + "/bin/vorn-killpoint", "--no-pauses"};
  command.argv.insert(command.argv.end(), tracer_args.begin(), tracer_args.end());
  command.argv.push_back("--");
  command.argv.push_back(kUpdater);
  command.argv.insert(command.argv.end(), kind.args.begin(), kind.args.end());
  command.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  command.timeout_ms = kRunTimeoutMs;
  return sandbox.Run(command);
}

class KillPointTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!sb::CanRun(&why)) GTEST_SKIP() << "no appliance sandbox here: " << why;
    ASSERT_TRUE(Patches::Get().ok()) << Patches::Get().error();
    places_.updater = std::string(sb::BuildDir()) + "/bin/updater";
  }

  // A clean run of the update through the tracer: its points, and the boot
  // images it ends with.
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

  // What the boot partition of a running appliance holds.
  std::optional<BootState> BootOf(sb::Sandbox& sandbox) {
    const std::optional<FileMap> boot = vorn::crash::ReadPartitionIn(sandbox, "/dev/vornboot2");
    return boot ? std::optional(vorn::crash::ClassifyBoot(*boot, sets_)) : std::nullopt;
  }

  static std::string NameOf(const std::optional<BootState>& state) {
    return state ? std::string(vorn::crash::Name(*state)) : "unread";
  }

  // Kills the update at point `number` of a fresh appliance, judges what is
  // left and starts the update again; with fail_late, also the restart that
  // fails late. Prints one line of the table.
  void KillAt(const UpdateKind& kind, int number, const std::vector<std::string>& tracer_args,
              bool fail_late) {
    sb::Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(StartKilled(sandbox, kind, number, tracer_args));
    const std::optional<ApplianceState> left = vorn::crash::ClassifyIn(sandbox, places_, sets_);
    ASSERT_TRUE(left.has_value()) << "point " << number;
    const sb::RunResult again = RunTraced(sandbox, {}, kind);
    const std::optional<BootState> after = BootOf(sandbox);
    const bool finished = again.exit_code == 0 && after == BootState::kNew;
    sandbox.Stop();

    std::string late;
    if (fail_late) {
      sb::Sandbox second;
      ASSERT_NO_FATAL_FAILURE(StartKilled(second, kind, number, tracer_args));
      const sb::RunResult failing = RunTraced(second, {"--fail-match", kLateFailure}, kind);
      const std::optional<BootState> rolled = BootOf(second);
      rolled_back_ += failing.exit_code != 0 && rolled == BootState::kOld ? 1 : 0;
      char text[32];
      std::snprintf(text, sizeof text, "%3d %-6s ", failing.exit_code, NameOf(rolled).c_str());
      late = text;
    }

    kept_ += left->CompleteSetKept() ? 1 : 0;
    accepted_ += left->recovery_accepted ? 1 : 0;
    finished_ += finished ? 1 : 0;
    ++total_;
    const Point& point = points_[static_cast<size_t>(number) - 1];
    std::printf("%4d  %-15s %-6s %-9s %-9s %3d %-6s %s%s\n", number, point.what.c_str(),
                left->boot_read ? std::string(vorn::crash::Name(left->boot)).c_str() : "unread",
                left->backup_complete ? "old set" : "-", left->recovery_accepted ? "accepted" : "REFUSED",
                again.exit_code, NameOf(after).c_str(), late.c_str(), point.target.c_str());
  }

  // The columns: the point, what the kill left (boot partition, backup
  // folder, recovery copy), the restart's exit status and boot partition,
  // and with fail_late those of the restart that fails late.
  void PrintHeader(const std::string& title, bool fail_late) {
    std::printf("\n== %s\n%4s  %-15s %-6s %-9s %-9s %3s %-6s %s%s\n", title.c_str(), "K", "point", "boot",
                "backup", "recovery", "re", "boot", fail_late ? "la  boot   " : "", "target");
  }

  void ExpectAllKillFigures(bool fail_late) {
    std::printf("complete old or new set on the boot partition, or the old set in the backup: %s\n",
                Share(kept_, total_).c_str());
    std::printf("restarts ending with exit 0 and the new set: %s\n", Share(finished_, total_).c_str());
    std::printf("recovery copy accepted by \"updater -a\": %s\n", Share(accepted_, total_).c_str());
    if (fail_late) {
      std::printf("restarts failing late (%s) that roll back to the old set: %s\n", kLateFailure,
                  Share(rolled_back_, total_).c_str());
    }
    std::fflush(stdout);
    EXPECT_EQ(kept_, total_);
    EXPECT_EQ(finished_, total_);
    EXPECT_EQ(accepted_, total_);
    if (fail_late) {
      EXPECT_EQ(rolled_back_, total_);
    }
  }

  // What a title says of the points taken.
  static std::string Sampled() {
    return kStride > 1 ? " (every " + std::to_string(kStride) + "th point)" : "";
  }

  // Kills the update before each program it starts.
  void ExplorePrograms(const UpdateKind& kind) {
    ASSERT_NO_FATAL_FAILURE(Reference(kind, false));
    PrintHeader(std::string(kind.name) + ", killed before each program it starts" + Sampled(), false);
    for (int k = 1; k <= static_cast<int>(points_.size()); k += kStride) {
      ASSERT_NO_FATAL_FAILURE(KillAt(kind, k, {}, false));
    }
    ExpectAllKillFigures(false);
  }

  // Kills the update before each file-changing call from the first mount of
  // the boot partition to its last unmount.
  void ExploreCalls(const UpdateKind& kind, bool fail_late) {
    ASSERT_NO_FATAL_FAILURE(Reference(kind, true));
    int first = 0, last = 0;
    for (int k = 1; k <= static_cast<int>(points_.size()); ++k) {
      const Point& point = points_[static_cast<size_t>(k) - 1];
      const bool boot_mount = point.target.ends_with(" /tmp/bootmnt") && point.what == "mount";
      if (boot_mount && first == 0) first = k;
      if (point.what == "umount" && point.target == "/tmp/bootmnt") last = k;
    }
    ASSERT_GT(first, 0);
    ASSERT_GE(last, first);
    PrintHeader(std::string(kind.name) + ", killed before each file-changing call of points " +
                    std::to_string(first) + " to " + std::to_string(last) + " of " +
                    std::to_string(points_.size()),
                fail_late);
    for (int k = first; k <= last; ++k) ASSERT_NO_FATAL_FAILURE(KillAt(kind, k, {"--calls"}, fail_late));
    ExpectAllKillFigures(fail_late);
  }

  // Fails each program the update starts, one per run.
  void FailEach(const UpdateKind& kind) {
    ASSERT_NO_FATAL_FAILURE(Reference(kind, false));
    std::printf("\n== %s, each program failing once%s\n%4s  %3s %-6s %s\n", kind.name, Sampled().c_str(), "F",
                "st", "boot", "program");
    int sound = 0;
    int total = 0;
    for (int f = 1; f <= static_cast<int>(points_.size()); f += kStride) {
      ++total;
      sb::Sandbox sandbox;
      ASSERT_TRUE(sandbox.Start(OldAppliance())) << sandbox.Error();
      const sb::RunResult run = RunTraced(sandbox, {"--fail", std::to_string(f)}, kind);
      ASSERT_TRUE(run.error.empty()) << run.error;
      const std::optional<FileMap> boot = vorn::crash::ReadPartitionIn(sandbox, "/dev/vornboot2");
      ASSERT_TRUE(boot.has_value());
      const BootState state = vorn::crash::ClassifyBoot(*boot, sets_);
      const bool ok = (run.exit_code == 0 && state == BootState::kNew) ||
                      (run.exit_code != 0 && state == BootState::kOld);
      sound += ok ? 1 : 0;
      std::printf("%4d  %3d %-6s %s%s\n", f, run.exit_code, std::string(vorn::crash::Name(state)).c_str(),
                  points_[static_cast<size_t>(f) - 1].target.c_str(), ok ? "" : "   <-- neither");
    }
    std::printf("runs ending with the new set (exit 0) or the old set byte for byte (failed): %s\n",
                Share(sound, total).c_str());
    std::fflush(stdout);
    EXPECT_EQ(sound, total);
  }

  vorn::crash::Places places_;
  vorn::crash::ImageSets sets_;
  std::vector<Point> points_;
  int total_ = 0;
  int kept_ = 0;
  int finished_ = 0;
  int accepted_ = 0;
  int rolled_back_ = 0;
};

TEST_F(KillPointTest, RegularUpdateKilledBeforeEachProgram) { ExplorePrograms(kRegular); }

TEST_F(KillPointTest, SmallUpdateKilledBeforeEachProgram) { ExplorePrograms(kSmall); }

TEST_F(KillPointTest, RegularUpdateWithEachProgramFailing) { FailEach(kRegular); }

TEST_F(KillPointTest, SmallUpdateWithEachProgramFailing) { FailEach(kSmall); }

// Long: run by scripts/killpoints.sh. A small update stages nothing, so it
// has no late failure.
TEST_F(KillPointTest, DISABLED_RegularUpdateKilledBeforeEachCall) { ExploreCalls(kRegular, true); }

TEST_F(KillPointTest, DISABLED_SmallUpdateKilledBeforeEachCall) { ExploreCalls(kSmall, false); }

}  // namespace
