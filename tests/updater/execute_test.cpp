// The shell-command runner, the unmount flavours and the root partition at
// "/tmpRoot", inside a sandbox with a partitioned system disk.
#include "updater/execute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/updater_sandbox.h"
#include "updater/updater.h"

namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

using vorn::test::ReadText;

// How many file systems are mounted at "/tmpRoot".
int RootMounts() {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  int count = 0;
  while (std::getline(mounts, line)) {
    if (line.find(" /tmpRoot ") != std::string::npos) ++count;
  }
  return count;
}

class ExecuteTest : public vorn::test::UpdaterSandboxTest {
 protected:
  std::vector<std::string> ExecuteLog() { return vorn::test::LogTexts(sb_.SyslogLines(), "execute"); }
};

TEST_F(ExecuteTest, ExecuteTellsSuccessFromFailure) {
  StartSandbox();
  ASSERT_EQ(sb_.Run([] {
    EXPECT_EQ(UPDTExecute("true"), 0);
    EXPECT_EQ(UPDTExecute("exit 3"), -1);
    // A shell ended by a signal did not succeed.
    EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);
    EXPECT_EQ(UPDTExecute(nullptr), -1);
  }),
            0);
  EXPECT_THAT(
      ExecuteLog(),
      ElementsAre(MatchesRegex("UPDTExecute\\([0-9]+\\): failed to execute cmd=\\[exit 3\\], ret = 3"),
                  MatchesRegex("UPDTExecute\\([0-9]+\\): failed to execute cmd=\\[kill -9 \\$\\$\\], "
                               "ret = 137")));
}

// "/bin/umount" replaced by a recorder: the flavour follows the environment,
// and the path reaches it as one word whatever it holds.
TEST_F(ExecuteTest, UmountIsForcedOnlyInTheInstallerEnvironment) {
  desc_.files["/usr/bin/umount"] = {"#!/bin/sh\nprintf '%s\\n' \"$@\" > /tmp/umount.args\nexit 7\n", 0755};
  StartSandbox();
  ASSERT_EQ(sb_.Run([] {
    EXPECT_EQ(UPDTUmount("/mnt/a b'c;reboot"), 7);
    EXPECT_EQ(ReadText("/tmp/umount.args"), "-R\n/mnt/a b'c;reboot\n");
    UPDTSettingsGet()->isNetworkInstall = 1;
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 7);
    EXPECT_EQ(ReadText("/tmp/umount.args"), "-f\n/tmpRoot\n");
    EXPECT_EQ(UPDTUmount(nullptr), 255);
    EXPECT_EQ(UPDTUmount(std::string(1100, 'x').c_str()), 255);  // not cut into another path
  }),
            0);
  EXPECT_THAT(ExecuteLog(), testing::IsEmpty());
}

TEST_F(ExecuteTest, MountRootPartitionOnlyOnce) {
  desc_.sda->partitions[1].fs = vorn::sandbox::Fs::kExt4;
  StartSandbox();
  ASSERT_EQ(sb_.Run([] {
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
    EXPECT_NE(ReadText("/tmpRoot/etc.defaults/VERSION").find("buildnumber"), std::string::npos);
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
    EXPECT_EQ(RootMounts(), 1);
    // Another device is mounted on top.
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda2"), 0);
    EXPECT_EQ(RootMounts(), 2);
    // No file system: mount's own status comes back.
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda3"), 32);
    EXPECT_EQ(RootMounts(), 2);
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
    EXPECT_EQ(RootMounts(), 0);
  }),
            0);
  EXPECT_THAT(ExecuteLog(), ElementsAre("already mounted. dev=/dev/sda1, path=/tmpRoot",
                                        "mount root partition failed. devPath=/dev/sda3, path=/tmpRoot"));
}

TEST_F(ExecuteTest, MountRootPartitionNeedsItsMountPoint) {
  desc_.files["/tmpRoot"] = {"a file where the mount point belongs", 0644};
  StartSandbox();
  ASSERT_EQ(sb_.Run([] { EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 1); }), 0);
  EXPECT_THAT(ExecuteLog(), ElementsAre("fail to make directory :/tmpRoot"));
}

}  // namespace
