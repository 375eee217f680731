// The upgrade analysis inside an appliance sandbox: every refusal through the
// built program (exit status, progress record, message file, log lines), and
// the room checks against real block devices, partition tables and volumes.
#include "updater/analyze.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/key_values.h"
#include "tests/support/updater_sandbox.h"
#include "updater/updater.h"
#include "updater/updater_util.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Matcher;
using testing::Not;
using testing::StartsWith;
using vorn::sandbox::KeyValues;
using vorn::sandbox::KeyValueText;
using vorn::test::ReadText;
using vorn::test::With;
using vorn::test::Without;
using vorn::test::WriteFile;

constexpr char kPatchDir[] = "/patch";
constexpr char kProgram[] = "/patch/updater";
// The system's unique name; the "other model" case logs it as the Org Unique that a patch must
// match.
constexpr char kUnique[] = "vornstation_x86_64_vs920p";
// Expected in full in the message file whenever the system partition or RAID device lacks room.
constexpr char kSystemVolumeMessage[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";
// Precedes the names of blocking packages in the message. In the "incompatible package" case, the
// package "PeloriDustan" is listed after it as "Pelori".
constexpr char kPackageHeading[] =
    "<span style=\"color:red\">The following installed packages are not supported in Quenda 6.0. You must "
    "uninstall/disable the packages below before upgrading to Quenda 6.0.</span><br><br>";

// The patch's VERSION: release 6.0 build 7400 for this model, small archives.
KeyValues PatchVersion() {
  // Build 7400 is above the 7300 that AnalyzeTest gives the system, so the build gate passes by
  // default. The extract sizes are small enough that the room checks also pass unless a case
  // raises them.
  return {{"majorversion", "6"},
          {"minorversion", "0"},
          {"buildphase", "1"},
          {"buildnumber", "7400"},
          {"productversion", "6.0"},
          {"unique", kUnique},
          {"extractsize", "102400"},
          {"packageextractsize", "10240"},
          {"indexdbextractsize", "1024"},
          {"vornhdpackimgextractsize", "1024"}};
}

// Called from code running inside the sandbox, so it writes the sandbox's /patch.
void WritePatch(const KeyValues& pairs) { WriteFile("/patch/VERSION", KeyValueText(pairs)); }

// The analysis as the driver calls it, from the patch in /patch.
int Analyze(int isNetworkInstall) {
  UPDT_SETTINGS* settings = UPDTSettingsGet();
  // snprintf truncates the path to the buffer and always NUL-terminates it.
  std::snprintf(settings->szUpdateDir, sizeof settings->szUpdateDir, "%s", kPatchDir);
  settings->isNetworkInstall = isNetworkInstall;
  // The patch details are filled in and discarded; callers look only at the returned code.
  PATCH_VERSION_INFO patch = {};
  return UPDTAnalyze(isNetworkInstall, &patch);
}

// Devices and partitions without a file system: only their sizes count.
vorn::sandbox::BlockDevice RawDevice(uint64_t sizeKiB) {
  vorn::sandbox::BlockDevice device;
  device.size_kib = sizeKiB;
  device.fs = vorn::sandbox::Fs::kNone;
  return device;
}

// Start and length are counted in sectors.
vorn::sandbox::Partition RawPartition(uint64_t start, uint64_t sectors) {
  vorn::sandbox::Partition partition;
  partition.start = start;
  partition.sectors = sectors;
  partition.type = "fd";
  return partition;
}

bool Mounted(const std::string& path) {
  // The spaces around the path match only the whole mount-point field, so a mount at "/tmpRootX"
  // is not taken for "/tmpRoot".
  return ReadText("/proc/self/mounts").find(" " + path + " ") != std::string::npos;
}

class AnalyzeTest : public vorn::test::UpdaterSandboxTest {
 protected:
  AnalyzeTest() {
    // This system build sits below the patch's 7400, so the build gate lets the default patch
    // through.
    desc_.version = With(desc_.version, "buildnumber", "7300");
    desc_.dirs.push_back(kPatchDir);
  }

  void Start() {
    StartSandbox();
    // The built updater is run from inside the patch directory, as kProgram.
    ASSERT_EQ(sb_.Run({"/bin/ln", "-s", vorn::test::UpdaterPath(), kProgram}).exit_code, 0);
  }

  // Clears the logs and output files between cases, so each case sees only its own run. Remove
  // results are ignored because a previous case may not have written these files.
  void Reset() {
    ASSERT_TRUE(sb_.ClearSyslog());
    for (const char* path : {"/tmp/update.progress", "/tmp/update.message", "/var/log/vornupdate.log"}) {
      (void)sb_.Remove(path);
    }
  }

  // "module: text" of the error lines of the analysis, the readers and the
  // gate, and the driver, in the order logged.
  std::vector<std::string> Log() {
    // Only LOG_ERR lines whose text has both a colon and a blank are kept. The module is the text
    // before the first colon, and the rest starts after the first blank. For example, "analyze:
    // CheckPackageSize, err=-1" gives module "analyze" and the text "CheckPackageSize, err=-1".
    std::vector<std::string> lines;
    for (const auto& line : sb_.SyslogLines()) {
      const size_t colon = line.text.find(':');
      const size_t blank = line.text.find(' ');
      if (line.priority != LOG_ERR || colon == std::string::npos || blank == std::string::npos) continue;
      const std::string module = line.text.substr(0, colon);
      if (module != "analyze" && module != "updater_util" && module != "updater" && module != "execute")
        continue;
      lines.push_back(module + ": " + line.text.substr(blank + 1));
    }
    return lines;
  }

  std::string Message() { return sb_.ReadFile("/tmp/update.message").value_or("<none>"); }
};

// Each refusal ends the run at once with its code under stage A, the reason
// in the message file where the user can act on it, and nothing touched.
TEST_F(AnalyzeTest, EveryRefusalEndsTheUpdateUnderStageA) {
  // The RAID case reads its room from this 20480 KiB device.
  desc_.md0 = RawDevice(20480);
  Start();
  // The unchanged system files; each case starts from these and changes one key at most.
  const KeyValues system = desc_.version;
  const KeyValues vorninfo = desc_.vorninfo;
  struct Case {
    const char* name;
    int code;
    KeyValues patch;  // empty: no VERSION at all
    KeyValues system;
    KeyValues vorninfo;
    std::vector<std::string> packages;
    std::vector<std::string> lines;  // between the start line and the driver's own
    std::string message;             // the message file; "<none>" when not written
    const char* upgradeLine;         // the gate's update log line, when it let the patch pass
  };
  const std::string gatePassed = "updater_util: orgBuildNumber = 7300, newBuildNumber=7400";
  // The room cases compare the available size against the extract size plus a 10240 KiB margin.
  // 2480001 + 10240 = 2490241 exceeds the partition's 2490240 KiB. On RAID, 10241 + 10240 = 20481
  // exceeds md0's 20480. The last two cases run on build 7277, where the package checks are made.
  const Case cases[] = {
      {"no patch VERSION",
       7,
       {},
       system,
       vorninfo,
       {},
       {"updater_util: the file [/patch/VERSION]"},
       "<none>",
       nullptr},
      {"patch without unique",
       9,
       Without(PatchVersion(), "unique"),
       system,
       vorninfo,
       {},
       {},
       "<none>",
       nullptr},
      {"system partition short",
       16,
       With(PatchVersion(), "extractsize", "2480001"),
       system,
       vorninfo,
       {},
       {"analyze: System Partition is not sufficient. (2490240 < 2490241)"},
       std::string("extramsg=\"") + kSystemVolumeMessage + "\"\n",
       nullptr},
      {"RAID system device short",
       16,
       With(PatchVersion(), "extractsize", "10241"),
       system,
       With(vorninfo, "supportraid", "yes"),
       {},
       {"analyze: System Partition is not sufficient. (20480 < 20481)"},
       std::string("extramsg=\"") + kSystemVolumeMessage + "\"\n",
       nullptr},
      {"system VERSION incomplete",
       6,
       PatchVersion(),
       Without(system, "buildphase"),
       vorninfo,
       {},
       {"updater_util: fail to read buildphase in ///etc.defaults/VERSION"},
       "<none>",
       nullptr},
      {"system without unique",
       8,
       PatchVersion(),
       system,
       Without(vorninfo, "unique"),
       {},
       {"updater_util: fail to read company in ///etc.defaults/vorninfo.conf"},
       "<none>",
       nullptr},
      {"system major 1",
       13,
       PatchVersion(),
       With(system, "majorversion", "1"),
       vorninfo,
       {},
       {"updater_util: orgMajorVersion=1, patch version: 6"},
       "<none>",
       nullptr},
      {"intermediate release first",
       20,
       PatchVersion(),
       With(With(With(system, "buildnumber", "5564"), "majorversion", "5"), "minorversion", "2"),
       vorninfo,
       {},
       {"updater_util: orgQuendaVersion=502"},
       "extramsg=\"Please upgrade to Quenda 5.2-5565 first.\"\n",
       nullptr},
      {"incompatible package",
       20,
       PatchVersion(),
       With(system, "buildnumber", "7277"),
       vorninfo,
       {"PeloriDustan"},
       {},
       std::string("extramsg=\"") + kPackageHeading + "Pelori\"\n",
       nullptr},
      {"same build",
       10,
       With(PatchVersion(), "buildnumber", "7300"),
       system,
       vorninfo,
       {},
       {"updater_util: orgBuildNumber = 7300, newBuildNumber=7300"},
       "<none>",
       nullptr},
      {"other model",
       12,
       With(PatchVersion(), "unique", "quenda_x86_64_other"),
       system,
       vorninfo,
       {},
       {gatePassed, "analyze: Org Unique = [vornstation_x86_64_vs920p], New Unique=[quenda_x86_64_other]"},
       "<none>",
       "Upgrade from version 6.2.4.7300 to version 6.0.7400"},
      // 2 x 1048576 KiB do not fit the 1 GiB of /volume1.
      {"full internal volume",
       16,
       With(PatchVersion(), "packageextractsize", "1048576"),
       With(system, "buildnumber", "7277"),
       vorninfo,
       {},
       {"updater_util: orgBuildNumber = 7277, newBuildNumber=7400",
        "analyze: [CheckPackageSize] Find [1] internal volume, external volume count= [0]",
        "analyze: CheckPackageSize, err=-1"},
       "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least 2049.00 MB "
       "available.\"\n",
       "Upgrade from version 6.2.4.7277 to version 6.0.7400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    (void)sb_.Remove("/patch/VERSION");
    if (!c.patch.empty()) {
      ASSERT_TRUE(sb_.WriteFile("/patch/VERSION", vorn::sandbox::KeyValueText(c.patch)));
    }
    ASSERT_TRUE(sb_.WriteFile("/etc.defaults/VERSION", vorn::sandbox::KeyValueText(c.system)));
    ASSERT_TRUE(sb_.WriteFile("/etc.defaults/vorninfo.conf", vorn::sandbox::KeyValueText(c.vorninfo)));
    // Removes packages created by earlier cases, so only this case's packages are present.
    ASSERT_EQ(sb_.Run({"/bin/rm", "-rf", "/var/packages"}).exit_code, 0);
    for (const std::string& id : c.packages) {
      ASSERT_EQ(sb_.Run({"/bin/mkdir", "-p", "/var/packages/" + id}).exit_code, 0);
      // An "enabled" file under /var/packages/<id> is what marks the package for the check.
      ASSERT_TRUE(sb_.WriteFile("/var/packages/" + id + "/enabled", ""));
    }

    const vorn::sandbox::RunResult run = RunUpdater({}, kProgram);
    EXPECT_EQ(run.exit_code, c.code);
    // The progress record names stage A and the negated code, followed by six blanks.
    EXPECT_EQ(Progress(), "A:-" + std::to_string(c.code) + ":      ");
    const std::string code = std::to_string(c.code);
    std::vector<Matcher<std::string>> lines = {"updater: Start of the updater..."};
    for (const std::string& line : c.lines) lines.emplace_back(line);
    // Only the start of this line is fixed; what follows the code is not checked.
    lines.emplace_back(StartsWith("updater: fail to analyze, error = " + code + ", "));
    lines.emplace_back("updater: Failed to accomplish the update! (errno = " + code + ")");
    EXPECT_THAT(Log(), ElementsAreArray(lines));
    EXPECT_EQ(Message(), c.message);
    // The gate's "Upgrade from" line appears only once the build gate has passed, between the
    // start line and the failure line.
    std::vector<std::string> updateLog = {"Start of the update..."};
    if (c.upgradeLine != nullptr) updateLog.emplace_back(c.upgradeLine);
    updateLog.push_back("Failed to accomplish the update! (errno = " + code + ")");
    EXPECT_EQ(UpdateLogTexts(), updateLog);
  }

  // Nothing was staged, backed up or mounted on the way.
  EXPECT_EQ(sb_.Run({"/bin/ls", "-A", "/volume1", kPatchDir}).out,
            "/patch:\nVERSION\nupdater\n\n/volume1:\n");
  // No refusal leaves the boot partition or the installer root mounted.
  const std::string mounts = sb_.Run({"/bin/cat", "/proc/mounts"}).out;
  EXPECT_THAT(mounts, Not(HasSubstr("/tmp/bootmnt")));
  EXPECT_THAT(mounts, Not(HasSubstr("/tmpRoot")));
}

// "/dev/md0" holds the system on RAID models: its size in KiB against the
// extracted archive and the margin.
TEST_F(AnalyzeTest, RaidSystemDeviceSize) {
  desc_.vorninfo = With(desc_.vorninfo, "supportraid", "yes");
  desc_.md0 = RawDevice(20480);
  // Without /dev/sda, only md0 can supply the size.
  desc_.sda.reset();
  Start();
  EXPECT_EQ(sb_.Run([] {
    // 10240 + 10240 = 20480 fits the device exactly, and exactly fitting passes.
    EXPECT_EQ(UPDTCheckSystemPartitionSize(10240), 1);  // exactly the device
    EXPECT_EQ(UPDTCheckSystemPartitionSize(10241), 0);
    // The logged need is 9223372036854775807, so the sum with the margin stops at the largest
    // value instead of wrapping to a small number that would pass.
    EXPECT_EQ(UPDTCheckSystemPartitionSize(INT64_MAX), 0);  // the margin must not wrap round
  }),
            0);
  // A device that is not a block device, then none at all.
  ASSERT_TRUE(sb_.Remove("/dev/md0"));
  // A regular file opens, but the size query fails. Its log line differs from the one for a
  // missing device below.
  ASSERT_TRUE(sb_.WriteFile("/dev/md0", std::string(4096, '\0')));
  EXPECT_EQ(sb_.Run([] { EXPECT_EQ(UPDTCheckSystemPartitionSize(0), 0); }), 0);
  ASSERT_TRUE(sb_.Remove("/dev/md0"));
  EXPECT_EQ(sb_.Run([] { EXPECT_EQ(UPDTCheckSystemPartitionSize(0), 0); }), 0);
  EXPECT_THAT(vorn::test::LogTexts(sb_.SyslogLines(), "analyze"),
              ElementsAre("System Partition is not sufficient. (20480 < 20481)",
                          "System Partition is not sufficient. (20480 < 9223372036854775807)",
                          "Failed to ioctl get size [BLKGETSIZE64]", "Failed to open [/dev/md0]"));
}

// Without RAID the first partition of /dev/sda counts, at the size it will
// be enlarged to when the disk has the factory layout that allows it.
TEST_F(AnalyzeTest, FirstPartitionSizeAndTheResizeableLayout) {
  struct Layout {
    const char* name;
    // When there is no third partition, the disk holds the first partition only.
    std::optional<uint64_t> partition3Start;  // none: no third partition
    uint64_t partition1Sectors;
    // 530082 sectors of 512 bytes are 265041 KiB, the unresized size used when the layout does not
    // qualify. 530083 also gives 265041, since the half sector is lost.
    unsigned long capacityKiB;
    std::vector<std::string> resizeLines;  // logged by each capacity query
  };
  const Layout layouts[] = {
      {"resizeable", 1333332, 530082, 361431, {}},
      {"other factory size", 1333332, 273042, 361431, {}},
      {"third partition too early",
       1333331,
       530082,
       265041,
       {"System Partition is not resizeable. (1333331)"}},
      {"not a factory size", 1333332, 530083, 265041, {}},
      {"no third partition", std::nullopt, 530082, 265041, {"RCPartitionConfigs(/dev/sda3) failed"}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Each layout gets its own sandbox whose sda holds only these partitions, without boot
    // partitions or volumes.
    vorn::sandbox::Description desc = desc_;
    desc.vornboot1.reset();
    desc.vornboot2.reset();
    desc.volumes.clear();
    vorn::sandbox::Disk disk;
    disk.partitions.push_back(RawPartition(2048, layout.partition1Sectors));
    if (layout.partition3Start) {
      // The second partition fills the gap between the first and the third, so the third starts
      // exactly where the layout says.
      const uint64_t second = 2048 + layout.partition1Sectors;
      disk.partitions.push_back(RawPartition(second, *layout.partition3Start - second));
      disk.partitions.push_back(RawPartition(*layout.partition3Start, 2048));
    }
    desc.sda = disk;
    vorn::sandbox::Sandbox sb;
    ASSERT_TRUE(sb.Start(desc)) << sb.Error();
    const long long capacity = static_cast<long long>(layout.capacityKiB);
    EXPECT_EQ(sb.Run([capacity] {
      // Capacity minus the 10240 KiB margin passes, and one KiB more fails, which also pins the
      // capacity to the expected value.
      EXPECT_EQ(UPDTCheckSystemPartitionSize(capacity - 10240), 1);
      EXPECT_EQ(UPDTCheckSystemPartitionSize(capacity - 10239), 0);
    }),
              0);
    std::vector<std::string> lines = layout.resizeLines;
    // Each of the two calls logs the resize lines, so they are expected twice, then the shortage
    // of the second call.
    lines.insert(lines.end(), layout.resizeLines.begin(), layout.resizeLines.end());
    lines.push_back("System Partition is not sufficient. (" + std::to_string(capacity) + " < " +
                    std::to_string(capacity + 1) + ")");
    EXPECT_EQ(vorn::test::LogTexts(sb.SyslogLines(), "analyze"), lines);
  }
}

TEST_F(AnalyzeTest, NoSystemDiskMeansNoRoom) {
  desc_.sda.reset();
  Start();
  EXPECT_EQ(sb_.Run([] { EXPECT_EQ(UPDTCheckSystemPartitionSize(0), 0); }), 0);
  // With no sda, asking for the first partition's configuration fails and the check reports no
  // room.
  EXPECT_THAT(vorn::test::LogTexts(sb_.SyslogLines(), "analyze"),
              ElementsAre("RCPartitionConfigs(/dev/sda1) failed"));
}

// The packages need twice their size on one internal volume mounted
// read-write; other volumes do not count, and without internal volumes there
// is nothing to check.
TEST_F(AnalyzeTest, PackagesNeedRoomOnAnInternalVolume) {
  desc_.version = With(desc_.version, "buildnumber", "7277");
  vorn::sandbox::Volume internal;
  internal.path = "/volume1";
  internal.size_kib = 131072;
  // Exactly twice 50000 KiB is free, which the first case shows is not enough: the free room must
  // exceed twice the package size.
  internal.free_kib = 100000;
  vorn::sandbox::Volume usb;
  usb.path = "/volumeUSB1/usbshare";
  vorn::sandbox::Volume readOnly;
  readOnly.path = "/volume2";
  readOnly.read_only = true;
  // The USB share and the read-only volume must not count toward the room.
  desc_.volumes = {internal, usb, readOnly};
  Start();
  const KeyValues system = desc_.version;
  EXPECT_EQ(sb_.Run([system] {
    struct Case {
      const char* name;
      const char* packageSize;
      const char* systemBuild;
      int result;
      const char* message;  // the message file afterwards
    };
    const Case cases[] = {
        {"twice the size is all there is", "50000", "7277", 16,
         "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least 98.00 MB "
         "available.\"\n"},
        {"one KiB more than needed", "49999", "7277", 0, "<none>"},
        {"newer systems are not checked", "1048576", "7278", 0, "<none>"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      unlink("/tmp/update.message");
      WriteFile("/etc.defaults/VERSION", KeyValueText(With(system, "buildnumber", c.systemBuild)));
      WriteFile("/patch/VERSION", KeyValueText(With(PatchVersion(), "packageextractsize", c.packageSize)));
      EXPECT_EQ(Analyze(0), c.result);
      EXPECT_EQ(ReadText("/tmp/update.message"), c.message);
    }
  }),
            0);
  EXPECT_THAT(vorn::test::LogTexts(sb_.SyslogLines(), "analyze"),
              ElementsAre("[CheckPackageSize] Find [2] internal volume, external volume count= [1]",
                          "CheckPackageSize, err=-1",
                          "[CheckPackageSize] Find [2] internal volume, external volume count= [0]",
                          "CheckPackageSize, err=0"));
}

TEST_F(AnalyzeTest, OnlyExternalVolumesOrNonePass) {
  desc_.version = With(desc_.version, "buildnumber", "7277");
  vorn::sandbox::Volume usb;
  usb.path = "/volumeUSB1/usbshare";
  // 4 KiB free would fail any size check, so passing shows external volumes are not checked.
  usb.free_kib = 4;
  vorn::sandbox::Volume sata;
  sata.path = "/volumeSATA1/satashare";
  sata.free_kib = 4;
  desc_.volumes = {usb, sata};
  Start();
  EXPECT_EQ(sb_.Run([] {
    WritePatch(PatchVersion());
    EXPECT_EQ(Analyze(0), 0);
    // With no volumes mounted at all, the check still reports err=0.
    ASSERT_EQ(umount("/volumeUSB1/usbshare"), 0);
    ASSERT_EQ(umount("/volumeSATA1/satashare"), 0);
    EXPECT_EQ(Analyze(0), 0);
  }),
            0);
  EXPECT_THAT(vorn::test::LogTexts(sb_.SyslogLines(), "analyze"),
              ElementsAre("CheckPackageSize, err=0", "CheckPackageSize, err=0"));
}

// In the installer environment the system on the disks is gated too, and
// "/tmpRoot" is unmounted on every way out, also when the analysis never
// got to mount it.
TEST_F(AnalyzeTest, InstallerEnvironmentGatesTheSystemOnTheDisks) {
  desc_.installed = false;
  // The first partition is created empty, so it holds no version files until the test writes them.
  desc_.sda->partitions[0].files.clear();  // an empty root partition first
  Start();
  EXPECT_EQ(sb_.Run([] {
    // A mount left at "/tmpRoot" goes even when the patch cannot be read.
    ASSERT_EQ(mkdir("/tmpRoot", 0755), 0);
    ASSERT_EQ(mount("tmpfs", "/tmpRoot", "tmpfs", 0, nullptr), 0);
    // No VERSION has been written to /patch yet, so reading the patch fails with 7, yet the mount
    // at /tmpRoot is still removed.
    EXPECT_EQ(Analyze(1), 7);
    EXPECT_FALSE(Mounted("/tmpRoot"));

    // Without version information on the disks the running system decides.
    WritePatch(PatchVersion());
    // The disk's vorninfo.conf is missing (logged as "fail to read company"), so only the running
    // build 7300 is compared with 7400.
    EXPECT_EQ(Analyze(1), 0);
    EXPECT_FALSE(Mounted("/tmpRoot"));

    // The disks hold build 7500: the same build passes both gates, an older
    // one does not pass the second.
    ASSERT_EQ(mount("/dev/sda1", "/tmpRoot", "ext4", 0, nullptr), 0);
    ASSERT_EQ(mkdir("/tmpRoot/etc.defaults", 0755), 0);
    std::FILE* version = std::fopen("/tmpRoot/etc.defaults/VERSION", "w");
    std::fputs("majorversion=\"6\"\nminorversion=\"1\"\nbuildphase=\"1\"\nbuildnumber=\"7500\"\n", version);
    std::fclose(version);
    std::FILE* info = std::fopen("/tmpRoot/etc.defaults/vorninfo.conf", "w");
    std::fputs("unique=\"vornstation_x86_64_vs920p\"\n", info);
    std::fclose(info);
    ASSERT_EQ(umount("/tmpRoot"), 0);
    WritePatch(With(PatchVersion(), "buildnumber", "7500"));
    // The running 7300 is below 7500, and the disk's 7500 equals it. Equal builds pass this second
    // gate, though the running system's gate refuses them with 10.
    EXPECT_EQ(Analyze(1), 0);
    EXPECT_FALSE(Mounted("/tmpRoot"));
    WritePatch(PatchVersion());
    // 7400 passes against the running 7300 but is older than the disk's 7500, so the run fails
    // with 10.
    EXPECT_EQ(Analyze(1), 10);
    EXPECT_FALSE(Mounted("/tmpRoot"));
  }),
            0);
  // One line per gate comparison, in order. Runs that read the disk's files show the running
  // system's comparison first, then the disk's.
  EXPECT_THAT(
      vorn::test::LogTexts(sb_.SyslogLines(), "updater_util"),
      ElementsAre("the file [/patch/VERSION]", "orgBuildNumber = 7300, newBuildNumber=7400",
                  "fail to read company in /tmpRoot//etc.defaults/vorninfo.conf",
                  "orgBuildNumber = 7300, newBuildNumber=7500", "orgBuildNumber = 7500, newBuildNumber=7500",
                  "orgBuildNumber = 7300, newBuildNumber=7400",
                  "orgBuildNumber = 7500, newBuildNumber=7400"));
  // None of these runs logs an error from the analysis itself.
  EXPECT_THAT(vorn::test::LogTexts(sb_.SyslogLines(), "analyze"), IsEmpty());

  // The root partition cannot be mounted: the run ends with 5 under stage A.
  ASSERT_TRUE(sb_.ClearSyslog());
  // Without its device node the root partition cannot be mounted, and the run fails with 5 after
  // the first gate.
  ASSERT_TRUE(sb_.Remove("/dev/sda1"));
  const vorn::sandbox::RunResult run = RunUpdater({}, kProgram);
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(Progress(), "A:-5:      ");
  EXPECT_THAT(Log(), ElementsAre("updater: Start of the updater...",
                                 "updater_util: orgBuildNumber = 7300, newBuildNumber=7400",
                                 "execute: mount root partition failed. devPath=/dev/sda1, path=/tmpRoot",
                                 "analyze: fail to mount root partition at /tmpRoot",
                                 StartsWith("updater: fail to analyze, error = 5, "),
                                 "updater: Failed to accomplish the update! (errno = 5)"));
  EXPECT_THAT(sb_.Run({"/bin/cat", "/proc/mounts"}).out, Not(HasSubstr("/tmpRoot")));
}

}  // namespace
