// The walk over one hook table, apart from the program's own tables and the
// installed build number it reads.
#pragma once

#include <cstdint>

#include "updater/updater_hook.h"

namespace vorn::updater::hook {

// Runs the entries of pTable up to its end entry for build: in the pre phase
// (isPre) a failing hard entry ends the walk with its result; otherwise every
// failure is logged and the walk goes on. Returns 0 or that result.
[[nodiscard]] int RunTable(const UPDT_HOOK_ENTRY* pTable, bool isPre, uint32_t build);

}  // namespace vorn::updater::hook
