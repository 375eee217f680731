/*
 * Upper-cases and case-insensitively compares Unicode text with ICU under the root locale. UTF-8
 * input is converted to UTF-16 and upper-cased by UpperUtf16, which hands its growable buffer to
 * VLIBCUtf16StrUpper; the comparison then collates the two upper-cased texts with one shared
 * collator, and VLIBCUtf8StrUpper converts the result back to UTF-8 into the caller's buffer.
 */
#include "lib/unicode.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/base/malloc_ptr.h"
#include "lib/error.h"

namespace {

constexpr char kModule[] = "unicode";

// The root locale: case mapping and collation without language tailoring.
constexpr char kRootLocale[] = "";

// Opened once and never closed; the process uses it from one thread.
UCollator* g_collator = nullptr;

// The longest UTF-8 source whose UTF-16 buffers (twice its length plus one
// code units) still have sizes ICU can take.
constexpr size_t kMaxSourceBytes = (INT32_MAX - 1) / 2;

struct Utf16Text {
  vorn::MallocPtr<UChar> text;
  int32_t length = 0;
};

// szUtf8 converted to UTF-16 and upper-cased; false with the record set.
bool UpperUtf16(const char* szUtf8, Utf16Text& out) {
  const size_t cbSrc = std::strlen(szUtf8);
  if (cbSrc > kMaxSourceBytes) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  // Each UTF-8 byte yields at most one UTF-16 code unit, so twice the byte count plus the zero is
  // room enough for the conversion.
  const auto cchWide = static_cast<int32_t>(2 * cbSrc + 1);
  vorn::MallocPtr<UChar> wide = vorn::MallocArray<UChar>(static_cast<size_t>(cchWide));
  if (!wide) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t cchText = 0;
  u_strFromUTF8(wide.get(), cchWide, &cchText, szUtf8, static_cast<int32_t>(cbSrc), &status);
  if (U_FAILURE(status)) {
    VLIBC_ERR_SET(VLIBC_ERR_UNICODE);
    return false;
  }

  // Only a first guess: upper-casing can lengthen the text, and VLIBCUtf16StrUpper enlarges the
  // buffer when it falls short.
  const int32_t cchUpper = 2 * cchText + 1;
  vorn::MallocPtr<UChar> upper = vorn::MallocArray<UChar>(static_cast<size_t>(cchUpper));
  if (!upper) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  // The buffer is handed over raw because VLIBCUtf16StrUpper may realloc it, and taken back into
  // out before the result is checked so it is freed on either outcome.
  UChar* buffer = upper.release();
  const int length = VLIBCUtf16StrUpper(wide.get(), &buffer, cchUpper);
  out.text.reset(buffer);
  if (length < 0) return false;
  out.length = length;
  return true;
}

}  // namespace

UCollator* VLIBCCollatorOpen() {
  if (g_collator != nullptr) return g_collator;
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(kRootLocale, &status);
  if (U_FAILURE(status)) {
    if (collator != nullptr) ucol_close(collator);
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return nullptr;
  }
  // Cached only on success, so a failed open is retried on the next call.
  g_collator = collator;
  return g_collator;
}

int VLIBCUtf8StrCaseCmp(const char* szA, const char* szB) {
  if (szA == nullptr || szB == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -2;
  }
  UCollator* collator = VLIBCCollatorOpen();
  if (collator == nullptr) return -2;
  Utf16Text a;
  Utf16Text b;
  if (!UpperUtf16(szA, a) || !UpperUtf16(szB, b)) return -2;
  switch (ucol_strcoll(collator, a.text.get(), a.length, b.text.get(), b.length)) {
    case UCOL_LESS:
      return -1;
    case UCOL_EQUAL:
      return 0;
    case UCOL_GREATER:
      return 1;
  }
  return 1;
}

int VLIBCUtf8StrUpper(const char* szSrc, char* szDst, int cbDst) {
  if (szSrc == nullptr || cbDst < 0 || (szDst == nullptr && cbDst > 0)) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  if (*szSrc == '\0') {
    if (cbDst != 0) *szDst = '\0';
    return 0;
  }
  Utf16Text upper;
  if (!UpperUtf16(szSrc, upper)) return -1;

  // A UTF-16 code unit becomes at most three UTF-8 bytes, so six per unit is ample; the size is
  // computed in 64 bits so it cannot overflow, and a size beyond INT32_MAX is treated as out of
  // memory.
  const int64_t cbUtf8 = 6 * static_cast<int64_t>(upper.length) + 1;
  vorn::MallocPtr<char> utf8 =
      cbUtf8 > INT32_MAX ? vorn::MallocPtr<char>() : vorn::MallocArray<char>(static_cast<size_t>(cbUtf8));
  if (!utf8) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(utf8.get(), static_cast<int32_t>(cbUtf8), &length, upper.text.get(), upper.length, &status);
  if (U_FAILURE(status)) {
    VLIBC_ERR_SET(VLIBC_ERR_UNICODE);
    return -1;
  }
  // The length is returned even when it was not copied: upper-casing "ß" gives "SS", length 2, so
  // with cbDst 2 szDst gets an empty text and 2 comes back.
  if (cbDst != 0) {
    if (length < cbDst) {
      std::memcpy(szDst, utf8.get(), static_cast<size_t>(length) + 1);
    } else {
      *szDst = '\0';
    }
  }
  return length;
}

int VLIBCUtf16StrUpper(const UChar* wszSrc, UChar** ppwszBuf, int cchBuf) {
  if (wszSrc == nullptr || ppwszBuf == nullptr || *ppwszBuf == nullptr || cchBuf < 1) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToUpper(*ppwszBuf, cchBuf, wszSrc, -1, kRootLocale, &status);
  // A result that exactly fills the buffer is reported as a mere warning and
  // left without its zero; it needs the larger buffer as much as an overflow.
  if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING) return length;
  if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
    VLIBC_ERR_SET(VLIBC_ERR_UNICODE);
    return -1;
  }
  if (length >= INT32_MAX) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  const int32_t cchBigger = length + 1;
  // On failure the old block stays in *ppwszBuf, so the caller still frees it.
  auto* bigger = static_cast<UChar*>(std::realloc(*ppwszBuf, static_cast<size_t>(cchBigger) * sizeof(UChar)));
  if (bigger == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  *ppwszBuf = bigger;
  // ICU calls return at once when handed a failure status, so the overflow status from the first
  // call must be cleared.
  status = U_ZERO_ERROR;
  const int32_t again = u_strToUpper(*ppwszBuf, cchBigger, wszSrc, -1, kRootLocale, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    VLIBC_ERR_SET(VLIBC_ERR_UNICODE);
    return -1;
  }
  return again;
}
