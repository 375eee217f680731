// The appliance the crash sweeps update: a 6.1 (build 7300) system, its boot
// partition as its own update left it and the recovery copy of that update
// on its root partition, with a small good patch of the next release
// (tools/mkpatch) unpacked in its update directory. The update runs as the
// web interface starts it, through vorn-killpoint, which numbers, kills or
// fails the points of the whole run.
#pragma once

#include <string>
#include <vector>

#include "tests/crash/appliance_state.h"
#include "tools/sandbox/sandbox.h"

namespace vorn::crash {

inline constexpr char kUpdateDir[] = "/volume1/upd@te";
inline constexpr char kUpdater[] = "/volume1/upd@te/updater";
inline constexpr char kRecoveryCopy[] = "/.vorn/patch";
inline constexpr char kPointsFile[] = "/run/killpoint.points";
inline constexpr int kRunTimeoutMs = 300000;
inline constexpr int kKilled = 128 + 9;

struct UpdateKind {
  const char* name;
  std::vector<std::string> args;
};

inline const UpdateKind kRegular{"regular update", {}};
inline const UpdateKind kSmall{"small update (-r)", {"-r", "/volume1"}};

// The boot partition of the 6.1 system, as its own update left it.
[[nodiscard]] FileMap OldBootImages();

// One point of a run as the tracer names it.
struct Point {
  std::string what;                 // "exec" or the call
  std::string target;               // the program with its arguments, or the file
  std::vector<std::string> errnos;  // with --with-errnos: the error numbers a failure of it is tried with
};

// The lines of the tracer's --points file.
[[nodiscard]] std::vector<Point> ParsePoints(const std::string& text);

// A share as "n/total (p%)".
[[nodiscard]] std::string Share(int n, int total);

// The patch and the old recovery copy, built once on the host for every
// appliance of the test program.
class Patches {
 public:
  static Patches& Get();

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& patch_dir() const { return patch_dir_; }
  [[nodiscard]] const sandbox::Files& recovery_files() const { return recovery_files_; }

  Patches(const Patches&) = delete;
  Patches& operator=(const Patches&) = delete;
  ~Patches();

 private:
  Patches();

  std::string work_;
  std::string patch_dir_;
  sandbox::Files recovery_files_;
  std::string error_;
};

// The 6.1 appliance with the patch unpacked in its update directory.
[[nodiscard]] sandbox::Description OldAppliance();

// The update run through the tracer, with the tracer's options before it.
[[nodiscard]] sandbox::RunResult RunTraced(sandbox::Sandbox& sandbox,
                                           const std::vector<std::string>& tracer_args,
                                           const UpdateKind& kind);

}  // namespace vorn::crash
