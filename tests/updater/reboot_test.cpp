// The updater in the place of the shutdown commands: replacing and restoring
// them, the next power-on it schedules (read back from the emulated BIOS
// driver) and the wait for the hardware control daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "lib/external/power_on_internal.h"
#include "lib/proc.h"
#include "tests/support/files.h"
#include "tests/support/updater_sandbox.h"
#include "tools/sandbox/sandbox.h"
#include "updater/updater_reboot.h"
#include "updater/updater_reboot_internal.h"

namespace {

using vorn::test::ReadFile;
using vorn::test::WriteFile;

namespace sb = vorn::sandbox;
using vorn::updater::reboot::NextPowerOn;

// The program /sbin/reboot links to before the replacement; after a restore, /sbin/reboot must
// point here again.
constexpr char kRebootTarget[] = "/usr/local/bin/sysreboot";
// The poweroff script written by the tests appends "off" to this file, so its contents show how
// many times poweroff ran.
constexpr char kPowerOffCalls[] = "/tmp/poweroff.calls";
// 5:30 east of Greenwich, written out so that no zone database is needed.
constexpr char kZone[] = "<+0530>-5:30";

// An hour and minute compared with the defaulted ==; LastScheduled returns {-1, -1} when no
// schedule was sent.
struct Time {
  int hour, minute;
  bool operator==(const Time&) const = default;
};

// Lets gtest print a Time in failure messages as "hour:minute" without zero padding, so one minute
// past midnight prints as 0:1.
std::ostream& operator<<(std::ostream& out, const Time& t) { return out << t.hour << ":" << t.minute; }

// Reads at most 255 bytes of the link. A failed readlink, or one that returns 0, gives "<not a
// link>", so a comparison with an expected path fails visibly instead of matching an empty string.
std::string LinkTarget(const std::string& path) {
  char target[256] = {};
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "<not a link>";
}

// lstat looks at the link itself, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The shutdown commands of an appliance whose reboot command is a link to
// the real program, and halt and poweroff links to reboot; an update
// directory holding the new program "updater", entered.
void PrepareCommands() {
  // Old entries are removed first so that the symlink calls below cannot fail on an existing name;
  // unlink errors on missing files are ignored.
  for (const char* path : {"/sbin/reboot", "/sbin/halt", "/sbin/poweroff"}) unlink(path);
  WriteFile(kRebootTarget, "#!/bin/sh\necho old reboot\n", 0755);
  ASSERT_EQ(symlink(kRebootTarget, "/sbin/reboot"), 0);
  ASSERT_EQ(symlink("/sbin/reboot", "/sbin/halt"), 0);
  ASSERT_EQ(symlink("/sbin/reboot", "/sbin/poweroff"), 0);
  ASSERT_EQ(mkdir("/tmp/upd@te", 0755), 0);
  WriteFile("/tmp/upd@te/updater", "new updater\n", 0755);
  // The test later expects /sbin/reboot to hold this updater's contents, so Replace runs with the
  // update directory as the working directory.
  ASSERT_EQ(chdir("/tmp/upd@te"), 0);
}

// Every test in this fixture starts from a default sandbox description and changes only fields
// such as installed before StartSandbox.
class ShutdownCommandsTest : public vorn::test::UpdaterSandboxTest {
 protected:
  void SetUp() override {
    std::string why;
    // GTEST_SKIP returns from SetUp, so no test body runs on a host without the sandbox.
    if (!sb::CanRun(&why)) GTEST_SKIP() << "no appliance sandbox here: " << why;
    desc_ = sb::Description{};
  }

