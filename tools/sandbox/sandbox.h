// The appliance sandbox: a throwaway appliance in which the fixed paths,
// devices and kernel interfaces of the updater are real, while the host stays
// untouched.
//
// Each sandbox is an init process of its own in new mount, IPC, UTS and PID
// namespaces, with a root file system on tmpfs, the host's /usr as the lower
// layer of an overlay, a fresh /proc and /dev, loop-backed boot partitions and
// disks, data volumes, the appliance's configuration files, a system-log
// socket and, when they are built, the project's stand-in tools and device
// emulator. Everything it mounts or attaches lives in its namespaces or is
// held only by its processes, so it all disappears with the init process: on
// Stop(), on destruction, and when the owning process dies.
//
// Needs root. Not thread-safe; one Sandbox object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/writelog/lie.h"

namespace vorn::sandbox {

// One file to create: its content and permission bits.
struct File {
  std::string content;
  mode_t mode = 0644;
};

// Files by absolute path inside the sandbox (or inside a file system image).
using Files = std::map<std::string, File>;

// A rule a logged disk lies by (see tools/writelog/lie.h).
using Lie = writelog::Lie;

// key="value" lines, in this order (duplicates allowed).
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// The file system put on a block device. kNone leaves it raw zeros, which no
// file system type mounts.
enum class Fs { kNone, kExt2, kExt4 };

// A loop-backed block device of its own: the boot partitions and /dev/md0.
struct BlockDevice {
  uint64_t size_kib = 8192;
  Fs fs = Fs::kExt2;
  unsigned block_size = 1024;
  Files files;  // paths inside the file system (ignored for kNone)
  // Served by vorn-writelog, which logs every write and flush that reaches
  // the device (see WriteLogMark, CopyWriteLog).
  bool write_log = false;
  // What the device lies about: the writes whose data holds a rule's byte
  // string are acknowledged and then not stored, or stored altered, counted
  // from the first write on (making the file system included). A lying
  // device is a logged one; it is read without the kernel's cache of its
  // backing file, so a fresh mount reads what it stored while the mount that
  // wrote still sees what was written. Only file data is sure to be read
  // afresh: the sandbox holds the device open, so the file system's metadata
  // blocks cached on the device itself outlive an unmount.
  std::vector<Lie> lies{};
  // A host file whose bytes the device starts with (copied in; the size is
  // the file's), instead of a new file system: size_kib, fs and files are
  // then not used.
  std::string image{};
};

// One entry of the system disk's DOS partition table, in 512-byte sectors.
// Entries are numbered like sfdisk does: primaries 1 to 4 in order, entries
// after an extended one (type 5, f or 85) from 5 on.
struct Partition {
  uint64_t start = 2048;
  uint64_t sectors = 0;
  std::string type = "83";  // hexadecimal type id
  Fs fs = Fs::kNone;
  unsigned block_size = 4096;
  Files files;
  // Mount options the file system keeps in its superblock as its own
  // defaults ("tune2fs -E mount_opts=..."), applied by every mount of it:
  // the updater's plain "/bin/mount" and a later boot on a crash image too.
  // E.g. "noauto_da_alloc", which leaves a file's data in the page cache
  // when it is renamed over another. Not used without a file system.
  std::string mount_opts{};
};

// The system disk "/dev/sda" with a real partition table and one device node
// per partition ("/dev/sda1", ...).
struct Disk {
  uint64_t sectors = 0;  // 0: the end of the last partition plus 2048
  std::vector<Partition> partitions;
  bool write_log = false;  // as for BlockDevice: the whole disk, all its partitions
  // A host file holding the whole disk, partition table included: partitions
  // then only place the partition devices, and no file system is made.
  std::string image{};
};

enum class VolumeFs { kTmpfs, kExt4 };

// A data volume mounted at path ("/volume1", "/volumeUSB1/usbshare", ...).
// tmpfs counts free space in 4 KiB pages; an ext4 volume with 1 KiB blocks
// can be set to any free space in KiB.
struct Volume {
  std::string path;
  VolumeFs fs = VolumeFs::kTmpfs;
  uint64_t size_kib = 65536;
  std::optional<uint64_t> free_kib;  // exact f_bavail * f_bsize / 1024 wanted
  unsigned block_size = 1024;        // ext4 only
  bool read_only = false;
  bool write_log = false;    // ext4 only, as for BlockDevice
  std::string image{};       // ext4 only: a host file holding the volume's file system, as for BlockDevice
  std::string mount_opts{};  // ext4 only, as for Partition; an image keeps its own
};

struct Account {
  std::string name;
  uid_t uid = 1000;
  gid_t gid = 100;
  std::string home = "/";
  std::string shell = "/bin/sh";
};

struct Group {
  std::string name;
  gid_t gid = 100;
  std::vector<std::string> members;
};

// The device emulator (vorn-devemu): install flag, hardware version, BIOS
// driver. Without the binary the two /proc/sys/kernel files are plain files.
struct Emulator {
  bool enabled = true;
  std::string hw_version;
  std::string bios_clock;                           // "HH:MM:SS"; empty: the current time
  std::vector<std::pair<uint32_t, int>> bios_fail;  // request, errno
  // Flash partitions served at "/dev/mtd0" ... "/dev/mtdN": each one's bytes,
  // whose length is the partition's size; none when empty.
  std::vector<std::string> mtd;
  std::string mtd_geometry;  // "TYPE FLAGS ERASESIZE WRITESIZE OOBSIZE"; empty: NOR, 16384-byte blocks
};

// What the appliance holds. The default is an installed system with nothing
// else: add keys, volumes and devices as the test needs them.
struct Description {
  std::string hostname = "vornstation";
  KeyValues version;                  // "/etc.defaults/VERSION"; not written when empty
  KeyValues vorninfo;                 // "/etc.defaults/vorninfo.conf"; not written when empty
  bool installed = true;              // "/initrd" present; absent means the installer environment
  std::vector<std::string> packages;  // "/var/packages/<name>/enabled"
  std::vector<Volume> volumes;
  std::vector<Account> accounts;  // besides root and nobody
  std::vector<Group> groups;      // besides root and nogroup
  std::vector<std::string> dirs;  // extra directories
  Files files;                    // extra files, written last (they may replace the above)
  std::vector<std::pair<std::string, std::string>> copies;  // sandbox path <- host file or tree
  std::optional<BlockDevice> vornboot1;                     // "/dev/vornboot1", the factory partition
  std::optional<BlockDevice> vornboot2;                     // "/dev/vornboot2", the boot partition
  std::optional<Disk> sda;
  std::optional<BlockDevice> md0;
  Emulator emulator;
  std::vector<std::string> ptys;     // serial lines recorded by vorn-ptyrec ("/dev/ttyS1")
  std::vector<std::string> doubles;  // paths where vorn-double is installed
  bool stand_ins = true;             // vorn-cksum as /usr/bin/cksum, vorn-sfdisk as /usr/sbin/sfdisk
  bool require_tools = false;        // fail when a tool asked for above is not built
  bool share_build_tree = true;      // the build and source trees, read-only at their host paths

