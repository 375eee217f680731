// vorn-writelog [--watch FILE] [--prefix TEXT] STATE_DIR MOUNTPOINT: serves
// each disk image STATE_DIR/disks/NAME as the file MOUNTPOINT/TEXTNAME
// through FUSE, for a loop device to be backed by, and appends every write, zeroed range and flush
// that reaches it to STATE_DIR/log (format in write_log.h). Writing text to
// MOUNTPOINT/marker appends a marker. The images as they were at the start
// are kept in STATE_DIR/base. A disk with rules in STATE_DIR/lies/NAME
// lies about the writes they name (lie.h). Runs in the foreground and in one
// thread, so the log keeps the order in which requests arrived, until
// SIGTERM, SIGINT or SIGHUP. Every file is opened at the start: the daemon
// may be started before the caller's root changes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "tools/devemu/fuse_serve.h"
#include "tools/writelog/lie.h"
#include "tools/writelog/sparse_copy.h"
#include "tools/writelog/write_log.h"

namespace {

using vorn::UniqueFd;
using vorn::writelog::Kind;

constexpr fuse_ino_t kMarker = FUSE_ROOT_ID + 1;
constexpr fuse_ino_t kFirstDisk = FUSE_ROOT_ID + 2;
constexpr char kMarkerName[] = "marker";
// A device holds at most this many images: a record names its device in
// one byte.
constexpr size_t kMaxDisks = 64;

struct Disk {
  std::string name;
  UniqueFd image;
  off_t size = 0;
  vorn::writelog::Liar liar;
};

struct Daemon {
  UniqueFd dir;
  std::string prefix;  // before each disk's name in the mount
  std::vector<Disk> disks;
  vorn::writelog::LogWriter* log = nullptr;
  time_t started = 0;
};

Daemon& Of(fuse_req_t req) { return *static_cast<Daemon*>(fuse_req_userdata(req)); }

// The disk behind ino, or null.
Disk* DiskOf(Daemon& d, fuse_ino_t ino) {
  if (ino < kFirstDisk || ino - kFirstDisk >= d.disks.size()) return nullptr;
  return &d.disks[ino - kFirstDisk];
}

unsigned NumberOf(fuse_ino_t ino) { return static_cast<unsigned>(ino - kFirstDisk); }

bool Attributes(Daemon& d, fuse_ino_t ino, struct stat* st) {
  *st = {};
  st->st_ino = ino;
  st->st_uid = getuid();
  st->st_gid = getgid();
  // A steady time: a changed one would make the kernel drop its cache.
  st->st_atime = st->st_mtime = st->st_ctime = d.started;
  st->st_nlink = 1;
  if (ino == FUSE_ROOT_ID) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (ino == kMarker) {
    st->st_mode = S_IFREG | 0600;
  } else if (const Disk* disk = DiskOf(d, ino)) {
    st->st_mode = S_IFREG | 0600;
    st->st_size = disk->size;
    st->st_blocks = (disk->size + 511) / 512;
  } else {
    return false;
  }
  return true;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Daemon& d = Of(req);
  fuse_entry_param e{};
  if (parent == FUSE_ROOT_ID && std::strcmp(name, kMarkerName) == 0) e.ino = kMarker;
  for (size_t i = 0; parent == FUSE_ROOT_ID && e.ino == 0 && i < d.disks.size(); ++i) {
    if (d.prefix + d.disks[i].name == name) e.ino = kFirstDisk + i;
  }
  if (e.ino == 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  Attributes(d, e.ino, &e.attr);
  e.attr_timeout = e.entry_timeout = 3600;
  fuse_reply_entry(req, &e);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  if (!Attributes(Of(req), ino, &st)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, 3600);
}

// A disk keeps its size, like the device it stands for; truncation on open
// ("> marker") is accepted and ignored.
void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) { GetAttr(req, ino, fi); }

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  vorn::fuseserve::Listing listing(req);
  listing.Add(".", FUSE_ROOT_ID, S_IFDIR);
  listing.Add("..", FUSE_ROOT_ID, S_IFDIR);
  listing.Add(kMarkerName, kMarker, S_IFREG);
  const Daemon& d = Of(req);
  for (size_t i = 0; i < d.disks.size(); ++i) {
    listing.Add((d.prefix + d.disks[i].name).c_str(), kFirstDisk + i, S_IFREG);
  }
  listing.Reply(size, off);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino == FUSE_ROOT_ID) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  // Every write must reach the daemon when it is made, never later from
  // a cache: the kernel writes through unless the daemon asks for a
  // write-back cache, which it does not. What the kernel caches for reading
  // stays true, since every change comes through here; except on a disk that
  // lies, where it holds what was written rather than what was kept, and a
  // loop device reads its backing file through it. (The kernel happens to
  // drop it at the first read after a write, when the modification time it
  // set itself differs from the steady one served here; nothing promises
  // that.) Such a disk is read from the daemon every time.
  const Disk* disk = DiskOf(Of(req), ino);
  const bool uncached = ino == kMarker || (disk != nullptr && disk->liar.Lies());
  fi->keep_cache = uncached ? 0 : 1;
  fi->direct_io = uncached ? 1 : 0;
  fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  const Disk* disk = DiskOf(Of(req), ino);
  if (disk == nullptr) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  std::string buf(size, '\0');
  for (;;) {
    const ssize_t got = pread(disk->image.get(), buf.data(), size, off);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fuse_reply_err(req, errno);
      return;
    }
    fuse_reply_buf(req, buf.data(), static_cast<size_t>(got));
    return;
  }
}

