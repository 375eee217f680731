// Case-insensitive comparison and upper-casing of Unicode text through ICU,
// under the rules of the root locale (no language-specific tailoring, so the
// Turkish dotless i upper-cases to I and "ß" to "SS"). Failures set the error
// record (lib/error.h).
#pragma once

#include <unicode/ucol.h>
#include <unicode/umachine.h>

#include "api.h"

VORN_BEGIN_DECLS

// The process-wide collator of the root locale, opened on the first call and
// kept open for the life of the process; the caller must not close it. Null
// with VLIBC_ERR_OPEN when it cannot be opened (the next call tries again).
VORN_NODISCARD VORN_API UCollator* VLIBCCollatorOpen(void);

// Compares two UTF-8 texts ignoring case: both are upper-cased and then
// collated. -1, 0 or 1 as szA sorts before, equal to or after szB; -2 on
// failure: VLIBC_ERR_PARAM for a null text, VLIBC_ERR_UNICODE for text that
// is not valid UTF-8, VLIBC_ERR_OUT_OF_MEMORY, or the collator's failure.
VORN_NODISCARD VORN_API int VLIBCUtf8StrCaseCmp(const char* szA, const char* szB);

// Upper-cases the UTF-8 text szSrc and returns the result's length in bytes,
// or -1. With cbDst above 0 the result and its zero are copied to szDst when
// the length is below cbDst; otherwise szDst gets an empty text, so a result
// that did not fit shows as a return value of cbDst or more. cbDst 0 (szDst
// may then be null) only measures. The result can be longer than the source
// ("ß" becomes "SS"). Failures leave szDst alone: VLIBC_ERR_PARAM for a null
// source, a negative size or a null destination with a size,
// VLIBC_ERR_UNICODE for text that is not valid UTF-8, VLIBC_ERR_OUT_OF_MEMORY.
VORN_NODISCARD VORN_API int VLIBCUtf8StrUpper(const char* szSrc, char* szDst, int cbDst);

// Upper-cases the zero-terminated UTF-16 text wszSrc into *ppwszBuf, a buffer
// of cchBuf code units that the caller allocated with malloc. When the result
// and its zero do not fit, the buffer is enlarged with realloc to exactly that
// size and *ppwszBuf replaced; the caller frees *ppwszBuf afterwards whatever
// the outcome. Returns the result's length in code units, the buffer then
// holding it zero-terminated, or -1: VLIBC_ERR_PARAM for a null source or
// buffer or cchBuf below 1, VLIBC_ERR_OUT_OF_MEMORY when the buffer cannot be
// enlarged (*ppwszBuf is then unchanged), VLIBC_ERR_UNICODE when ICU fails.
VORN_NODISCARD VORN_API int VLIBCUtf16StrUpper(const UChar* wszSrc, UChar** ppwszBuf, int cchBuf);

VORN_END_DECLS
