// String lists, the Unicode helpers and the directory listing against simple
// models. The input is a program of list operations (insert, push, remove,
// get, find, clear, join, and insertions sized to fill the block, grown by
// one or several doublings, to the byte) on a plain, sorted or sorted-nocase
// list; after every step the list must hold what a vector of texts holds,
// with its block laid out and its size and free space counted exactly.
// Case-insensitive comparison must be reflexive and antisymmetric,
// upper-casing must agree with ICU's own UTF-8 case mapping, and a directory
// listing must list exactly the entries the name matcher accepts.
#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/error.h"
#include "lib/list.h"
#include "lib/unicode.h"

namespace {

using vorn::fuzz::Cstr;

// A text as the C functions see it: up to its first zero byte.
std::string Text(FuzzedDataProvider& in, size_t max) { return Cstr(in.ConsumeRandomLengthString(max)); }

constexpr int64_t kHeader = offsetof(VLIBC_LIST, items);
constexpr int64_t kSlot = sizeof(char*);
constexpr int kMaxGap = 64;  // filler items one insertion may add
// The biggest block a boundary insertion aims at: big enough for several
// doublings, small enough to keep the runs fast.
constexpr int64_t kMaxBoundaryBlock = 256 * 1024;

// The model of a list: a text per item, nullopt for a filler.
using Model = std::vector<std::optional<std::string>>;

std::string Describe(const Model& model) {
  std::string out = "[";
  for (const auto& item : model) out += item ? "\"" + *item + "\" " : "<filler> ";
  return out + "]";
}

// The bytes a rebuild keeps: a slot per item and every text but a filler's.
int64_t LiveBytes(const Model& model) {
  int64_t cb = 0;
  for (const auto& item : model) cb += kSlot + (item ? static_cast<int64_t>(item->size()) + 1 : 0);
  return cb;
}

int Compare(uint32_t type, const std::string& a, const char* b) {
  if (type == VLIBC_LIST_SORTED_NOCASE) return VLIBCUtf8StrCaseCmp(a.c_str(), b);
  const int rc = std::strcmp(a.c_str(), b);
  return (rc > 0) - (rc < 0);
}

// The search of a sorted list as the list defines it: the index of an equal
// item, or the one's complement of the insertion point; a comparison that
// fails ends the search where it stands.
int ModelSearch(uint32_t type, const Model& model, const std::string& text) {
  int lo = 0;
  int hi = static_cast<int>(model.size()) - 1;
  if (hi == -1) return -1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int rc = Compare(type, text, model[static_cast<size_t>(mid)]->c_str());
    if (rc == -2) return ~lo;
    if (rc < 0) {
      hi = mid - 1;
    } else if (rc > 0) {
      lo = mid + 1;
    } else {
      return mid;
    }
  }
  return ~lo;
}

class ListRun {
 public:
  ListRun(int cbInitial, uint32_t type) : list_(VLIBCListAlloc(cbInitial)) {
    FUZZ_CHECK(list_ != nullptr, "allocation of a small list");
    FUZZ_CHECK(list_->cbTotal == std::max(cbInitial, 512), std::to_string(list_->cbTotal));
    list_->type = type;
    Check();
  }
  ~ListRun() { VLIBCListFree(list_); }
  ListRun(const ListRun&) = delete;
  ListRun& operator=(const ListRun&) = delete;

  bool Sorted() const { return list_->type != VLIBC_LIST_PLAIN; }
  int Count() const { return static_cast<int>(model_.size()); }