  // A typical installed appliance: VERSION and vorninfo.conf keys, both boot
  // partitions as ext2, a system disk, and /volume1.
  static Description Appliance();
};

// A command to run inside the sandbox.
struct Command {
  std::vector<std::string> argv;  // argv[0] without a slash is looked up in PATH
  std::vector<std::string> env;   // "NAME=value", added to (or replacing in) the default environment
  std::string cwd = "/";
  std::string stdin_text;
  bool capture = true;  // false: the command shares the caller's standard streams
  int timeout_ms = 0;   // > 0: killed after this long (signal SIGKILL in the result)
};

struct RunResult {
  int exit_code = -1;  // -1 when ended by a signal or not started
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
  std::string error;  // why the command could not be run; empty when it ran
  [[nodiscard]] bool ok() const { return exit_code == 0; }
};

// One message received on "/dev/log", its header taken apart: facility as
// the LOG_* facility value (LOG_USER, LOG_AUTH, ...), priority as LOG_ERR etc.,
// ident without "[pid]", text as sent after "ident: ".
struct SyslogLine {
  int facility = 0;
  int priority = 0;
  std::string ident;
  std::string text;
};

// What vorn-double does when called under name.
struct DoubleBehaviour {
  int exit_code = 0;
  std::string stdout_text;
  int signal = 0;
  int sleep_ms = 0;
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Builds and enters the appliance. false with Error() set on failure
  // (also when not running as root), nothing left behind.
  [[nodiscard]] bool Start(const Description& desc);
  // Ends every process of the sandbox and waits until its mounts and loop
  // devices are gone. Safe to call twice.
  void Stop();
  [[nodiscard]] bool Running() const { return init_pid_ > 0; }
  [[nodiscard]] const std::string& Error() const { return error_; }

  // The init process as the host sees it, the unique name of this sandbox
  // (part of every image file name) and the host loop devices it attached.
  [[nodiscard]] pid_t InitPid() const { return init_pid_; }
  [[nodiscard]] const std::string& Id() const { return id_; }
  [[nodiscard]] const std::vector<std::string>& LoopDevices() const { return loops_; }

  // Runs a program inside and waits for it.
  [[nodiscard]] RunResult Run(const Command& command);
  [[nodiscard]] RunResult Run(std::vector<std::string> argv);
  // Runs fn in a child of this process placed inside the sandbox. 0 when it
  // returned without GoogleTest failures; 1 with failures (printed by the
  // child), 2 after an exception, 128 + n after signal n. The child's system
  // log is closed first, so its messages reach the sandbox's "/dev/log".
  [[nodiscard]] int Run(const std::function<void()>& fn);

