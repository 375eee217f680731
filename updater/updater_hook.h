// Work tied to build numbers that runs just before or after an update.
#pragma once

// Runs the pre-hooks (phase 1) or the post-hooks (any other phase) for the
// installed system's build. Returns 0, or the result of the hard pre-hook
// that failed.
[[nodiscard]] int UPDTHookRun(int phase);