  // Insertion at idx; the text may be one of the list's own (fromItem).
  void Insert(int idx, const std::string& text, std::optional<int> fromItem) {
    const char* source = text.c_str();
    if (fromItem) source = list_->items[*fromItem];
    const std::string value = source;
    int at = idx;
    if (Sorted()) {
      const int found = ModelSearch(list_->type, model_, value);
      at = found < 0 ? ~found : found;
    }
    int64_t need = static_cast<int64_t>(value.size()) + 1 + kSlot;
    if (at >= Count()) need += kSlot * (at - Count());
    // A block too small grows by doublings to the first size that has room
    // once the removed texts are dropped.
    // (The steps below keep lists far from the 2 GiB a block can reach.)
    int64_t grown = list_->cbTotal;
    const bool grows = list_->cbFree < need;
    if (grows) {
      do grown *= 2;
      while (grown - kHeader - 1 - LiveBytes(model_) < need);
    }
    VLIBC_LIST* before = list_;
    const int rc = VLIBCListInsert(&list_, idx, source);
    FUZZ_CHECK(rc == at, "inserted at " + std::to_string(rc) + ", expected " + std::to_string(at));
    FUZZ_CHECK(grows == (list_ != before), "the block moves exactly when it must grow");
    if (grows) {
      FUZZ_CHECK(list_->cbTotal == grown, std::to_string(list_->cbTotal) + " != " + std::to_string(grown));
      stored_ = LiveBytes(model_) - kSlot * Count();
    }
    if (at < Count()) {
      model_.insert(model_.begin() + at, value);
    } else {
      model_.resize(static_cast<size_t>(at));
      model_.push_back(value);
    }
    stored_ += static_cast<int64_t>(value.size()) + 1;
    Check();
  }

  // Insertion at idx of one text, of fill bytes, sized to leave the block
  // that `doublings` doublings reach (0: the block as it is) full to the
  // byte, and then by delta bytes more (delta 1 takes one doubling more) or
  // fewer. A single text that needs several doublings at once is the case
  // texts from the input, a few hundred bytes, almost never reach.
  void InsertToBoundary(int idx, int doublings, int delta, char fill) {
    if ((int64_t{list_->cbTotal} << (doublings + 1)) > kMaxBoundaryBlock) return;
    int64_t slots = kSlot;
    if (!Sorted() && idx > Count()) slots += kSlot * (idx - Count());
    // Free bytes of the block after k doublings: the removed texts are
    // dropped by the rebuild, the filler's byte never.
    const auto room = [&](int k) {
      return k == 0 ? int64_t{list_->cbFree}
                    : (int64_t{list_->cbTotal} << k) - kHeader - 1 - LiveBytes(model_);
    };
    const int64_t length = room(doublings) - slots - 1 + delta;
    if (length < 0) return;
    const int reached = delta > 0 ? doublings + 1 : doublings;
    const int64_t total = int64_t{list_->cbTotal} << reached;
    const int64_t left = room(reached) - (length + 1 + slots);
    Insert(idx, std::string(static_cast<size_t>(length), fill), {});
    FUZZ_CHECK(list_->cbTotal == total && list_->cbFree == left,
               "a text of " + std::to_string(length) + " bytes left " + std::to_string(list_->cbFree) +
                   " free of " + std::to_string(list_->cbTotal) + ", expected " + std::to_string(left) +
                   " of " + std::to_string(total));
  }

  void Remove(int idx, int which) {
    const char* text = which == 0   ? VLIBCListRemove(list_, idx)
                       : which == 1 ? VLIBCListRemoveFirst(list_)
                                    : VLIBCListRemoveLast(list_);
    if (which == 1) idx = 0;
    if (which == 2) idx = Count() - 1;
    if (idx < 0 || idx >= Count()) {
      FUZZ_CHECK(text == nullptr && VLIBCErrGet() == VLIBC_ERR_PARAM, "removal outside the list");
      return;
    }
    const auto& expected = model_[static_cast<size_t>(idx)];
    FUZZ_CHECK(text != nullptr && std::string(text) == expected.value_or(""), "removed text");
    model_.erase(model_.begin() + idx);
    Check();
  }

  void Get(int idx) {
    const char* text = VLIBCListGet(list_, idx);
    if (idx < 0 || idx >= Count()) {
      FUZZ_CHECK(text == nullptr && VLIBCErrGet() == VLIBC_ERR_PARAM, "get outside the list");
      return;
    }
    FUZZ_CHECK(text == list_->items[idx], "get returns the item");
  }

  void Find(const std::string& text) {
    VLIBCErrSet(0, nullptr, 0);
    const int rc = VLIBCListFind(list_, text.c_str());
    if (list_->type == VLIBC_LIST_SORTED_NOCASE) {
      FUZZ_CHECK(rc == -1 && VLIBCErrGet() == VLIBC_ERR_PARAM, "find refuses a sorted-nocase list");
      return;
    }
    int expected = -1;
    if (list_->type == VLIBC_LIST_SORTED) {
      expected = std::max(ModelSearch(list_->type, model_, text), -1);
    } else {
      const auto it = std::find(model_.begin(), model_.end(), std::optional<std::string>(text));
      if (it != model_.end()) expected = static_cast<int>(it - model_.begin());
    }
    FUZZ_CHECK(rc == expected,
               "find \"" + text + "\" gave " + std::to_string(rc) + " in " + Describe(model_));
    FUZZ_CHECK(VLIBCErrGet() == 0, "not found is no failure");
  }

