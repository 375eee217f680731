/*
 * Splits the checksum file into lines once, at construction, and creates the target file anew.
 * Each Cut then appends the lines matching a case-insensitive expression. SyncFileSystem adds a
 * logged failure to a sync.
 */
#include "updater/patch_files.h"

#include <fcntl.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>

#include "lib/base/io.h"
#include "lib/log.h"

namespace {

constexpr char kModule[] = "boot_flash";

}  // namespace

namespace vorn::updater {

ChecksumCut::ChecksumCut(const char* szFull, const char* szTarget) {
  std::string text;
  const vorn::UniqueFd full(open(szFull, O_RDONLY | O_CLOEXEC));
  readable_ = full && vorn::ReadToEnd(full.get(), text);
  // A trailing newline ends the loop without adding an empty line, and a last line without a
  // newline is still kept, because npos is clamped to the text size.
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines_.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  (void)unlink(szTarget);
  // After the unlink, O_EXCL makes creation fail rather than reuse anything created at that path
  // in between.
  target_.reset(open(szTarget, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

int ChecksumCut::Cut(const char* szName) {
  regex_t expression;
  // A failed regcomp returns here, so regfree runs only on a compiled expression.
  if (!readable_ || !target_ || regcomp(&expression, szName, REG_ICASE | REG_NOSUB) != 0) return 2;
  std::string found;
  for (const std::string& line : lines_) {
    if (regexec(&expression, line.c_str(), 0, nullptr, 0) == 0) found.append(line).append(1, '\n');
  }
  regfree(&expression);
  // With no match nothing is written, so the target grows only when the status is 0.
  if (found.empty()) return 1;
  return vorn::WriteAll(target_.get(), found) ? 0 : 2;
}

bool SyncFileSystem(const char* szDir) {
  if (SyncFileSystemOf(szDir)) return true;
  VLOG_ERR("Cmd [sync %s] fail, ret = %d [%m]", szDir, -1);
  return false;
}

}  // namespace vorn::updater