  // The sandbox's files, from the host side.
  [[nodiscard]] std::optional<std::string> ReadFile(const std::string& path) const;
  [[nodiscard]] bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
  [[nodiscard]] bool Exists(const std::string& path) const;
  [[nodiscard]] bool Remove(const std::string& path);
  [[nodiscard]] bool CopyIn(const std::string& host_path, const std::string& path);

  // Messages received on "/dev/log" so far, oldest first; Clear forgets them.
  [[nodiscard]] std::vector<SyslogLine> SyslogLines();
  [[nodiscard]] bool ClearSyslog();

  // The device emulator.
  [[nodiscard]] bool EmulatorRunning() const { return emulator_; }
  [[nodiscard]] int InstallFlagCount() const;  // -1 without the emulator
  [[nodiscard]] std::string InstallFlagBytes() const;
  [[nodiscard]] std::vector<std::string> BiosLog() const;
  // The flash requests, one line each: "mtdN 0x%08X <argument hex>".
  [[nodiscard]] std::vector<std::string> MtdLog() const;
  // The bytes flash partition n holds now; nullopt when it is not emulated.
  [[nodiscard]] std::optional<std::string> MtdPartition(int n) const;
  [[nodiscard]] bool SetHwVersion(const std::string& text);
  [[nodiscard]] bool SetBiosClock(const std::string& hh_mm_ss);
  [[nodiscard]] bool SetBiosFailures(const std::vector<std::pair<uint32_t, int>>& failures);

  // The record of a serial line listed in Description::ptys.
  [[nodiscard]] std::string PtyLog(const std::string& device) const;
  [[nodiscard]] bool PtyRunning(const std::string& device) const;

  // The write log of the devices described with write_log: Mark appends a
  // marker at this moment; Copy puts the log ("log"), every logged device as
  // it was at the start ("base/NAME": vornboot1, vornboot2, md0, sda,
  // volume_volume1 for "/volume1", ...) and the system-log record ("syslog",
  // which each log record locates itself in) into the host folder host_dir.
  // false with Error() set.
  [[nodiscard]] bool WriteLogMark(const std::string& text);
  [[nodiscard]] bool CopyWriteLog(const std::string& host_dir);

  // Recording doubles, by the name they were installed under.
  [[nodiscard]] std::vector<std::string> DoubleCalls(const std::string& name) const;
  [[nodiscard]] bool SetDouble(const std::string& name, const DoubleBehaviour& behaviour);

 private:
  int RootFd() const { return root_fd_; }
  bool Request(const char* what);

  std::string error_;
  std::string id_;
  pid_t init_pid_ = -1;
  pid_t monitor_pid_ = -1;
  int pidfd_ = -1;
  int control_fd_ = -1;
  int root_fd_ = -1;
  bool emulator_ = false;
  std::vector<std::string> loops_;
  std::vector<std::string> ptys_;
};

// The build tree this library was built in (its bin/ holds the tools) and
// the source tree.
[[nodiscard]] const char* BuildDir();
[[nodiscard]] const char* SourceDir();

// key="value" lines, as the appliance's configuration files hold them.
[[nodiscard]] std::string KeyValueText(const KeyValues& pairs);

// Reads a description from a JSON file (see README.md). false with why set.
[[nodiscard]] bool LoadDescription(const std::string& path, Description* desc, std::string* why);

// What a sandbox could leave behind on the host: the mount table of the
// calling process and the attached loop devices ("loop3" -> backing file).
// Image files of a sandbox carry its Id() in their names.
struct HostState {
  std::string mountinfo;
  std::map<std::string, std::string> loops;
};
[[nodiscard]] HostState TakeHostState();

// Whether sandboxes can be made here; why says what is missing.
[[nodiscard]] bool CanRun(std::string* why);

// Where the sandbox keeps its own state inside.
inline constexpr char kStateDir[] = "/run/vorn-sandbox";
inline constexpr char kSyslogRecord[] = "/run/vorn-sandbox/syslog";
inline constexpr char kEmulatorState[] = "/run/vorn-sandbox/emu";
inline constexpr char kEmulatorMount[] = "/run/vorn-sandbox/emu-mnt";
inline constexpr char kPtyDir[] = "/run/vorn-sandbox/pty";
inline constexpr char kWriteLogState[] = "/run/vorn-sandbox/writelog";
inline constexpr char kWriteLogMount[] = "/run/vorn-sandbox/writelog-mnt";  // the files in ID/ below
inline constexpr char kDoubleDir[] = "/run/vorn-doubles";

}  // namespace vorn::sandbox