  void Clear() {
    VLIBCListClear(list_);
    model_.clear();
    stored_ = 0;
    Check();
  }

  void Join(const std::string& sep, int size) {
    std::vector<char> buffer(static_cast<size_t>(size), '#');
    const int rc = VLIBCListDump2Str(list_, sep.c_str(), buffer.data(), size);
    std::string joined;
    bool fits = true;
    for (size_t i = 0; i < model_.size(); ++i) {
      const std::string next = (i > 0 ? sep : "") + model_[i].value_or("");
      if (joined.size() + next.size() >= static_cast<size_t>(size)) {
        fits = false;
        break;
      }
      joined += next;
    }
    const std::string got(buffer.data(), strnlen(buffer.data(), buffer.size()));
    FUZZ_CHECK(got == joined, "joined text \"" + got + "\", expected \"" + joined + "\"");
    FUZZ_CHECK(std::all_of(buffer.begin() + static_cast<ptrdiff_t>(joined.size()), buffer.end(),
                           [](char c) { return c == '\0'; }),
               "the rest of the buffer is zero");
    if (fits) {
      FUZZ_CHECK(rc == static_cast<int>(joined.size()), "join length");
    } else {
      FUZZ_CHECK(rc == -1 && VLIBCErrGet() == VLIBC_ERR_DUMP_SMALL, "join into a small buffer");
    }
  }

  // The block's layout and the items against the model.
  void Check() const {
    const char* base = reinterpret_cast<const char*>(list_);
    const char* end = base + list_->cbTotal;
    const char* itemsEnd = reinterpret_cast<const char*>(&list_->items[list_->nItem]);
    FUZZ_CHECK(list_->nItem == Count(), "item count");
    FUZZ_CHECK(list_->pEmpty == end - 1 && *list_->pEmpty == '\0', "the filler is the block's last byte");
    FUZZ_CHECK(list_->pStrTop >= itemsEnd && list_->pStrTop <= list_->pEmpty, "texts below the filler");
    FUZZ_CHECK(
        list_->pEmpty - list_->pStrTop == stored_,
        "stored " + std::to_string(list_->pEmpty - list_->pStrTop) + ", expected " + std::to_string(stored_));
    FUZZ_CHECK(list_->cbFree == list_->pStrTop - itemsEnd, "cbFree is the gap");
    FUZZ_CHECK(list_->cbFree == list_->cbTotal - kHeader - 1 - kSlot * Count() - stored_,
               "cbFree accounting");
    for (int i = 0; i < Count(); ++i) {
      const char* text = list_->items[i];
      const auto& expected = model_[static_cast<size_t>(i)];
      if (!expected) {
        FUZZ_CHECK(text == list_->pEmpty, "item " + std::to_string(i) + " is a filler");
        continue;
      }
      FUZZ_CHECK(text != list_->pEmpty, "item " + std::to_string(i) + " is no filler");
      FUZZ_CHECK(text >= list_->pStrTop && text < list_->pEmpty, "item text inside the string area");
      FUZZ_CHECK(*expected == text, "item " + std::to_string(i) + " in " + Describe(model_));
    }
    if (list_->type == VLIBC_LIST_SORTED) {
      for (int i = 1; i < Count(); ++i)
        FUZZ_CHECK(std::strcmp(list_->items[i - 1], list_->items[i]) <= 0, "sorted order");
    }
  }

 private:
  VLIBC_LIST* list_;
  Model model_;
  int64_t stored_ = 0;  // text bytes below the filler, removed texts included
};

