// Logged disks in the appliance sandbox: vorn-writelog backs their loop
// devices, records what reaches them, and the log rebuilds them; a sandbox
// can start from the rebuilt images.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tests/support/processes.h"
#include "tools/sandbox/sandbox.h"
#include "tools/writelog/replay.h"
#include "tools/writelog/write_log.h"

namespace {

namespace vs = vorn::sandbox;
namespace wl = vorn::writelog;
using vorn::UniqueFd;
using vorn::test::ReadFile;
using vorn::test::TempDir;

vs::Description LoggedDisks() {
  vs::Description desc;
  desc.vornboot2 =
      vs::BlockDevice{.size_kib = 8192, .files = {{"/zImage", {"old kernel\n", 0644}}}, .write_log = true};
  vs::Volume volume;
  volume.path = "/volume1";
  volume.fs = vs::VolumeFs::kExt4;
  volume.size_kib = 32768;
  volume.write_log = true;
  desc.volumes = {volume};
  desc.require_tools = true;
  return desc;
}

// The kinds of the records between two markers, as letters, for one device.
std::string KindsBetween(const wl::WriteLog& log, const char* from, const char* to, const char* device) {
  const int wanted = log.DeviceIndex(device);
  std::string kinds;
  for (long i = log.FindMarker(from) + 1; i < log.FindMarker(to); ++i) {
    const wl::Record& r = log.Records()[static_cast<size_t>(i)];
    if (r.kind != wl::Kind::kMarker && static_cast<int>(r.device) == wanted)
      kinds += static_cast<char>(r.kind);
  }
  return kinds;
}

TEST(WriteLog, RecordsWhatReachesTheDisksAndRebuildsThem) {
  TempDir dir;
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(LoggedDisks())) << sb.Error();
  // The host tells a sandbox's loop devices by its id in their backing
  // files, logged ones too, and Stop waits for them by it.
  const std::string id = sb.Id();
  const std::map<std::string, std::string> loops = vs::TakeHostState().loops;
  ASSERT_EQ(sb.LoopDevices().size(), 2u);
  for (const std::string& loop : sb.LoopDevices()) {
    ASSERT_EQ(loops.count(loop), 1u) << loop;
    EXPECT_NE(loops.at(loop).find(id), std::string::npos) << loop << ": " << loops.at(loop);
  }
  ASSERT_TRUE(
      sb.Run({"/bin/sh", "-c", "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/vornboot2 /tmp/bootmnt"}).ok());
  ASSERT_TRUE(sb.WriteLogMark("written"));
  // Written, but still in the page cache: nothing reaches the disk yet.
  ASSERT_TRUE(
      sb.Run({"/bin/sh", "-c", "echo new kernel > /tmp/bootmnt/zImage && logger -t test copied"}).ok());
  ASSERT_TRUE(sb.WriteLogMark("synced"));
  ASSERT_TRUE(sb.Run({"/bin/sync", "-f", "/tmp/bootmnt/zImage"}).ok());
  ASSERT_TRUE(sb.WriteLogMark("unmounted"));
  ASSERT_TRUE(sb.Run({"/bin/umount", "/tmp/bootmnt"}).ok());
  ASSERT_TRUE(sb.WriteLogMark("end"));
  ASSERT_TRUE(sb.CopyWriteLog(dir.path())) << sb.Error();
  const std::optional<std::string> disk = sb.ReadFile(std::string(vs::kWriteLogState) + "/disks/vornboot2");
  ASSERT_TRUE(disk);

  wl::WriteLog log;
  std::string error;
  ASSERT_TRUE(log.Open(dir / "log", &error)) << error;
  ASSERT_EQ(log.Devices().size(), 2u);
  EXPECT_EQ(log.Devices()[0].name, "volume_volume1");
  EXPECT_EQ(log.Devices()[1].name, "vornboot2");
  EXPECT_EQ(log.Devices()[1].size, 8192u * 1024);
  EXPECT_EQ(KindsBetween(log, "written", "synced", "vornboot2"), "");
  // The file system writes the file and its metadata and flushes the disk.
  const std::string synced = KindsBetween(log, "synced", "unmounted", "vornboot2");
  EXPECT_NE(synced.find('W'), std::string::npos) << synced;
  EXPECT_EQ(synced.back(), 'F') << synced;
  EXPECT_EQ(KindsBetween(log, "synced", "unmounted", "volume_volume1"), "");
  EXPECT_NE(KindsBetween(log, "unmounted", "end", "vornboot2").find('F'), std::string::npos);

  // Each record tells how much of the system log came before it.
  const wl::Record& flush = log.Records()[static_cast<size_t>(log.FindMarker("unmounted") - 1)];
  EXPECT_NE(ReadFile(dir / "syslog").substr(0, flush.note).find("copied"), std::string::npos);

  // Everything replayed over the first state gives the disk as it is.
  const wl::Replayer replayer(log);
  const auto plan = replayer.Plan({wl::Cut::Kind::kBarrier, log.Records().size(), 0, 0, 0});
  const std::string image = dir / "vornboot2.img";
  {
    const UniqueFd base(open((dir / "base/vornboot2").c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd out(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(replayer.Build(plan[1], base.get(), out.get(), &error)) << error;
  }
  EXPECT_TRUE(ReadFile(image) == *disk);
  sb.Stop();
  for (const auto& [loop, backing] : vs::TakeHostState().loops) {
    EXPECT_EQ(backing.find(id), std::string::npos) << loop << ": " << backing;
  }

  // A sandbox started from that image finds the file as it was left.
  vs::Description from_image;
  from_image.vornboot2 = vs::BlockDevice{};
  from_image.vornboot2->image = image;
  ASSERT_TRUE(sb.Start(from_image)) << sb.Error();
  ASSERT_TRUE(sb.Run({"/bin/sh", "-c", "mkdir -p /mnt/b && mount -o ro /dev/vornboot2 /mnt/b"}).ok());
  EXPECT_EQ(sb.ReadFile("/mnt/b/zImage"), "new kernel\n");
  EXPECT_FALSE(sb.Exists(std::string(vs::kWriteLogMount) + "/" + sb.Id() + "/" + sb.Id() + "-vornboot2"));
}

TEST(WriteLog, NeedsAVolumeThatIsADisk) {
  vs::Description desc;
  vs::Volume volume;
  volume.path = "/volume1";
  volume.write_log = true;
  desc.volumes = {volume};
  vs::Sandbox sb;
  EXPECT_FALSE(sb.Start(desc));
  EXPECT_EQ(sb.Error(), "/volume1: a logged volume or one from an image must be ext4");
}

}  // namespace
