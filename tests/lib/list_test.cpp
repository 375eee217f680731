#include "lib/list.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/error.h"

namespace {

constexpr int kHeader = 32;  // four 32-bit fields and two pointers
constexpr int kSlot = 8;
constexpr int kFiller = 1;  // the block's last byte, the fillers' empty text

struct ListDeleter {
  void operator()(VLIBC_LIST* p) const { VLIBCListFree(p); }
};
using ListPtr = std::unique_ptr<VLIBC_LIST, ListDeleter>;

// Inserting needs the address of the list pointer; the fixture keeps it raw
// and frees it at the end.
class ListTest : public testing::Test {
 protected:
  void SetUp() override {
    list_ = VLIBCListAlloc(0);
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override { VLIBCListFree(list_); }

  void PushAll(const std::vector<std::string>& texts) {
    for (const auto& t : texts) ASSERT_GE(VLIBCListPush(&list_, t.c_str()), 0) << t;
  }
  std::vector<std::string> Items() const {
    std::vector<std::string> out;
    for (int i = 0; i < list_->nItem; ++i) out.emplace_back(list_->items[i]);
    return out;
  }

  VLIBC_LIST* list_ = nullptr;
};

// The layout rules, checked from the outside: where the free gap lies, that
// its size is what cbFree says, and that every item is a terminated text
// inside the string area below the shared empty byte, or that byte itself.
// storedText is the number of text bytes the caller expects in the block
// (removed texts included, the filler's byte not) when it knows it; -1 skips
// that comparison.
testing::AssertionResult Consistent(const VLIBC_LIST* l, long storedText = -1) {
  if (offsetof(VLIBC_LIST, items) != kHeader) return testing::AssertionFailure() << "header size";
  const char* base = reinterpret_cast<const char*>(l);
  const char* end = base + l->cbTotal;
  if (l->pEmpty != end - 1 || *l->pEmpty != '\0') return testing::AssertionFailure() << "pEmpty";
  const char* itemsEnd = reinterpret_cast<const char*>(&l->items[l->nItem]);
  if (l->pStrTop < itemsEnd || l->pStrTop > l->pEmpty)
    return testing::AssertionFailure() << "pStrTop out of range";
  const long stored = l->pEmpty - l->pStrTop;
  if (storedText >= 0 && stored != storedText)
    return testing::AssertionFailure() << "stored text " << stored << ", expected " << storedText;
  const long expectFree = l->cbTotal - kHeader - kFiller - static_cast<long>(kSlot) * l->nItem - stored;
  if (l->cbFree != expectFree)
    return testing::AssertionFailure() << "cbFree " << l->cbFree << " != " << expectFree;
  if (l->pStrTop - itemsEnd != l->cbFree) return testing::AssertionFailure() << "gap differs from cbFree";
  for (int i = 0; i < l->nItem; ++i) {
    const char* t = l->items[i];
    if (t == l->pEmpty) continue;
    if (t < l->pStrTop || t >= l->pEmpty ||
        std::memchr(t, '\0', static_cast<size_t>(l->pEmpty - t)) == nullptr)
      return testing::AssertionFailure() << "item " << i << " outside the string area";
  }
  return testing::AssertionSuccess();
}

void ExpectError(int code) { EXPECT_EQ(VLIBCErrGet(), code); }

// Marks the record so that a call that must leave it alone can be checked.
void MarkRecord() { VLIBCErrSet(0x7F00, "marker", 1); }

TEST(ListAlloc, RaisesSmallSizesTo512) {
  const struct {
    int asked;
    int total;
  } cases[] = {{0, 512}, {100, 512}, {-5, 512}, {INT_MIN, 512}, {511, 512}, {513, 513}, {4096, 4096}};
  for (const auto& c : cases) {
    ListPtr l(VLIBCListAlloc(c.asked));
    ASSERT_NE(l, nullptr) << c.asked;
    EXPECT_EQ(l->cbTotal, c.total) << c.asked;
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->cbFree, c.total - kHeader - kFiller);
    EXPECT_EQ(l->type, VLIBC_LIST_PLAIN);
    EXPECT_TRUE(Consistent(l.get(), 0));
  }
}

TEST_F(ListTest, TextsPackFromTheBackWithExactAccounting) {
  ASSERT_EQ(VLIBCListPush(&list_, "abc"), 0);
  char* end = reinterpret_cast<char*>(list_) + list_->cbTotal;
  EXPECT_EQ(list_->items[0], end - kFiller - 4);
  EXPECT_EQ(list_->cbFree, 512 - kHeader - kFiller - 4 - kSlot);
  ASSERT_EQ(VLIBCListPushFront(&list_, "de"), 0);
  EXPECT_EQ(list_->items[0], end - kFiller - 7);
  EXPECT_EQ(Items(), (std::vector<std::string>{"de", "abc"}));
  EXPECT_EQ(list_->cbFree, 512 - kHeader - kFiller - 7 - 2 * kSlot);
  EXPECT_TRUE(Consistent(list_, 7));
}

TEST_F(ListTest, InsertBeyondTheEndAddsFillersThatFindSkips) {
  ASSERT_EQ(VLIBCListInsert(&list_, 3, "x"), 3);
  EXPECT_EQ(list_->nItem, 4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list_->items[i], list_->pEmpty);
    EXPECT_STREQ(VLIBCListGet(list_, i), "");
  }
  EXPECT_EQ(list_->cbFree, 512 - kHeader - kFiller - 2 - 4 * kSlot);
  EXPECT_TRUE(Consistent(list_, 2));

