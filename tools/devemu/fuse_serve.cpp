/*
 * Helpers shared by the FUSE daemons. ReplySlice answers a read from an in-memory text, and
 * Listing packs directory entries into one buffer that ReplySlice then slices by offset. Serve
 * runs a session in order: create, install signal handlers, mount, call ready, loop, call done,
 * unmount, remove handlers, destroy.
 */
#include "tools/devemu/fuse_serve.h"

#include <sys/stat.h>

#include <algorithm>

namespace vorn::fuseserve {

void ReplySlice(fuse_req_t req, std::string_view text, size_t size, off_t off) {
  // An offset at or past the end gets an empty reply, which tells the reader it has reached the
  // end.
  if (off < 0 || static_cast<size_t>(off) >= text.size()) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  text.remove_prefix(static_cast<size_t>(off));
  fuse_reply_buf(req, text.data(), std::min(size, text.size()));
}

void Listing::Add(const char* name, fuse_ino_t ino, mode_t mode) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = mode;
  // Called with a null buffer, fuse_add_direntry only returns the size the entry needs.
  const size_t len = fuse_add_direntry(req_, nullptr, 0, name, nullptr, 0);
  const size_t at = text_.size();
  text_.resize(at + len);
  // Each entry records the end of the buffer so far as its offset, which the kernel passes back as
  // off to resume after that entry.
  fuse_add_direntry(req_, text_.data() + at, len, name, &st, static_cast<off_t>(text_.size()));
}

int Serve(const char* name, const fuse_lowlevel_ops& ops, void* userdata, const char* mountpoint,
          const std::function<bool()>& ready, const std::function<void()>& done) {
  const std::string options =
      std::string("allow_other,default_permissions,fsname=") + name + ",subtype=" + name;
  std::string program = name;
  std::string opt = "-o";
  std::string value = options;
  // FUSE wants mutable char* arguments, so the strings live in local copies.
  char* fuse_argv[] = {program.data(), opt.data(), value.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, userdata);
  fuse_opt_free_args(&args);  // the parser may have copied them
  if (se == nullptr) return 1;
  int rc = 1;
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, mountpoint) == 0) {
      // done runs whenever the mount succeeded, even when ready refused, and always before the
      // unmount.
      if (ready()) rc = fuse_session_loop(se) < 0 ? 1 : 0;
      done();
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  return rc;
}

}  // namespace vorn::fuseserve