  // Reads the syslog from the host side after Run and keeps only the texts tagged
  // "updater_reboot".
  std::vector<std::string> RebootLog() { return vorn::test::LogTexts(sb_.SyslogLines(), "updater_reboot"); }
};

// On the installed system halt and poweroff follow the replaced reboot
// command and come back as links to it; the installer environment leaves them
// alone.
TEST_F(ShutdownCommandsTest, ReplaceAndRestore) {
  // Each environment gets a fresh sandbox, started here and stopped at the end of the same
  // iteration.
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed system" : "installer environment");
    desc_.installed = installed;
    StartSandbox();
    ASSERT_EQ(sb_.Run([installed] {
      PrepareCommands();
      ASSERT_EQ(UPDTShutdownCommandsReplace(), 0);
      EXPECT_EQ(LinkTarget("/sbin/reboot.bak"), kRebootTarget);
      EXPECT_EQ(ReadFile("/sbin/reboot"), "new updater\n");
      // While reboot is replaced, the installed system points halt and poweroff straight at the
      // old program. The installer environment keeps them on /sbin/reboot, which now holds the
      // updater.
      const std::string others = installed ? kRebootTarget : "/sbin/reboot";
      EXPECT_EQ(LinkTarget("/sbin/halt"), others);
      EXPECT_EQ(LinkTarget("/sbin/poweroff"), others);

      // A restore brings all three back to the prepared layout in both environments and deletes
      // the backup link.
      ASSERT_EQ(UPDTShutdownCommandsRestore(), 0);
      EXPECT_FALSE(Exists("/sbin/reboot.bak"));
      EXPECT_EQ(LinkTarget("/sbin/reboot"), kRebootTarget);
      EXPECT_EQ(LinkTarget("/sbin/halt"), "/sbin/reboot");
      EXPECT_EQ(LinkTarget("/sbin/poweroff"), "/sbin/reboot");
    }),
              0);
    // A successful replace and restore write nothing under the reboot tag.
    EXPECT_TRUE(RebootLog().empty());
    sb_.Stop();
  }
}

TEST_F(ShutdownCommandsTest, RestoreWithoutBackupTouchesNothing) {
  StartSandbox();
  ASSERT_EQ(sb_.Run([] {
    PrepareCommands();
    // With no backup, the call returns -1 and leaves all three links as PrepareCommands made them.
    EXPECT_EQ(UPDTShutdownCommandsRestore(), -1);
    EXPECT_EQ(LinkTarget("/sbin/reboot"), kRebootTarget);
    EXPECT_EQ(LinkTarget("/sbin/halt"), "/sbin/reboot");
    EXPECT_EQ(LinkTarget("/sbin/poweroff"), "/sbin/reboot");
  }),
            0);
  EXPECT_EQ(RebootLog(), std::vector<std::string>{"backup file does not exist."});
}

// A second replacement would move the updater over the only copy of the
// appliance's reboot command.
TEST_F(ShutdownCommandsTest, SecondReplaceKeepsTheBackup) {
  StartSandbox();
  ASSERT_EQ(sb_.Run([] {
    PrepareCommands();
    ASSERT_EQ(UPDTShutdownCommandsReplace(), 0);
    // The refused second call must leave both the backup link and the replaced command as the
    // first call left them, so the restore below still works.
    EXPECT_EQ(UPDTShutdownCommandsReplace(), -1);
    EXPECT_EQ(LinkTarget("/sbin/reboot.bak"), kRebootTarget);
    EXPECT_EQ(ReadFile("/sbin/reboot"), "new updater\n");
    ASSERT_EQ(UPDTShutdownCommandsRestore(), 0);
    EXPECT_EQ(LinkTarget("/sbin/reboot"), kRebootTarget);
  }),
            0);
  // Only the refused call logs, and it logs exactly one line.
  EXPECT_EQ(RebootLog(), std::vector<std::string>{"failed to backup reboot binary."});
}

