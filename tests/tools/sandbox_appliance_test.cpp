// What a sandbox holds: the appliance's files, data volumes with exact free
// space, boot partitions and the system disk, and the system log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "lib/log.h"
#include "tools/sandbox/sandbox.h"

namespace {

namespace vs = vorn::sandbox;

// The VLOG_ERR text expected in the syslog test starts with this same string.
constexpr char kModule[] = "sandbox_appliance_test";

// Returns the size of a block device via BLKGETSIZE64. It returns 0 when the open or the ioctl
// fails, for example on a missing node or a regular file, so a size check fails instead of the
// helper stopping.
uint64_t DeviceBytes(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
  close(fd);
  return bytes;
}

// Returns the first /proc/mounts line that contains the mount point with a space on each side, or
// "" if there is none. The spaces keep "/volume1" from matching "/volume10".
std::string MountsLine(const std::string& mount_point) {
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + mount_point + " ") != std::string::npos) return line;
  }
  return "";
}

// A host directory for what a test copies in, removed however it ends.
class HostDir {
 public:
  // mkdtemp fills in the XXXXXX in place; if it fails, path_ stays empty, which each test checks
  // before using it.
  HostDir() {
    char path[] = "/tmp/vorn-sandbox-test.XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
  }
  ~HostDir() {
    // Removes the whole tree, but only when creation succeeded, so an empty path is never passed
    // to remove_all.
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SandboxFiles, AreWrittenFromTheDescription) {
  const HostDir dir;
  ASSERT_FALSE(dir.path().empty());
  // This pointer stays valid only while dir lives and its path is unchanged, which holds for the
  // whole test.
  const char* host_dir = dir.path().c_str();
  std::filesystem::create_directories(std::string(host_dir) + "/patch/texts");
  std::ofstream(std::string(host_dir) + "/patch/texts/strings") << "key=\"value\"\n";

  vs::Description desc;
  // Each pair becomes a line key="value" in the order given, as the VERSION check below shows.
  desc.version = {{"majorversion", "6"}, {"buildnumber", "25556"}};
  desc.vorninfo = {{"unique", "vornstation_x86_64_vs920p"}, {"supportraid", "yes"}};
  desc.packages = {"Virtualization", "Ostrel"};
  desc.accounts = {vs::Account{"admin", 1024, 100, "/var/services/homes/admin", "/bin/sh"}};
  desc.groups = {vs::Group{"administrators", 101, {"admin"}}};
  desc.dirs = {"/usr/vorn/etc/vornservice.d"};
  desc.files = {{"/usr/vorn/etc/rc.d/J30DisableNCQ.sh", {"#!/bin/sh\nexit 0\n", 0755}},
                {"/tmp/update.progress", {"A 0\n", 0600}}};
  // The host's "patch" tree appears at /volume1/upd@te, so texts/strings can be read at
  // /volume1/upd@te/texts/strings.
  desc.copies = {{"/volume1/upd@te", std::string(host_dir) + "/patch"}};
  desc.volumes = {vs::Volume{}};
  desc.volumes[0].path = "/volume1";

  // The same description is started twice, once with installed true and once false; only /initrd
  // depends on it.
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed system" : "installer environment");
    desc.installed = installed;
    vs::Sandbox sb;
    ASSERT_TRUE(sb.Start(desc)) << sb.Error();
    EXPECT_EQ(sb.ReadFile("/etc.defaults/VERSION"), "majorversion=\"6\"\nbuildnumber=\"25556\"\n");
    EXPECT_EQ(sb.ReadFile("/etc.defaults/vorninfo.conf"),
              "unique=\"vornstation_x86_64_vs920p\"\nsupportraid=\"yes\"\n");
    EXPECT_EQ(sb.Exists("/initrd"), installed);
    EXPECT_EQ(sb.ReadFile("/volume1/upd@te/texts/strings"), "key=\"value\"\n");
    // A callable passed to Run executes inside the sandbox, so getpwnam, stat and access see the
    // sandbox's files, and the expected result is 0.
    EXPECT_EQ(sb.Run([] {
      for (const char* package : {"Virtualization", "Ostrel"})
        EXPECT_EQ(access(("/var/packages/" + std::string(package) + "/enabled").c_str(), F_OK), 0) << package;
      // Nembrot is not in desc.packages, so it must have no enabled marker; only the packages
      // listed get one.
      EXPECT_NE(access("/var/packages/Nembrot/enabled", F_OK), 0);
      const passwd* admin = getpwnam("admin");
      ASSERT_NE(admin, nullptr);
      EXPECT_EQ(admin->pw_uid, 1024u);
      EXPECT_STREQ(admin->pw_dir, "/var/services/homes/admin");
      struct stat st {};
      ASSERT_EQ(stat("/usr/vorn/etc/rc.d/J30DisableNCQ.sh", &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      ASSERT_EQ(stat("/tmp/update.progress", &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      ASSERT_EQ(stat("/usr/vorn/etc/vornservice.d", &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      ASSERT_EQ(stat("/tmp", &st), 0);
      // /tmp has mode 01777 inside even though the description does not list it.
      EXPECT_EQ(st.st_mode & 07777, 01777u);
    }),
              0);
    // Host and sandbox see the same files.
    ASSERT_TRUE(sb.WriteFile("/tmp/update.message", "extramsg=\"x\"\n", 0600));
    // The host writes and the sandbox reads; the next two lines test the other direction, with a
    // shell inside writing and the host reading.
    EXPECT_EQ(sb.Run({"cat", "/tmp/update.message"}).out, "extramsg=\"x\"\n");
    ASSERT_TRUE(sb.Run({"/bin/sh", "-c", "echo done > /tmp/answer"}).ok());
    EXPECT_EQ(sb.ReadFile("/tmp/answer"), "done\n");
    EXPECT_TRUE(sb.Remove("/tmp/answer"));
    EXPECT_FALSE(sb.Exists("/tmp/answer"));
    // A symbolic link inside never leads the host side out of the sandbox.
    ASSERT_TRUE(sb.Run({"ln", "-s", "/etc", "/tmp/etc-link"}).ok());
    // The link's target /etc is resolved against the sandbox root, so the host-side read returns
    // the sandbox's hostname file; the description sets no hostname, so this is the default.
    EXPECT_EQ(sb.ReadFile("/tmp/etc-link/hostname"), "vornstation\n");
  }
}

// A link brought in by a copy points at a host directory; what the
// description writes through it lands inside the sandbox all the same.
TEST(SandboxFiles, NeverReachTheHostThroughSymbolicLinks) {
  const HostDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string host_dir = dir.path();
  const std::string target = host_dir + "/target";
  std::filesystem::create_directories(target);
  std::filesystem::create_directories(host_dir + "/tree");
  // An absolute link inside the copied tree points at a real host directory.
  std::filesystem::create_symlink(target, host_dir + "/tree/link");

  vs::Description desc;
  // Creating the same path inside the sandbox gives the link somewhere to resolve to there.
  desc.dirs = {target};
  desc.copies = {{"/x", host_dir + "/tree"}};
  desc.files = {{"/x/link/written", {"inside\n", 0644}}};
  {
    vs::Sandbox sb;
    ASSERT_TRUE(sb.Start(desc)) << sb.Error();
    EXPECT_EQ(sb.ReadFile(target + "/written"), "inside\n");
  }
  // Once the sandbox is destroyed, the host directory must still be empty.
  EXPECT_FALSE(std::filesystem::exists(target + "/written"));

  vs::Description volume_desc;
  vs::Volume volume;
  // /dev/fd/1 is reached through a symbolic link, so Start must refuse this volume and say why.
  volume.path = "/dev/fd/1";
  volume_desc.volumes = {volume};
  vs::Sandbox sb;
  EXPECT_FALSE(sb.Start(volume_desc));
  EXPECT_EQ(sb.Error(), "volume path through a symbolic link: /dev/fd/1");
}

// statvfs inside reports exactly the free space asked for, on each kind of
// volume at each kind of path, read-only where asked.
TEST(SandboxVolumes, HaveTheirExactFreeSpaceAndMode) {
  struct Case {
    const char* path;
    vs::VolumeFs fs;
    uint64_t size_kib;
    uint64_t free_kib;
    bool read_only;
  } const cases[] = {
      {"/volume1", vs::VolumeFs::kExt4, 65536, 12345, false},
      {"/volume2", vs::VolumeFs::kTmpfs, 32768, 8192, true},
      {"/volumeUSB1/usbshare", vs::VolumeFs::kTmpfs, 16384, 4096, false},
      {"/volumeSATA1/satashare", vs::VolumeFs::kExt4, 32768, 20001, true},
  };
  vs::Description desc;
  for (const Case& c : cases) {
    vs::Volume volume;
    volume.path = c.path;
    volume.fs = c.fs;
    volume.size_kib = c.size_kib;
    volume.free_kib = c.free_kib;
    volume.read_only = c.read_only;
    desc.volumes.push_back(volume);
  }
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  EXPECT_EQ(sb.Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      struct statvfs st {};
      ASSERT_EQ(statvfs(c.path, &st), 0);
      // Exact in bytes, for example 12345 KiB becomes 12641280. The ext4 cases use counts that are
      // not multiples of 4, while the tmpfs cases use only multiples of 4, which matches the
      // refusal tested next.
      EXPECT_EQ(static_cast<uint64_t>(st.f_bavail) * st.f_bsize, c.free_kib * 1024);
      EXPECT_EQ((st.f_flag & ST_RDONLY) != 0, c.read_only);
      const std::string line = MountsLine(c.path);
      // The mount line gives the file system type and, as its first option, ro or rw.
      EXPECT_NE(line.find(c.fs == vs::VolumeFs::kExt4 ? " ext4 " : " tmpfs "), std::string::npos) << line;
      EXPECT_NE(line.find(c.read_only ? " ro," : " rw,"), std::string::npos) << line;
    }
  }),
            0);
}

TEST(SandboxVolumes, RefuseFreeSpaceTheirFileSystemCannotCount) {
  vs::Description desc;
  vs::Volume volume;
  volume.path = "/volume1";
  // 1025 KiB is 1049600 bytes, which is 256.25 pages of 4096 bytes, so Start fails and names the
  // unit.
  volume.free_kib = 1025;  // tmpfs counts 4 KiB pages
  desc.volumes = {volume};
  vs::Sandbox sb;
  EXPECT_FALSE(sb.Start(desc));
  EXPECT_NE(sb.Error().find("/volume1 counts free space in units of 4096 bytes"), std::string::npos)
      << sb.Error();
}

// What the boot-partition lock does with them: "ext2" mounts an ext2
// partition; on anything else both "ext2" and "vfat" fail, vfat with ENODEV.
TEST(SandboxDisks, BootPartitionsMountLikeTheBootLockMountsThem) {
  struct Case {
    vs::Fs fs;
    bool mounts;
  } const cases[] = {{vs::Fs::kExt2, true}, {vs::Fs::kExt4, false}, {vs::Fs::kNone, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fs));
    vs::Description desc;
    // vornboot1 keeps the default file system, which the test expects to mount as ext2.
    desc.vornboot1 = vs::BlockDevice{};
    desc.vornboot1->files = {{"/vender", {"factory\n", 0644}}};
    desc.vornboot2 = vs::BlockDevice{};
    desc.vornboot2->fs = c.fs;
    desc.vornboot2->size_kib = 16384;
    desc.vornboot2->files = {{"/zImage", {"kernel", 0644}}, {"/grub/grub.conf", {"menu", 0644}}};
    vs::Sandbox sb;
    ASSERT_TRUE(sb.Start(desc)) << sb.Error();
    EXPECT_EQ(sb.Run([&] {
      ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
      // MS_SILENT keeps the kernel from logging failed mounts.
      ASSERT_EQ(mount("/dev/vornboot1", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr), 0)
          << std::strerror(errno);
      EXPECT_NE(MountsLine("/tmp/bootmnt").find("/dev/vornboot1 /tmp/bootmnt ext2 "), std::string::npos);
      {
        std::ifstream vender("/tmp/bootmnt/vender");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(vender), {}), "factory\n");
      }
      ASSERT_EQ(umount("/tmp/bootmnt"), 0);

      const int ext2 = mount("/dev/vornboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr);
      if (c.mounts) {
        ASSERT_EQ(ext2, 0) << std::strerror(errno);
        EXPECT_EQ(access("/tmp/bootmnt/grub/grub.conf", F_OK), 0);
        // Set from size_kib: 16384 KiB is 16777216 bytes.
        EXPECT_EQ(DeviceBytes("/dev/vornboot2"), 16384u * 1024);
        ASSERT_EQ(umount("/tmp/bootmnt"), 0);
      } else {
        EXPECT_EQ(ext2, -1);
        EXPECT_EQ(mount("/dev/vornboot2", "/tmp/bootmnt", "vfat", MS_SILENT, nullptr), -1);
        // errno is read right after the vfat attempt. mount reports ENODEV when the file system
        // type is not available.
        EXPECT_EQ(errno, ENODEV);
      }
    }),
              0);
  }
}

// The partition table is real: the host's own sfdisk reads it back inside.
TEST(SandboxDisks, SystemDiskHasTheChosenPartitionsAndRootFileSystem) {
  vs::Description desc;
  desc.stand_ins = false;
  vs::Disk disk;
  disk.partitions = {
      vs::Partition{
          .start = 2048,
          .sectors = 530082,
          .type = "fd",
          .fs = vs::Fs::kExt4,
          .block_size = 4096,
          .files = {{"/etc.defaults/VERSION", {vs::KeyValueText({{"buildnumber", "7277"}}), 0644}}}},
      vs::Partition{.start = 532480,
                    .sectors = 800000,
                    .type = "82",
                    .fs = vs::Fs::kNone,
                    .block_size = 4096,
                    .files = {}},
      vs::Partition{.start = 1333332,
                    .sectors = 204800,
                    .type = "83",
                    .fs = vs::Fs::kNone,
                    .block_size = 4096,
                    .files = {}},
  };
  desc.sda = disk;
  desc.md0 = vs::BlockDevice{};
  desc.md0->size_kib = 123457;
  desc.md0->fs = vs::Fs::kNone;
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();

  // sfdisk runs inside and reads the partition table actually written to /dev/sda.
  const vs::RunResult listing = sb.Run({"sfdisk", "--json", "/dev/sda"});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  json_object* table = json_tokener_parse(listing.out.c_str());
  ASSERT_NE(table, nullptr) << listing.out;
  json_object* partitiontable = nullptr;
  json_object* partitions = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(table, "partitiontable", &partitiontable));
  ASSERT_TRUE(json_object_object_get_ex(partitiontable, "partitions", &partitions));
  ASSERT_EQ(json_object_array_length(partitions), disk.partitions.size());
  for (size_t i = 0; i < disk.partitions.size(); ++i) {
    json_object* entry = json_object_array_get_idx(partitions, i);
    json_object* field = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(entry, "node", &field));
    // Partitions are numbered from 1 in the order given, so index 0 is /dev/sda1.
    EXPECT_EQ(json_object_get_string(field), "/dev/sda" + std::to_string(i + 1));
    ASSERT_TRUE(json_object_object_get_ex(entry, "start", &field));
    EXPECT_EQ(static_cast<uint64_t>(json_object_get_int64(field)), disk.partitions[i].start);
    ASSERT_TRUE(json_object_object_get_ex(entry, "size", &field));
    EXPECT_EQ(static_cast<uint64_t>(json_object_get_int64(field)), disk.partitions[i].sectors);
    ASSERT_TRUE(json_object_object_get_ex(entry, "type", &field));
    EXPECT_EQ(json_object_get_string(field), disk.partitions[i].type);
  }
  json_object_put(table);

  EXPECT_EQ(sb.Run([&] {
    for (size_t i = 0; i < disk.partitions.size(); ++i) {
      const std::string node = "/dev/sda" + std::to_string(i + 1);
      // A sector is 512 bytes here: 530082 sectors is 271401984 bytes.
      EXPECT_EQ(DeviceBytes(node.c_str()), disk.partitions[i].sectors * 512) << node;
    }
    // 123457 KiB is 126419968 bytes.
    EXPECT_EQ(DeviceBytes("/dev/md0"), 123457u * 1024);
  }),
            0);
  // The installed system's root partition, mounted the way the updater does.
  const vs::RunResult mounted =
      sb.Run({"/bin/sh", "-c",
              "/bin/mkdir -p /tmpRoot && /bin/mount /dev/sda1 /tmpRoot && "
              "cat /tmpRoot/etc.defaults/VERSION && grep ' /tmpRoot ' /proc/mounts"});
  EXPECT_EQ(mounted.exit_code, 0) << mounted.err;
  // The mount names no options, so the line shows the kernel's defaults, rw,relatime.
  EXPECT_EQ(mounted.out, "buildnumber=\"7277\"\n/dev/sda1 /tmpRoot ext4 rw,relatime 0 0\n");
}

