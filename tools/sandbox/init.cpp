// The sandbox's init process: pid 1 of a new PID namespace, alone in new
// mount, IPC and UTS namespaces. It builds the appliance's root file system
// on tmpfs while the host's tree is still reachable (host tools make the file
// systems and the partition table), pivots into it, starts the device
// emulator and serial-line recorders, and then serves "/dev/log" until the
// host side goes away. Everything it mounts lives in its mount namespace and
// every loop device it attaches is held only by it and its mounts, so all of
// it goes when this process ends, however it ends.
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "tools/sandbox/internal.h"
#include "tools/writelog/lie.h"
#include "tools/writelog/sparse_copy.h"

namespace vorn::sandbox::internal {

namespace {

// Where the new root is assembled before it becomes "/". Mounting over it
// hides the host's directory from this namespace only; every host file the
// setup reads from there on was opened beforehand.
constexpr char kStage[] = "/tmp";
constexpr char kToolPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kToolNames[] = {"vorn-cksum",  "vorn-sfdisk", "vorn-devemu",
                                      "vorn-ptyrec", "vorn-double", "vorn-writelog"};
constexpr auto kDaemonReadyTimeout = std::chrono::seconds(10);

void CheckPath(const std::string& path) {
  if (path.empty() || path[0] != '/') Fail("not an absolute path: '" + path + "'");
  if (("/" + path + "/").find("/../") != std::string::npos) Fail("'..' in path: '" + path + "'");
}

bool IsExtended(std::string type) {
  if (type.empty()) return false;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type.rfind("0x", 0) == 0) type.erase(0, 2);
  type.erase(0, std::min(type.find_first_not_of('0'), type.size() - 1));
  return type == "5" || type == "f" || type == "85";
}

// The whole disk: as described, or up to the last partition and 1 MiB more.
uint64_t DiskSectors(const Disk& disk) {
  uint64_t end = 0;
  for (const Partition& part : disk.partitions) {
    if (part.sectors == 0) Fail("a partition of /dev/sda has no size");
    end = std::max(end, part.start + part.sectors);
  }
  return disk.sectors != 0 ? disk.sectors : end + 2048;
}

// A lying device is served by the write log's daemon, which tells the lies.
bool IsLogged(const BlockDevice& device) { return device.write_log || !device.lies.empty(); }

// "volume_volume1" for "/volume1": the name of its image and logged disk.
std::string VolumeName(const Volume& volume) {
  std::string name = "volume" + volume.path;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::string Tail(const std::string& text) {
  constexpr size_t kMax = 2000;
  return text.size() <= kMax ? text : "..." + text.substr(text.size() - kMax);
}

std::string ReadAllOf(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd) (void)ReadToEnd(fd.get(), text);
  return text;
}

class Init {
 public:
  Init(const Description& desc, std::string id, int control)
      : desc_(desc), id_(std::move(id)), control_(control) {}

  void Setup();
  [[noreturn]] void Serve();
  [[nodiscard]] std::string LoopList() const;
  [[nodiscard]] bool emulator() const { return emulator_; }

 private:
  // A sandbox path as this process reaches it: below the stage until the
  // pivot, as is afterwards.
  std::string R(const std::string& path) const { return root_ + path; }
  void MakeDir(const std::string& path, mode_t mode);
  void Symlink(const std::string& target, const std::string& path);
  void WriteFile(const std::string& path, std::string_view content, mode_t mode);
  void Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
             const char* data);

  void OpenHostSources();
  void MakeSkeleton();
  void MountUsr();
  void MakeDev();
  UniqueFd CreateImage(const std::string& name, uint64_t bytes);
  void CopyImage(const std::string& image, int dst, const std::string& name);
  void StartWriteLog();
  // The file a device's loop is backed by: the write log's file for it, or
  // an image of its own, filled from image when one is given.
  UniqueFd Backing(const std::string& name, uint64_t bytes, const std::string& image, bool logged);
  std::string BackingPath(const std::string& name, bool logged) const;
  // Named after the sandbox, so that the host can tell the loop devices
  // backed by its files from those of other sandboxes.
  std::string WriteLogMount() const { return std::string(kWriteLogMount) + "/" + id_; }
  std::string AttachLoop(int backing, uint64_t offset, uint64_t size, const std::string& node);
  void MakeFs(const std::string& device, Fs fs, unsigned block_size, const Files& files,
              const std::string& mount_opts, const std::string& label);
  void MakeBlockDevice(const std::string& name, const BlockDevice& device);
  void MakeDisk(const Disk& disk);
  void MountVolume(const Volume& volume);
  void FinishVolume(const Volume& volume);
  void WriteAppliance();
  void Install(const char* tool, const std::string& path);
  void InstallTools();
  void MountProc();
  void ShareTrees();
  void PivotRoot();
  void StartEmulator();
  void StartPtys();
  pid_t SpawnDaemon(const char* tool, const std::vector<std::string>& argv, const std::string& output);
  void WaitReady(const std::string& marker, pid_t pid, const char* tool, const std::string& output);
  std::string RunTool(const std::vector<std::string>& argv, const std::string& input);
  void DrainSyslog();
  bool NeedsTool(const char* tool);