TEST(NextPowerOn, LeadTimeSecondsAndWrapAround) {
  struct Case {
    int hour, minute, second, lead;
    Time expected;
  };
  // Example: at 10:58:45 the 45 seconds round up to 10:59, and a lead of 2 gives 11:01. At
  // 10:58:29 the time stays 10:58, giving 11:00. At 23:58:30 with a lead of 1, rounding gives
  // 23:59, plus one minute wraps to 0:00.
  const Case cases[] = {
      {10, 58, 45, 2, {11, 1}},  // the seconds past 29 add a minute
      {23, 59, 10, 2, {0, 1}},   // past midnight
      {10, 58, 29, 2, {11, 0}}, {10, 57, 30, 1, {10, 59}}, {23, 58, 30, 1, {0, 0}},
      {22, 59, 59, 2, {23, 2}}, {0, 0, 0, 1, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute << ":" << c.second << " lead " << c.lead);
    const POWER_ON_SCHEDULE s = NextPowerOn(c.hour, c.minute, c.second, c.lead);
    // Every call yields a single entry with the schedule enabled.
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.enabled, 1);
    EXPECT_EQ((Time{s.entries[0].hour, s.entries[0].minute}), c.expected);
    EXPECT_EQ(s.entries[0].weekdays, 0x7F);
  }
}

// The power-on schedules the BIOS driver received, in universal time.
std::vector<POWER_ON_SCHEDULE> SchedulesSent(const std::vector<std::string>& bios_log) {
  std::vector<POWER_ON_SCHEDULE> schedules;
  for (const std::string& line : bios_log) {
    // rfind with position 0 tests only for the prefix, so only lines that begin with this request
    // code and a space are decoded.
    if (line.rfind("0xC1344B13 ", 0) != 0) continue;
    // 11 is the length of that prefix: ten characters of code plus the space.
    const std::string hex = line.substr(11);
    std::string bytes;
    // Each pair of hex digits becomes one byte. A trailing odd digit is dropped, and std::stoi
    // throws on a non-hex pair.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    POWER_ON_SCHEDULE s{};
    // A line whose byte count differs from the struct size yields no schedule.
    if (bytes.size() != sizeof s) continue;
    // The bytes are copied raw, so the struct layout must match what the updater sent.
    std::memcpy(&s, bytes.data(), sizeof s);
    schedules.push_back(s);
  }
  return schedules;
}

// Builds the same one-entry schedule the updater would make for a local time and converts it with
// an offset of -19800 seconds, the 5:30 of kZone. This lets expected local times be compared with
// what the driver received.
Time Utc(Time local) {
  POWER_ON_SCHEDULE s{};
  s.count = 1;
  s.enabled = 1;
  // The initializer follows the entry's field order: minute, hour, then the weekday mask.
  s.entries[0] = {static_cast<uint8_t>(local.minute), static_cast<uint8_t>(local.hour), 0x7F};
  const POWER_ON_SCHEDULE utc = vorn::external::ToUniversalTime(s, -(5 * 3600 + 30 * 60));
  return {utc.entries[0].hour, utc.entries[0].minute};
}

class PowerOnTest : public ShutdownCommandsTest {
 protected:
  // Runs fn inside with the zone the schedules are checked in.
  int RunInZone(const std::function<void()>& fn) {
    // The lambda sets TZ inside the sandbox, so every localtime call there, including the
    // updater's own, uses the +5:30 zone.
    return sb_.Run([&fn] {
      setenv("TZ", kZone, 1);
      // tzset makes the new TZ take effect before fn reads the clock.
      tzset();
      fn();
    });
  }

  // Only the last schedule counts, because the BIOS log accumulates across the cases of a test.
  Time LastScheduled() {
    const std::vector<POWER_ON_SCHEDULE> sent = SchedulesSent(sb_.BiosLog());
    // {-1, -1} never equals a result of Utc, whose fields come from unsigned bytes.
    if (sent.empty()) return {-1, -1};
    const POWER_ON_SCHEDULE& s = sent.back();
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.enabled, 1);
    EXPECT_EQ(s.entries[0].weekdays, 0x7F);
    return {s.entries[0].hour, s.entries[0].minute};
  }
};

