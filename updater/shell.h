// Shell command lines built from words the updater does not control: the
// program's own path, the volume path, device paths, names found in a patch.
#pragma once

#include <string>
#include <string_view>

namespace vorn::updater {

// The word as one shell word that stands for exactly itself: wrapped in
// single quotes, each single quote inside written as '\''. Blanks, "$", "`",
// ";", quotes and line feeds lose their meaning to the shell.
[[nodiscard]] std::string ShellQuote(std::string_view word);

// Runs szCommand with "/bin/sh -c" and waits for it. Returns the command's
// exit status (0 to 255); 128 plus the signal number when the shell was ended
// by a signal, so that a killed command never reads as a success; -1 when
// no shell could be started or waited for, or szCommand is null.
[[nodiscard]] int ShellRun(const char* szCommand);

}  // namespace vorn::updater