// The options the ext4 driver applies to the mount of a loop device, one a
// line ("/proc/fs/ext4/loopN/options"); empty when it is not mounted.
std::set<std::string> Ext4Options(const std::string& loop_name) {
  std::ifstream in("/proc/fs/ext4/" + loop_name + "/options");
  std::set<std::string> options;
  std::string line;
  while (std::getline(in, line)) options.insert(line);
  return options;
}

// Options kept in the superblock reach every mount: the sandbox's own of a
// volume, and the updater's plain "/bin/mount" of the root partition, which
// names none. Without them the kernel's default holds.
TEST(SandboxDisks, FileSystemsKeepTheirDefaultMountOptions) {
  vs::Description desc;
  vs::Disk disk;
  // Only sda1 stores noauto_da_alloc in its superblock; sda2 gets the kernel default. The volumes
  // below mirror this pair.
  disk.partitions = {
      vs::Partition{.start = 2048,
                    .sectors = 65536,
                    .type = "fd",
                    .fs = vs::Fs::kExt4,
                    .block_size = 4096,
                    .files = {},
                    .mount_opts = "noauto_da_alloc"},
      vs::Partition{.start = 2048 + 65536,
                    .sectors = 65536,
                    .type = "fd",
                    .fs = vs::Fs::kExt4,
                    .block_size = 4096,
                    .files = {}},
  };
  desc.sda = disk;
  for (const char* path : {"/volume1", "/volume2"}) {
    vs::Volume volume;
    volume.path = path;
    volume.fs = vs::VolumeFs::kExt4;
    volume.mount_opts = volume.path == "/volume1" ? "noauto_da_alloc" : "";
    desc.volumes.push_back(volume);
  }
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  EXPECT_EQ(sb.Run([&] {
    struct Case {
      std::string mount_point;
      std::string device;  // mounted with "/bin/mount DEVICE MOUNT_POINT" first
      bool flushes_on_rename;
    } const cases[] = {{"/volume1", "", false},
                       {"/volume2", "", true},
                       {"/tmpRoot", "/dev/sda1", false},
                       {"/tmpRoot2", "/dev/sda2", true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.mount_point);
      // The volumes are already mounted by the sandbox; the root partitions are mounted here with
      // no options, as the updater does it.
      if (!c.device.empty()) {
        ASSERT_EQ(std::system(
                      ("/bin/mkdir -p " + c.mount_point + " && /bin/mount " + c.device + " " + c.mount_point)
                          .c_str()),
                  0);
      }
      struct stat st {};
      ASSERT_EQ(stat(c.mount_point.c_str(), &st), 0);
      // On Linux, 7 is the major number of loop block devices.
      ASSERT_EQ(major(st.st_dev), 7u);  // a loop device
      // The minor number is N in loopN, which names the directory under /proc/fs/ext4.
      const std::set<std::string> options = Ext4Options("loop" + std::to_string(minor(st.st_dev)));
      // An empty set means the options file was not found; checking delalloc first stops the test
      // there and prints the mount line.
      ASSERT_TRUE(options.contains("delalloc")) << MountsLine(c.mount_point);
      // For each mount exactly one of auto_da_alloc and noauto_da_alloc must be listed, and which
      // one follows from the stored options.
      EXPECT_EQ(options.contains("auto_da_alloc"), c.flushes_on_rename);
      EXPECT_EQ(options.contains("noauto_da_alloc"), !c.flushes_on_rename);
    }
  }),
            0);
}

