// What the sandbox's FUSE daemons (vorn-devemu, vorn-writelog) share: the
// reply to a directory listing or a read of a text, and one session served
// in the foreground until a signal ends it.
#pragma once

#define FUSE_USE_VERSION 312

#include <fuse_lowlevel.h>

#include <functional>
#include <string>
#include <string_view>

namespace vorn::fuseserve {

// Replies with the bytes [off, off + size) of text, fewer at its end.
void ReplySlice(fuse_req_t req, std::string_view text, size_t size, off_t off);

// A directory listing built entry by entry and answered a slice at a time.
class Listing {
 public:
  explicit Listing(fuse_req_t req) : req_(req) {}
  void Add(const char* name, fuse_ino_t ino, mode_t mode);
  void Reply(size_t size, off_t off) const { ReplySlice(req_, text_, size, off); }

 private:
  fuse_req_t req_;
  std::string text_;
};

// Mounts a file system named name at mountpoint (as root by itself, other
// users' processes admitted, the kernel checking modes), runs ready once it
// is mounted (false ends the run), serves requests in this thread until
// SIGTERM, SIGINT or SIGHUP, runs done and unmounts. 0 after a served run,
// 1 when it could not start or serve.
[[nodiscard]] int Serve(const char* name, const fuse_lowlevel_ops& ops, void* userdata,
                        const char* mountpoint, const std::function<bool()>& ready,
                        const std::function<void()>& done);

}  // namespace vorn::fuseserve
