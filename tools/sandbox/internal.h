// Pieces shared by the host side of the sandbox and its init process.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tools/sandbox/sandbox.h"

namespace vorn::sandbox::internal {

// Setup failures travel as exceptions inside the sandbox's own processes and
// become Error() texts at the API.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& what);
// what, ": " and the text of the current errno.
[[noreturn]] void FailErrno(const std::string& what);

// Host-path helpers (inside the init they act on its own mount namespace).
void MakeDirs(const std::string& path, mode_t mode = 0755);
void WriteWholeFile(const std::string& path, std::string_view content, mode_t mode);
// Copies the rest of src into dst.
void CopyData(int src, int dst);
// Copies the file or tree open at src (any open mode, O_PATH included) to
// name below dir_fd; existing files are replaced.
void CopyTree(int src, int dir_fd, const std::string& name);

// Sandbox paths reached from the host through the init's root directory.
// Absolute symbolic links inside resolve against that root, never the host's.
UniqueFd OpenInRoot(int root_fd, const std::string& path, int flags, mode_t mode = 0);
// The directory at path below root_fd, created with its parents when create.
UniqueFd OpenDirInRoot(int root_fd, const std::string& path, bool create);

// The program name resolved against a PATH-style list ("" when not found);
// names with a slash are taken as they are.
std::string FindProgram(const std::string& name, const std::string& path_list);

// In a freshly forked child before exec: default signal handling, an empty
// signal mask and no descriptors above keep_up_to.
void ResetChildProcess(int keep_up_to);

// The last component of path and everything before it.
std::string BaseName(const std::string& path);
std::string DirName(const std::string& path);

// One received system-log datagram as a record line (no line feed), and back.
std::string RecordFromDatagram(std::string_view datagram);
bool ParseRecord(std::string_view line, SyslogLine* out);

// Messages on the control socket between the host and the init.
bool SendMessage(int fd, std::string_view message);
// false on end of stream, error or when timeout_ms passes (-1: no limit).
bool ReceiveMessage(int fd, std::string* message, int timeout_ms);

// The init process: builds the appliance from desc, reports on control_fd
// ("ready" or "error"), then serves the system log until the host goes away.
[[noreturn]] void RunInit(const Description& desc, const std::string& id, int control_fd);

}  // namespace vorn::sandbox::internal
