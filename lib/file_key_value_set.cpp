#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/base/key_value_line.h"
#include "lib/base/line_reader.h"
#include "lib/base/scope_exit.h"
#include "lib/base/temp_file.h"
#include "lib/base/unique_fd.h"
#include "lib/base/unique_file.h"
#include "lib/error.h"
#include "lib/file_key_value.h"

namespace {

constexpr char kModule[] = "file_set_key_value";

// Flushes, syncs and closes a written stream; false on any failure.
bool FinishWriting(vorn::UniqueFile& out) {
  const bool synced = std::fflush(out.get()) == 0 && fsync(fileno(out.get())) == 0;
  return out.close() == 0 && synced;
}

// A file that does not exist yet gets just the new line. Created exclusively,
// so a dangling symbolic link at the path is refused rather than followed, and
// removed again if it cannot be completed.
int CreateWithLine(const char* path, const char* format, const char* key, const char* value) {
  vorn::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  vorn::ScopeExit remove_partial([path] { unlink(path); });
  vorn::UniqueFile out(fdopen(fd.get(), "w"));
  if (!out) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  (void)fd.release();
  if (std::fprintf(out.get(), format, key, value) < 0 || !FinishWriting(out)) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE);
    return -1;
  }
  remove_partial.cancel();
  return 1;
}

}  // namespace

int VLIBCFileSetKeyValue(const char* szPath, const char* szKey, const char* szValue, const char* szFormat) {
  if (szKey == nullptr || szValue == nullptr || szPath == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  const char* format = szFormat != nullptr ? szFormat : "%s=%s\n";
  vorn::UniqueFile in(std::fopen(szPath, "re"));
  if (!in) {
    // Only a missing file is started afresh: one that exists but cannot be
    // read must not be emptied.
    if (errno == ENOENT) return CreateWithLine(szPath, format, szKey, szValue);
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  struct stat st;
  if (fstat(fileno(in.get()), &st) != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_STAT);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }

  vorn::TempFileBeside temp;
  if (!temp.Create(szPath)) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  vorn::UniqueFile out(fdopen(temp.fd().get(), "w"));
  if (!out) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  (void)temp.fd().release();

  const std::string_view key(szKey);
  vorn::LineReader reader(in.get());
  std::string_view text;
  std::string raw_key;
  bool replaced = false;
  bool last_line_open = false;  // the last line copied lacks its line feed
  while (reader.Next(text)) {
    const vorn::kv::Line line = vorn::kv::Parse(text);
    if (line.has_key && line.key == key) {
      if (replaced) continue;
      replaced = true;
      // The key is written as it stood, so its spacing and quoting survive.
      raw_key.assign(line.raw_key);
      if (std::fprintf(out.get(), format, raw_key.c_str(), szValue) < 0) {
        VLIBC_ERR_SET(VLIBC_ERR_WRITE);
        return -1;
      }
      continue;
    }
    if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size()) {
      VLIBC_ERR_SET(VLIBC_ERR_WRITE);
      return -1;
    }
    last_line_open = !text.ends_with('\n');
  }
  if (reader.failed()) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE);
    return -1;
  }
  if (!replaced) {
    if ((last_line_open && std::fputc('\n', out.get()) == EOF) ||
        std::fprintf(out.get(), format, szKey, szValue) < 0) {
      VLIBC_ERR_SET(VLIBC_ERR_WRITE);
      return -1;
    }
  }

  // Owner before mode: changing the owner clears the set-id bits.
  if (std::fflush(out.get()) != 0 || fsync(fileno(out.get())) != 0 ||
      fchown(fileno(out.get()), st.st_uid, st.st_gid) != 0 ||
      fchmod(fileno(out.get()), st.st_mode & 07777) != 0 || out.close() != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_WRITE);
    return -1;
  }
  if (!temp.RenameOver(szPath)) {
    VLIBC_ERR_SET(VLIBC_ERR_RENAME);
    return -1;
  }
  return 1;
}