  const Description& desc_;
  const std::string id_;
  const int control_;
  std::string root_;
  UniqueFd loop_control_;
  std::vector<UniqueFd> held_loops_;
  std::vector<std::string> loop_names_;
  UniqueFd syslog_;
  UniqueFd record_;
  std::map<std::string, UniqueFd> tools_;
  std::vector<std::pair<std::string, UniqueFd>> shares_;
  std::vector<std::pair<std::string, UniqueFd>> copies_;
  std::map<std::string, UniqueFd> images_;  // host images the devices start from, by path
  bool emulator_ = false;
};

void Init::MakeDir(const std::string& path, mode_t mode) {
  MakeDirs(R(path));
  if (chmod(R(path).c_str(), mode) != 0) FailErrno("chmod " + path);
}

void Init::Symlink(const std::string& target, const std::string& path) {
  if (symlink(target.c_str(), R(path).c_str()) != 0) FailErrno("symlink " + path);
}

void Init::WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  CheckPath(path);
  MakeDirs(R(DirName(path)));
  WriteWholeFile(R(path), content, mode);
}

void Init::Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
                 const char* data) {
  if (mount(source, R(target).c_str(), type, flags, data) != 0)
    FailErrno(std::string("mount ") + (type != nullptr ? type : source) + " on " + target);
}

void Init::Setup() {
  umask(022);
  // Nothing done below may reach the host's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    FailErrno("make the mount tree private");
  if (sethostname(desc_.hostname.data(), desc_.hostname.size()) != 0) FailErrno("set the host name");
  OpenHostSources();
  if (mount("tmpfs", kStage, "tmpfs", 0, "mode=0755") != 0) FailErrno("mount the root file system");
  root_ = kStage;
  MakeSkeleton();
  MountUsr();
  MakeDev();
  StartWriteLog();
  if (desc_.vornboot1) MakeBlockDevice("vornboot1", *desc_.vornboot1);
  if (desc_.vornboot2) MakeBlockDevice("vornboot2", *desc_.vornboot2);
  if (desc_.md0) MakeBlockDevice("md0", *desc_.md0);
  if (desc_.sda) MakeDisk(*desc_.sda);
  for (const Volume& volume : desc_.volumes) MountVolume(volume);
  MountProc();
  ShareTrees();
  PivotRoot();
  // Everything the description names is written from inside: a symbolic
  // link in the new tree can then only lead to another place inside it.
  WriteAppliance();
  InstallTools();
  for (const Volume& volume : desc_.volumes) FinishVolume(volume);
  StartEmulator();
  StartPtys();
}

bool Init::NeedsTool(const char* tool) {
  if (tools_.count(tool) != 0) return true;
  if (desc_.require_tools)
    Fail(std::string(tool) + " is not built (expected at " + BuildDir() + "/bin/" + tool + ")");
  return false;
}

void Init::OpenHostSources() {
  for (const char* tool : kToolNames) {
    const std::string path = std::string(BuildDir()) + "/bin/" + tool;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) tools_.emplace(tool, std::move(fd));
  }
  if (desc_.share_build_tree) {
    const std::string source = SourceDir();
    const std::string build = BuildDir();
    std::vector<std::string> trees = {source};
    if (build.rfind(source + "/", 0) != 0) trees.push_back(build);
    for (const std::string& tree : trees) {
      UniqueFd fd(open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (fd) shares_.emplace_back(tree, std::move(fd));
    }
  }
  for (const auto& [path, host] : desc_.copies) {
    CheckPath(path);
    UniqueFd fd(open(host.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) FailErrno("open " + host + " to copy it to " + path);
    copies_.emplace_back(path, std::move(fd));
  }
  std::vector<std::string> images;
  for (const auto* device : {&desc_.vornboot1, &desc_.vornboot2, &desc_.md0}) {
    if (*device) images.push_back((*device)->image);
  }
  if (desc_.sda) images.push_back(desc_.sda->image);
  for (const Volume& volume : desc_.volumes) images.push_back(volume.image);
  for (const std::string& image : images) {
    if (image.empty() || images_.count(image) != 0) continue;
    UniqueFd fd(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) FailErrno("open the image " + image);
    images_.emplace(image, std::move(fd));
  }
  // The dynamic loader's cache and the time zone, as the host has them.
  for (const char* path : {"/etc/ld.so.cache", "/etc/localtime"}) {
    UniqueFd fd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd) copies_.emplace_back(path, std::move(fd));
  }
  bool loops = desc_.vornboot1 || desc_.vornboot2 || desc_.md0 || desc_.sda;
  for (const Volume& volume : desc_.volumes) loops = loops || volume.fs == VolumeFs::kExt4;
  if (loops) {
    loop_control_.reset(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!loop_control_) FailErrno("open /dev/loop-control");
  }
}

