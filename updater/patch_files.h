// File work on a patch's files shared by the boot images and the recovery
// copy: their lines cut from the patch's checksum file, and syncs logged as
// the update log reads them.
#pragma once

#include <string>
#include <vector>

#include "lib/base/unique_fd.h"

namespace vorn::updater {

// Cuts the lines of a patch's checksum file for a set of files into a new
// file of its own, as "/bin/grep -i NAME checksum.vorn >> TARGET" does once
// per name (the name taken as a basic regular expression, found anywhere in
// a line, whatever its case), but with the checksum file read once and no
// process per name.
class ChecksumCut {
 public:
  // Reads szFull and creates szTarget anew; a file or link left at the
  // fixed path in "/tmp" is removed first, never written through.
  ChecksumCut(const char* szFull, const char* szTarget);

  // Appends the lines that name szName. Returns grep's exit status: 0 when
  // lines were appended, 1 when none matched, 2 when the checksum file
  // cannot be read, the name is no valid expression or the write fails.
  [[nodiscard]] int Cut(const char* szName);

  // Closes the target; false when its data did not all reach it.
  [[nodiscard]] bool Close() { return target_.close() == 0; }

 private:
  bool readable_ = false;
  std::vector<std::string> lines_;
  UniqueFd target_;
};

// Syncs the file system holding szDir, and logs a failure as the update log
// reads it.
[[nodiscard]] bool SyncFileSystem(const char* szDir);

}  // namespace vorn::updater
