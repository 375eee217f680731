// Where an update's patch lies, and entering it: the update directory is the
// directory of the program the web interface started from the unpacked patch,
// or the one -b and -f name.
#pragma once

#include <string>

#include "lib/base/unique_fd.h"

namespace vorn::updater {

// The update directory of the program started as szProgramPath: the part
// before its last "/" ("/" for a program at the root), or "<szVolume>/upd@te"
// when the path holds no "/".
[[nodiscard]] std::string UpdateDirOf(const char* szProgramPath, const char* szVolume);

// The current directory opened to come back to; invalid with errno set when
// it cannot be opened.
[[nodiscard]] UniqueFd OpenCurrentDirectory();

// Enters dir as the update directory and records its absolute path in the
// process settings (UPDT_SETTINGS::szUpdateDir), where every step reads it.
// Later steps join that path in buffers of the setting's size, so a path
// that does not fit is refused (ENAMETOOLONG) rather than cut into another
// directory. Returns the path; empty after the failure's log line, with
// errno set, the working directory then possibly already dir.
[[nodiscard]] std::string EnterUpdateDirectory(const std::string& dir);

}  // namespace vorn::updater
