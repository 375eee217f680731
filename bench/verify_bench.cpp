// Verifying an update directory of three boot images (64 MiB in all) against
// its checksum file, compared with running the CRC program by hand on the
// same three files. Each iteration times all runs, so the ratios compare
// runs that saw the same machine load; the goal is at most 1.2.
//
// The verifier runs the project's "cksum -o 3" (bin/vorn-cksum of this build)
// and keeps its scratch file in the benchmark's directory: the appliance's
// "/usr/bin/cksum" and "/tmp/cksum.tmp" are the same routine with fixed names.
// By hand, the program runs once per file as the verifier runs it
// ("ratio_vs_run_per_file": what the verifier adds to the CRC work), and once
// on all three files ("ratio_vs_one_run": also the two program starts that
// one checksum run per data line costs). Outputs are read through the same
// pipe runner the verifier uses. Wall-clock time on a busy machine is mostly
// waiting to be scheduled, which each program start multiplies; the "cpu_"
// ratios compare the processor time the process and its children used.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/proc.h"
#include "lib/system/cksum.h"
#include "lib/system/cksum_programs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Processor time of this process and its waited-for children, in seconds.
double CpuSeconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage = {};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// zImage, rd.gz and a grub image: 64 MiB together.
constexpr struct {
  const char* name;
  size_t size;
} kImages[] = {{"zImage", 8u << 20}, {"rd.gz", 40u << 20}, {"grub.img", 16u << 20}};

std::string CksumTool() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "bin" / "vorn-cksum").string();
}

// Runs the program on the files and reads all it prints; false on failure.
bool RunByHand(const std::string& tool, const std::vector<std::string>& files) {
  std::vector<const char*> argv = {tool.c_str(), "-o", "3"};
  for (const auto& file : files) argv.push_back(file.c_str());
  argv.push_back(nullptr);
  std::FILE* out = VLIBCPopenArgv(tool.c_str(), "r", argv.data());
  if (out == nullptr) return false;
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof buffer, out) > 0) {
  }
  return VLIBCPclose(out) == 0;
}

// The images and their checksum file, as the appliance writes them.
bool MakeDirectory(const std::string& dir, const std::string& tool, std::vector<std::string>& files) {
  std::mt19937_64 random(42);
  std::string list;
  long sizes = 0;
  long positions = 0;
  long samples = 0;
  for (const auto& image : kImages) {
    const std::string path = dir + "/" + image.name;
    std::string data(image.size, '\0');
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t word = random();
      std::memcpy(&data[i], &word, 8);
    }
    std::ofstream(path, std::ios::binary) << data;
    files.push_back(path);
    if (vorn::cksum::WriteDataLine(path.c_str(), tool.c_str()) != 0) return false;
    std::ifstream line(dir + "/checksum.vorn");
    std::string crc;
    std::string name;
    long size = 0;
    long position = 0;
    long sample = 0;
    if (!(line >> crc >> size >> name >> position >> sample)) return false;
    list += crc + " " + std::to_string(size) + " " + name + " " + std::to_string(position) + " " +
            std::to_string(sample) + "\n";
    sizes += size;
    positions += position;
    samples += sample;
  }
  list += "# Vorncksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
          std::to_string(samples) + "\n";
  std::ofstream(dir + "/checksum.vorn", std::ios::trunc) << list;
  return true;
}

void BM_VerifyAgainstByHand(benchmark::State& state) {
  const std::string tool = CksumTool();
  char tmpl[] = "/tmp/vorn-verify-bench.XXXXXX";
  if (access(tool.c_str(), X_OK) != 0 || mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("vorn-cksum is not built, or no temporary directory");
    return;
  }
  const std::string dir = tmpl;
  const std::string scratch = dir + "/cksum.tmp";
  std::vector<std::string> files;
  const vorn::cksum::Programs programs = {tool.c_str(), scratch.c_str()};
  if (!MakeDirectory(dir, tool, files) || vorn::cksum::VerifyDirectory(dir.c_str(), programs) != 0) {
    std::filesystem::remove_all(dir);
    state.SkipWithError("cannot make a directory that verifies");
    return;
  }
  double verify_s = 0;
  double byhand_s = 0;
  double three_s = 0;
  double byhand_cpu = 0;
  double verify_cpu = 0;
  double three_cpu = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    const bool byhand = RunByHand(tool, files);
    const auto t1 = Clock::now();
    const double c1 = CpuSeconds();
    const int verified = vorn::cksum::VerifyDirectory(dir.c_str(), programs);
    const auto t2 = Clock::now();
    const double c2 = CpuSeconds();
    bool three = true;
    for (const auto& file : files) three = RunByHand(tool, {file}) && three;
    const auto t3 = Clock::now();
    const double c3 = CpuSeconds();
    byhand_cpu += c1 - c0;
    verify_cpu += c2 - c1;
    three_cpu += c3 - c2;
    if (!byhand || verified != 0 || !three) {
      state.SkipWithError("a run failed");
      break;
    }
    byhand_s += std::chrono::duration<double>(t1 - t0).count();
    verify_s += std::chrono::duration<double>(t2 - t1).count();
    three_s += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  std::filesystem::remove_all(dir);
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || byhand_s == 0 || three_s == 0) return;
  state.counters["verify_ms"] = verify_s / n * 1e3;
  state.counters["by_hand_ms"] = byhand_s / n * 1e3;
  state.counters["ratio_vs_one_run"] = verify_s / byhand_s;
  state.counters["ratio_vs_run_per_file"] = verify_s / three_s;
  if (byhand_cpu > 0 && three_cpu > 0) {
    state.counters["verify_cpu_ms"] = verify_cpu / n * 1e3;
    state.counters["by_hand_cpu_ms"] = byhand_cpu / n * 1e3;
    state.counters["cpu_ratio_vs_one_run"] = verify_cpu / byhand_cpu;
    state.counters["cpu_ratio_vs_run_per_file"] = verify_cpu / three_cpu;
  }
  state.SetBytesProcessed(static_cast<int64_t>(n * (64u << 20)));
}

BENCHMARK(BM_VerifyAgainstByHand)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
