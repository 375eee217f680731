// vorn-devemu STATE_DIR MOUNTPOINT: serves the files vorn_install_flag,
// vorn_hw_version, vornbios and the flash partitions mtd0-mtd7 at MOUNTPOINT through FUSE, in the foreground
// and in one thread, until SIGTERM, SIGINT or SIGHUP; then it unmounts. As
// root it mounts by itself. See device_state.h for the state directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "tools/devemu/device_state.h"
#include "tools/devemu/fuse_serve.h"

namespace {

using vorn::devemu::DeviceState;
using vorn::fuseserve::ReplySlice;

enum : fuse_ino_t { kRoot = FUSE_ROOT_ID, kInstallFlag, kHwVersion, kBios, kMtd0 };

// The flash partition behind ino, or -1.
int FlashOf(fuse_ino_t ino) {
  return ino >= kMtd0 && ino < kMtd0 + vorn::devemu::kFlashPartitions ? static_cast<int>(ino - kMtd0) : -1;
}

std::string FlashName(int n) { return "mtd" + std::to_string(n); }

struct Node {
  fuse_ino_t ino;
  const char* name;
  mode_t mode;
};

constexpr Node kNodes[] = {
    {kInstallFlag, "vorn_install_flag", S_IFREG | 0644},
    {kHwVersion, "vorn_hw_version", S_IFREG | 0444},
    {kBios, "vornbios", S_IFREG | 0600},
};

struct Daemon {
  explicit Daemon(std::string dir) : state(std::move(dir)) {}
  DeviceState state;
  // What each open of the hardware version saw when it was opened, so one
  // reader gets one consistent text however it splits its reads.
  std::map<uint64_t, std::string> snapshots;
  uint64_t next_handle = 1;
};

Daemon& Of(fuse_req_t req) { return *static_cast<Daemon*>(fuse_req_userdata(req)); }

const Node* Find(fuse_ino_t ino) {
  for (const Node& n : kNodes) {
    if (n.ino == ino) return &n;
  }
  return nullptr;
}

bool Attributes(Daemon& d, fuse_ino_t ino, struct stat* st) {
  *st = {};
  st->st_ino = ino;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atime = st->st_mtime = st->st_ctime = time(nullptr);
  if (ino == kRoot) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return true;
  }
  if (const int n = FlashOf(ino); n >= 0) {
    const off_t size = d.state.FlashSize(n);
    if (size < 0) return false;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = size;
    return true;
  }
  const Node* node = Find(ino);
  if (node == nullptr) return false;
  st->st_mode = node->mode;
  st->st_nlink = 1;
  if (ino == kInstallFlag) st->st_size = static_cast<off_t>(d.state.InstallFlagText().size());
  if (ino == kHwVersion) st->st_size = static_cast<off_t>(d.state.HwVersion().size());
  return true;
}

// Nothing may be cached: every stat and lookup must see the state as it is.
void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent == kRoot) {
    for (const Node& n : kNodes) {
      if (std::strcmp(n.name, name) != 0) continue;
      fuse_entry_param e{};
      e.ino = n.ino;
      Attributes(Of(req), n.ino, &e.attr);
      fuse_reply_entry(req, &e);
      return;
    }
    for (int n = 0; n < vorn::devemu::kFlashPartitions; ++n) {
      fuse_entry_param e{};
      e.ino = kMtd0 + static_cast<fuse_ino_t>(n);
      if (FlashName(n) != name || !Attributes(Of(req), e.ino, &e.attr)) continue;
      fuse_reply_entry(req, &e);
      return;
    }
  }
  fuse_reply_err(req, ENOENT);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  if (!Attributes(Of(req), ino, &st)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, 0);
}

