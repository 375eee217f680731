// The cksum stand-in's file CRC against libdeflate's CRC over the same bytes
// already in memory. Each iteration times both, so the ratio compares runs
// that saw the same machine load; "ratio" is in-memory time / file time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tools/cksum/crc_file.h"

namespace {

constexpr size_t kSize = 256u << 20;

std::vector<unsigned char> Pattern() {
  std::vector<unsigned char> data(kSize);
  uint32_t x = 0x9E3779B9;
  for (auto& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<unsigned char>(x >> 24);
  }
  return data;
}

// The file lives in the given directory: /tmp is a disk file system with
// large page-cache folios here, /dev/shm is tmpfs.
void BM_FileVersusMemory(benchmark::State& state, const char* dir) {
  static const std::vector<unsigned char> data = Pattern();
  std::string path = std::string(dir) + "/vorn-cksum-bench.XXXXXX";
  const vorn::UniqueFd out(mkstemp(path.data()));
  if (!out) {
    state.SkipWithError("cannot create the file");
    return;
  }
  const bool written = write(out.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
  unlink(path.c_str());  // the open descriptor keeps the page-cached data
  if (!written) {
    state.SkipWithError("cannot write the file");
    return;
  }
  const uint32_t expected = libdeflate_crc32(0, data.data(), data.size());
  using Clock = std::chrono::steady_clock;
  double memory_s = 0;
  double file_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(libdeflate_crc32(0, data.data(), data.size()));
    auto t1 = Clock::now();
    vorn::cksum::FileSum sum;
    const bool ok = lseek(out.get(), 0, SEEK_SET) == 0 && vorn::cksum::SumFd(out.get(), &sum);
    auto t2 = Clock::now();
    if (!ok || sum.crc != expected || sum.size != kSize) {
      state.SkipWithError("wrong file CRC");
      return;
    }
    memory_s += std::chrono::duration<double>(t1 - t0).count();
    file_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double bytes = static_cast<double>(kSize) * static_cast<double>(state.iterations());
  state.counters["memory_GBps"] = bytes / memory_s / 1e9;
  state.counters["file_GBps"] = bytes / file_s / 1e9;
  state.counters["ratio"] = memory_s / file_s;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK_CAPTURE(BM_FileVersusMemory, tmp, "/tmp")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_FileVersusMemory, dev_shm, "/dev/shm")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace
