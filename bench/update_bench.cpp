// A whole regular update of a patch with a 300 MB root archive, from the
// program's start to its exit, against the floor the update cannot go below:
// its own fixed wait (the 5-second pause before the boot images are verified)
// plus the same "xz -cd" of the root archive and the same copies of the boot
// images, the System Migration files and the companion archives, run by hand
// in the same appliance right before. Goal: at most 1.10 times the floor.
// The decompression is watched once a second, but its end is noticed at
// once, so the floor carries no rounding up to the next second.
//
// Also reported: the updater's own peak resident memory (VmHWM, read when it
// exits; the "xz" child and the other programs it runs are not counted).
// Goal: under 8 MiB.
//
// The fixed paths ("/tmp/update.progress", "/dev/vornboot2", "/volume1") are
// those of an appliance, so the benchmark runs inside an appliance sandbox.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_process.h"
#include "tests/support/files.h"
#include "tools/mkpatch/mkpatch.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::bench::Start;
using vorn::bench::Wait;
using vorn::test::ReadFile;

constexpr char kUpdateDir[] = "/volume1/upd@te";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr double kVerifyPause = 5.0;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Shell(const std::string& command) { return Wait(Start({"/bin/sh", "-c", command}, false)); }

void Fail(const std::string& why) {
  std::fprintf(stderr, "update_bench: %s\n", why.c_str());
  std::exit(1);
}

// A fresh patch in the update directory and nothing staged from a run
// before.
void PreparePatch() {
  if (Shell("rm -rf /volume1/upd@te /volume1/VornUpgrade* /volume1/checksum.vorn /volume1/floor*") != 0) {
    Fail("cannot clear the volume");
  }
  vorn::mkpatch::Options options;
  options.out = kUpdateDir;
  options.root_size = 300ULL << 20;
  options.release.major = 6;
  options.release.minor = 2;
  options.release.build = 25600;
  options.release.productversion = "6.2.5";
  options.release.unique = "vornstation_x86_64_vs920p";
  options.languages = {"enu"};
  std::string error;
  if (!vorn::mkpatch::Build(options, error)) Fail("cannot build the patch: " + error);
}

// The update's own work, by hand, each copy and move a command of its own
// as the update runs them: the backup and the installation of the boot
// images, the System Migration copy, the moves of the companion archives,
// and the decompression. Seconds.
double FloorWork() {
  if (Shell("mkdir -p /volume1/floor-backup /volume1/floor-boot /volume1/floor-root") != 0) {
    Fail("cannot make the folders of the copies");
  }
  std::vector<std::vector<std::string>> commands;
  for (const char* name : {"zImage", "rd.gz", "grub_cksum.vorn", "checksum.vorn"}) {
    commands.push_back({"/bin/cp", "-f", name, std::string("/volume1/floor-backup/") + name});
  }
  for (const char* name : {"zImage", "rd.gz", "vender", "grub_cksum.vorn", "checksum.vorn"}) {
    commands.push_back({"/bin/cp", "-f", name, "/volume1/floor-boot"});
  }
  for (const char* name :
       {"VERSION", "grub.conf", "grub_cksum.vorn", "rd.gz", "updater", "vender", "zImage", "checksum.vorn"}) {
    commands.push_back({"/bin/cp", "-f", name, "/volume1/floor-root"});
  }
  commands.push_back({"/bin/mv", "-f", "packages", "/volume1/floor-packages"});
  commands.push_back({"/bin/mv", "-f", "indexdb.txz", "/volume1/floor-indexdb.txz"});
  commands.push_back({"/bin/mv", "-f", "vornhdpack_img.txz", "/volume1/floor-hdpack.txz"});
  if (chdir(kUpdateDir) != 0) Fail("cannot enter the patch");
  const double start = Now();
  for (const std::vector<std::string>& command : commands) {
    if (Wait(Start(command, false)) != 0) Fail("a copy by hand failed: " + command[2]);
  }
  if (Shell("/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/floor.tar") != 0) Fail("xz failed");
  const double seconds = Now() - start;
  if (chdir("/") != 0) Fail("cannot leave the patch");
  return seconds;
}

// Runs the update, traced only to stop it at its exit and read its memory
// peak. Returns the seconds it took; its exit status must be 0.
double TimedUpdate(long* peakKiB) {
  const double start = Now();
  const pid_t pid = Start({std::string(kUpdateDir) + "/updater"}, true);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) Fail("cannot trace the updater");
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    if (waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      Fail("lost the updater");
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signal = WSTOPSIG(status);
    if ((status >> 16) == PTRACE_EVENT_EXIT) {
      const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
      const size_t at = text.find("VmHWM:");
      if (at != std::string::npos) *peakKiB = std::strtol(text.c_str() + at + 6, nullptr, 10);
      signal = 0;
    }
    if (signal == SIGTRAP || signal == SIGSTOP) signal = 0;
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  const double seconds = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("the update failed with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
         ", progress " + ReadFile(kProgress));
  }
  if (ReadFile("/volume1/VornUpgrade.tar").empty()) Fail("the update moved the archive instead");
  return seconds;
}

void BM_RegularUpdate(benchmark::State& state) {
  double update = 0;
  double floor = 0;
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PreparePatch();
    floor += kVerifyPause + FloorWork();
    PreparePatch();
    state.ResumeTiming();
    update += TimedUpdate(&peak);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["update_s"] = update / runs;
  state.counters["floor_s"] = floor / runs;
  state.counters["ratio"] = update / floor;
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}
BENCHMARK(BM_RegularUpdate)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The typical appliance with boot images, and room on /volume1 for the
  // patch and the decompressed archive.
  vorn::sandbox::Description desc = vorn::sandbox::Description::Appliance();
  desc.vornboot2->files = {{"/zImage", {"old kernel\n", 0644}},
                           {"/rd.gz", {"old ramdisk\n", 0644}},
                           {"/grub_cksum.vorn", {"old sums\n", 0644}},
                           {"/checksum.vorn", {"old list\n", 0644}}};
  desc.volumes[0].size_kib = 2 << 20;
  vorn::sandbox::Sandbox sandbox;
  if (!sandbox.Start(desc)) {
    std::fprintf(stderr, "update_bench: no sandbox: %s\n", sandbox.Error().c_str());
    return 1;
  }
  return sandbox.Run([&] {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  });
}
