// Whole reads and writes on descriptors, retried after signals and short
// transfers, so no call site handles EINTR or partial counts itself.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

namespace vorn {

// Writes all of data; false with errno set on failure.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

// Reads until data is full or the end of the file; the count read, or -1.
[[nodiscard]] ssize_t ReadFull(int fd, std::span<char> data);

// Reads the rest of the descriptor into out; false with errno set on failure.
[[nodiscard]] bool ReadToEnd(int fd, std::string& out);

// Forces what was written to the file system holding the folder szDir onto
// its disk. Only that file system: a global sync would also wait for every
// other disk. false with errno set on failure.
[[nodiscard]] bool SyncFileSystemOf(const char* szDir);

// Forces the entries of the folder szDir (names made, renamed or removed in
// it) onto its disk. false with errno set on failure.
[[nodiscard]] bool SyncFolder(const char* szDir);

}  // namespace vorn
