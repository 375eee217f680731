/*
 * Checks vorn-double, a single program that is linked under other programs' names, records each
 * call and then answers as its knobs choose. The Doubles fixture makes bin and state folders in a
 * temporary folder. Install links the double into bin under a name, Call runs that link with
 * VORN_DOUBLE_DIR pointing at the state folder, and Calls reads back <state>/<name>.calls, one
 * JSON object per line. Knob files <name>.<knob>, written by SetKnob before a call, choose what
 * the double prints, how it ends and how long it waits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tests/support/processes.h"

namespace {

using vorn::test::ReadFile;
using vorn::test::RunTool;
using vorn::test::TempDir;
using vorn::test::ToolPath;
using vorn::test::ToolResult;
using vorn::test::ToolRun;
using vorn::test::WriteFile;

// The double installed under a program's name, as the sandbox does.
class Doubles : public testing::Test {
 protected:
  // Each test gets a fresh TempDir, so both folders must be new; the ASSERT stops the test if
  // either cannot be made.
  void SetUp() override {
    ASSERT_EQ(mkdir((dir_ / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(state_.c_str(), 0755), 0);
  }

  // A symlink keeps one binary while argv[0] carries the installed name, which selects that name's
  // .calls and knob files.
  std::string Install(const std::string& name) {
    const std::string path = dir_ / ("bin/" + name);
    EXPECT_EQ(symlink(ToolPath("vorn-double").c_str(), path.c_str()), 0);
    return path;
  }

  // DOUBLE_TEST holds a space and a second '=', so the recorded env shows whether a value is split
  // only at its first '='.
  ToolResult Call(const std::string& program, std::vector<std::string> args = {}, int stdin_fd = -1) {
    ToolRun run;
    run.argv = {program};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.stdin_fd = stdin_fd;
    run.env = {"VORN_DOUBLE_DIR=" + state_, "DOUBLE_TEST=a b=c"};
    run.cwd = dir_.path();
    return RunTool(run);
  }

  void SetKnob(const std::string& name, const char* knob, const std::string& value) {
    WriteFile(state_ + "/" + name + "." + knob, value);
  }

  std::vector<std::string> Calls(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(state_ + "/" + name + ".calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  // Initialised from dir_, which is declared above it and so is constructed first.
  std::string state_ = dir_ / "state";
};

// An absent key gives "<missing>", so EXPECT_EQ fails with a readable value.
std::string Field(json_object* obj, const char* key) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(obj, key, &value)) return "<missing>";
  return json_object_get_string(value);
}

TEST_F(Doubles, RecordsEveryCallUnderItsOwnName) {
  const std::string insmod = Install("insmod");
  const std::string rmmod = Install("rmmod");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const vorn::UniqueFd read_end(fds[0]);
  // The temporary closes the write end at once, so the child reads a pipe that is already at end
  // of file.
  vorn::UniqueFd(fds[1]).reset();
  WriteFile(dir_ / "input", "x");
  const vorn::UniqueFd file(open((dir_ / "input").c_str(), O_RDONLY));

  struct Expected {
    std::string cmd;
    std::string stdin_is;
  };
  EXPECT_EQ(Call(insmod, {"/lib/modules/phy_alloc_0810_x64.ko"}).status, 0);
  EXPECT_EQ(Call(rmmod, {"phy_alloc"}, read_end.get()).status, 0);
  // An argument with a space and an empty argument: the joined cmd blurs them, while argv keeps
  // them apart.
  EXPECT_EQ(Call(insmod, {"a b", ""}, file.get()).status, 0);

  // cmd joins argv with single spaces, so {"a b", ""} gives "... a b " with a trailing space;
  // stdin_is names what fd 0 was: null for /dev/null, pipe or file.
  const std::vector<std::pair<std::string, std::vector<Expected>>> expected = {
      {"insmod", {{insmod + " /lib/modules/phy_alloc_0810_x64.ko", "null"}, {insmod + " a b ", "file"}}},
      {"rmmod", {{rmmod + " phy_alloc", "pipe"}}},
  };
  // Each name keeps its own log, in call order.
  for (const auto& [name, calls] : expected) {
    const std::vector<std::string> lines = Calls(name);
    ASSERT_EQ(lines.size(), calls.size()) << name;
    for (size_t i = 0; i < lines.size(); ++i) {
      json_object* call = json_tokener_parse(lines[i].c_str());
      ASSERT_NE(call, nullptr) << lines[i];
      EXPECT_EQ(Field(call, "cmd"), calls[i].cmd);
      EXPECT_EQ(Field(call, "stdin_is"), calls[i].stdin_is);
      EXPECT_EQ(Field(call, "cwd"), dir_.path());
      EXPECT_EQ(Field(call, "uid"), std::to_string(getuid()));
      EXPECT_EQ(Field(call, "euid"), std::to_string(geteuid()));
      json_object* env = nullptr;
      ASSERT_TRUE(json_object_object_get_ex(call, "env", &env));
      EXPECT_EQ(Field(env, "DOUBLE_TEST"), "a b=c");
      EXPECT_EQ(Field(env, "VORN_DOUBLE_DIR"), state_);
      json_object_put(call);
    }
  }
  // The argument words stay apart in argv even where the joined form blurs them.
  json_object* call = json_tokener_parse(Calls("insmod")[1].c_str());
  json_object* argv = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(call, "argv", &argv));
  // argv[0] plus the two words.
  ASSERT_EQ(json_object_array_length(argv), 3u);
  EXPECT_EQ(std::string(json_object_get_string(json_object_array_get_idx(argv, 1))), "a b");
  EXPECT_EQ(std::string(json_object_get_string(json_object_array_get_idx(argv, 2))), "");
  json_object_put(call);
}

struct KnobCase {
  const char* name;
  std::vector<std::pair<const char*, std::string>> knobs;
  int status;
  std::string out;
  std::string err;  // part of stderr; empty: none at all
};

TEST_F(Doubles, KnobsChooseOutputExitStatusAndSignal) {
  // Signal beats exit (KILL with exit 3 gives 128 + 9), and output is written before the signal.
  // SIGCHLD is ignored by default, so raising it does not end the process and the exit knob
  // applies. A knob that does not parse gives 125 and a message naming the knob file.
  const std::vector<KnobCase> cases = {
      {"no knobs", {}, 0, "", ""},
      {"exit status", {{"exit", "4\n"}}, 4, "", ""},
      {"standard output", {{"stdout", "Flash done\nline 2\n"}}, 0, "Flash done\nline 2\n", ""},
      {"output then status", {{"stdout", "x"}, {"exit", "255"}}, 255, "x", ""},
      {"signal by name", {{"signal", "SIGTERM"}}, 128 + SIGTERM, "", ""},
      {"signal by short name", {{"signal", "KILL"}, {"exit", "3"}}, 128 + SIGKILL, "", ""},
      {"signal by number, output first",
       {{"signal", "11"}, {"stdout", "before"}},
       128 + SIGSEGV,
       "before",
       ""},
      {"signal ignored by default falls through", {{"signal", "CHLD"}, {"exit", "7"}}, 7, "", ""},
      {"bad exit status", {{"exit", "256"}}, 125, "", ".exit does not hold a status"},
      {"bad signal", {{"signal", "NOPE"}}, 125, "", ".signal does not name a signal"},
      {"bad sleep", {{"sleep", "-1"}}, 125, "", ".sleep does not hold milliseconds"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const KnobCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // A new name per case, so knob files from earlier cases are never read.
    const std::string name = "tool" + std::to_string(i);
    const std::string program = Install(name);
    for (const auto& [knob, value] : c.knobs) SetKnob(name, knob, value);
    const ToolResult r = Call(program, {"-BIOS", "-ALL"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(Calls(name).size(), 1u) << "the call is recorded whatever follows";
  }
}

TEST_F(Doubles, SleepsBeforeAnsweringAfterRecording) {
  const std::string program = Install("uboot_do_upd.sh");
  // The sleep knob holds milliseconds, 300 here; the exit knob still applies after the wait.
  SetKnob("uboot_do_upd.sh", "sleep", "300\n");
  SetKnob("uboot_do_upd.sh", "exit", "2");
  const auto start = std::chrono::steady_clock::now();
  const ToolResult r = Call(program);
  // steady_clock is used, so a wall-clock change cannot shorten the measured wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Calls("uboot_do_upd.sh").size(), 1u);
}

// Without VORN_DOUBLE_DIR the state lives in /run/vorn-doubles, made when
// missing; /run is a private tmpfs here so the host's stays untouched.
TEST_F(Doubles, DefaultStateDirectoryIsMadeUnderRun) {
  const std::string program = Install("pg_dumpall");
  // The mount and unsetenv happen only in the forked child; RunTool gets no env entries and so
  // passes on the child's environment, leaving the double without VORN_DOUBLE_DIR.
  EXPECT_EQ(vorn::test::InPrivateMountNamespace([&] {
              ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
              unsetenv("VORN_DOUBLE_DIR");
              ToolRun run;
              run.argv = {program, "-U", "postgres"};
              const ToolResult r = RunTool(run);
              EXPECT_EQ(r.status, 0) << r.err;
              // The double made /run/vorn-doubles on the empty tmpfs; the call is found by its cmd
              // field in the raw JSON text.
              const std::string calls = ReadFile("/run/vorn-doubles/pg_dumpall.calls");
              EXPECT_NE(calls.find("\"cmd\":\"" + program + " -U postgres\""), std::string::npos) << calls;
            }),
            0);
}

}  // namespace
