#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "tests/support/failures.h"

namespace vorn::fuzz {

namespace {

// Set in the environment of the run inside the sandbox.
constexpr char kInsideVariable[] = "VORN_FUZZ_INSIDE_SANDBOX";
constexpr std::string_view kSeparator = "\n====\n";

// An argument that names a host path by its absolute name, rewritten to
// reach it through the host's root directory held open as hostRoot:
// "/a/b" and "-artifact_prefix=/a/" lead to the same files inside the
// sandbox as outside. Anything else is kept as it is.
std::string ThroughHostRoot(const std::string& arg, int hostRoot) {
  const std::string root = "/proc/self/fd/" + std::to_string(hostRoot);
  if (!arg.empty() && arg[0] == '/') return root + arg;
  const size_t eq = arg.find('=');
  if (!arg.empty() && arg[0] == '-' && eq != std::string::npos && eq + 1 < arg.size() && arg[eq + 1] == '/')
    return arg.substr(0, eq + 1) + root + arg.substr(eq + 1);
  return arg;
}

}  // namespace

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n==== broken invariant at %s:%d\n     %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

void BeginInput(const uint8_t* data, size_t size) {
  static bool restarting = false;
  if (!restarting) {
    struct sigaction action;
    if (sigaction(SIGALRM, nullptr, &action) == 0 && (action.sa_flags & SA_RESTART) == 0) {
      action.sa_flags |= SA_RESTART;
      (void)sigaction(SIGALRM, &action, nullptr);
    }
    restarting = true;
  }
  srandom(static_cast<unsigned>(
      std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(data), size))));
}

void QuietLog() { setlogmask(LOG_MASK(LOG_EMERG)); }

std::vector<std::string_view> Split(const uint8_t* data, size_t size, size_t parts) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  // A separator line at the very start leaves the first part empty.
  if (rest.starts_with(kSeparator.substr(1))) {
    out.emplace_back();
    rest.remove_prefix(kSeparator.size() - 1);
  }
  while (out.size() + 1 < parts) {
    const size_t at = rest.find(kSeparator);
    if (at == std::string_view::npos) break;
    out.push_back(rest.substr(0, at + 1));  // the part keeps its last line feed
    rest.remove_prefix(at + kSeparator.size());
  }
  if (out.size() < parts) out.push_back(rest);
  out.resize(parts);
  return out;
}

std::string Cstr(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

vorn::sandbox::Description MinimalAppliance() {
  vorn::sandbox::Description desc;
  desc.emulator.enabled = false;
  return desc;
}

void StartHarness(int* argc, char*** argv, const vorn::sandbox::Description& desc) {
  // A temporary folder or file the helpers cannot make is a finding too.
  vorn::test::SetFailureReporter(Fail);
  RunInsideSandbox(argc, argv, desc);
  QuietLog();
}

void RunInsideSandbox(int* argc, char*** argv, const vorn::sandbox::Description& desc) {
  if (std::getenv(kInsideVariable) != nullptr) return;
  // Both stay open across the exec: the run inside finds the host's files
  // through them.
  const int hostRoot = open("/", O_PATH | O_DIRECTORY);
  const int hostCwd = open(".", O_PATH | O_DIRECTORY);
  if (hostRoot < 0 || hostCwd < 0) Fail(__FILE__, __LINE__, std::string("open: ") + std::strerror(errno));
  std::vector<std::string> args;
  for (int i = 0; i < *argc; ++i) args.push_back(i == 0 ? (*argv)[0] : ThroughHostRoot((*argv)[i], hostRoot));
  std::vector<char*> argvInside;
  for (std::string& arg : args) argvInside.push_back(arg.data());
  argvInside.push_back(nullptr);

  int status = 0;
  {
    vorn::sandbox::Sandbox sandbox;
    if (!sandbox.Start(desc)) {
      std::fprintf(stderr, "fuzz: cannot start the appliance sandbox: %s\n", sandbox.Error().c_str());
      std::exit(1);
    }
    setenv(kInsideVariable, "1", 1);
    // The run inside answers the terminal's interrupt; this process waits
    // for it and removes the sandbox.
    std::signal(SIGINT, SIG_IGN);
    status = sandbox.Run([&] {
      std::signal(SIGINT, SIG_DFL);
      if (fchdir(hostCwd) != 0) _exit(127);
      execv("/proc/self/exe", argvInside.data());
      std::fprintf(stderr, "fuzz: cannot run %s inside the sandbox: %s\n", args[0].c_str(),
                   std::strerror(errno));
      _exit(127);
    });
    sandbox.Stop();
  }
  std::exit(status);
}

}  // namespace vorn::fuzz