// 537 plus 4 is 541, the VLOG_ERR line, whose number the expected text contains. Adding or
// removing lines between the two breaks the expectation.
constexpr int kStartLine = __LINE__ + 4;

void LogAsTheUpdaterDoes() {
  // The ident "updater" is recorded on its own, without the pid that LOG_PID adds.
  openlog("updater", LOG_PID, LOG_USER);
  VLOG_ERR("Start of the updater...");
  // As the expected record shows, this goes out with facility LOG_AUTH, priority LOG_ERR and an
  // "ERROR: " prefix.
  VLOG_AUTH("setuid(%d) failed", 7);
  // The trailing newline is kept in the recorded text.
  syslog(LOG_DEBUG, "VORNBootSemGet fail\n");
  // The tab and the backslash reach the record unescaped.
  syslog(LOG_LOCAL0 | LOG_INFO, "tab\there, back\\slash");
  closelog();
}

// Exact texts and priorities, as the library's log lines send them.
TEST(SandboxSyslog, RecordsEachMessageWithFacilityAndPriority) {
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(vs::Description{})) << sb.Error();
  EXPECT_EQ(sb.Run(LogAsTheUpdaterDoes), 0);
  const std::vector<vs::SyslogLine> lines = sb.SyslogLines();
  const vs::SyslogLine expected[] = {
      {LOG_USER, LOG_ERR, "updater",
       "sandbox_appliance_test:" + std::to_string(kStartLine) + " Start of the updater..."},
      {LOG_AUTH, LOG_ERR, "updater", "ERROR: setuid(7) failed"},
      {LOG_USER, LOG_DEBUG, "updater", "VORNBootSemGet fail\n"},
      {LOG_LOCAL0, LOG_INFO, "updater", "tab\there, back\\slash"},
  };
  // Checked first, so that the loop below never indexes past either array.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].facility, expected[i].facility) << i;
    EXPECT_EQ(lines[i].priority, expected[i].priority) << i;
    EXPECT_EQ(lines[i].ident, expected[i].ident) << i;
    EXPECT_EQ(lines[i].text, expected[i].text) << i;
  }
  // After clearing, only new messages are recorded, so the logger call below must give exactly one
  // record.
  ASSERT_TRUE(sb.ClearSyslog());
  EXPECT_TRUE(sb.SyslogLines().empty());
  // A program inside logs through the same socket.
  ASSERT_TRUE(sb.Run({"logger", "-t", "hook", "-p", "daemon.warning", "hello"}).ok());
  const std::vector<vs::SyslogLine> after = sb.SyslogLines();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].facility, LOG_DAEMON);
  EXPECT_EQ(after[0].priority, LOG_WARNING);
  EXPECT_EQ(after[0].text, "hello");
}

}  // namespace
