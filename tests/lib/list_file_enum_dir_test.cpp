/*
 * Tests two calls: VLIBCFileLineMatch, which decides whether one text matches a pattern under the
 * prefix, suffix and no-case flags and returns 1 or 0, and VLIBCFileEnumDir, which appends the
 * names of a directory that pass the entry-kind flags and the pattern to a VLIBC_LIST. The fixture
 * builds a fresh temporary directory of plain files, subdirectories, links, a dangling link and a
 * FIFO, and allocates a list that every test reuses and frees. Failures are read from the error
 * record, so each failing case zeroes it first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/list.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// Without a flag the pattern may occur anywhere, and an empty pattern matches any text; a text
// that starts with '#' or ';' never matches. Under the suffix flag a trailing line feed is
// ignored. Under the no-case flag, "Straße" starts with "STRASSE".
TEST(FileLineMatch, MatchesUnderTheFlags) {
  constexpr int P = VLIBC_MATCH_PREFIX, S = VLIBC_MATCH_SUFFIX, N = VLIBC_MATCH_NOCASE;
  const struct {
    const char* text;
    const char* pattern;
    int flags;
    int rc;
  } cases[] = {
      {"a-pkg-b", "pkg", 0, 1},
      {"a-pkg-b", "pkx", 0, 0},
      {"abc", "", 0, 1},
      {"pkg-a", "pkg", P, 1},
      {"a-pkg", "pkg", P, 0},
      {"pk", "pkg", P, 0},
      {"foo.cfg", ".cfg", S, 1},
      {".cfg", ".cfg", S, 1},
      {"cfg", ".cfg", S, 0},        // the pattern is longer than the text
      {"foo.cfg\n", ".cfg", S, 1},  // before the trailing line feed
      {"foo.cfgx", ".cfg", S, 0},
      {"foo.CFG", ".cfg", S, 0},
      {"foo.CFG", ".cfg", S | N, 1},
      {"Straße.conf", "STRASSE", P | N, 1},
      {"ABC", "b", N, 1},
      {"ABC", "b", 0, 0},
      {"abc", "ɐ", N, 0},  // upper-cases longer: must not become an empty pattern
      {"xⱯy", "ɐ", N, 1},
      {"ȿ.conf", "Ȿ", P | N, 1},
      {"#pkg", "pkg", 0, 0},  // comment lines never match
      {";pkg", "", 0, 0},
      {"#", "#", P, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VLIBCFileLineMatch(c.text, c.pattern, c.flags), c.rc)
        << "'" << c.text << "' '" << c.pattern << "' " << c.flags;
  }
}

// Each failure returns 0, the same as no match, so only the error code tells them apart; "\xff" is
// never valid UTF-8, which only the no-case comparison rejects.
TEST(FileLineMatch, FailuresGiveZero) {
  const struct {
    const char* text;
    const char* pattern;
    int flags;
    int code;
  } cases[] = {
      {nullptr, "a", 0, VLIBC_ERR_PARAM},
      {"a", nullptr, 0, VLIBC_ERR_PARAM},
      {"a", "a", -1, VLIBC_ERR_PARAM},
      {"a\xff", "a", VLIBC_MATCH_NOCASE, VLIBC_ERR_UNICODE},
  };
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileLineMatch(c.text, c.pattern, c.flags), 0);
    EXPECT_EQ(VLIBCErrGet(), c.code);
  }
}

class FileEnumDirTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"a.cfg", "b.txt", "README"}) std::ofstream(dir_ + "/" + f) << "x";
    fs::create_directory(dir_ + "/sub");
    fs::create_directory(dir_ + "/Conf.d");
    // linkdir points at a directory and link.cfg at a file; the expected lists show each listed
    // with its target's kind.
    fs::create_directory_symlink("sub", dir_ + "/linkdir");
    fs::create_symlink("a.cfg", dir_ + "/link.cfg");
    // The dangling link and the FIFO appear in no expected list, under any flags.
    fs::create_symlink("nowhere", dir_ + "/dangling.cfg");
    ASSERT_EQ(mkfifo((dir_ + "/fifo.cfg").c_str(), 0600), 0);
    list_ = VLIBCListAlloc(0);
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override { VLIBCListFree(list_); }

  std::vector<std::string> SortedItems() const {
    std::vector<std::string> out;
    for (int i = 0; i < list_->nItem; ++i) out.emplace_back(list_->items[i]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // tmp_ must be declared before dir_: members are initialised in declaration order, and dir_
  // reads tmp_.path().
  vorn::test::TempDir tmp_{"vorn-enum-test"};
  const std::string dir_ = tmp_.path();
  VLIBC_LIST* list_ = nullptr;
};

// Flags 0 and both kinds together give the same names, and "." and ".." never appear. "conf" finds
// nothing without the no-case flag because the entry is "Conf.d". "link" with no match flag
// matches anywhere, and only linkdir is a directory.
TEST_F(FileEnumDirTest, ListsTheNamesTheFlagsAndPatternSelect) {
  using V = std::vector<std::string>;
  const struct {
    const char* pattern;
    int flags;
    V names;
  } cases[] = {
      {nullptr, 0, {"Conf.d", "README", "a.cfg", "b.txt", "link.cfg", "linkdir", "sub"}},
      {nullptr,
       VLIBC_ENUM_DIR | VLIBC_ENUM_FILE,
       {"Conf.d", "README", "a.cfg", "b.txt", "link.cfg", "linkdir", "sub"}},
      {nullptr, VLIBC_ENUM_DIR, {"Conf.d", "linkdir", "sub"}},
      {nullptr, VLIBC_ENUM_FILE, {"README", "a.cfg", "b.txt", "link.cfg"}},
      {".cfg", VLIBC_MATCH_SUFFIX, {"a.cfg", "link.cfg"}},
      {"CONF", VLIBC_MATCH_PREFIX | VLIBC_MATCH_NOCASE, {"Conf.d"}},
      {"conf", VLIBC_MATCH_PREFIX, {}},
      {"link", VLIBC_ENUM_DIR, {"linkdir"}},
  };
  for (const auto& c : cases) {
    // Clearing makes the returned count and the items those of this case alone.
    VLIBCListClear(list_);
    EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), c.pattern, &list_, c.flags), static_cast<int>(c.names.size()))
        << (c.pattern ? c.pattern : "(none)") << " " << c.flags;
    EXPECT_EQ(SortedItems(), c.names);
  }
}

// The 470-byte text fills the 512-byte block exactly (32 header, 8 slot, 471 text, 1 filler), so
// the names force a doubling to 1024. The result, 4, is the list's item count afterwards: the big
// text plus the three directories.
TEST_F(FileEnumDirTest, AppendsToTheListAndGrowsIt) {
  const std::string big(470, 'x');  // leaves too little room for the names
  ASSERT_EQ(VLIBCListPush(&list_, big.c_str()), 0);
  EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), nullptr, &list_, VLIBC_ENUM_DIR), 4);
  EXPECT_EQ(list_->cbTotal, 1024);
  EXPECT_EQ(list_->items[0], big);
}

TEST_F(FileEnumDirTest, RefusesBadArgumentsAndUnopenableDirectories) {
  VLIBC_LIST* null_list = nullptr;
  const std::string file = dir_ + "/a.cfg";
  const struct {
    const char* dir;
    VLIBC_LIST** pp;
    int flags;
    int code;
  } cases[] = {
      {dir_.c_str(), nullptr, 0, VLIBC_ERR_PARAM},          {dir_.c_str(), &null_list, 0, VLIBC_ERR_PARAM},
      {dir_.c_str(), &list_, -1, VLIBC_ERR_PARAM},          {nullptr, &list_, 0, VLIBC_ERR_PARAM},
      {"/nonexistent-vorn-dir", &list_, 0, VLIBC_ERR_OPEN}, {file.c_str(), &list_, 0, VLIBC_ERR_OPEN},
  };
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileEnumDir(c.dir, nullptr, c.pp, c.flags), -1);
    EXPECT_EQ(VLIBCErrGet(), c.code);
  }
  // None of the failing calls added anything to the list.
  EXPECT_EQ(list_->nItem, 0);
}

}  // namespace
