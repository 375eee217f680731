// Start and stop of an appliance sandbox with both boot partitions ready
// (ext2 images made, loop devices attached, device nodes in place, and the
// device emulator when it is built): the fixed cost every sandboxed test
// pays. Goal: a median under one second.
//
// Counters: of_1s_budget is the time per start and stop against that
// second; vs_bare_namespaces is the same time against a baseline measured in
// the same iteration, a process that only enters new mount, IPC, UTS and PID
// namespaces and ends.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tools/sandbox/sandbox.h"

namespace {

namespace vs = vorn::sandbox;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double BareNamespaces() {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWPID) != 0) _exit(1);
    const pid_t init = fork();
    if (init == 0) _exit(0);
    waitpid(init, nullptr, 0);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  return Seconds(std::chrono::steady_clock::now() - start);
}

void BM_SandboxStartStopWithBootPartitions(benchmark::State& state) {
  vs::Description desc;
  desc.vornboot1 = vs::BlockDevice{};
  desc.vornboot2 = vs::BlockDevice{};
  desc.vornboot2->size_kib = 32768;
  double sandbox_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    vs::Sandbox sb;
    if (!sb.Start(desc)) {
      state.SkipWithError(sb.Error().c_str());
      return;
    }
    sb.Stop();
    sandbox_seconds += Seconds(std::chrono::steady_clock::now() - start);
    state.PauseTiming();
    bare_seconds += BareNamespaces();
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["of_1s_budget"] = sandbox_seconds / iterations;
  state.counters["vs_bare_namespaces"] = sandbox_seconds / bare_seconds;
}

BENCHMARK(BM_SandboxStartStopWithBootPartitions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
