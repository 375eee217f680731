// The boot-partition lock and mounts, inside the appliance sandbox: real
// loop-backed boot partitions, a private IPC namespace (so the semaphore set
// starts out absent) and the emulated install flag.
#include "lib/boot/boot_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/updater/boot_lock_probe.h"
#include "tests/updater/syscall_filter.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::test::ReadFile;

namespace sb = vorn::sandbox;

using vorn::test::AtSemop;
using vorn::test::BootMountId;
using vorn::test::SemStop;

constexpr char kMountPoint[] = "/tmp/bootmnt";

int SemValue() { return vorn::test::BootSemValue(); }
int SemWaiters() { return vorn::test::BootSemWaiters(); }

// Which partition is mounted at the mount point: the marker file each holds.
std::string Mounted() { return ReadFile(std::string(kMountPoint) + "/which"); }

// One mount(2) call of a traced process: the file system type and its
// result (0 or -errno).
struct MountCall {
  std::string type;
  long result = 0;
  bool operator==(const MountCall&) const = default;
};

std::string ReadTraceeString(pid_t pid, uint64_t address) {
  char text[32] = {};
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return "?";
  const ssize_t n = pread(mem, text, sizeof text - 1, static_cast<off_t>(address));
  close(mem);
  return n > 0 ? std::string(text, strnlen(text, static_cast<size_t>(n))) : "?";
}

// Runs body in a child traced at every system call and lists its mount
// calls in order; *result is what body returned.
std::vector<MountCall> TraceMounts(const std::function<int()>& body, int* result) {
  std::vector<MountCall> calls;
  const pid_t pid = fork();
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(100);
    raise(SIGSTOP);
    _exit(body() & 0xFF);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    ADD_FAILURE() << "cannot start the traced child";
    return calls;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int forward = 0;
  bool inMount = false;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, forward) != 0) break;
    forward = 0;
    if (waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      forward = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_mount) {
      calls.push_back({ReadTraceeString(pid, info.entry.args[2]), 0});
      inMount = true;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inMount) {
      calls.back().result = info.exit.rval;
      inMount = false;
    }
  }
  *result = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : 1000;
  return calls;
}

class BootLock : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!sb::CanRun(&why)) GTEST_SKIP() << "no appliance sandbox here: " << why;
  }

  void Start(sb::Fs bootFs = sb::Fs::kExt2) {
    sb::Description desc;
    desc.vornboot1 = sb::BlockDevice{.fs = sb::Fs::kExt2, .files = {{"/which", {"factory"}}}};
    desc.vornboot2 = sb::BlockDevice{.fs = bootFs, .files = {{"/which", {"boot"}}}};
    desc.md0 = sb::BlockDevice{.fs = sb::Fs::kExt2, .files = {{"/which", {"md0"}}}};
    desc.stand_ins = false;
    ASSERT_TRUE(sandbox_.Start(desc)) << sandbox_.Error();
    ASSERT_TRUE(sandbox_.EmulatorRunning());
  }

  // Runs fn inside the appliance; its expectations count as this test's.
  void Inside(const std::function<void()>& fn) { EXPECT_EQ(sandbox_.Run(fn), 0); }

  // The system-log texts of this module.
  std::vector<std::string> ModuleLines() {
    std::vector<std::string> lines;
    for (const auto& line : sandbox_.SyslogLines()) {
      if (line.text.rfind("boot/boot_lock(", 0) == 0) lines.push_back(line.text);
    }
    return lines;
  }

  sb::Sandbox sandbox_;
};

// A fresh appliance has no semaphore set: the first lock makes it at 1 and
// takes it. Each partition mounts alone, the count goes up and down around
// each hold.
TEST_F(BootLock, FirstLockCreatesTheSetAndEachMountHoldsIt) {
  Start();
  Inside([] {
    EXPECT_EQ(SemValue(), -1);
    ASSERT_EQ(VORNBootLock(), 1);
    EXPECT_EQ(SemValue(), 0);
    ASSERT_EQ(VORNBootUnlock(), 1);
    EXPECT_EQ(SemValue(), 1);

    const std::pair<std::function<int()>, std::string> mounts[] = {
        {VORNBootPartitionMount, "boot"},
        {VORNFactoryPartitionMount, "factory"},
        {[] { return VORNBootDeviceMount(nullptr, 1); }, "boot"},
    };
    for (const auto& [mount, which] : mounts) {
      ASSERT_EQ(mount(), 0) << which;
      EXPECT_EQ(Mounted(), which);
      EXPECT_EQ(SemValue(), 0);
      EXPECT_EQ(VORNBootPartitionUnmount(), 0);
      EXPECT_EQ(SemValue(), 1);
      EXPECT_EQ(Mounted(), "") << "still mounted after " << which;
    }
  });
  EXPECT_EQ(sandbox_.InstallFlagBytes(), "10101010");
  EXPECT_EQ(sandbox_.InstallFlagCount(), 0);
  EXPECT_EQ(ModuleLines(), std::vector<std::string>{});
}