  MarkRecord();
  EXPECT_EQ(VLIBCListFind(list_, "x"), 3);
  EXPECT_EQ(VLIBCListFind(list_, ""), -1);
  EXPECT_EQ(VLIBCListFind(list_, "y"), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x7F00) << "not found is no failure";

  // In the middle it shifts instead.
  ASSERT_EQ(VLIBCListInsert(&list_, 1, "m"), 1);
  EXPECT_EQ(Items(), (std::vector<std::string>{"", "m", "", "", "x"}));
  EXPECT_TRUE(Consistent(list_, 4));
}

// An empty text the caller stores is an item that find reports, never taken
// for a filler: not as the first text of a new block, of a cleared one, nor of
// the block a growth rebuilds.
TEST_F(ListTest, AnEmptyTextIsAnItemNotAFiller) {
  ASSERT_EQ(VLIBCListPush(&list_, ""), 0);
  EXPECT_NE(list_->items[0], list_->pEmpty);
  EXPECT_EQ(VLIBCListFind(list_, ""), 0);
  EXPECT_TRUE(Consistent(list_, 1));

  const std::string big(600, 'b');
  ASSERT_EQ(VLIBCListInsert(&list_, 2, big.c_str()), 2);  // a filler at 1
  ASSERT_EQ(list_->cbTotal, 1024);
  EXPECT_NE(list_->items[0], list_->pEmpty);
  EXPECT_EQ(list_->items[1], list_->pEmpty);
  EXPECT_EQ(VLIBCListFind(list_, ""), 0);
  EXPECT_TRUE(Consistent(list_, 1 + 601));

  VLIBCListClear(list_);
  ASSERT_EQ(VLIBCListPush(&list_, "x"), 0);
  ASSERT_EQ(VLIBCListPushFront(&list_, ""), 0);
  EXPECT_EQ(VLIBCListFind(list_, ""), 0);
  VLIBCListClear(list_);
  ASSERT_EQ(VLIBCListPushFront(&list_, ""), 0);
  EXPECT_EQ(VLIBCListFind(list_, ""), 0);
  EXPECT_TRUE(Consistent(list_, 1));
}

TEST_F(ListTest, GrowthDoublesTheBlockAndKeepsOrder) {
  std::vector<std::string> pushed;
  std::vector<int> sizes{list_->cbTotal};
  int moves = 0;
  while (list_->cbTotal < 2048) {
    const VLIBC_LIST* before = list_;
    pushed.push_back("text-" + std::to_string(pushed.size()));
    ASSERT_EQ(VLIBCListPush(&list_, pushed.back().c_str()), static_cast<int>(pushed.size()) - 1);
    if (list_ != before) {
      ++moves;
      sizes.push_back(list_->cbTotal);
    }
    ASSERT_TRUE(Consistent(list_));
  }
  EXPECT_EQ(sizes, (std::vector<int>{512, 1024, 2048}));
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(Items(), pushed);
  EXPECT_EQ(list_->pEmpty, reinterpret_cast<char*>(list_) + 2047);
}

