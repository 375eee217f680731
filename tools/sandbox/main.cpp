// vorn-sandbox: runs one command inside a throwaway appliance and exits with
// its status. See README.md.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/sandbox/sandbox.h"

namespace {

// Exit status for bad arguments and for an appliance that could not be built. It stays below 128,
// where the statuses for commands ended by a signal begin.
constexpr int kSandboxFailed = 125;

void Usage(std::FILE* out) {
  std::fprintf(
      out,
      "Usage: vorn-sandbox [--desc FILE.json] [--keep-going] [--syslog] [--verbose] -- COMMAND [ARGS...]\n"
      "       vorn-sandbox [--desc FILE.json] [--keep-going] --shell\n"
      "Builds a throwaway appliance (its own namespaces, root file system, devices and\n"
      "system log), runs COMMAND inside with this terminal's standard streams, removes\n"
      "the appliance and exits with the command's status (128 + N after signal N,\n"
      "%d when the appliance could not be built).\n"
      "  --desc FILE.json  what the appliance holds (default: an empty installed system)\n"
      "  --keep-going      go on without the project's tools that are not built\n"
      "  --syslog          print the system-log messages received, after the command\n"
      "  --verbose         say what was built on standard error\n"
      "  --shell           an interactive shell inside instead of a command\n",
      kSandboxFailed);
}

// Maps a facility value, as it comes masked out of a parsed record, to its usual name. Facilities
// not listed here print as "other".
const char* FacilityName(int facility) {
  switch (facility) {
    case LOG_KERN:
      return "kern";
    case LOG_USER:
      return "user";
    case LOG_DAEMON:
      return "daemon";
    case LOG_AUTH:
      return "auth";
    case LOG_AUTHPRIV:
      return "authpriv";
    case LOG_LOCAL0:
      return "local0";
    default:
      return "other";
  }
}

// A priority from 0 to 7 indexes the table, so LOG_ERR (3) gives "err". Anything outside that
// range prints as "?".
const char* PriorityName(int priority) {
  constexpr const char* kNames[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  return priority >= 0 && priority < 8 ? kNames[priority] : "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::string desc_path;
  bool keep_going = false;
  bool shell = false;
  bool print_syslog = false;
  bool verbose = false;
  std::vector<std::string> command;
  // Options are read only up to "--". Every word after it belongs to the command, even ones that
  // look like options. A "--desc" with no following value falls through to the unknown-argument
  // branch.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--desc" && i + 1 < argc) {
      desc_path = argv[++i];
    } else if (arg == "--keep-going") {
      keep_going = true;
    } else if (arg == "--shell") {
      shell = true;
    } else if (arg == "--syslog") {
      print_syslog = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "vorn-sandbox: unknown argument '%s'\n", arg.c_str());
      Usage(stderr);
      return kSandboxFailed;
    }
  }
  // Exactly one of --shell and a command is required. Both together, or neither (including a "--"
  // with nothing after it), print the usage.
  if (shell == !command.empty()) {
    Usage(stderr);
    return kSandboxFailed;
  }

  vorn::sandbox::Description desc;
  std::string why;
  // Without --desc, the default-constructed Description is used as it stands.
  if (!desc_path.empty() && !vorn::sandbox::LoadDescription(desc_path, &desc, &why)) {
    std::fprintf(stderr, "vorn-sandbox: %s\n", why.c_str());
    return kSandboxFailed;
  }
  // Set after loading, so --keep-going decides this whatever LoadDescription filled in.
  desc.require_tools = !keep_going;
  vorn::sandbox::Sandbox sandbox;
  if (!sandbox.Start(desc)) {
    std::fprintf(stderr, "vorn-sandbox: %s\n", sandbox.Error().c_str());
    // The hint is printed only when the error text contains "is not built".
    if (!keep_going && sandbox.Error().find("is not built") != std::string::npos)
      std::fprintf(stderr, "vorn-sandbox: build the tools, or use --keep-going to go on without them\n");
    return kSandboxFailed;
  }
  if (verbose) {
    std::fprintf(stderr, "vorn-sandbox: %s: init %d, loop devices:", sandbox.Id().c_str(), sandbox.InitPid());
    for (const std::string& loop : sandbox.LoopDevices()) std::fprintf(stderr, " %s", loop.c_str());
    std::fprintf(stderr, ", device emulator %s\n", sandbox.EmulatorRunning() ? "running" : "absent");
  }

  vorn::sandbox::Command run;
  // The command uses this terminal's streams directly, so Run sets up no pipes or standard-input
  // file for it.
  run.capture = false;
  if (shell) {
    // Falls back to "/bin/sh -i" when the bash path is not executable. --norc skips bash's startup
    // file.
    run.argv = access("/usr/bin/bash", X_OK) == 0 ? std::vector<std::string>{"/bin/bash", "--norc", "-i"}
                                                  : std::vector<std::string>{"/bin/sh", "-i"};
    run.env = {"PS1=vorn-sandbox:\\w# "};
  } else {
    run.argv = command;
  }
  // The terminal's interrupt reaches the command inside; this process waits
  // for it and cleans up.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  // Blocks until the command inside has ended.
  const vorn::sandbox::RunResult result = sandbox.Run(run);
  if (print_syslog) {
    for (const auto& line : sandbox.SyslogLines()) {
      // Prints each message as "facility.priority ident: text", for example "daemon.err sshd:
      // failed". A newline is added only when the text does not already end in one.
      std::fprintf(stderr, "%s.%s %s: %s%s", FacilityName(line.facility), PriorityName(line.priority),
                   line.ident.c_str(), line.text.c_str(),
                   !line.text.empty() && line.text.back() == '\n' ? "" : "\n");
    }
  }
  // Runs on every path after a successful Start, so the appliance is gone before main returns.
  sandbox.Stop();
  // An error that comes with a signal (a command killed on timeout) still exits with the signal
  // status below. An error without one means the status is unknown.
  if (!result.error.empty() && result.signal == 0) {
    std::fprintf(stderr, "vorn-sandbox: %s\n", result.error.c_str());
    return kSandboxFailed;
  }
  // A command killed by signal 9 gives 137. Otherwise the command's own exit code is returned
  // unchanged.
  return result.signal != 0 ? 128 + result.signal : result.exit_code;
}
