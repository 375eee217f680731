#include "lib/unicode.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error.h"

namespace {

TEST(CollatorOpen, OpensOnceForTheProcess) {
  UCollator* first = VLIBCCollatorOpen();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(VLIBCCollatorOpen(), first);
}

TEST(Utf8StrCaseCmp, ComparesIgnoringCaseUnderTheRootLocale) {
  const struct {
    const char* a;
    const char* b;
    int rc;
  } cases[] = {
      {"abc", "ABC", 0},     {"abc", "ABD", -1},     {"b", "A", 1},
      {"", "", 0},           {"", "a", -1},          {"straße", "STRASSE", 0},  // ß upper-cases to SS
      {"ı", "I", 0},                                  // dotless i: no Turkish tailoring
      {"i", "I", 0},         {"İ", "I", 1},           // the dot stays a difference
      {"ς", "Σ", 0},                                  // Greek final and plain sigma
      {"σ", "ς", 0},         {"Äpfel", "apple", -1},  // collation, not byte order
      {"Zebra", "äpfel", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(VLIBCUtf8StrCaseCmp(c.a, c.b), c.rc) << c.a << " vs " << c.b;
}

TEST(Utf8StrCaseCmp, ReportsFailuresAsMinusTwo) {
  const struct {
    const char* a;
    const char* b;
    int code;
  } cases[] = {
      {nullptr, "a", VLIBC_ERR_PARAM},
      {"a", nullptr, VLIBC_ERR_PARAM},
      {"\xff", "a", VLIBC_ERR_UNICODE},
      {"a", "ab\xc3", VLIBC_ERR_UNICODE},  // cut in the middle of a character
  };
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCUtf8StrCaseCmp(c.a, c.b), -2);
    EXPECT_EQ(VLIBCErrGet(), c.code);
  }
}

TEST(Utf8StrUpper, UpperCasesIntoTheDestination) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"straße", "STRASSE"},        {"ıi", "II"}, {"İ", "İ"}, {"άλφα", "ΆΛΦΑ"}, {"ﬃ", "FFI"}, {"ȿ", "Ȿ"},
      {"Mixed 123!", "MIXED 123!"}, {"", ""},
  };
  for (const auto& c : cases) {
    char dst[32];
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(VLIBCUtf8StrUpper(c.in, dst, sizeof dst), static_cast<int>(std::strlen(c.out))) << c.in;
    EXPECT_STREQ(dst, c.out);
  }
}

// A result that does not fit leaves an empty text and returns the length, so
// the caller can see it by comparing with the size.
TEST(Utf8StrUpper, TooSmallDestinationGetsAnEmptyText) {
  const struct {
    int size;
    const char* stored;
  } cases[] = {{7, ""}, {1, ""}, {8, "STRASSE"}};
  for (const auto& c : cases) {
    char dst[16] = "untouched";
    EXPECT_EQ(VLIBCUtf8StrUpper("straße", dst, c.size), 7) << c.size;
    EXPECT_STREQ(dst, c.stored);
  }
  EXPECT_EQ(VLIBCUtf8StrUpper("straße", nullptr, 0), 7) << "size 0 only measures";
}

TEST(Utf8StrUpper, FailuresLeaveTheDestinationAlone) {
  char dst[16] = "untouched";
  const struct {
    const char* src;
    char* dst;
    int size;
    int code;
  } cases[] = {
      {nullptr, dst, 16, VLIBC_ERR_PARAM},
      {"a", dst, -1, VLIBC_ERR_PARAM},
      {"a", nullptr, 4, VLIBC_ERR_PARAM},
      {"ok\x80", dst, 16, VLIBC_ERR_UNICODE},
  };
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCUtf8StrUpper(c.src, c.dst, c.size), -1);
    EXPECT_EQ(VLIBCErrGet(), c.code);
    EXPECT_STREQ(dst, "untouched");
  }
}

// Upper-cases through a malloc buffer of the given capacity and reads the
// result up to its zero (under ASan, a missing zero reads out of bounds).
std::u16string Upper16(const std::u16string& src, int capacity) {
  auto* buf = static_cast<UChar*>(std::malloc(sizeof(UChar) * static_cast<size_t>(capacity)));
  const int n = VLIBCUtf16StrUpper(src.c_str(), &buf, capacity);
  std::u16string out = n < 0 ? u"<failed>" : std::u16string(buf);
  if (n >= 0) {
    EXPECT_EQ(static_cast<int>(out.size()), n);
  }
  std::free(buf);
  return out;
}

// ß doubles, so a buffer sized for the source is too small: the one retry
// enlarges it, also when the result would fill it without room for the zero.
TEST(Utf16StrUpper, EnlargesASmallBufferOnce) {
  const struct {
    std::u16string src;
    int capacity;
    std::u16string out;
  } cases[] = {
      {u"straße", 16, u"STRASSE"},
      {u"ßß", 2, u"SSSS"},
      {u"ß", 2, u"SS"},  // exactly full: no room for the zero
      {u"ß", 3, u"SS"},
      {u"", 1, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(Upper16(c.src, c.capacity), c.out);
}

TEST(Utf16StrUpper, RefusesBadArguments) {
  UChar* buf = static_cast<UChar*>(std::malloc(4 * sizeof(UChar)));
  UChar* null_buf = nullptr;
  const struct {
    const UChar* src;
    UChar** pp;
    int capacity;
  } cases[] = {{nullptr, &buf, 4}, {u"a", nullptr, 4}, {u"a", &null_buf, 4}, {u"a", &buf, 0}};
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCUtf16StrUpper(c.src, c.pp, c.capacity), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  }
  std::free(buf);
}

}  // namespace