TEST_F(ListTest, GrowthKeepsFillersAsFillers) {
  ASSERT_EQ(VLIBCListInsert(&list_, 2, "a"), 2);
  const std::string big(600, 'b');
  ASSERT_EQ(VLIBCListPush(&list_, big.c_str()), 3);
  EXPECT_EQ(list_->cbTotal, 1024);
  EXPECT_EQ(list_->items[0], list_->pEmpty);
  EXPECT_EQ(list_->items[1], list_->pEmpty);
  EXPECT_EQ(Items(), (std::vector<std::string>{"", "", "a", big}));
  EXPECT_TRUE(Consistent(list_, 2 + 601));
}

// One insertion that needs several doublings grows to the first size whose
// room, once the removed texts are dropped, holds the text, its slot and any
// filler slots: a block that would be full to the byte is big enough, one
// byte more takes the next doubling. The filler's byte counts in every size.
TEST(ListGrowth, DoublesToTheExactBoundary) {
  const struct {
    const char* what;
    std::vector<int> kept;     // texts (by length) pushed first and kept
    std::vector<int> removed;  // texts pushed after those, then removed
    int idx;                   // where the long text goes
    int length;                // the long text's length
    int total;                 // cbTotal afterwards
    int free;                  // cbFree afterwards
  } cases[] = {
      {"fills the first block", {}, {}, 0, 470, 512, 0},
      {"one byte over: one doubling", {}, {}, 0, 471, 1024, 511},
      {"fills one doubling", {}, {}, 0, 982, 1024, 0},
      {"one byte over: two doublings", {}, {}, 0, 983, 2048, 1023},
      {"fills two doublings", {}, {}, 0, 2006, 2048, 0},
      {"one byte over: three doublings", {}, {}, 0, 2007, 4096, 2047},
      {"fills four doublings", {}, {}, 0, 8150, 8192, 0},
      {"one byte over: five doublings", {}, {}, 0, 8151, 16384, 8191},
      {"five filler slots fill two doublings", {}, {}, 5, 1966, 2048, 0},
      {"five filler slots, one byte over", {}, {}, 5, 1967, 4096, 2047},
      // 169 bytes free and a removed text of 201 bytes still stored: the first
      // doubling has room for 681 more as the block stands, 882 once the
      // rebuild has dropped it.
      {"fills what one doubling keeps", {100}, {200}, 1, 873, 1024, 0},
      {"one byte over what one doubling keeps", {100}, {200}, 1, 874, 2048, 1023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Owned {
      VLIBC_LIST* list = VLIBCListAlloc(0);
      ~Owned() { VLIBCListFree(list); }
    } owned;
    VLIBC_LIST*& l = owned.list;
    ASSERT_NE(l, nullptr);
    std::vector<std::string> expected;
    for (int length : c.kept) {
      expected.emplace_back(static_cast<size_t>(length), 'k');
      ASSERT_GE(VLIBCListPush(&l, expected.back().c_str()), 0);
    }
    for (int length : c.removed)
      ASSERT_GE(VLIBCListPush(&l, std::string(static_cast<size_t>(length), 'r').c_str()), 0);
    for (size_t i = 0; i < c.removed.size(); ++i) ASSERT_NE(VLIBCListRemoveLast(l), nullptr);

    const std::string text(static_cast<size_t>(c.length), 'x');
    ASSERT_EQ(VLIBCListInsert(&l, c.idx, text.c_str()), c.idx);
    EXPECT_EQ(l->cbTotal, c.total);
    EXPECT_EQ(l->cbFree, c.free);
    // Every row that removed a text grew, which dropped it.
    long stored = 0;
    for (const std::string& kept : expected) stored += static_cast<long>(kept.size()) + 1;
    stored += c.length + 1;
    expected.resize(static_cast<size_t>(c.idx));
    expected.push_back(text);
    // Lengths, so that a failure does not print kilobytes of text.
    std::vector<size_t> lengths;
    std::vector<size_t> expectedLengths;
    bool same = l->nItem == static_cast<int>(expected.size());
    for (int i = 0; i < l->nItem; ++i) {
      lengths.push_back(std::strlen(l->items[i]));
      if (same) same = expected[static_cast<size_t>(i)] == l->items[i];
    }
    for (const std::string& item : expected) expectedLengths.push_back(item.size());
    EXPECT_EQ(lengths, expectedLengths);
    EXPECT_TRUE(same) << "the texts differ";
    EXPECT_TRUE(Consistent(l, stored));
  }
}

// Removed texts keep their bytes until the block is rebuilt; the rebuild
// drops them.
TEST_F(ListTest, RemovalFreesOnlyTheSlotUntilGrowth) {
  const std::string chunk(99, 'r');  // 100 bytes stored each
  PushAll({chunk, chunk, chunk, chunk});
  EXPECT_EQ(list_->cbFree, 479 - 4 * 108);  // 47 bytes left
  const char* removed = VLIBCListRemoveFirst(list_);
  ASSERT_NE(removed, nullptr);
  ASSERT_NE(VLIBCListRemoveLast(list_), nullptr);
  EXPECT_EQ(list_->cbFree, 47 + 2 * kSlot);
  EXPECT_EQ(std::string(removed), chunk) << "a removed text stays readable";
  EXPECT_TRUE(Consistent(list_, 400));

  // 66 bytes would fit in the space the removed texts held, but not in the
  // 63 free ones: the block grows, and the rebuild keeps only the live texts.
  const std::string more(57, 'm');
  ASSERT_EQ(VLIBCListPush(&list_, more.c_str()), 2);
  EXPECT_EQ(list_->cbTotal, 1024);
  EXPECT_EQ(Items(), (std::vector<std::string>{chunk, chunk, more}));
  EXPECT_EQ(list_->cbFree, 1024 - kHeader - kFiller - 3 * kSlot - 200 - 58);
  EXPECT_TRUE(Consistent(list_, 258));
}

// The text to insert may be one the list itself holds, also when the
// insertion moves the block.
TEST_F(ListTest, InsertingTheListsOwnTextsSurvivesGrowth) {
  PushAll({"seed-text-0123456789"});
  const char* removed = VLIBCListRemoveFirst(list_);
  ASSERT_EQ(VLIBCListPush(&list_, removed), 0);
  while (list_->cbTotal < 2048) ASSERT_GE(VLIBCListPush(&list_, VLIBCListGet(list_, 0)), 0);
  for (int i = 0; i < list_->nItem; ++i) ASSERT_STREQ(list_->items[i], "seed-text-0123456789");
  EXPECT_TRUE(Consistent(list_));
}

TEST_F(ListTest, FailedGrowthLeavesTheCallersListIntact) {
  PushAll({"keep", "these"});
  VLIBC_LIST* before = list_;
  // Filler slots for this index would need a block beyond 2 GiB.
  EXPECT_EQ(VLIBCListInsert(&list_, INT_MAX, "x"), -1);
  ExpectError(VLIBC_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(list_, before);
  EXPECT_EQ(Items(), (std::vector<std::string>{"keep", "these"}));
  EXPECT_TRUE(Consistent(list_, 11));
}

TEST_F(ListTest, ClearReclaimsEverythingButKeepsSizeAndMode) {
  const std::string big(700, 'z');
  PushAll({big, "b"});
  list_->type = VLIBC_LIST_SORTED;
  VLIBCListClear(list_);
  EXPECT_EQ(list_->nItem, 0);
  EXPECT_EQ(list_->cbTotal, 1024);
  EXPECT_EQ(list_->cbFree, 1024 - kHeader - kFiller);
  EXPECT_EQ(list_->type, VLIBC_LIST_SORTED);
  EXPECT_TRUE(Consistent(list_, 0));
  VLIBCListClear(nullptr);
  VLIBCListFree(nullptr);
}

TEST_F(ListTest, RemoveTakesItemsOutInOrder) {
  PushAll({"a", "b", "c", "d"});
  EXPECT_STREQ(VLIBCListRemove(list_, 1), "b");
  EXPECT_STREQ(VLIBCListRemoveFirst(list_), "a");
  EXPECT_STREQ(VLIBCListRemoveLast(list_), "d");
  EXPECT_EQ(Items(), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(Consistent(list_, 8));
}

TEST_F(ListTest, RefusesBadArguments) {
  PushAll({"a"});
  VLIBC_LIST* null_list = nullptr;
  ListPtr empty(VLIBCListAlloc(0));

  const struct {
    const char* what;
    const VLIBC_LIST* list;
    int idx;
  } gets[] = {{"null", nullptr, 0}, {"negative", list_, -1}, {"at nItem", list_, 1}};
  for (const auto& c : gets) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListGet(c.list, c.idx), nullptr) << c.what;
    ExpectError(VLIBC_ERR_PARAM);
  }

  const struct {
    const char* what;
    VLIBC_LIST* list;
    int idx;
  } removes[] = {
      {"null", nullptr, 0}, {"negative", list_, -1}, {"at nItem", list_, 1}, {"empty", empty.get(), 0}};
  for (const auto& c : removes) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListRemove(c.list, c.idx), nullptr) << c.what;
    ExpectError(VLIBC_ERR_PARAM);
  }
  for (auto* remove : {VLIBCListRemoveFirst, VLIBCListRemoveLast}) {
    for (VLIBC_LIST* l : {static_cast<VLIBC_LIST*>(nullptr), empty.get()}) {
      VLIBCErrSet(0, nullptr, 0);
      EXPECT_EQ(remove(l), nullptr);
      ExpectError(VLIBC_ERR_PARAM);
    }
  }

  const struct {
    const char* what;
    VLIBC_LIST** pp;
    int idx;
    const char* text;
  } inserts[] = {{"null pointer", nullptr, 0, "x"},
                 {"null list", &null_list, 0, "x"},
                 {"null text", &list_, 0, nullptr},
                 {"negative index", &list_, -1, "x"}};
  for (const auto& c : inserts) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListInsert(c.pp, c.idx, c.text), -1) << c.what;
    ExpectError(VLIBC_ERR_PARAM);
  }
  for (auto* push : {VLIBCListPush, VLIBCListPushFront}) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(push(&null_list, "x"), -1);
    ExpectError(VLIBC_ERR_PARAM);
    EXPECT_EQ(push(nullptr, "x"), -1);
  }

  ListPtr nocase(VLIBCListAlloc(0));
  nocase->type = VLIBC_LIST_SORTED_NOCASE;
  const struct {
    const char* what;
    const VLIBC_LIST* list;
    const char* text;
  } finds[] = {
      {"null list", nullptr, "a"}, {"null text", list_, nullptr}, {"sorted-nocase", nocase.get(), "a"}};
  for (const auto& c : finds) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListFind(c.list, c.text), -1) << c.what;
    ExpectError(VLIBC_ERR_PARAM);
  }
  EXPECT_EQ(Items(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(Consistent(list_, 2));
}

TEST(ListDump2Str, JoinsWithinTheBuffer) {
  const struct {
    std::vector<const char*> items;  // nullptr: a filler
    const char* sep;
    int size;
    int rc;
    const char* text;  // the buffer afterwards
    int code;
  } cases[] = {
      {{"a", "bb", "ccc"}, "<br>", 15, 14, "a<br>bb<br>ccc", 0},
      {{"a", "bb", "ccc"}, "<br>", 14, -1, "a<br>bb", VLIBC_ERR_DUMP_SMALL},  // the zero must fit
      {{"a", "bb", "ccc"}, "", 7, 6, "abbccc", 0},
      {{}, ",", 1, 0, "", 0},
      {{nullptr, "x"}, ",", 8, 2, ",x", 0},
      {{"x", nullptr, "y"}, ", ", 8, 6, "x, , y", 0},
      {{"toolong"}, ",", 7, -1, "", VLIBC_ERR_DUMP_SMALL},
  };
  for (const auto& c : cases) {
    VLIBC_LIST* l = VLIBCListAlloc(0);
    ASSERT_NE(l, nullptr);
    for (size_t i = 0; i < c.items.size(); ++i) {
      if (c.items[i] == nullptr) continue;
      ASSERT_EQ(VLIBCListInsert(&l, static_cast<int>(i), c.items[i]), static_cast<int>(i));
    }
    ListPtr holder(l);
    std::string buf(static_cast<size_t>(c.size), '#');
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListDump2Str(l, c.sep, buf.data(), c.size), c.rc) << c.text;
    EXPECT_STREQ(buf.c_str(), c.text);
    EXPECT_EQ(VLIBCErrGet(), c.code) << c.text;
  }
}