void FuzzList(FuzzedDataProvider& in) {
  const uint32_t types[] = {VLIBC_LIST_PLAIN, VLIBC_LIST_SORTED, VLIBC_LIST_SORTED_NOCASE};
  const uint32_t type = in.PickValueInArray(types);
  ListRun run(in.ConsumeIntegralInRange<int>(-1000, 2048), type);
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    const int count = run.Count();
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        run.Insert(in.ConsumeIntegralInRange<int>(0, count + kMaxGap), Text(in, 300), {});
        break;
      case 1:
        run.Insert(count, Text(in, 300), {});  // a push
        break;
      case 2:
        run.Insert(0, Text(in, 300), {});  // a push to the front
        break;
      case 3:
        if (count > 0)
          run.Insert(in.ConsumeIntegralInRange<int>(0, count), "",
                     in.ConsumeIntegralInRange<int>(0, count - 1));
        break;
      case 4:
        run.Remove(in.ConsumeIntegralInRange<int>(-1, count), in.ConsumeIntegralInRange<int>(0, 2));
        break;
      case 5:
        run.Get(in.ConsumeIntegralInRange<int>(-1, count));
        break;
      case 6:
        run.Find(Text(in, 64));
        break;
      case 7:
        run.Clear();
        break;
      case 8:
        run.InsertToBoundary(in.ConsumeIntegralInRange<int>(0, count + kMaxGap),
                             in.ConsumeIntegralInRange<int>(0, 4), in.ConsumeIntegralInRange<int>(-1, 1),
                             in.ConsumeIntegralInRange<char>('!', '~'));
        break;
      default:
        run.Join(Text(in, 8), in.ConsumeIntegralInRange<int>(1, 2048));
        break;
    }
    // Reading, finding and joining must leave the block as it was, too.
    run.Check();
  }
}

bool ValidUtf8(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.c_str(), -1, &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// ICU's own UTF-8 upper-casing under the root locale.
std::string IcuUpper(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  FUZZ_CHECK(U_SUCCESS(status), "ucasemap_open");
  std::string out(text.size() * 3 + 16, '\0');
  int32_t length = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), text.c_str(),
                                        static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(static_cast<size_t>(length) + 1);
    length = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), text.c_str(),
                                  static_cast<int32_t>(text.size()), &status);
  }
  ucasemap_close(map);
  FUZZ_CHECK(U_SUCCESS(status), "ucasemap_utf8ToUpper");
  out.resize(static_cast<size_t>(length));
  return out;
}

void FuzzUnicode(FuzzedDataProvider& in) {
  const std::string a = Text(in, 128);
  const std::string b = Text(in, 128);
  const bool valid = ValidUtf8(a) && ValidUtf8(b);
  const int ab = VLIBCUtf8StrCaseCmp(a.c_str(), b.c_str());
  const int ba = VLIBCUtf8StrCaseCmp(b.c_str(), a.c_str());
  FUZZ_CHECK((ab == -2) == !valid, "comparison fails exactly on text that is not UTF-8");
  if (valid) {
    FUZZ_CHECK(ab == -ba, "antisymmetric: " + std::to_string(ab) + " and " + std::to_string(ba));
    FUZZ_CHECK(VLIBCUtf8StrCaseCmp(a.c_str(), a.c_str()) == 0, "reflexive");
  } else {
    FUZZ_CHECK(ba == -2, "failure either way round");
  }

  const int length = VLIBCUtf8StrUpper(a.c_str(), nullptr, 0);
  if (!ValidUtf8(a)) {
    FUZZ_CHECK(length == -1 && VLIBCErrGet() == VLIBC_ERR_UNICODE, "upper-casing text that is not UTF-8");
    return;
  }
  const std::string upper = IcuUpper(a);
  FUZZ_CHECK(length == static_cast<int>(upper.size()), "measured length");
  std::string out(upper.size() + 1, '#');
  FUZZ_CHECK(VLIBCUtf8StrUpper(a.c_str(), out.data(), static_cast<int>(out.size())) == length, "length");
  FUZZ_CHECK(std::string(out.c_str()) == upper, "upper-cased text");
  if (length > 0) {
    std::string small(upper.size(), '#');
    FUZZ_CHECK(VLIBCUtf8StrUpper(a.c_str(), small.data(), length) == length && small[0] == '\0',
               "a result that does not fit leaves an empty text");
  }
  // Upper-case forms compare equal ignoring case.
  FUZZ_CHECK(VLIBCUtf8StrCaseCmp(a.c_str(), upper.c_str()) == 0, "a text equals its upper case");
}