// A second process asking for the partition blocks in the semaphore until
// the first one has unmounted and released it, and takes nothing from the
// first before: the holder's mount is still its own when it lets go. Each
// semaphore operation of the second is stopped on its way in, which shows
// that the count goes up only once the wait is over and down before the
// signal lets anyone in.
TEST_F(BootLock, SecondMounterWaitsUntilTheFirstUnmounts) {
  Start();
  Inside([] {
    struct Shared {
      uint64_t holderMount;  // the holder's mount, as it mounted it
      int holderKept;        // the holder still had it when it let go
      int secondReturned;    // the second's mount has returned
      char secondSaw[16];
    };
    void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* shared = new (map) Shared{};
    int mounted[2];
    int go[2];
    ASSERT_EQ(pipe(mounted), 0);
    ASSERT_EQ(pipe(go), 0);

    const pid_t holder = fork();
    if (holder == 0) {
      if (VORNBootPartitionMount() != 0) _exit(1);
      shared->holderMount = BootMountId();
      char byte = 'm';
      (void)!write(mounted[1], &byte, 1);
      (void)!read(go[0], &byte, 1);
      shared->holderKept =
          BootMountId() == shared->holderMount && Mounted() == "boot" && shared->secondReturned == 0;
      _exit(VORNBootPartitionUnmount());
    }
    char byte = 0;
    ASSERT_EQ(read(mounted[0], &byte, 1), 1);

    vorn::test::StoppingChild second({SYS_semop, SYS_semtimedop}, [shared] {
      const int result = VORNBootPartitionMount();
      shared->secondReturned = 1;
      const std::string saw = Mounted();
      std::strncpy(shared->secondSaw, saw.c_str(), sizeof shared->secondSaw - 1);
      return result == 0 ? VORNBootPartitionUnmount() : 1;
    });
    ASSERT_TRUE(second.started()) << "no seccomp listener";
    std::vector<SemStop> stops;
    seccomp_notif stop;
    ASSERT_TRUE(second.NextStop(&stop));
    stops.push_back(AtSemop(stop));
    EXPECT_EQ(BootMountId(), shared->holderMount) << "the holder's mount went before the second had the lock";
    second.Continue(stop);
    // Parked in the semaphore, not anywhere else.
    while (SemWaiters() != 1 && second.Running()) sched_yield();
    EXPECT_EQ(SemWaiters(), 1);
    EXPECT_EQ(shared->secondReturned, 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);

    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(shared->holderKept, 1) << "the holder lost its mount while it held the lock";
    while (second.NextStop(&stop)) {
      stops.push_back(AtSemop(stop));
      second.Continue(stop);
    }
    EXPECT_EQ(second.Wait(), 0);
    // The holder's count was still up while the second asked.
    EXPECT_EQ(stops, (std::vector<SemStop>{{-1, 1}, {1, 0}}));
    EXPECT_STREQ(shared->secondSaw, "boot");
    EXPECT_EQ(SemValue(), 1);
    munmap(map, sizeof(Shared));
  });
  EXPECT_EQ(sandbox_.InstallFlagBytes(), "1010");
}

// Mounts left behind by runs that were killed (here both partitions, one
// over the other) are cleared once the lock is held, each with a line; then
// the boot partition mounts.
TEST_F(BootLock, MountsLeftByAnEndedRunAreCleared) {
  Start();
  Inside([] {
    ASSERT_EQ(mkdir(kMountPoint, 0755), 0);
    for (const char* device : {"/dev/vornboot2", "/dev/vornboot1"}) {
      ASSERT_EQ(mount(device, kMountPoint, "ext2", MS_SILENT, nullptr), 0) << std::strerror(errno);
    }
    ASSERT_EQ(Mounted(), "factory");
    ASSERT_EQ(VORNBootPartitionMount(), 0);
    EXPECT_EQ(Mounted(), "boot");
    EXPECT_EQ(VORNBootPartitionUnmount(), 0);
    EXPECT_EQ(Mounted(), "");
    EXPECT_EQ(SemValue(), 1);
  });
  const auto lines = ModuleLines();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("): unmount /tmp/bootmnt left mounted by an ended run"), std::string::npos) << line;
  }
  EXPECT_EQ(sandbox_.InstallFlagBytes(), "10");
}

// Only a boot partition left mounted there is cleared. Anything else found at
// the mount point (a tmpfs, another disk, also under a left boot partition)
// is someone else's and stays: the partition mounts over it, and its
// unmount uncovers it again.
TEST_F(BootLock, OnlyBootPartitionsLeftMountedAreCleared) {
  Start();
  struct Case {
    const char* what;
    std::vector<std::string> below;  // mounted at the mount point first, in order
    std::string after;               // what the mount point shows after the unmount
    size_t cleared;                  // "left mounted" lines
  };
  const Case cases[] = {
      {"a tmpfs", {"tmpfs"}, "tmpfs", 0},
      {"another disk", {"/dev/md0"}, "md0", 0},
      {"a left factory partition over a tmpfs", {"tmpfs", "/dev/vornboot1"}, "tmpfs", 1},
      {"a tmpfs over a left boot partition", {"/dev/vornboot2", "tmpfs"}, "tmpfs", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sandbox_.ClearSyslog());
    Inside([&] {
      ASSERT_EQ(mkdir(kMountPoint, 0755), 0);
      for (const std::string& what : c.below) {
        if (what == "tmpfs") {
          ASSERT_EQ(mount("tmpfs", kMountPoint, "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
          const int marker = open("/tmp/bootmnt/which", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          ASSERT_GE(marker, 0);
          ASSERT_EQ(write(marker, "tmpfs", 5), 5);
          close(marker);
        } else {
          ASSERT_EQ(mount(what.c_str(), kMountPoint, "ext2", MS_SILENT, nullptr), 0) << std::strerror(errno);
        }
      }
      ASSERT_EQ(VORNBootPartitionMount(), 0);
      EXPECT_EQ(Mounted(), "boot");
      EXPECT_EQ(VORNBootPartitionUnmount(), 0);
      EXPECT_EQ(Mounted(), c.after);
      EXPECT_EQ(SemValue(), 1);
      while (umount2(kMountPoint, 0) == 0) {
      }
      EXPECT_EQ(rmdir(kMountPoint), 0);
    });
    const auto lines = ModuleLines();
    EXPECT_EQ(lines.size(), c.cleared) << testing::PrintToString(lines);
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("): unmount /tmp/bootmnt left mounted by an ended run"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(sandbox_.InstallFlagBytes(), "10101010");
}

// A mount still in use there (a file open in it) is not taken away: the
// mount fails at once with EBUSY, tries no second type and gives the lock
// back.
TEST_F(BootLock, BusyMountPointFailsAtOnceAndReleases) {
  Start();
  Inside([] {
    ASSERT_EQ(mkdir(kMountPoint, 0755), 0);
    ASSERT_EQ(mount("/dev/vornboot2", kMountPoint, "ext2", MS_SILENT, nullptr), 0) << std::strerror(errno);
    const int busy = open("/tmp/bootmnt/which", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    int result = 0;
    const auto calls = TraceMounts(VORNBootPartitionMount, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(calls, (std::vector<MountCall>{{"ext2", -EBUSY}}));
    EXPECT_EQ(SemValue(), 1);
    close(busy);
    EXPECT_EQ(umount2(kMountPoint, 0), 0);
    EXPECT_EQ(Mounted(), "");
  });
  const auto lines = ModuleLines();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("): unmount /tmp/bootmnt left mounted by an ended run"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("): failed to umount /tmp/bootmnt (errno:" + std::to_string(EBUSY) + ")"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(sandbox_.InstallFlagBytes(), "10");
}

// A partition that is not ext2: the silent ext2 attempt, then vfat, whose
// failure (this kernel has no vfat) is the one message.
TEST_F(BootLock, PartitionThatIsNotExt2GetsTheVfatAttempt) {
  Start(sb::Fs::kNone);
  Inside([] {
    int result = 0;
    const auto calls = TraceMounts(VORNBootPartitionMount, &result);
    EXPECT_EQ(result, -1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].type, "ext2");
    EXPECT_LT(calls[0].result, 0);
    EXPECT_EQ(calls[1].type, "vfat");
    EXPECT_EQ(calls[1].result, -ENODEV);
    EXPECT_EQ(SemValue(), 1);
    // The failed mount held nothing: the factory partition mounts next.
    ASSERT_EQ(VORNFactoryPartitionMount(), 0);
    EXPECT_EQ(Mounted(), "factory");
    EXPECT_EQ(VORNFactoryPartitionUnmount(), 0);
  });
  const auto lines = ModuleLines();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("): failed to mount boot device /dev/vornboot2 /tmp/bootmnt (errno:"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("(errno:" + std::to_string(ENODEV) + ")"), std::string::npos) << lines[0];
  EXPECT_EQ(sandbox_.InstallFlagBytes(), "1010");
}

// An unmount that the kernel refuses still releases the lock and reports
// success; the partition stays mounted for whoever cleans up.
TEST_F(BootLock, FailedUmountStillReleasesAndReturnsZero) {
  Start();
  Inside([] {
    ASSERT_EQ(VORNBootPartitionMount(), 0);
    const int busy = open("/tmp/bootmnt/which", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(chdir(kMountPoint), 0);
    EXPECT_EQ(VORNBootPartitionUnmount(), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(Mounted(), "boot");
    ASSERT_EQ(chdir("/"), 0);
    close(busy);
    EXPECT_EQ(umount2(kMountPoint, 0), 0);
  });
  EXPECT_EQ(sandbox_.InstallFlagBytes(), "10");
  EXPECT_EQ(sandbox_.InstallFlagCount(), 0);
}

// The kernel gives back the semaphore of a holder that was killed; the
// install-flag count it raised stays raised.
TEST_F(BootLock, KilledHolderDoesNotBlockTheNext) {
  Start();
  Inside([] {
    int mounted[2];
    ASSERT_EQ(pipe(mounted), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      if (VORNBootLock() != 1) _exit(1);
      (void)!write(mounted[1], "l", 1);
      pause();
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(mounted[0], &byte, 1), 1);
    EXPECT_EQ(SemValue(), 0);
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_EQ(SemValue(), 1) << "the holder's wait was not undone";
    ASSERT_EQ(VORNBootPartitionMount(), 0);
    EXPECT_EQ(Mounted(), "boot");
    EXPECT_EQ(VORNBootPartitionUnmount(), 0);
  });
  EXPECT_EQ(sandbox_.InstallFlagBytes(), "110");
  EXPECT_EQ(sandbox_.InstallFlagCount(), 1);
}

// A symbolic link or someone else's directory planted at the mount point is
// never mounted over, and the lock is given back.
TEST_F(BootLock, PlantedMountPointIsRefused) {
  Start();
  Inside([] {
    ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
    ASSERT_EQ(symlink("/tmp/elsewhere", kMountPoint), 0);
    EXPECT_EQ(VORNBootPartitionMount(), -1);
    EXPECT_EQ(ReadFile("/tmp/elsewhere/which"), "");
    EXPECT_EQ(SemValue(), 1);

    ASSERT_EQ(unlink(kMountPoint), 0);
    ASSERT_EQ(mkdir(kMountPoint, 0777), 0);
    ASSERT_EQ(chown(kMountPoint, 1000, 100), 0);
    EXPECT_EQ(VORNBootPartitionMount(), -1);
    EXPECT_EQ(Mounted(), "");
    EXPECT_EQ(SemValue(), 1);
  });
  EXPECT_EQ(sandbox_.InstallFlagBytes(), "1010");
}

// A mount that cannot begin, for want of a mount point or of the lock
// itself, holds nothing afterwards.
TEST_F(BootLock, MountThatCannotBeginHoldsNothing) {
  Start();
  ASSERT_TRUE(sandbox_.ClearSyslog());
  Inside([] {
    const int file = open(kMountPoint, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
    EXPECT_EQ(VORNBootPartitionMount(), -1);
    EXPECT_EQ(SemValue(), 1);
    ASSERT_EQ(unlink(kMountPoint), 0);

    // No install flag: the lock is given back and the mount never tried.
    ASSERT_EQ(umount2("/proc/sys/kernel/vorn_install_flag", MNT_DETACH), 0);
    ASSERT_EQ(unlink("/proc/sys/kernel/vorn_install_flag"), 0);
    EXPECT_EQ(VORNBootPartitionMount(), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(Mounted(), "");
  });
  const auto lines = ModuleLines();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("): failed to mkdir."), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("): failed to open /proc/sys/kernel/vorn_install_flag"), std::string::npos)
      << lines[1];
  EXPECT_EQ(sandbox_.InstallFlagBytes(), "10");
}

}  // namespace