TEST(ListDump2Str, RefusesBadArgumentsWithoutTouchingTheBuffer) {
  ListPtr l(VLIBCListAlloc(0));
  char buf[8] = "keep";
  const struct {
    const VLIBC_LIST* list;
    const char* sep;
    char* buf;
    int size;
  } cases[] = {{nullptr, ",", buf, 8},
               {l.get(), nullptr, buf, 8},
               {l.get(), ",", nullptr, 8},
               {l.get(), ",", buf, 0},
               {l.get(), ",", buf, -1}};
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListDump2Str(c.list, c.sep, c.buf, c.size), -1);
    ExpectError(VLIBC_ERR_PARAM);
    EXPECT_STREQ(buf, "keep");
  }
}

TEST_F(ListTest, SortedListKeepsByteOrderAndPutsEqualsInFront) {
  list_->type = VLIBC_LIST_SORTED;
  const struct {
    int idx;  // ignored by a sorted list
    const char* text;
    int at;
  } inserts[] = {{0, "m", 0}, {0, "z", 1}, {9, "a", 0}, {0, "B", 0}, {5, "m", 2}};
  for (const auto& c : inserts) ASSERT_EQ(VLIBCListInsert(&list_, c.idx, c.text), c.at) << c.text;
  EXPECT_EQ(Items(), (std::vector<std::string>{"B", "a", "m", "m", "z"}));
  // The later "m" went in front of the first one.
  EXPECT_LT(list_->items[2], list_->items[3]) << "newer texts lie lower in the block";

  const struct {
    const char* text;
    int idx;
  } finds[] = {{"B", 0}, {"a", 1}, {"z", 4}, {"b", -1}, {"", -1}, {"zz", -1}};
  for (const auto& c : finds) EXPECT_EQ(VLIBCListFind(list_, c.text), c.idx) << c.text;
  EXPECT_TRUE(Consistent(list_));

  // Byte differences of any size (strcmp may answer -2) steer the search.
  VLIBCListClear(list_);
  const std::vector<std::string> letters{"a", "b", "c", "d", "e", "g"};
  for (auto it = letters.rbegin(); it != letters.rend(); ++it)
    ASSERT_EQ(VLIBCListPush(&list_, it->c_str()), 0);
  for (size_t i = 0; i < letters.size(); ++i)
    EXPECT_EQ(VLIBCListFind(list_, letters[i].c_str()), static_cast<int>(i));
  EXPECT_EQ(VLIBCListInsert(&list_, 0, "f"), 5);
}

TEST_F(ListTest, SortedNocaseListCollatesIgnoringCase) {
  list_->type = VLIBC_LIST_SORTED_NOCASE;
  const struct {
    const char* text;
    int at;
  } inserts[] = {{"banana", 0}, {"Apple", 0},   {"cherry", 2}, {"apple", 0},
                 {"Äpfel", 0},  {"STRASSE", 5}, {"straße", 5}};
  for (const auto& c : inserts) ASSERT_EQ(VLIBCListInsert(&list_, 0, c.text), c.at) << c.text;
  EXPECT_EQ(Items(),
            (std::vector<std::string>{"Äpfel", "apple", "Apple", "banana", "cherry", "straße", "STRASSE"}));
  EXPECT_TRUE(Consistent(list_));
}

}  // namespace
