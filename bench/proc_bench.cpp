// What the program runner costs over a bare fork, execv and waitpid of the
// same program. Both run alternately in the same loop so that the load of the
// machine weighs on them alike; "ratio" is runner time over bare time.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "lib/proc.h"

namespace {

constexpr char kProgram[] = "/bin/true";

int BareRun() {
  const pid_t pid = fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>(kProgram), nullptr};
    execv(kProgram, argv);
    _exit(255);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_ExeclOverBareFork(benchmark::State& state) {
  const auto flags = static_cast<unsigned int>(state.range(0));
  using Clock = std::chrono::steady_clock;
  Clock::duration runner{};
  Clock::duration bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int runnerResult = VLIBCExecl(kProgram, flags, nullptr);
    const auto t1 = Clock::now();
    const int bareResult = BareRun();
    const auto t2 = Clock::now();
    if (runnerResult != 0 || bareResult != 0) {
      state.SkipWithError("/bin/true did not succeed");
      break;
    }
    runner += t1 - t0;
    bare += t2 - t1;
  }
  const double runs = static_cast<double>(state.iterations());
  if (runs == 0 || bare.count() == 0) return;
  const auto us = [runs](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / runs;
  };
  state.counters["runner_us"] = us(runner);
  state.counters["bare_us"] = us(bare);
  state.counters["ratio"] = us(runner) / us(bare);
}

// The flag set of VLIBCExec, then the same with every descriptor closed.
BENCHMARK(BM_ExeclOverBareFork)
    ->Arg(0)
    ->Arg(0x0BB)
    ->Arg(0x0BB | VLIBC_FORK_CLOSE_FDS)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace
