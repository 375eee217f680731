// A regular update that meets another holder of the boot lock: a process
// that has the boot partition mounted at "/tmp/bootmnt" when the updater
// starts. The updater must wait in the semaphore and take nothing from the
// holder, and its own releases must lower the install-flag count before
// they let anyone in. Nothing here is timed: the updater is stopped at each
// of its semaphore operations, and its wait is seen in the semaphore's
// count of waiters.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "lib/boot/boot_lock.h"
#include "tests/updater/boot_lock_probe.h"
#include "tests/updater/flash_fixture.h"
#include "tests/updater/syscall_filter.h"

namespace {

using vorn::test::AtSemop;
using vorn::test::BootMountId;
using vorn::test::SemStop;

class UpdateBootLockTest : public vorn::test::UpdateTest {};

TEST_F(UpdateBootLockTest, RegularUpdateWaitsForALiveHolderAndLeavesItsMount) {
  ASSERT_TRUE(sb_.Start(desc_)) << sb_.Error();
  const int ran = sb_.Run([] {
    const vorn::mkpatch::Options options = vorn::test::PatchFor();
    ASSERT_NO_FATAL_FAILURE(vorn::test::BuildPatch(options));
    struct Shared {
      uint64_t holderMount;  // the holder's mount, as it mounted it
      int holderKept;        // the holder still had it when it let go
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
      shared->holderKept = BootMountId() == shared->holderMount;
      _exit(VORNBootPartitionUnmount());
    }
    char byte = 0;
    ASSERT_EQ(read(mounted[0], &byte, 1), 1);

    // The patch's own program, as the web interface starts it.
    const std::string program = options.out + "/updater";
    vorn::test::StoppingChild updater({SYS_semop, SYS_semtimedop}, [&program] {
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
      char* env[] = {path, nullptr};
      if (chdir("/") != 0) return 126;
      execve(argv[0], argv, env);
      return 127;
    });
    ASSERT_TRUE(updater.started()) << "no seccomp listener";
    std::vector<SemStop> stops;
    seccomp_notif stop;
    ASSERT_TRUE(updater.NextStop(&stop)) << "the updater ended without asking for the boot lock";
    stops.push_back(AtSemop(stop));
    EXPECT_EQ(BootMountId(), shared->holderMount)
        << "the holder's mount went before the updater had the lock";
    updater.Continue(stop);
    while (vorn::test::BootSemWaiters() != 1 && updater.Running()) sched_yield();
    EXPECT_EQ(vorn::test::BootSemWaiters(), 1) << "the updater did not wait for the holder";
    ASSERT_EQ(write(go[1], "g", 1), 1);

    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(shared->holderKept, 1) << "the holder lost its mount while it held the lock";
    while (updater.NextStop(&stop)) {
      stops.push_back(AtSemop(stop));
      updater.Continue(stop);
    }
    EXPECT_EQ(updater.Wait(), 0);

    // The holder's count is up while the updater first asks; after that
    // each of the updater's holds raises it after its wait and lowers it
    // before its signal, so no stop sees any.
    const std::string bytes =
        vorn::test::ReadFile(std::string(vorn::sandbox::kEmulatorState) + "/install_flag.log");
    std::string holds;
    std::vector<SemStop> expected = {{-1, 1}};
    for (size_t hold = 0; hold < std::max<size_t>(bytes.size() / 2, 2); ++hold) {
      holds += "10";
      if (hold == 0) continue;  // the holder's
      if (hold > 1) expected.push_back({-1, 0});
      expected.push_back({1, 0});
    }
    EXPECT_EQ(bytes, holds);
    EXPECT_EQ(stops, expected);
    EXPECT_EQ(vorn::test::BootSemValue(), 1);
    munmap(map, sizeof(Shared));
  });
  EXPECT_EQ(ran, 0);

  // And the update itself went through.
  EXPECT_EQ(vorn::test::ProgressRecord(Progress()), "R:0");
  const auto patch = PatchFiles();
  const auto boot = Partition("/dev/vornboot2");
  ASSERT_TRUE(boot.contains("zImage"));
  EXPECT_TRUE(boot.at("zImage") == patch.at("zImage"));
  EXPECT_EQ(sb_.InstallFlagCount(), 0);
}

}  // namespace
