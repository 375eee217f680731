// Work tied to build numbers that runs just before or after an update.
//
// Each hook is an entry of one of two constant tables: the pre-hooks, run by
// "updater -k pre" before an update, and the post-hooks, run by "updater -k
// post" after it. A hook applies to installed builds up to its version (0:
// every build) and runs in a child process of its own.
#pragma once

#include <cstdint>

// Hook types. Only a failing pre-hook of the hard type stops the update flow;
// the failures of all others are only logged.
inline constexpr int32_t UPDT_HOOK_SOFT = 1;
inline constexpr int32_t UPDT_HOOK_HARD = 2;

// The work of a hook: 0 for success, otherwise its result.
using UPDT_HOOK_ACTION = int (*)();

// One hook; a table ends with an entry without action.
struct UPDT_HOOK_ENTRY {
  uint32_t version;         // highest installed build the hook runs for; 0: every build
  UPDT_HOOK_ACTION action;  // null in the end entry
  int32_t type;             // UPDT_HOOK_HARD, or any other value for soft
};

// Runs the pre-hooks (phase 1) or the post-hooks (any other phase) for the
// build number of "/etc.defaults/VERSION" (0 when it cannot be read).
// Returns 0, or the result of the hard pre-hook that failed, after which no
// further hook runs.
[[nodiscard]] int UPDTHookRun(int phase);

// Runs pEntry when it applies to the installed build: when its version is 0
// or not below build. Returns 0 when it did not apply or succeeded, the
// action's result when it failed (logged), -1 for a null entry.
[[nodiscard]] int UPDTHookEntryRun(const UPDT_HOOK_ENTRY* pEntry, uint32_t build);

// Runs action in a child process with standard input, output and error on
// "/dev/null" and waits for it. Returns the child's exit status (the
// action's result modulo 256); 128 plus the signal number when the child was
// ended by a signal, so that a crashed hook never reads as a success; -1 when
// no child could be created or it could not be waited for.
[[nodiscard]] int UPDTHookActionExec(UPDT_HOOK_ACTION action);
