// A progress record costs at most twice the bare system calls it needs.
//
// UPDTProgressSet writes the fixed path "/tmp/update.progress", so the
// benchmarks run inside an appliance sandbox, whose /tmp is its own.
// BM_ProgressSetRatio alternates rounds of UPDTProgressSet with rounds of
// the bare sequence (open, non-blocking exclusive flock, pwrite of the same
// record, unlock, close) on the same file and reports the cost of one
// record over the cost of the bare sequence (goal: at most 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/sandbox/sandbox.h"
#include "updater/status.h"

namespace {

constexpr char kRecord[] = "P:50:      ";
constexpr int kRound = 200;

void BareWrite() {
  const int fd = open(UPDT_PROGRESS_PATH, O_RDWR | O_CLOEXEC);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      pwrite(fd, kRecord, sizeof kRecord - 1, 0) != static_cast<ssize_t>(sizeof kRecord - 1)) {
    std::abort();
  }
  (void)flock(fd, LOCK_UN);
  close(fd);
}

template <typename F>
double TimeRound(F write) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRound; ++i) write();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BareWrite(benchmark::State& state) {
  UPDTProgressSet('P', 50);
  for (auto _ : state) BareWrite();
}
BENCHMARK(BM_BareWrite);

void BM_ProgressSet(benchmark::State& state) {
  for (auto _ : state) UPDTProgressSet('P', 50);
}
BENCHMARK(BM_ProgressSet);

void BM_ProgressSetRatio(benchmark::State& state) {
  UPDTProgressSet('P', 50);
  double bare = 0;
  double progress = 0;
  for (auto _ : state) {
    bare += TimeRound(BareWrite);
    progress += TimeRound([] { UPDTProgressSet('P', 50); });
  }
  const double records = static_cast<double>(state.iterations()) * kRound;
  state.counters["bare_us"] = bare / records * 1e6;
  state.counters["progress_us"] = progress / records * 1e6;
  state.counters["ratio"] = progress / bare;
}
BENCHMARK(BM_ProgressSetRatio)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vorn::sandbox::Sandbox sandbox;
  vorn::sandbox::Description desc;
  desc.emulator.enabled = false;
  desc.stand_ins = false;
  if (!sandbox.Start(desc)) {
    std::fprintf(stderr, "progress_bench: no sandbox: %s\n", sandbox.Error().c_str());
    return 1;
  }
  return sandbox.Run([&] {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  });
}