// Opening with O_TRUNC (a shell's "echo 1 > file") truncates first; like a
// sysctl, the files have no length to cut, so that is accepted and ignored.
void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) { GetAttr(req, ino, fi); }

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != kRoot) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  vorn::fuseserve::Listing listing(req);
  listing.Add(".", kRoot, S_IFDIR);
  listing.Add("..", kRoot, S_IFDIR);
  for (const Node& n : kNodes) listing.Add(n.name, n.ino, n.mode);
  for (int n = 0; n < vorn::devemu::kFlashPartitions; ++n) {
    if (Of(req).state.FlashSize(n) >= 0)
      listing.Add(FlashName(n).c_str(), kMtd0 + static_cast<fuse_ino_t>(n), S_IFREG | 0600);
  }
  listing.Reply(size, off);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino == kRoot) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  if (Find(ino) == nullptr && (FlashOf(ino) < 0 || Of(req).state.FlashSize(FlashOf(ino)) < 0)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // Like /proc/sys, the read-only file refuses writers even for root.
  if (ino == kHwVersion && (fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EACCES);
    return;
  }
  // Reads and writes must reach the daemon whatever size stat reported.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  Daemon& d = Of(req);
  if (ino == kHwVersion) {
    fi->fh = d.next_handle++;
    d.snapshots[fi->fh] = d.state.HwVersion();
  }
  fuse_reply_open(req, fi);
}

void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino == kHwVersion) Of(req).snapshots.erase(fi->fh);
  fuse_reply_err(req, 0);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  Daemon& d = Of(req);
  switch (ino) {
    case kInstallFlag:
      ReplySlice(req, d.state.InstallFlagText(), size, off);
      return;
    case kHwVersion:
      ReplySlice(req, d.snapshots[fi->fh], size, off);
      return;
    default:
      if (const int n = FlashOf(ino); n >= 0) {
        std::string bytes;
        if (const int err = d.state.FlashRead(n, size, off, &bytes); err != 0) {
          fuse_reply_err(req, err);
        } else {
          fuse_reply_buf(req, bytes.data(), bytes.size());
        }
        return;
      }
      fuse_reply_err(req, EINVAL);
  }
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
  if (const int n = FlashOf(ino); n >= 0) {
    size_t written = 0;
    if (const int err = Of(req).state.FlashWrite(n, std::string_view(buf, size), off, &written); err != 0) {
      fuse_reply_err(req, err);
    } else {
      fuse_reply_write(req, written);
    }
    return;
  }
  if (ino != kInstallFlag) {
    fuse_reply_err(req, ino == kHwVersion ? EACCES : EINVAL);
    return;
  }
  if (const int err = Of(req).state.WriteInstallFlag(std::string_view(buf, size)); err != 0) {
    std::fprintf(stderr, "vorn-devemu: cannot record the install flag: %s\n", std::strerror(err));
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_write(req, size);
}

// The kernel passes restricted requests with the argument size taken from
// the request number; in_buf holds what the caller's record contained.
void Ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info*, unsigned,
           const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
  const int flash = FlashOf(ino);
  if (ino != kBios && flash < 0) {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  std::string reply;
  const auto in = std::span(static_cast<const unsigned char*>(in_buf), in_bufsz);
  DeviceState& state = Of(req).state;
  const int err = flash >= 0 ? state.FlashRequest(flash, cmd, in, out_bufsz, &reply)
                             : state.BiosRequest(cmd, in, out_bufsz, &reply);
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_ioctl(req, 0, reply.data(), reply.size());
}

int Usage() {
  std::fprintf(stderr, "usage: vorn-devemu STATE_DIR MOUNTPOINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  Daemon daemon(argv[1]);
  std::string error;
  if (!daemon.state.Load(&error)) {
    std::fprintf(stderr, "vorn-devemu: %s\n", error.c_str());
    return 1;
  }
  daemon.state.ClearReady();

  fuse_lowlevel_ops ops{};
  ops.lookup = Lookup;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.release = Release;
  ops.read = Read;
  ops.write = Write;
  ops.ioctl = Ioctl;

  return vorn::fuseserve::Serve(
      "vorn-devemu", ops, &daemon, argv[2],
      [&] {
        if (daemon.state.MarkReady()) return true;
        std::fprintf(stderr, "vorn-devemu: cannot write %s/ready: %s\n", argv[1], std::strerror(errno));
        return false;
      },
      [&] { daemon.state.ClearReady(); });
}