// In the installer environment the time comes from the BIOS clock, with one
// minute of lead.
TEST_F(PowerOnTest, InstallerTakesTheBiosClock) {
  desc_.installed = false;
  StartSandbox();
  struct Case {
    const char* clock;
    Time local;
  };
  // With one minute of lead: 10:58:45 rounds to 10:59 and becomes 11:00; 23:59:10 stays 23:59 and
  // wraps to 0:00; 07:15:29 stays 7:15 and becomes 7:16.
  const Case cases[] = {{"10:58:45", {11, 0}}, {"23:59:10", {0, 0}}, {"07:15:29", {7, 16}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    ASSERT_TRUE(sb_.SetBiosClock(c.clock));
    ASSERT_EQ(RunInZone([] { EXPECT_EQ(UPDTNextPowerOnSet(), 0); }), 0);
    EXPECT_EQ(LastScheduled(), Utc(c.local));
  }
  EXPECT_TRUE(RebootLog().empty());
}

// On the installed system the local time of the system clock counts, with
// two minutes of lead.
TEST_F(PowerOnTest, InstalledSystemTakesTheLocalTime) {
  StartSandbox();
  ASSERT_EQ(RunInZone([] {
              // The updater read the clock somewhere between before and after. If a minute turns
              // over during the call, either of the two computed results is correct.
              const std::time_t before = std::time(nullptr);
              ASSERT_EQ(UPDTNextPowerOnSet(), 0);
              const std::time_t after = std::time(nullptr);
              std::vector<Time> candidates;
              for (const std::time_t t : {before, after}) {
                std::tm local{};
                ASSERT_NE(localtime_r(&t, &local), nullptr);
                const POWER_ON_SCHEDULE s = NextPowerOn(local.tm_hour, local.tm_min, local.tm_sec, 2);
                candidates.push_back({s.entries[0].hour, s.entries[0].minute});
              }
              // The lambda runs inside the sandbox and cannot return values, so the candidates
              // reach the host through this file.
              WriteFile("/tmp/candidates", std::to_string(candidates[0].hour) + " " +
                                               std::to_string(candidates[0].minute) + " " +
                                               std::to_string(candidates[1].hour) + " " +
                                               std::to_string(candidates[1].minute));
            }),
            0);
  Time a{}, b{};
  // If the file is missing, value_or("") makes sscanf match fewer than 4 fields, and the assertion
  // fails.
  ASSERT_EQ(std::sscanf(sb_.ReadFile("/tmp/candidates").value_or("").c_str(), "%d %d %d %d", &a.hour,
                        &a.minute, &b.hour, &b.minute),
            4);
  const Time scheduled = LastScheduled();
  EXPECT_TRUE(scheduled == Utc(a) || scheduled == Utc(b)) << scheduled << " for " << a << " or " << b;
}

TEST_F(PowerOnTest, BiosFailuresAreReported) {
  desc_.installed = false;
  StartSandbox();
  struct Case {
    uint32_t request;
    const char* message;
  };
  const Case cases[] = {
      {0xC0074B05, "Failed to get current time."},
      {0xC1344B13, "Failed to set next power-on. please do it manually."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Clearing the log before each case leaves only that case's message to compare.
    ASSERT_TRUE(sb_.ClearSyslog());
    ASSERT_TRUE(sb_.SetBiosFailures({{c.request, 5}}));
    // Either failing request makes the call return -1 and log exactly its own message.
    ASSERT_EQ(sb_.Run([] { EXPECT_EQ(UPDTNextPowerOnSet(), -1); }), 0);
    EXPECT_EQ(RebootLog(), std::vector<std::string>{c.message});
  }
}

// Starts `/bin/sleep seconds` as a process this one does not own (so that it
// is reaped as soon as it ends) and names it in the daemon's pid file.
pid_t StartDaemon(int seconds) {
  // The pipe carries the grandchild's pid back to this process.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const pid_t daemon = fork();
    if (daemon == 0) {
      const std::string duration = std::to_string(seconds);
      execl("/bin/sleep", "sleep", duration.c_str(), static_cast<char*>(nullptr));
      // If exec fails, the grandchild exits at once with 127, and its pid is still reported.
      _exit(127);
    }
    (void)!write(fds[1], &daemon, sizeof daemon);
    _exit(0);
  }
  close(fds[1]);
  pid_t daemon = -1;
  // A short or failed read leaves the pid at -1, which the callers' ASSERT_GT(..., 1) rejects.
  if (read(fds[0], &daemon, sizeof daemon) != static_cast<ssize_t>(sizeof daemon)) daemon = -1;
  close(fds[0]);
  // Only the intermediate child is reaped here; the sleeping process is not a child of this one.
  waitpid(child, nullptr, 0);
  const std::string text = std::to_string(daemon) + "\n";
  // If the pid file cannot be opened, nothing is written; the tests create /var/run beforehand.
  if (std::FILE* f = std::fopen("/var/run/tolvd.pid", "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  return daemon;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(PowerOnTest, DaemonEndingDuringTheWaitIsNotKilled) {
  StartSandbox();
  ASSERT_EQ(sb_.Run([] {
    // The result is ignored because /var/run may already exist.
    mkdir("/var/run", 0755);
    ASSERT_GT(StartDaemon(2), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTNextPowerOnSet(), 0);
    const double took = SecondsSince(start);
    // The lower bound shows the call waited for the two-second process to end. The upper bound is
    // far below the eight or more seconds the case that sends a kill takes.
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 4.5);
  }),
            0);
  const std::vector<std::string> log = RebootLog();
  ASSERT_GE(log.size(), 2u);
  // The countdown starts at 5 and descends; the texts are compared exactly as logged.
  EXPECT_EQ(log[0], "Waiting for tolvd terminatation --- 5");
  EXPECT_EQ(log[1], "Waiting for tolvd terminatation --- 4");
  for (const std::string& line : log) EXPECT_NE(line, "Send SIGKILL to Tolvd");
}

TEST_F(PowerOnTest, DaemonStillRunningAfterFiveSecondsIsKilled) {
  StartSandbox();
  ASSERT_EQ(sb_.Run([] {
    mkdir("/var/run", 0755);
    const pid_t daemon = StartDaemon(600);
    ASSERT_GT(daemon, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTNextPowerOnSet(), 0);
    EXPECT_GE(SecondsSince(start), 8.0);
    // The process was reaped by its other parent, so once killed it does not linger as alive.
    EXPECT_EQ(VLIBCProcAlive(daemon), 0);
  }),
            0);
  // Five countdown lines from 5 down to 1, then the kill line, with nothing else in between.
  EXPECT_EQ(RebootLog(), (std::vector<std::string>{
                             "Waiting for tolvd terminatation --- 5", "Waiting for tolvd terminatation --- 4",
                             "Waiting for tolvd terminatation --- 3", "Waiting for tolvd terminatation --- 2",
                             "Waiting for tolvd terminatation --- 1", "Send SIGKILL to Tolvd"}));
}

// A pid file that names no real process, init itself, or holds a negative or
// out-of-range number leads to neither a wait nor a signal.
TEST_F(PowerOnTest, PidFileWithoutARealProcessIsIgnored) {
  StartSandbox();
  // The pid file contents tried: zero, init, negative values, a number beyond pid_t, text that is
  // not a number, and an empty file.
  for (const char* content : {"0\n", "1\n", "-1\n", "-7\n", "4294967295\n", "garbage\n", ""}) {
    SCOPED_TRACE(testing::Message() << "pid file [" << content << "]");
    ASSERT_TRUE(sb_.WriteFile("/var/run/tolvd.pid", content));
    ASSERT_TRUE(sb_.ClearSyslog());
    ASSERT_EQ(sb_.Run([] {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(UPDTNextPowerOnSet(), 0);
      // Finishing this fast shows no wait round was entered.
      EXPECT_LT(SecondsSince(start), 0.9);
    }),
              0);
    // No countdown or kill line appears.
    EXPECT_TRUE(RebootLog().empty());
  }
}

// Started as the reboot command the program schedules the power-on and
// switches the appliance off; under any other name it does nothing.
TEST_F(PowerOnTest, RebootHookByProgramName) {
  desc_.installed = false;
  StartSandbox();
  struct Case {
    const char* name;
    bool bios_refuses;
    int result;
    bool powered_off;
  };
  // Only a name whose last component is exactly "reboot" triggers the hook. A refused schedule
  // still returns 0 but skips poweroff. Names such as reboot.bak, rebooter, updater or a trailing
  // slash return 1 and change nothing.
  const Case cases[] = {
      {"/usr/bin/reboot", false, 0, true},
      {"reboot", false, 0, true},
      {"/usr/bin/reboot", true, 0, false},
      {"/sbin/reboot.bak", false, 1, false},
      {"reboot.bak", false, 1, false},
      {"updater", false, 1, false},
      {"/volume1/upd@te/updater", false, 1, false},
      {"/sbin/reboot/", false, 1, false},
      {"rebooter", false, 1, false},
  };
  ASSERT_TRUE(sb_.SetBiosClock("10:58:45"));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << (c.bios_refuses ? " (schedule refused)" : ""));
    // An empty failure list clears the refusal left by an earlier case.
    ASSERT_TRUE(sb_.SetBiosFailures(c.bios_refuses ? std::vector<std::pair<uint32_t, int>>{{0xC1344B13, 5}}
                                                   : std::vector<std::pair<uint32_t, int>>{}));
    (void)sb_.Remove("/usr/sbin/poweroff");
    // The poweroff script is recreated for each case; it only appends "off" to kPowerOffCalls.
    ASSERT_TRUE(sb_.WriteFile("/usr/sbin/poweroff",
                              std::string("#!/bin/sh\necho off >> ") + kPowerOffCalls + "\n", 0755));
    (void)sb_.Remove(kPowerOffCalls);
    // The BIOS log keeps growing across cases, so each case compares only its own increase.
    const size_t sent_before = SchedulesSent(sb_.BiosLog()).size();
    const std::string name = c.name;
    ASSERT_EQ(sb_.Run([&name, &c] { EXPECT_EQ(UPDTRebootHook(name.c_str()), c.result); }), 0);
    EXPECT_EQ(sb_.ReadFile(kPowerOffCalls).value_or(""), c.powered_off ? "off\n" : "");
    // A result of 0 means exactly one new schedule line. This includes the refused case, whose
    // request still appears in the log.
    EXPECT_EQ(SchedulesSent(sb_.BiosLog()).size(), sent_before + (c.result == 0 ? 1 : 0));
  }
  ASSERT_TRUE(sb_.ClearSyslog());
  // A null name returns -1 with a single log line.
  ASSERT_EQ(sb_.Run([] { EXPECT_EQ(UPDTRebootHook(nullptr), -1); }), 0);
  EXPECT_EQ(RebootLog(), std::vector<std::string>{"Invalid parameter."});
}

