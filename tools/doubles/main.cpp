// vorn-double: a recording stand-in for an outside program, installed (copied,
// linked or bind-mounted) under that program's name. It takes its name from
// the last component of argv[0] and its state directory from VORN_DOUBLE_DIR
// (default "/run/vorn-doubles"), and for each call, in this order:
//   1. appends one JSON line to <dir>/<name>.calls:
//      {"cmd":"argv joined by single spaces","argv":[...],"cwd":"...",
//       "uid":0,"euid":0,"gid":0,"egid":0,"env":{"NAME":"value",...},
//       "stdin_is":"null|tty|pipe|file|socket|chardev|blockdev|dir|closed"}
//   2. sleeps <dir>/<name>.sleep milliseconds, if present;
//   3. copies <dir>/<name>.stdout to standard output, if present;
//   4. kills itself with the signal in <dir>/<name>.signal (a number or a
//      name such as KILL or SIGTERM), if present;
//   5. exits with the status in <dir>/<name>.exit (default 0).
// A call it cannot record, or a knob it cannot read or understand, ends it
// with status 125 and a message on stderr, so a test cannot mistake a broken
// setup for the behaviour it asked for.
#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"

extern char** environ;

namespace {

constexpr int kBroken = 125;
constexpr char kDefaultDir[] = "/run/vorn-doubles";

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "vorn-double: %s\n", what.c_str());
  std::exit(kBroken);
}

const char* StdinKind() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return "closed";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISBLK(st.st_mode)) return "blockdev";
  if (S_ISCHR(st.st_mode)) {
    if (isatty(STDIN_FILENO)) return "tty";
    return st.st_rdev == makedev(1, 3) ? "null" : "chardev";
  }
  return "other";
}

std::string CallLine(int argc, char** argv) {
  json_object* call = json_object_new_object();
  std::string cmd;
  json_object* args = json_object_new_array();
  for (int i = 0; i < argc; ++i) {
    if (i > 0) cmd += ' ';
    cmd += argv[i];
    json_object_array_add(args, json_object_new_string(argv[i]));
  }
  json_object_object_add(call, "cmd", json_object_new_string(cmd.c_str()));
  json_object_object_add(call, "argv", args);
  char cwd[4096];
  json_object_object_add(call, "cwd",
                         getcwd(cwd, sizeof cwd) != nullptr ? json_object_new_string(cwd) : nullptr);
  json_object_object_add(call, "uid", json_object_new_int64(getuid()));
  json_object_object_add(call, "euid", json_object_new_int64(geteuid()));
  json_object_object_add(call, "gid", json_object_new_int64(getgid()));
  json_object_object_add(call, "egid", json_object_new_int64(getegid()));
  json_object* env = json_object_new_object();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(entry.substr(0, eq));
    json_object_object_add(env, name.c_str(), json_object_new_string(*e + eq + 1));
  }
  json_object_object_add(call, "env", env);
  json_object_object_add(call, "stdin_is", json_object_new_string(StdinKind()));
  std::string line =
      json_object_to_json_string_ext(call, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(call);
  return line + "\n";
}

// Calls made at the same time by several processes land as whole lines.
void Record(const std::string& path, const std::string& line) {
  vorn::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd || flock(fd.get(), LOCK_EX) != 0 || !vorn::WriteAll(fd.get(), line) || fd.close() != 0) {
    Broken("cannot record the call in " + path + ": " + std::strerror(errno));
  }
}

// The knob's content, or nothing when the file does not exist.
std::optional<std::string> Knob(const std::string& path) {
  const vorn::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    Broken("cannot open " + path + ": " + std::strerror(errno));
  }
  std::string text;
  if (!vorn::ReadToEnd(fd.get(), text)) Broken("cannot read " + path + ": " + std::strerror(errno));
  return text;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  return text;
}

std::optional<long> Number(std::string_view text, long max) {
  text = Trim(text);
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<int> Signal(std::string_view text) {
  text = Trim(text);
  if (const auto number = Number(text, NSIG - 1); number && *number > 0) return static_cast<int>(*number);
  if (text.starts_with("SIG")) text.remove_prefix(3);
  for (int sig = 1; sig < NSIG; ++sig) {
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev != nullptr && text == abbrev) return sig;
  }
  return std::nullopt;
}

void SleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// A double runs wherever the program it stands in for runs: also under
// vorn-killpoint's tracer, started by the library's program runner, which
// clears the environment and with it the option that spares a traced
// process the leak check at exit. That check stops the world with ptrace,
// which a traced process cannot do, and would turn every call of a
// sanitized build into a failure. A double owns no memory worth the check.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  const std::string_view invoked = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const std::string name(invoked.substr(invoked.find_last_of('/') + 1));
  if (name.empty() || name == "." || name == "..") Broken("started without a usable name in argv[0]");
  const char* env_dir = std::getenv("VORN_DOUBLE_DIR");
  const std::string dir = env_dir != nullptr && *env_dir != '\0' ? env_dir : kDefaultDir;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    Broken("cannot create " + dir + ": " + std::strerror(errno));
  const std::string base = dir + "/" + name;

  Record(base + ".calls", CallLine(argc, argv));

  if (const auto text = Knob(base + ".sleep")) {
    const auto ms = Number(*text, 24L * 3600 * 1000);
    if (!ms) Broken(base + ".sleep does not hold milliseconds");
    SleepMs(*ms);
  }
  if (const auto text = Knob(base + ".stdout")) {
    if (!vorn::WriteAll(STDOUT_FILENO, *text))
      Broken(std::string("cannot write standard output: ") + std::strerror(errno));
  }
  if (const auto text = Knob(base + ".signal")) {
    const auto sig = Signal(*text);
    if (!sig) Broken(base + ".signal does not name a signal");
    signal(*sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, *sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(*sig);
    // A signal whose default is to be ignored falls through to the exit.
  }
  int status = 0;
  if (const auto text = Knob(base + ".exit")) {
    const auto value = Number(*text, 255);
    if (!value) Broken(base + ".exit does not hold a status from 0 to 255");
    status = static_cast<int>(*value);
  }
  return status;
}
