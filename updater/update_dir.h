// Where an update's patch lies, and entering it: the update directory is the
// directory of the program the web interface started from the unpacked patch.
#pragma once

#include <cstddef>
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

// Enters dir and returns the absolute path of the new working directory.
// Later steps keep and join that path in buffers of cbMax bytes, so one that
// does not fit is refused (ENAMETOOLONG) rather than cut into another
// directory. Empty with errno set on failure; the working directory may then
// already be dir.
[[nodiscard]] std::string EnterDirectory(const std::string& dir, size_t cbMax);

}  // namespace vorn::updater