// The matcher as its flags define it, upper-casing with the library's own
// (whole: an upper case can be longer than the text, the ligature U+0587
// becomes U+0535 U+0552).
int ModelMatch(const std::string& text, const std::string& pattern, int flags) {
  if (!text.empty() && (text[0] == ';' || text[0] == '#')) return 0;
  std::string t = text;
  std::string p = pattern;
  if ((flags & VLIBC_MATCH_NOCASE) != 0) {
    for (std::string* s : {&t, &p}) {
      const int n = VLIBCUtf8StrUpper(s->c_str(), nullptr, 0);
      if (n < 0) return 0;
      std::string out(static_cast<size_t>(n) + 1, '\0');
      FUZZ_CHECK(VLIBCUtf8StrUpper(s->c_str(), out.data(), n + 1) == n, "upper case in a measured buffer");
      *s = out.c_str();
    }
  }
  if ((flags & VLIBC_MATCH_PREFIX) != 0) return t.starts_with(p) ? 1 : 0;
  if ((flags & VLIBC_MATCH_SUFFIX) != 0) {
    const size_t lf = t.rfind('\n');
    const size_t end = lf == std::string::npos ? t.size() : lf;
    return p.size() <= end && t.compare(end - p.size(), p.size(), p) == 0 ? 1 : 0;
  }
  return t.find(p) != std::string::npos ? 1 : 0;
}

void FuzzMatchAndListing(FuzzedDataProvider& in) {
  static vorn::fuzz::TempDir dir;
  const int flags = in.ConsumeIntegralInRange<int>(0, 0x7FF);
  const std::string pattern = Text(in, 32);
  const std::string text = Text(in, 128);
  const int matched = VLIBCFileLineMatch(text.c_str(), pattern.c_str(), flags);
  FUZZ_CHECK(matched == ModelMatch(text, pattern, flags),
             "\"" + text + "\" against \"" + pattern + "\" flags " + std::to_string(flags));

  // Entries of four kinds; the listing must hold the matching names of the
  // kinds asked for, each once.
  vorn::fuzz::RemoveAll(dir / "d");
  mkdir((dir / "d").c_str(), 0755);
  std::vector<std::string> expected;
  const bool usePattern = in.ConsumeBool();
  const int enumFlags =
      (flags & (VLIBC_ENUM_DIR | VLIBC_ENUM_FILE)) == 0 ? flags | VLIBC_ENUM_DIR | VLIBC_ENUM_FILE : flags;
  for (int i = 0; i < 6 && in.remaining_bytes() > 0; ++i) {
    std::string name = Text(in, 40);
    std::replace(name.begin(), name.end(), '/', '_');
    if (name.empty() || name == "." || name == "..") continue;
    const std::string path = dir / "d/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) continue;
    const int kind = in.ConsumeIntegralInRange<int>(0, 3);
    bool isDir = false;
    bool isFile = false;
    if (kind == 0) {
      isDir = mkdir(path.c_str(), 0755) == 0;
    } else if (kind == 1) {
      isFile = vorn::fuzz::WriteFile(path, "");
    } else if (kind == 2) {
      isFile = symlink("/proc/self/exe", path.c_str()) == 0;
    } else {
      (void)symlink("absent", path.c_str());  // dangling: never listed
    }
    const bool kindWanted =
        (isDir && (enumFlags & VLIBC_ENUM_DIR) != 0) || (isFile && (enumFlags & VLIBC_ENUM_FILE) != 0);
    if (kindWanted && (!usePattern || ModelMatch(name, pattern, flags) == 1)) expected.push_back(name);
  }
  VLIBC_LIST* list = VLIBCListAlloc(0);
  FUZZ_CHECK(list != nullptr, "allocation");
  const int rc = VLIBCFileEnumDir((dir / "d").c_str(), usePattern ? pattern.c_str() : nullptr, &list, flags);
  std::vector<std::string> listed;
  for (int i = 0; i < list->nItem; ++i) listed.emplace_back(list->items[i]);
  VLIBCListFree(list);
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  FUZZ_CHECK(rc == static_cast<int>(listed.size()), "listing count");
  FUZZ_CHECK(listed == expected, "listed " + std::to_string(listed.size()) + " names, expected " +
                                     std::to_string(expected.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorn::fuzz::RunInsideSandbox(argc, argv, vorn::fuzz::MinimalAppliance());
  vorn::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::BeginInput(data, size);
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      FuzzList(in);
      break;
    case 1:
      FuzzUnicode(in);
      break;
    default:
      FuzzMatchAndListing(in);
      break;
  }
  return 0;
}