// The program itself, installed as the reboot command, does that job and
// nothing of an update's; under its own name it starts as the updater.
TEST_F(PowerOnTest, ProgramInstalledAsRebootPowersOff) {
  desc_.installed = false;
  StartSandbox();
  ASSERT_TRUE(sb_.SetBiosClock("10:58:45"));
  (void)sb_.Remove("/usr/sbin/poweroff");
  ASSERT_TRUE(sb_.WriteFile("/usr/sbin/poweroff",
                            std::string("#!/bin/sh\necho off >> ") + kPowerOffCalls + "\n", 0755));
  const std::string updater = std::string(sb::BuildDir()) + "/bin/updater";
  // The built updater is copied inside the sandbox, so it starts with /usr/bin/reboot as its
  // program name.
  ASSERT_EQ(sb_.Run({"/bin/cp", updater, "/usr/bin/reboot"}).exit_code, 0);

  const sb::RunResult run = sb_.Run({"/usr/bin/reboot"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(sb_.ReadFile(kPowerOffCalls).value_or(""), "off\n");
  EXPECT_EQ(SchedulesSent(sb_.BiosLog()).size(), 1u);
  // The absence of the update log file is what shows that no update ran.
  EXPECT_FALSE(sb_.Exists("/var/log/vornupdate.log")) << "no update was started";
}

}  // namespace
