// A refused update, from the program's start to its exit, against the
// program's cheapest run, "updater -h", in the same appliance sandbox. Goal:
// the refusal costs at most 3 times the processor time (user + system, the
// program and every process it waits for) of the help text.
//
// The refusal is the analysis's model check (result 12, progress A:-12): it
// reads the patch, sizes the system partition, reads the running system,
// passes the version gate and then finds the patch built for another model,
// so it goes through every step the analysis of an installed system takes.
// BM_RefusedAnalysis/0 runs it on a model without RAID, where the partition
// table is asked for twice; /1 on a RAID model, which asks the block device.
//
// Before the benchmarks, one traced run of each kind lists every program the
// refusal starts (exec calls of the updater and its descendants).
//
// The fixed paths ("/tmp/update.progress", "/etc.defaults/...", "/dev/sda")
// are those of an appliance, so the program re-runs itself inside one through
// the build's vorn-sandbox.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_process.h"
#include "tests/support/files.h"

namespace {

using vorn::bench::Start;
using vorn::bench::Wait;
using vorn::test::ReadFile;
using vorn::test::WriteFile;

constexpr char kInside[] = "--inside-appliance";
constexpr char kPatchDir[] = "/patch";
constexpr char kProgram[] = "/patch/updater";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kVornInfo[] = "/etc.defaults/vorninfo.conf";

std::string g_updater;  // the build's bin/updater

std::string ExePath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

std::string BuildDir() {
  std::string exe = ExePath();
  exe.erase(exe.rfind('/'));  // bench/
  exe.erase(exe.rfind('/'));
  return exe;
}

std::string VornInfo(bool raid) {
  return std::string("unique=\"vornstation_x86_64_vs920p\"\nos_name=\"Quenda\"\nsupportraid=\"") +
         (raid ? "yes" : "no") + "\"\nsupportsas=\"no\"\nsupport_emmc_boot=\"no\"\nmobidock=\"no\"\n";
}

// Processor time of this process's waited-for children so far, in seconds.
double ChildrenCpu() {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const std::vector<const char*> kHelp = {nullptr, "-h", nullptr};
const std::vector<const char*> kRefused = {kProgram, nullptr};

std::vector<const char*> Help() {
  std::vector<const char*> argv = kHelp;
  argv[0] = g_updater.c_str();
  return argv;
}

// The command lines of every program the run starts, itself first.
std::vector<std::string> TraceExecs(const std::vector<const char*>& argv) {
  std::vector<std::string> execs;
  const pid_t root = Start(argv, true);
  int status = 0;
  if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) return {"<cannot trace>"};
  ptrace(PTRACE_SETOPTIONS, root, nullptr,
         PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
             PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, root, nullptr, nullptr);
  for (;;) {
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // no traced process is left
    }
    if (!WIFSTOPPED(status)) continue;
    const int event = status >> 16;
    int signal = WSTOPSIG(status);
    if (event == PTRACE_EVENT_EXEC) {
      std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
      for (char& c : cmdline) {
        if (c == '\0') c = ' ';
      }
      execs.push_back(cmdline);
    }
    // Stops of the tracing itself carry no signal for the tracee.
    if (event != 0 || signal == SIGTRAP || signal == SIGSTOP) signal = 0;
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  return execs;
}

void UseRaid(bool raid) { WriteFile(kVornInfo, VornInfo(raid)); }

// The refusal must be the one measured: exit 12 and A:-12 in the progress.
void CheckRefusal() {
  const int code = Wait(Start(kRefused, false));
  const std::string progress = ReadFile(kProgress);
  if (code != 12 || progress != "A:-12:      ") {
    std::fprintf(stderr,
                 "analysis_bench: the update was not refused by the model check (exit %d, progress %s)\n",
                 code, progress.c_str());
    std::exit(1);
  }
}

void BM_RefusedAnalysis(benchmark::State& state) {
  UseRaid(state.range(0) != 0);
  const std::vector<const char*> help = Help();
  double helpCpu = 0;
  double refusedCpu = 0;
  for (auto _ : state) {
    double before = ChildrenCpu();
    Wait(Start(help, false));
    double after = ChildrenCpu();
    helpCpu += after - before;
    before = after;
    Wait(Start(kRefused, false));
    refusedCpu += ChildrenCpu() - before;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["help_cpu_ms"] = helpCpu / runs * 1e3;
  state.counters["refused_cpu_ms"] = refusedCpu / runs * 1e3;
  state.counters["ratio"] = helpCpu > 0 ? refusedCpu / helpCpu : 0;
}
BENCHMARK(BM_RefusedAnalysis)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Inside the appliance: the patch, the list of programs, the benchmarks.
int RunInside(int argc, char** argv) {
  g_updater = BuildDir() + "/bin/updater";
  if (symlink(g_updater.c_str(), kProgram) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "analysis_bench: cannot link %s: %s\n", kProgram, std::strerror(errno));
    return 1;
  }
  for (const bool raid : {false, true}) {
    UseRaid(raid);
    CheckRefusal();
    std::printf("Programs a refused analysis starts (%s):\n", raid ? "RAID model" : "model without RAID");
    for (const std::string& exec : TraceExecs(kRefused)) std::printf("  %s\n", exec.c_str());
  }
  std::printf("Programs \"updater -h\" starts:\n");
  for (const std::string& exec : TraceExecs(Help())) std::printf("  %s\n", exec.c_str());
  std::fflush(stdout);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The appliance the refusal runs in: an installed system of build 7300 and a
// patch of build 7400 for another model.
std::string Description() {
  const std::string patch =
      "majorversion=\\\"6\\\"\\nminorversion=\\\"0\\\"\\nbuildphase=\\\"1\\\"\\nbuildnumber=\\\"7400\\\"\\n"
      "productversion=\\\"6.0\\\"\\nunique=\\\"quenda_x86_64_other\\\"\\nextractsize=\\\"102400\\\"\\n"
      "packageextractsize=\\\"10240\\\"\\nindexdbextractsize=\\\"1024\\\"\\n"
      "vornhdpackimgextractsize=\\\"1024\\\"\\n";
  return std::string("{\n") +
         "  \"appliance\": true,\n"
         "  \"version\": {\"majorversion\": \"6\", \"minorversion\": \"2\", \"productversion\": \"6.2.4\",\n"
         "              \"buildphase\": \"GM\", \"buildnumber\": \"7300\", \"smallfixnumber\": \"0\"},\n"
         "  \"md0\": {\"size_kib\": 2490368, \"fs\": \"none\"},\n"
         "  \"dirs\": [\"" +
         kPatchDir + "\"],\n  \"files\": {\"" + kPatchDir + "/VERSION\": \"" + patch + "\"}\n}\n";
}

// Outside: runs this program again inside a fresh appliance.
int RunOutside(int argc, char** argv) {
  const vorn::test::TempDir dir("analysis-bench");
  const std::string descPath = dir / "appliance.json";
  WriteFile(descPath, Description());
  const std::string sandbox = BuildDir() + "/bin/vorn-sandbox";
  const std::string self = ExePath();
  std::vector<const char*> command = {sandbox.c_str(), "--desc", descPath.c_str(), "--",
                                      self.c_str(),    kInside};
  for (int i = 1; i < argc; ++i) command.push_back(argv[i]);
  command.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(command[0], const_cast<char* const*>(command.data()));
    std::perror("analysis_bench: vorn-sandbox");
    _exit(127);
  }
  return Wait(pid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kInside) == 0) {
    argv[1] = argv[0];
    return RunInside(argc - 1, argv + 1);
  }
  return RunOutside(argc, argv);
}
