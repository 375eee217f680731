// Reading one key of a description file costs about what reading the file
// line by line costs: the goal is a ratio ("ratio" counter) of at most 2
// against a bare fopen+getline loop over the same file, measured in the same
// iterations so both see the same cache and machine load.
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/file_key_value.h"
#include "tests/support/files.h"

namespace {

// A description-like file of 300 lines, comments and blank lines among them,
// with the key asked for on line 250.
class DescriptionFile {
 public:
  DescriptionFile() {
    path_ = dir_ / "vorninfo.conf";
    std::ofstream out(path_);
    for (int line = 1; line <= 300; ++line) {
      if (line % 50 == 1) {
        out << "# section " << line / 50 << "\n";
      } else if (line % 50 == 2) {
        out << "\n";
      } else if (line == 250) {
        out << "support_dual_head=\"yes\"\n";
      } else {
        out << "support_feature_" << line << "=\"value of feature " << line << "\"\n";
      }
    }
  }
  const char* path() const { return path_.c_str(); }

 private:
  vorn::test::TempDir dir_{"vorn-kv-bench"};
  std::string path_;
};

size_t ReadAllLines(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) std::abort();
  char* line = nullptr;
  size_t capacity = 0;
  size_t bytes = 0;
  ssize_t n;
  while ((n = getline(&line, &capacity, file)) >= 0) bytes += static_cast<size_t>(n);
  std::free(line);
  std::fclose(file);
  return bytes;
}

void BM_GetKeyValueAgainstLineLoop(benchmark::State& state) {
  static const DescriptionFile file;
  using Clock = std::chrono::steady_clock;
  Clock::duration baseline{};
  Clock::duration reader{};
  char value[512];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(ReadAllLines(file.path()));
    const auto t1 = Clock::now();
    const int rc = VLIBCFileGetKeyValue(file.path(), "support_dual_head", value, sizeof value, 0);
    const auto t2 = Clock::now();
    if (rc != 4) state.SkipWithError("key not read");
    benchmark::DoNotOptimize(value);
    baseline += t1 - t0;
    reader += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["line_loop_us"] = std::chrono::duration<double, std::micro>(baseline).count() / iterations;
  state.counters["get_key_us"] = std::chrono::duration<double, std::micro>(reader).count() / iterations;
  state.counters["ratio"] = std::chrono::duration<double>(reader) / std::chrono::duration<double>(baseline);
}
BENCHMARK(BM_GetKeyValueAgainstLineLoop);

}  // namespace
