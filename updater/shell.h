// The library's shell runner under the names the flash update still uses.
#pragma once

#include "lib/proc_run.h"

namespace vorn::updater {

using vorn::proc::ShellQuote;

[[nodiscard]] inline int ShellRun(const char* szCommand) { return vorn::proc::Shell(szCommand); }

}  // namespace vorn::updater