void Init::MakeSkeleton() {
  for (const char* dir : {"/etc", "/etc.defaults", "/proc", "/sys", "/dev", "/run", "/run/lock", "/var",
                          "/var/log", "/var/packages", "/home", "/mnt", "/usr"}) {
    MakeDir(dir, 0755);
  }
  MakeDir("/tmp", 01777);
  MakeDir("/var/tmp", 01777);
  MakeDir("/root", 0700);
  MakeDir(kStateDir, 0755);
  MakeDir(std::string(kStateDir) + "/images", 0700);
  Symlink("usr/bin", "/bin");
  Symlink("usr/sbin", "/sbin");
  Symlink("usr/lib", "/lib");
  for (const char* lib : {"lib64", "lib32", "libx32"}) {
    if (access((std::string("/usr/") + lib).c_str(), F_OK) == 0)
      Symlink(std::string("usr/") + lib, "/" + std::string(lib));
  }
  Symlink("../run", "/var/run");
  Symlink("../run/lock", "/var/lock");
}

void Init::MountUsr() {
  const std::string layers = std::string(kStateDir) + "/usr";
  MakeDir(layers + "/upper", 0755);
  MakeDir(layers + "/work", 0755);
  const std::string options =
      "lowerdir=/usr,upperdir=" + R(layers + "/upper") + ",workdir=" + R(layers + "/work");
  Mount("overlay", "/usr", "overlay", 0, options.c_str());
}

