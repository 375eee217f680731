// The appliance sandbox itself: isolation from the host, running commands
// and callables inside, and leaving nothing behind however it ends.
#include "tools/sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

namespace vs = vorn::sandbox;

// One fixed key, looked up in the host and in two sandboxes, so that a semaphore made under it in
// one place can be looked for in the others.
constexpr key_t kBootSemaphoreKey = 0x09335808;

// Returns a symbolic link's target, or an empty string when readlink fails or yields nothing;
// readlink does not terminate its result, so the returned length bounds the copy and one byte of
// the buffer is kept spare.
std::string Link(const std::string& path) {
  char target[256] = {};
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Boot partitions (one on a logged disk), a partitioned disk and a
// loop-backed volume: every kind of loop device and mount the sandbox makes.
vs::Description WithDevices() {
  vs::Description desc;
  desc.vornboot1 = vs::BlockDevice{};
  desc.vornboot1->write_log = true;
  desc.vornboot2 = vs::BlockDevice{};
  vs::Disk disk;
  // The second partition starts right where the first ends, 2048 + 20480 = 22528, and runs to
  // 22528 + 8192 - 1 = 30719, so the two never overlap.
  disk.partitions = {vs::Partition{.start = 2048,
                                   .sectors = 20480,
                                   .type = "83",
                                   .fs = vs::Fs::kExt4,
                                   .block_size = 1024,
                                   .files = {}},
                     vs::Partition{.start = 22528,
                                   .sectors = 8192,
                                   .type = "82",
                                   .fs = vs::Fs::kNone,
                                   .block_size = 4096,
                                   .files = {}}};
  desc.sda = disk;
  vs::Volume volume;
  volume.path = "/volume1";
  volume.fs = vs::VolumeFs::kExt4;
  volume.size_kib = 16384;
  desc.volumes = {volume};
  return desc;
}

// Leaves the boot partition mounted inside, as a run that is cut short would.
void MountBootPartition(vs::Sandbox& sb) {
  // The mount happens in a callable inside the sandbox; any failure there makes Run return
  // non-zero, and the outer ASSERT stops the calling test.
  ASSERT_EQ(sb.Run([] {
    ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
    ASSERT_EQ(mount("/dev/vornboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr), 0) << std::strerror(errno);
  }),
            0);
}

// The host as before, once the kernel has let go of the sandbox's devices
// (it does so as the sandbox's last process finishes, which may trail the
// owner's death a little).
void ExpectHostReleased(const vs::HostState& before, const std::string& id) {
  // The check polls every 5 ms, for up to 10 s, until no loop device's backing file names the
  // sandbox's id, and then compares once; on timeout the comparisons below report what is still
  // held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  vs::HostState after = vs::TakeHostState();
  const auto holds_sandbox_loop = [&](const vs::HostState& state) {
    for (const auto& [loop, backing] : state.loops) {
      if (backing.find(id) != std::string::npos) return true;
    }
    return false;
  };
  while (holds_sandbox_loop(after) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    after = vs::TakeHostState();
  }
  EXPECT_EQ(after.mountinfo, before.mountinfo);
  for (const auto& [loop, backing] : after.loops) EXPECT_EQ(backing.find(id), std::string::npos) << loop;
  // The host's own loop devices (not other sandboxes', which come and go
  // with tests running in parallel) are untouched.
  for (const auto& [loop, backing] : before.loops) {
    // Backing files containing "vsb" are taken as other sandboxes' and skipped; after.loops[loop]
    // yields an empty string for a device that vanished, so losing a host loop device fails the
    // check as well.
    if (backing.find("vsb") == std::string::npos) {
      EXPECT_EQ(after.loops[loop], backing) << loop;
    }
  }
}

TEST(SandboxIsolation, HasItsOwnNamespacesMountTableAndHostName) {
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(vs::Description{})) << sb.Error();
  // The host's namespace links are read here, outside the sandbox, and captured by reference, so
  // the callable compares them with its own; a link differs only when the sandbox has its own
  // namespace of that kind.
  std::map<std::string, std::string> host_ns;
  for (const char* ns : {"mnt", "ipc", "uts", "pid"}) host_ns[ns] = Link(std::string("/proc/self/ns/") + ns);
  const pid_t host_pid = getpid();
  EXPECT_EQ(sb.Run([&] {
    for (const auto& [ns, link] : host_ns) EXPECT_NE(Link("/proc/self/ns/" + ns), link) << ns;
    EXPECT_NE(getpid(), host_pid);
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    EXPECT_STREQ(name.nodename, "vornstation");
  }),
            0);
  utsname host{};
  ASSERT_EQ(uname(&host), 0);
  EXPECT_STRNE(host.nodename, "vornstation");

  const vs::RunResult mounts = sb.Run({"cat", "/proc/mounts"});
  ASSERT_EQ(mounts.exit_code, 0) << mounts.err << mounts.error;
  // rfind at position 0 checks that the tmpfs root is the first line of /proc/mounts; the later
  // entries begin with a newline, so they match only at the start of a line.
  EXPECT_EQ(mounts.out.rfind("tmpfs / tmpfs rw", 0), 0u) << mounts.out;
  for (const char* entry : {"\nproc /proc proc ", "\ntmpfs /dev tmpfs ", "\ndevpts /dev/pts devpts ",
                            "\noverlay /usr overlay "}) {
    EXPECT_NE(mounts.out.find(entry), std::string::npos) << entry << " in\n" << mounts.out;
  }
  // These kinds are present on a typical host and must not show through into the sandbox's table.
  for (const char* host_only : {"cgroup", "sysfs", "devtmpfs"}) {
    EXPECT_EQ(mounts.out.find(host_only), std::string::npos) << host_only << " in\n" << mounts.out;
  }
}

// The boot lock's key must reach neither the host nor another sandbox.
TEST(SandboxIsolation, SemaphoreOfOneSandboxIsInvisibleElsewhere) {
  // Recorded before any sandbox exists: -1 if the host has no semaphore under the key. The same
  // value must come back at the end.
  const int host_before = semget(kBootSemaphoreKey, 1, 0);
  vs::Sandbox first;
  vs::Sandbox second;
  ASSERT_TRUE(first.Start(vs::Description{})) << first.Error();
  ASSERT_TRUE(second.Start(vs::Description{})) << second.Error();
  // IPC_EXCL makes creation fail if the key already exists, so success shows the first sandbox's
  // IPC namespace started empty; the lookup in a second callable shows the semaphore outlives the
  // callable that made it.
  EXPECT_EQ(first.Run([] { EXPECT_GE(semget(kBootSemaphoreKey, 1, IPC_CREAT | IPC_EXCL | 0666), 0); }), 0);
  EXPECT_EQ(first.Run([] { EXPECT_GE(semget(kBootSemaphoreKey, 1, 0666), 0); }), 0);
  EXPECT_EQ(second.Run([] {
    EXPECT_EQ(semget(kBootSemaphoreKey, 1, 0666), -1);
    EXPECT_EQ(errno, ENOENT);
  }),
            0);
  EXPECT_EQ(semget(kBootSemaphoreKey, 1, 0), host_before);
}

TEST(SandboxIsolation, RefusesToStartWithoutRootInOneLine) {
  // The privileges are dropped in a forked child because setresuid to an unprivileged user cannot
  // be undone. The child ends with _exit, so no test-framework teardown runs there, and it reports
  // by exit status: 2 if the drop failed, 1 if Start succeeded or its error was not a single line
  // mentioning root.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    vs::Sandbox sb;
    const bool started = sb.Start(vs::Description{});
    const bool clear =
        sb.Error().find("needs root") != std::string::npos && sb.Error().find('\n') == std::string::npos;
    _exit(!started && clear ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

enum class Ending { kStop, kCommandCrashed, kInitKilled, kOwnerKilled };

// Starts a sandbox in a child process, mounts inside, and kills the child
// outright: nothing runs the sandbox's destructor. Returns the sandbox's id.
std::string StartInOwnerThatIsKilled() {
  // The child writes the sandbox's id into the pipe and then waits in pause until it is killed.
  int ids[2];
  if (pipe(ids) != 0) return "";
  const pid_t owner = fork();
  if (owner == 0) {
    close(ids[0]);
    vs::Sandbox sb;
    if (!sb.Start(WithDevices())) _exit(1);
    MountBootPartition(sb);
    if (write(ids[1], sb.Id().c_str(), sb.Id().size()) < 0) _exit(1);
    close(ids[1]);
    pause();
    _exit(0);
  }
  // The parent closes its write end first, so read sees end of file and an empty id is returned if
  // the child exits without writing, for example when Start fails.
  close(ids[1]);
  char id[64] = {};
  const ssize_t n = read(ids[0], id, sizeof id - 1);
  close(ids[0]);
  // SIGKILL ends the owner without any destructor or handler running, so only what the sandbox set
  // up in the kernel can release its devices.
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  return n > 0 ? std::string(id, static_cast<size_t>(n)) : "";
}

TEST(SandboxCleanup, HostIsUnchangedHoweverTheSandboxEnds) {
  const std::pair<Ending, const char*> endings[] = {
      {Ending::kStop, "stopped"},
      {Ending::kCommandCrashed, "command crashed"},
      {Ending::kInitKilled, "init killed"},
      {Ending::kOwnerKilled, "owning process killed"},
  };
  for (const auto& [ending, name] : endings) {
    SCOPED_TRACE(name);
    // The host is sampled afresh for each ending, so each case is compared with the state just
    // before it.
    const vs::HostState before = vs::TakeHostState();
    std::string id;
    if (ending == Ending::kOwnerKilled) {
      id = StartInOwnerThatIsKilled();
      ASSERT_FALSE(id.empty());
    } else {
      vs::Sandbox sb;
      ASSERT_TRUE(sb.Start(WithDevices())) << sb.Error();
      id = sb.Id();
      // Each reported loop device must be backed on the host by a file whose path contains the
      // sandbox's id, which is what ExpectHostReleased later waits to see gone.
      EXPECT_EQ(sb.LoopDevices().size(), 6u);
      for (const std::string& loop : sb.LoopDevices())
        EXPECT_NE(vs::TakeHostState().loops[loop].find(id), std::string::npos) << loop;
      MountBootPartition(sb);
      if (ending == Ending::kCommandCrashed) {
        // A death by signal reports the signal and sets exit_code to -1, so it cannot be mistaken
        // for an exit status.
        const vs::RunResult crash = sb.Run({"/bin/sh", "-c", "kill -SEGV $$"});
        EXPECT_EQ(crash.signal, SIGSEGV);
        EXPECT_EQ(crash.exit_code, -1);
      }
      if (ending == Ending::kInitKilled) {
        // With init gone, later commands must fail, yet Stop below must still end without an
        // error.
        ASSERT_EQ(kill(sb.InitPid(), SIGKILL), 0);
        EXPECT_FALSE(sb.Run({"/bin/true"}).ok());
      }
      sb.Stop();
      EXPECT_EQ(sb.Error(), "");
      EXPECT_FALSE(sb.Running());
    }
    ExpectHostReleased(before, id);
  }
}

TEST(SandboxCleanup, FailedStartLeavesNothing) {
  const vs::HostState before = vs::TakeHostState();
  vs::Description desc = WithDevices();
  // A relative file path makes Start fail. The description still asks for every kind of device, so
  // anything set up before the failure must be undone, and the id stays readable for the check.
  desc.files["relative/path"] = vs::File{"x"};
  vs::Sandbox sb;
  EXPECT_FALSE(sb.Start(desc));
  EXPECT_NE(sb.Error().find("not an absolute path: 'relative/path'"), std::string::npos) << sb.Error();
  EXPECT_FALSE(sb.Running());
  ExpectHostReleased(before, sb.Id());
}

TEST(SandboxRun, CommandsGetStatusOutputInputEnvironmentAndDirectory) {
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(vs::Description{})) << sb.Error();
  struct Case {
    std::vector<std::string> argv;
    std::string stdin_text;
    std::vector<std::string> env;
    std::string cwd;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
  } const cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "", {}, "/", 3, 0, "out\n", "err\n"},
      {{"cat"}, "typed\n", {}, "/", 0, 0, "typed\n", ""},
      {{"/bin/sh", "-c", "echo $VORN_X $PATH"},
       "",
       {"VORN_X=1"},
       "/",
       0,
       0,
       "1 /usr/sbin:/usr/bin:/sbin:/bin\n",
       ""},
      {{"pwd"}, "", {}, "/etc.defaults", 0, 0, "/etc.defaults\n", ""},
      {{"/bin/sh", "-c", "kill -SEGV $$"}, "", {}, "/", -1, SIGSEGV, "", ""},
      {{"no-such-program"}, "", {}, "/", 127, 0, "", "vorn-sandbox: cannot run no-such-program: not found\n"},
  };
  // The third case shows the given variable is added while PATH keeps the sandbox's default; a
  // missing program gives 127 and a message on stderr, not an error from Run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    vs::Command command;
    command.argv = c.argv;
    command.stdin_text = c.stdin_text;
    command.env = c.env;
    command.cwd = c.cwd;
    const vs::RunResult result = sb.Run(command);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  vs::Command sleeper;
  sleeper.argv = {"sleep", "10"};
  // A 100 ms limit against a ten-second sleep: the command is killed with SIGKILL and the result's
  // error says it timed out.
  sleeper.timeout_ms = 100;
  const vs::RunResult slow = sb.Run(sleeper);
  EXPECT_EQ(slow.signal, SIGKILL);
  EXPECT_NE(slow.error.find("timed out"), std::string::npos);
}

TEST(SandboxRun, CallableReportsFailuresExceptionsAndSignals) {
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(vs::Description{})) << sb.Error();
  // A callable's return value tells how it ended: 0 when it passes, 1 after a test failure inside
  // it, 2 for an uncaught exception, and 128 plus the signal number when it is killed.
  EXPECT_EQ(sb.Run([] { EXPECT_EQ(access("/initrd", F_OK), 0); }), 0);
  EXPECT_EQ(sb.Run([] { ADD_FAILURE() << "this failure inside the sandbox is expected by the test"; }), 1);
  EXPECT_EQ(sb.Run([] { throw std::runtime_error("expected by the test"); }), 2);
  EXPECT_EQ(sb.Run([] { raise(SIGKILL); }), 128 + SIGKILL);
  // A failure of the test so far does not count against a later callable.
  EXPECT_EQ(sb.Run([] {}), 0);
}

TEST(SandboxRun, NothingRunsInAStoppedSandbox) {
  vs::Sandbox sb;
  // Before Start, Run gives a fixed error instead of running anything; after Stop, a command fails
  // and a callable returns 127.
  EXPECT_EQ(sb.Run({"/bin/true"}).error, "the sandbox is not running");
  ASSERT_TRUE(sb.Start(vs::Description{})) << sb.Error();
  sb.Stop();
  EXPECT_FALSE(sb.Run({"/bin/true"}).ok());
  EXPECT_EQ(sb.Run([] {}), 127);
}

}  // namespace
