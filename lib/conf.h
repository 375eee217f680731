// Model facts from the appliance's description file
// "/etc.defaults/vorninfo.conf": which features the model supports.
//
// The queries never fail: a missing or unreadable description file, or a key
// that is absent, answers "not supported". The cached queries read their key
// once per process; the cache is a plain variable, for one thread.
#pragma once

#include "api.h"

VORN_BEGIN_DECLS

// 1 when the value of szKey in "/etc.defaults/vorninfo.conf" is "yes",
// ignoring ASCII case and the blanks around it; 0 otherwise: null key,
// missing key, a value of five bytes or more, an unreadable file.
VORN_NODISCARD VORN_API int VORNConfSupportGet(const char* szKey);

// The support flag of `mobidock` (the model family), read on the first call.
VORN_NODISCARD VORN_API int VORNConfIsMobidock(void);

// The support flag of `supportraid`, read on the first call.
VORN_NODISCARD VORN_API int VORNConfSupportRaid(void);

// The support flag of `supportsas`, read on the first call.
VORN_NODISCARD VORN_API int VORNConfSupportSas(void);

// 1 when `supportuart2` is exactly "yes" (case-sensitive), read on the first
// call; 0 otherwise.
VORN_NODISCARD VORN_API int VORNConfSupportUart2(void);

// Whether the model has two heads. The marker files "/tmp/.dualhead" (yes)
// and "/tmp/.not.dualhead" (no) decide when present, in that order; otherwise
// `support_dual_head` does, and the matching marker is created so that later
// processes (until the next boot) need not read the description again. A
// marker that cannot be created is logged; the answer stands. Remembered for
// the rest of the process once known.
VORN_NODISCARD VORN_API int VORNConfSupportDualHead(void);

VORN_END_DECLS