void Init::MakeDev() {
  Mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
  struct Node {
    const char* name;
    unsigned major, minor;
    mode_t mode;
  };
  constexpr Node kNodes[] = {
      {"null", 1, 3, 0666},    {"zero", 1, 5, 0666}, {"full", 1, 7, 0666},    {"random", 1, 8, 0666},
      {"urandom", 1, 9, 0666}, {"tty", 5, 0, 0666},  {"fuse", 10, 229, 0666}, {"loop-control", 10, 237, 0660},
  };
  for (const Node& node : kNodes) {
    const std::string path = R(std::string("/dev/") + node.name);
    if (mknod(path.c_str(), S_IFCHR | node.mode, makedev(node.major, node.minor)) != 0)
      FailErrno("mknod " + path);
    if (chmod(path.c_str(), node.mode) != 0) FailErrno("chmod " + path);
  }
  MakeDir("/dev/pts", 0755);
  MakeDir("/dev/shm", 01777);
  Mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
  Symlink("pts/ptmx", "/dev/ptmx");
  Symlink("/proc/self/fd", "/dev/fd");
  Symlink("/proc/self/fd/0", "/dev/stdin");
  Symlink("/proc/self/fd/1", "/dev/stdout");
  Symlink("/proc/self/fd/2", "/dev/stderr");

  syslog_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!syslog_) FailErrno("create the system-log socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string log = R("/dev/log");
  if (log.size() >= sizeof address.sun_path) Fail("socket path too long: " + log);
  std::memcpy(address.sun_path, log.c_str(), log.size() + 1);
  if (bind(syslog_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    FailErrno("bind /dev/log");
  if (chmod(log.c_str(), 0666) != 0) FailErrno("chmod /dev/log");
  record_.reset(open(R(kSyslogRecord).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!record_) FailErrno(std::string("create ") + kSyslogRecord);
}

UniqueFd Init::CreateImage(const std::string& name, uint64_t bytes) {
  // The sandbox's name in every image lets the host tell its loop devices
  // from everybody else's.
  const std::string path = R(std::string(kStateDir) + "/images/" + id_ + "-" + name + ".img");
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) FailErrno("create " + path);
  if (ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) FailErrno("size " + path);
  return fd;
}

void Init::CopyImage(const std::string& image, int dst, const std::string& name) {
  std::string why;
  if (!writelog::CopySparse(images_.at(image).get(), dst, &why))
    Fail("copy " + image + " for " + name + ": " + why);
}

// The write log's daemon serves the logged devices' images before anything
// is written to them, so that the log holds every write from the partition
// table and the file systems on. It is started before the root changes:
// it opens all it needs at its start.
void Init::StartWriteLog() {
  std::vector<std::tuple<std::string, uint64_t, std::string>> logged;  // name, bytes, image
  std::vector<std::pair<std::string, const std::vector<Lie>*>> lying;
  for (const auto& [name, device] :
       {std::pair{"vornboot1", &desc_.vornboot1}, std::pair{"vornboot2", &desc_.vornboot2},
        std::pair{"md0", &desc_.md0}}) {
    if (*device && IsLogged(**device))
      logged.emplace_back(name, (*device)->size_kib * 1024, (*device)->image);
    if (*device && !(*device)->lies.empty()) lying.emplace_back(name, &(*device)->lies);
  }
  for (const auto& [name, lies] : lying) {
    for (const Lie& lie : *lies) {
      if (const std::string problem = writelog::LieProblem(lie); !problem.empty())
        Fail(name + ": " + problem);
    }
  }
  if (desc_.sda && desc_.sda->write_log)
    logged.emplace_back("sda", DiskSectors(*desc_.sda) * 512, desc_.sda->image);
  for (const Volume& volume : desc_.volumes) {
    // A tmpfs volume has no disk; MountVolume refuses it.
    if (volume.write_log && volume.fs == VolumeFs::kExt4)
      logged.emplace_back(VolumeName(volume), volume.size_kib * 1024, volume.image);
  }
  if (logged.empty()) return;
  if (tools_.count("vorn-writelog") == 0)
    Fail(std::string("vorn-writelog is not built (expected at ") + BuildDir() + "/bin/vorn-writelog)");
  const std::string state = kWriteLogState;
  MakeDir(state + "/disks", 0700);
  MakeDir(WriteLogMount(), 0755);
  if (!lying.empty()) MakeDir(state + "/lies", 0700);
  for (const auto& [name, lies] : lying)
    WriteWholeFile(R(state + "/lies/" + name), writelog::LiesText(*lies), 0600);
  for (const auto& [name, bytes, image] : logged) {
    const std::string path = R(state + "/disks/" + name);
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) FailErrno("create " + path);
    if (image.empty() && ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) FailErrno("size " + path);
    if (!image.empty()) CopyImage(image, fd.get(), name);
  }
  const std::string output = R(std::string(kStateDir) + "/writelog.out");
  const pid_t pid = SpawnDaemon(
      "vorn-writelog",
      {"vorn-writelog", "--watch", R(kSyslogRecord), "--prefix", id_ + "-", R(state), R(WriteLogMount())},
      output);
  WaitReady(R(state + "/ready"), pid, "vorn-writelog", output);
}

std::string Init::BackingPath(const std::string& name, bool logged) const {
  // A loop device backed by a file on FUSE shows the path inside the mount:
  // the id in the file's name lets the host and Stop tell whose it is.
  if (logged) return R(WriteLogMount() + "/" + id_ + "-" + name);
  return R(std::string(kStateDir) + "/images/" + id_ + "-" + name + ".img");
}

UniqueFd Init::Backing(const std::string& name, uint64_t bytes, const std::string& image, bool logged) {
  if (logged) {
    UniqueFd fd(open(BackingPath(name, true).c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) FailErrno("open the logged disk " + name);
    return fd;
  }
  UniqueFd fd = CreateImage(name, image.empty() ? bytes : 0);
  if (!image.empty()) CopyImage(image, fd.get(), name);
  return fd;
}

std::string Init::AttachLoop(int backing, uint64_t offset, uint64_t size, const std::string& node) {
  // Another sandbox may take the device between the query and the
  // configuration; the kernel then answers EBUSY and the next free one is
  // tried.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int number = ioctl(loop_control_.get(), LOOP_CTL_GET_FREE);
    if (number < 0) FailErrno("find a free loop device");
    const std::string host = "/dev/loop" + std::to_string(number);
    UniqueFd fd(open(host.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      // A /dev without automatic nodes: make one of our own.
      const std::string own = R(std::string(kStateDir) + "/loop" + std::to_string(number));
      if (mknod(own.c_str(), S_IFBLK | 0600, makedev(7, number)) != 0 && errno != EEXIST)
        FailErrno("mknod " + own);
      fd.reset(open(own.c_str(), O_RDWR | O_CLOEXEC));
    }
    if (!fd) FailErrno("open " + host);
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_offset = offset;
    config.info.lo_sizelimit = size;
    // Detached by the kernel when the last holder closes it: this process
    // keeps it open, a mount of it holds it while mounted.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::snprintf(reinterpret_cast<char*>(config.info.lo_file_name), LO_NAME_SIZE, "%s", id_.c_str());
    if (ioctl(fd.get(), LOOP_CONFIGURE, &config) != 0) {
      if (errno == EBUSY) continue;
      FailErrno("configure " + host);
    }
    loop_names_.push_back("loop" + std::to_string(number));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) FailErrno("stat " + host);
    const std::string name = node.empty() ? host : node;
    if (mknod(R(name).c_str(), S_IFBLK | 0660, st.st_rdev) != 0) FailErrno("mknod " + name);
    held_loops_.push_back(std::move(fd));
    return host;
  }
  Fail("no free loop device after 64 attempts");
}

void Init::MakeFs(const std::string& device, Fs fs, unsigned block_size, const Files& files,
                  const std::string& mount_opts, const std::string& label) {
  if (fs == Fs::kNone) return;
  std::vector<std::string> argv = {
      "mke2fs", "-q", "-F", "-t", fs == Fs::kExt2 ? "ext2" : "ext4", "-b", std::to_string(block_size),
      "-m",     "0",  "-E"};
  // The inode tables of a fresh image read as zeros already; ext4 can skip
  // writing them.
  argv.emplace_back(fs == Fs::kExt4 ? "nodiscard,lazy_itable_init=1,lazy_journal_init=1" : "nodiscard");
  const std::string stage = R(std::string(kStateDir) + "/stage-" + label);
  if (!files.empty()) {
    for (const auto& [path, file] : files) {
      CheckPath(path);
      MakeDirs(DirName(stage + path));
      WriteWholeFile(stage + path, file.content, file.mode);
    }
    argv.insert(argv.end(), {"-d", stage});
  }
  argv.push_back(device);
  RunTool(argv, "");
  if (!files.empty()) std::filesystem::remove_all(stage);
  // mke2fs cannot store default mount options; tune2fs writes them into the
  // superblock, where the kernel reads them at every mount.
  if (!mount_opts.empty()) RunTool({"tune2fs", "-E", "mount_opts=" + mount_opts, device}, "");
}

void Init::MakeBlockDevice(const std::string& name, const BlockDevice& device) {
  UniqueFd image = Backing(name, device.size_kib * 1024, device.image, IsLogged(device));
  const std::string loop = AttachLoop(image.get(), 0, 0, "/dev/" + name);
  if (device.image.empty()) MakeFs(loop, device.fs, device.block_size, device.files, "", name);
}

void Init::MakeDisk(const Disk& disk) {
  std::string script = "label: dos\nunit: sectors\n";
  for (const Partition& part : disk.partitions) {
    script += "start=" + std::to_string(part.start) + ", size=" + std::to_string(part.sectors) +
              ", type=" + part.type + "\n";
  }
  UniqueFd image = Backing("sda", DiskSectors(disk) * 512, disk.image, disk.write_log);
  // The host's own sfdisk writes the table: the one inside may be a stand-in.
  if (disk.image.empty())
    RunTool({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", BackingPath("sda", disk.write_log)}, script);
  AttachLoop(image.get(), 0, 0, "/dev/sda");
  int primary = 0;
  int logical = 4;
  bool extended_seen = false;
  for (const Partition& part : disk.partitions) {
    const int number = extended_seen ? ++logical : ++primary;
    if (IsExtended(part.type)) {
      extended_seen = true;
      continue;
    }
    const std::string name = "sda" + std::to_string(number);
    const std::string loop = AttachLoop(image.get(), part.start * 512, part.sectors * 512, "/dev/" + name);
    if (disk.image.empty()) MakeFs(loop, part.fs, part.block_size, part.files, part.mount_opts, name);
  }
}

void Init::MountVolume(const Volume& volume) {
  CheckPath(volume.path);
  // Mounted before the pivot: the mount point must not lead out of the new
  // root through a symbolic link.
  for (size_t pos = 1; pos <= volume.path.size(); ++pos) {
    if (pos != volume.path.size() && volume.path[pos] != '/') continue;
    struct stat st {};
    if (lstat(R(volume.path.substr(0, pos)).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      Fail("volume path through a symbolic link: " + volume.path);
  }
  MakeDir(volume.path, 0755);
  if (volume.fs == VolumeFs::kTmpfs) {
    if (volume.write_log || !volume.image.empty())
      Fail(volume.path + ": a logged volume or one from an image must be ext4");
    const std::string options = "size=" + std::to_string(volume.size_kib) + "k,mode=0755";
    Mount("tmpfs", volume.path, "tmpfs", 0, options.c_str());
    return;
  }
  const std::string name = VolumeName(volume);
  UniqueFd image = Backing(name, volume.size_kib * 1024, volume.image, volume.write_log);
  const std::string loop = AttachLoop(image.get(), 0, 0, "");
  if (volume.image.empty()) MakeFs(loop, Fs::kExt4, volume.block_size, {}, volume.mount_opts, name);
  // With lazily made inode tables the kernel would zero them in the
  // background and keep the volume busy; they read as zeros anyway.
  Mount(loop.c_str(), volume.path, "ext4", 0, "noinit_itable");
}

void Init::FinishVolume(const Volume& volume) {
  if (volume.free_kib) {
    const std::string dir = R(volume.path);
    const uint64_t target = *volume.free_kib * 1024;
    UniqueFd fd(open((dir + "/.sandbox-fill").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) FailErrno("create the filler of " + volume.path);
    // The filler's own metadata (extent blocks) costs a little beyond its
    // data; measuring again and correcting converges in a few rounds.
    off_t size = 0;
    bool exact = false;
    for (int round = 0; round < 32 && !exact; ++round) {
      struct statvfs st {};
      if (statvfs(dir.c_str(), &st) != 0) FailErrno("statvfs " + volume.path);
      if (target % st.f_bsize != 0)
        Fail(volume.path + " counts free space in units of " + std::to_string(st.f_bsize) + " bytes");
      const uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_bsize;
      if (avail == target) {
        exact = true;
      } else if (avail > target) {
        size += static_cast<off_t>(avail - target);
        if (fallocate(fd.get(), 0, 0, size) != 0) FailErrno("fill " + volume.path);
      } else {
        if (static_cast<uint64_t>(size) < target - avail)
          Fail(volume.path + " has only " + std::to_string(avail / 1024) + " KiB free, less than asked");
        size -= static_cast<off_t>(target - avail);
        if (ftruncate(fd.get(), size) != 0) FailErrno("fill " + volume.path);
      }
    }
    if (!exact) Fail("cannot make the free space of " + volume.path + " exact");
  }
  if (volume.read_only) Mount(nullptr, volume.path, nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
}

void Init::WriteAppliance() {
  std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  std::string shadow = "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n";
  for (const Account& account : desc_.accounts) {
    passwd += account.name + ":x:" + std::to_string(account.uid) + ":" + std::to_string(account.gid) +
              "::" + account.home + ":" + account.shell + "\n";
    shadow += account.name + ":*:19000:0:99999:7:::\n";
  }
  std::string group = "root:x:0:\nnogroup:x:65534:\n";
  for (const Group& entry : desc_.groups) {
    group += entry.name + ":x:" + std::to_string(entry.gid) + ":";
    for (size_t i = 0; i < entry.members.size(); ++i) group += (i != 0 ? "," : "") + entry.members[i];
    group += "\n";
  }
  WriteFile("/etc/passwd", passwd, 0644);
  WriteFile("/etc/group", group, 0644);
  WriteFile("/etc/shadow", shadow, 0640);
  WriteFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\n", 0644);
  WriteFile("/etc/hostname", desc_.hostname + "\n", 0644);
  WriteFile("/etc/hosts", "127.0.0.1\tlocalhost " + desc_.hostname + "\n", 0644);
  if (!desc_.version.empty()) WriteFile("/etc.defaults/VERSION", KeyValueText(desc_.version), 0644);
  if (!desc_.vorninfo.empty()) WriteFile("/etc.defaults/vorninfo.conf", KeyValueText(desc_.vorninfo), 0644);
  if (desc_.installed) MakeDir("/initrd", 0755);
  for (const std::string& package : desc_.packages) {
    if (package.empty() || package.find('/') != std::string::npos) Fail("bad package name '" + package + "'");
    WriteFile("/var/packages/" + package + "/enabled", "", 0644);
  }
  for (const std::string& dir : desc_.dirs) {
    CheckPath(dir);
    MakeDirs(R(dir));
  }
  for (const auto& [path, host] : copies_) {
    MakeDirs(R(DirName(path)));
    UniqueFd parent(open(R(DirName(path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) FailErrno("open " + DirName(path));
    CopyTree(host.get(), parent.get(), BaseName(path));
  }
  copies_.clear();
  for (const auto& [path, file] : desc_.files) WriteFile(path, file.content, file.mode);
}

void Init::Install(const char* tool, const std::string& path) {
  if (!NeedsTool(tool)) return;
  CheckPath(path);
  const int source = tools_.at(tool).get();
  MakeDirs(R(DirName(path)));
  if (unlink(R(path).c_str()) != 0 && errno != ENOENT) FailErrno("replace " + path);
  UniqueFd out(open(R(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (!out) FailErrno("create " + path);
  if (lseek(source, 0, SEEK_SET) != 0) FailErrno(std::string("rewind ") + tool);
  CopyData(source, out.get());
  if (out.close() != 0) FailErrno("close " + path);
}

void Init::InstallTools() {
  if (desc_.stand_ins) {
    Install("vorn-cksum", "/usr/bin/cksum");
    Install("vorn-sfdisk", "/usr/sbin/sfdisk");
  }
  if (!desc_.doubles.empty()) MakeDir(kDoubleDir, 0755);
  for (const std::string& path : desc_.doubles) Install("vorn-double", path);
}

void Init::MountProc() {
  // A proc of this PID namespace: "/proc/mounts" is the sandbox's own table.
  Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  // Each sandbox is a boot of its own: a boot id of its own (a test may
  // write another one there to stand for a reboot).
  const std::string boot_id = ReadAllOf("/proc/sys/kernel/random/uuid");
  // The appliance kernel's own entries; the emulator serves them when it runs.
  Mount("tmpfs", "/proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=64k");
  WriteFile("/proc/sys/kernel/vorn_install_flag", "", 0644);
  WriteFile("/proc/sys/kernel/vorn_hw_version", desc_.emulator.hw_version, 0644);
  MakeDir("/proc/sys/kernel/random", 0755);
  WriteFile("/proc/sys/kernel/random/boot_id", boot_id, 0444);
}

void Init::ShareTrees() {
  for (const auto& [tree, fd] : shares_) {
    MakeDirs(R(tree));
    const std::string source = "/proc/self/fd/" + std::to_string(fd.get());
    Mount(source.c_str(), tree, nullptr, MS_BIND, nullptr);
    Mount(nullptr, tree, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  }
}

void Init::PivotRoot() {
  if (chdir(root_.c_str()) != 0) FailErrno("enter the new root");
  // With both arguments ".", the old root ends up stacked on the new one and
  // one lazy unmount takes it away.
  if (syscall(SYS_pivot_root, ".", ".") != 0) FailErrno("pivot_root");
  if (umount2(".", MNT_DETACH) != 0) FailErrno("detach the host's root");
  if (chdir("/") != 0) FailErrno("chdir /");
  root_.clear();
  loop_control_.reset();
  shares_.clear();
}

pid_t Init::SpawnDaemon(const char* tool, const std::vector<std::string>& argv, const std::string& output) {
  const int binary = tools_.at(tool).get();
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string path = std::string("PATH=") + kToolPath;
  char* env[] = {const_cast<char*>(path.c_str()), nullptr};
  const pid_t pid = fork();
  if (pid < 0) FailErrno("fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null < 0 || out < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
        dup2(binary, 3) < 0)
      _exit(127);
    ResetChildProcess(3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    fexecve(3, args.data(), env);
    _exit(127);
  }
  return pid;
}

void Init::WaitReady(const std::string& marker, pid_t pid, const char* tool, const std::string& output) {
  const auto deadline = std::chrono::steady_clock::now() + kDaemonReadyTimeout;
  while (access(marker.c_str(), F_OK) != 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      Fail(std::string(tool) + " ended before it was ready: " + Tail(ReadAllOf(output)));
    if (std::chrono::steady_clock::now() > deadline)
      Fail(std::string(tool) + " was not ready in time: " + Tail(ReadAllOf(output)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Init::StartEmulator() {
  if (!desc_.emulator.enabled || !NeedsTool("vorn-devemu")) return;
  const std::string state = kEmulatorState;
  const std::string mountpoint = kEmulatorMount;
  MakeDirs(state);
  MakeDirs(mountpoint);
  WriteFile(state + "/hw_version", desc_.emulator.hw_version, 0644);
  if (!desc_.emulator.bios_clock.empty())
    WriteFile(state + "/bios_clock", desc_.emulator.bios_clock + "\n", 0644);
  if (!desc_.emulator.bios_fail.empty()) {
    std::string lines;
    for (const auto& [request, err] : desc_.emulator.bios_fail) {
      char line[48];
      std::snprintf(line, sizeof line, "0x%08X %d\n", request, err);
      lines += line;
    }
    WriteFile(state + "/bios_fail", lines, 0644);
  }
  if (!desc_.emulator.mtd.empty()) {
    // The emulator serves mtd0-mtd7, as many as the flash driver numbers.
    if (desc_.emulator.mtd.size() > 8) Fail("emulator.mtd: more than 8 flash partitions");
    MakeDirs(state + "/mtd");
    for (size_t n = 0; n < desc_.emulator.mtd.size(); ++n)
      WriteFile(state + "/mtd/mtd" + std::to_string(n), desc_.emulator.mtd[n], 0600);
    if (!desc_.emulator.mtd_geometry.empty())
      WriteFile(state + "/mtd/geometry", desc_.emulator.mtd_geometry + "\n", 0644);
  }
  const std::string output = std::string(kStateDir) + "/emu.out";
  const pid_t pid = SpawnDaemon("vorn-devemu", {"vorn-devemu", state, mountpoint}, output);
  WaitReady(state + "/ready", pid, "vorn-devemu", output);
  for (const char* file : {"vorn_install_flag", "vorn_hw_version"}) {
    Mount((mountpoint + "/" + file).c_str(), std::string("/proc/sys/kernel/") + file, nullptr, MS_BIND,
          nullptr);
  }
  WriteFile("/dev/vornbios", "", 0600);
  Mount((mountpoint + "/vornbios").c_str(), "/dev/vornbios", nullptr, MS_BIND, nullptr);
  for (size_t n = 0; n < desc_.emulator.mtd.size(); ++n) {
    const std::string name = "mtd" + std::to_string(n);
    WriteFile("/dev/" + name, "", 0600);
    Mount((mountpoint + "/" + name).c_str(), "/dev/" + name, nullptr, MS_BIND, nullptr);
  }
  emulator_ = true;
}

void Init::StartPtys() {
  if (desc_.ptys.empty() || !NeedsTool("vorn-ptyrec")) return;
  MakeDirs(kPtyDir);
  for (const std::string& device : desc_.ptys) {
    CheckPath(device);
    MakeDirs(DirName(device));
    UniqueFd placeholder(open(device.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660));
    if (!placeholder) FailErrno("create " + device);
    const std::string log = std::string(kPtyDir) + "/" + BaseName(device) + ".log";
    const pid_t pid = SpawnDaemon("vorn-ptyrec", {"vorn-ptyrec", device, log}, log + ".out");
    WaitReady(log + ".ready", pid, "vorn-ptyrec", log + ".out");
  }
}

std::string Init::RunTool(const std::vector<std::string>& argv, const std::string& input) {
  const std::string program = FindProgram(argv[0], kToolPath);
  if (program.empty()) Fail(argv[0] + " is not installed on this host");
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) FailErrno("pipe");
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) FailErrno("pipe");
  UniqueFd out_read(out[0]), out_write(out[1]);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // No host state is read or written on the way: no blkid cache file.
  const std::string path = std::string("PATH=") + kToolPath;
  char* env[] = {const_cast<char*>(path.c_str()), const_cast<char*>("BLKID_FILE=/dev/null"),
                 const_cast<char*>("LC_ALL=C"), nullptr};
  const pid_t pid = fork();
  if (pid < 0) FailErrno("fork");
  if (pid == 0) {
    if (dup2(in_read.get(), 0) < 0 || dup2(out_write.get(), 1) < 0 || dup2(out_write.get(), 2) < 0)
      _exit(127);
    ResetChildProcess(2);
    execve(program.c_str(), args.data(), env);
    _exit(127);
  }
  in_read.reset();
  out_write.reset();
  const bool written = WriteAll(in_write.get(), input);
  in_write.reset();
  std::string output;
  (void)ReadToEnd(out_read.get(), output);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    Fail(command + " failed (status " + std::to_string(status) + "): " + Tail(output));
  }
  return output;
}

std::string Init::LoopList() const {
  std::string list;
  for (const std::string& name : loop_names_) list += (list.empty() ? "" : " ") + name;
  return list;
}

void Init::DrainSyslog() {
  std::vector<char> buffer(1 << 18);
  for (;;) {
    const ssize_t n = recv(syslog_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const std::string line =
        RecordFromDatagram(std::string_view(buffer.data(), static_cast<size_t>(n))) + "\n";
    (void)WriteAll(record_.get(), line);
  }
}

void Init::Serve() {
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  UniqueFd reaper(signalfd(-1, &children, SFD_NONBLOCK | SFD_CLOEXEC));
  pollfd fds[3] = {{control_, POLLIN, 0}, {syslog_.get(), POLLIN, 0}, {reaper.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (fds[1].revents != 0) DrainSyslog();
    if (fds[2].revents != 0) {
      signalfd_siginfo info;
      while (read(reaper.get(), &info, sizeof info) > 0) {
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    if (fds[0].revents != 0) {
      std::string request;
      // The host closed its end or died: as pid 1, leaving ends the sandbox.
      if (!ReceiveMessage(control_, &request, 0)) _exit(0);
      DrainSyslog();
      if (request == "clear" && ftruncate(record_.get(), 0) != 0) {
        (void)SendMessage(control_, "failed");
        continue;
      }
      (void)SendMessage(control_, "ok");
    }
  }
}

}  // namespace

void RunInit(const Description& desc, const std::string& id, int control_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Children are reaped through a signalfd once the appliance is up; until
  // then each is waited for by its own pid.
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  sigprocmask(SIG_BLOCK, &children, nullptr);
  Init init(desc, id, control_fd);
  try {
    init.Setup();
  } catch (const std::exception& e) {
    (void)SendMessage(control_fd, "error\n" + init.LoopList() + "\n" + e.what());
    _exit(1);
  }
  if (!SendMessage(control_fd, "ready\n" + init.LoopList() + "\n" + (init.emulator() ? "emulator" : "")))
    _exit(0);
  init.Serve();
}

}  // namespace vorn::sandbox::internal