// Records first and changes the image after: a change that could not be
// recorded is refused, so the log never misses one the device holds.
void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
  Daemon& d = Of(req);
  if (ino == kMarker) {
    std::string_view text(buf, size);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const int err = d.log->Append(Kind::kMarker, 0, 0, 0, text);
    if (err != 0) {
      fuse_reply_err(req, err);
    } else {
      fuse_reply_write(req, size);
    }
    return;
  }
  Disk* disk = DiskOf(d, ino);
  if (disk == nullptr) {
    fuse_reply_err(req, EBADF);
    return;
  }
  if (off < 0 || off > disk->size) {
    fuse_reply_err(req, off < 0 ? EINVAL : ENOSPC);
    return;
  }
  size = std::min(size, static_cast<size_t>(disk->size - off));
  if (size == 0) {
    fuse_reply_err(req, ENOSPC);
    return;
  }
  // A lie is recorded as what was sent; the write that follows an altered
  // one records what is stored, so the log still rebuilds the disk.
  std::string altered;
  const vorn::writelog::Liar::Outcome outcome = disk->liar.Tell(std::string_view(buf, size), &altered);
  if (outcome != vorn::writelog::Liar::Outcome::kTruth) {
    if (const int err = d.log->Append(Kind::kLie, NumberOf(ino), static_cast<uint64_t>(off), size,
                                      std::string_view(buf, size));
        err != 0) {
      std::fprintf(stderr, "vorn-writelog: cannot record a lie: %s\n", std::strerror(err));
      fuse_reply_err(req, EIO);
      return;
    }
    if (outcome == vorn::writelog::Liar::Outcome::kDropped) {
      fuse_reply_write(req, size);
      return;
    }
    buf = altered.data();
  }
  if (const int err = d.log->Append(Kind::kWrite, NumberOf(ino), static_cast<uint64_t>(off), size,
                                    std::string_view(buf, size));
      err != 0) {
    std::fprintf(stderr, "vorn-writelog: cannot record a write: %s\n", std::strerror(err));
    fuse_reply_err(req, EIO);
    return;
  }
  for (size_t done = 0; done < size;) {
    const ssize_t put = pwrite(disk->image.get(), buf + done, size - done, off + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      fuse_reply_err(req, put < 0 ? errno : EIO);
      return;
    }
    done += static_cast<size_t>(put);
  }
  fuse_reply_write(req, size);
}

// The loop driver passes every flush of its device on as an fsync of its
// backing file.
void Fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  Daemon& d = Of(req);
  if (DiskOf(d, ino) == nullptr) {
    fuse_reply_err(req, 0);
    return;
  }
  const int err = d.log->Append(Kind::kFlush, NumberOf(ino), 0, 0, {});
  if (err != 0) std::fprintf(stderr, "vorn-writelog: cannot record a flush: %s\n", std::strerror(err));
  fuse_reply_err(req, err != 0 ? EIO : 0);
}

// Discards and zeroed ranges arrive as hole punches or zero ranges; both
// leave the range reading as zeros. Allocation changes nothing a reader sees.
void Fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t length, fuse_file_info*) {
  Daemon& d = Of(req);
  const Disk* disk = DiskOf(d, ino);
  if (disk == nullptr) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  if (off < 0 || length <= 0 || off > disk->size || length > disk->size - off) {
    fuse_reply_err(req, (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0 ? EINVAL : ENOSPC);
    return;
  }
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) {
    fuse_reply_err(req, 0);
    return;
  }
  if (const int err = d.log->Append(Kind::kZero, NumberOf(ino), static_cast<uint64_t>(off),
                                    static_cast<uint64_t>(length), {});
      err != 0) {
    fuse_reply_err(req, EIO);
    return;
  }
  const bool zeroed =
      fallocate(disk->image.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, length) == 0;
  fuse_reply_err(req, zeroed ? 0 : errno);
}

void Init(void*, fuse_conn_info* conn) { conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE); }

int Usage() {
  std::fprintf(stderr, "usage: vorn-writelog [--watch FILE] [--prefix TEXT] STATE_DIR MOUNTPOINT\n");
  return 2;
}

// The rules of STATE_DIR/lies/NAME, when that file exists, into *liar.
bool LoadLies(int dir, const std::string& name, vorn::writelog::Liar* liar, std::string* error) {
  const UniqueFd file(openat(dir, ("lies/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file && errno == ENOENT) return true;
  std::string text;
  if (!file || !vorn::ReadToEnd(file.get(), text)) {
    *error = "cannot read the lies of " + name + ": " + std::strerror(errno);
    return false;
  }
  std::vector<vorn::writelog::Lie> lies;
  std::string why;
  if (!vorn::writelog::ParseLies(text, &lies, &why)) {
    *error = "lies/" + name + ": " + why;
    return false;
  }
  *liar = vorn::writelog::Liar(std::move(lies));
  return true;
}

// Opens the images of STATE_DIR/disks in name order, keeps a copy of each
// in STATE_DIR/base and declares them in the log. false with *error.
bool LoadDisks(Daemon& d, std::string* error) {
  const UniqueFd disks(openat(d.dir.get(), "disks", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = disks ? fdopendir(dup(disks.get())) : nullptr;
  if (listing == nullptr) {
    *error = std::string("cannot read the disks folder: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxDisks) {
    *error = "more than " + std::to_string(kMaxDisks) + " disks";
    return false;
  }
  if (mkdirat(d.dir.get(), "base", 0700) != 0 && errno != EEXIST) {
    *error = std::string("cannot create the base folder: ") + std::strerror(errno);
    return false;
  }
  const UniqueFd base(openat(d.dir.get(), "base", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : names) {
    Disk disk{name, UniqueFd(openat(disks.get(), name.c_str(), O_RDWR | O_CLOEXEC)), 0, {}};
    struct stat st {};
    if (!disk.image || fstat(disk.image.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "cannot open the image " + name + ": " + std::strerror(errno);
      return false;
    }
    disk.size = st.st_size;
    if (!LoadLies(d.dir.get(), name, &disk.liar, error)) return false;
    const UniqueFd copy(openat(base.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string why;
    if (!copy || !vorn::writelog::CopySparse(disk.image.get(), copy.get(), &why)) {
      *error = "cannot keep the first state of " + name + ": " + (copy ? why : std::strerror(errno));
      return false;
    }
    if (const int err = d.log->Append(Kind::kDevice, static_cast<unsigned>(d.disks.size()), 0,
                                      static_cast<uint64_t>(disk.size), name);
        err != 0) {
      *error = "cannot write the log: " + std::string(std::strerror(err));
      return false;
    }
    d.disks.push_back(std::move(disk));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string watch;
  std::string prefix;
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    if (std::strcmp(argv[first], "--watch") == 0) {
      watch = argv[first + 1];
    } else if (std::strcmp(argv[first], "--prefix") == 0) {
      prefix = argv[first + 1];
    } else {
      break;
    }
  }
  if (argc - first != 2) return Usage();
  const char* state = argv[first];
  const char* mountpoint = argv[first + 1];

  Daemon daemon;
  daemon.prefix = prefix;
  daemon.started = time(nullptr);
  daemon.dir.reset(open(state, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!daemon.dir) {
    std::fprintf(stderr, "vorn-writelog: cannot open %s: %s\n", state, std::strerror(errno));
    return 1;
  }
  UniqueFd log_fd(openat(daemon.dir.get(), "log", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!log_fd) {
    std::fprintf(stderr, "vorn-writelog: cannot create %s/log: %s\n", state, std::strerror(errno));
    return 1;
  }
  vorn::writelog::LogWriter log(std::move(log_fd));
  if (!watch.empty()) {
    UniqueFd watched(open(watch.c_str(), O_RDONLY | O_CLOEXEC));
    if (!watched) {
      std::fprintf(stderr, "vorn-writelog: cannot open %s: %s\n", watch.c_str(), std::strerror(errno));
      return 1;
    }
    log.Watch(std::move(watched));
  }
  daemon.log = &log;
  std::string error;
  if (!LoadDisks(daemon, &error)) {
    std::fprintf(stderr, "vorn-writelog: %s\n", error.c_str());
    return 1;
  }
  (void)unlinkat(daemon.dir.get(), "ready", 0);

  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.fsync = Fsync;
  ops.fallocate = Fallocate;

  return vorn::fuseserve::Serve(
      "vorn-writelog", ops, &daemon, mountpoint,
      [&] {
        UniqueFd ready(openat(daemon.dir.get(), "ready", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (ready && vorn::WriteAll(ready.get(), std::to_string(getpid()) + "\n") && ready.close() == 0)
          return true;
        std::fprintf(stderr, "vorn-writelog: cannot write %s/ready: %s\n", state, std::strerror(errno));
        return false;
      },
      [&] { (void)unlinkat(daemon.dir.get(), "ready", 0); });
}
