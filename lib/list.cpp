#include "lib/list.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/error.h"
#include "lib/log.h"
#include "lib/unicode.h"

namespace {

constexpr char kModule[] = "list";

constexpr int32_t kMinBlock = 512;
constexpr int64_t kHeader = offsetof(VLIBC_LIST, items);
constexpr int64_t kSlot = sizeof(char*);
// The filler's empty text, the block's last byte. It is stored once, below
// every other text, so that no text the caller stores can share its address
// (an empty one stored first would) and be skipped by find as a filler.
constexpr int64_t kFiller = 1;
// VLIBCUtf8StrCaseCmp's failure result.
constexpr int kCompareFailed = -2;

char* BlockEnd(VLIBC_LIST* pList) { return reinterpret_cast<char*>(pList) + pList->cbTotal; }

// Empties the list: no items, and no text but the filler's.
void Reset(VLIBC_LIST* pList) {
  pList->nItem = 0;
  pList->pEmpty = BlockEnd(pList) - kFiller;
  *pList->pEmpty = '\0';
  pList->pStrTop = pList->pEmpty;
  pList->cbFree = static_cast<int32_t>(pList->cbTotal - kHeader - kFiller);
}

VLIBC_LIST* NewBlock(int32_t cbTotal, uint32_t type) {
  auto* pList = static_cast<VLIBC_LIST*>(std::malloc(static_cast<size_t>(cbTotal)));
  if (pList == nullptr) return nullptr;
  pList->cbTotal = cbTotal;
  pList->type = type;
  Reset(pList);
  return pList;
}

// Bytes that the items take in a rebuilt block: a slot each, and the text
// with its zero unless the item is a filler.
int64_t LiveBytes(const VLIBC_LIST* pList) {
  int64_t cb = 0;
  for (int32_t i = 0; i < pList->nItem; ++i) {
    cb += kSlot;
    if (pList->items[i] != pList->pEmpty) cb += static_cast<int64_t>(std::strlen(pList->items[i])) + 1;
  }
  return cb;
}

// A copy of the list in a new block of cbTotal bytes that holds only the
// texts of the current items. The old block is left as it is.
VLIBC_LIST* Rebuild(const VLIBC_LIST* pOld, int32_t cbTotal) {
  VLIBC_LIST* pList = NewBlock(cbTotal, pOld->type);
  if (pList == nullptr) return nullptr;
  for (int32_t i = 0; i < pOld->nItem; ++i) {
    const char* text = pOld->items[i];
    if (text == pOld->pEmpty) {
      pList->items[i] = pList->pEmpty;
      pList->cbFree -= static_cast<int32_t>(kSlot);
      continue;
    }
    const size_t cb = std::strlen(text) + 1;
    pList->pStrTop -= cb;
    std::memcpy(pList->pStrTop, text, cb);
    pList->items[i] = pList->pStrTop;
    pList->cbFree -= static_cast<int32_t>(cb + kSlot);
  }
  pList->nItem = pOld->nItem;
  return pList;
}

// The block size that doubling reaches first with cbNeed bytes free once the
// removed texts are dropped, or 0 when no size that cbTotal can hold has room.
int32_t GrownSize(const VLIBC_LIST* pList, int64_t cbNeed) {
  int64_t cbTotal = pList->cbTotal;
  // What the block holds now, removed texts included, bounds what a rebuild
  // keeps: when one doubling has room even for all of it, that is the size,
  // and the usual growth of a push needs no extra pass over the items.
  if (2 * cbTotal <= INT32_MAX && 2 * cbTotal - (cbTotal - pList->cbFree) >= cbNeed) {
    return static_cast<int32_t>(2 * cbTotal);
  }
  const int64_t cbUsed = kHeader + kFiller + LiveBytes(pList);
  do {
    cbTotal *= 2;
    if (cbTotal > INT32_MAX) return 0;
  } while (cbTotal - cbUsed < cbNeed);
  return static_cast<int32_t>(cbTotal);
}

int Compare(uint32_t type, const char* szA, const char* szB) {
  if (type == VLIBC_LIST_SORTED_NOCASE) return VLIBCUtf8StrCaseCmp(szA, szB);
  const int rc = std::strcmp(szA, szB);
  return (rc > 0) - (rc < 0);
}

// Binary search in a sorted list: the index of an equal item, or the one's
// complement of the insertion point. A text the case-insensitive comparison
// cannot handle ends the search where it stands.
int Search(const VLIBC_LIST* pList, const char* szText) {
  int lo = 0;
  int hi = pList->nItem - 1;
  if (hi == -1) return -1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int rc = Compare(pList->type, szText, pList->items[mid]);
    if (rc == kCompareFailed) return ~lo;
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

bool IsSorted(const VLIBC_LIST* pList) {
  return pList->type == VLIBC_LIST_SORTED || pList->type == VLIBC_LIST_SORTED_NOCASE;
}

}  // namespace

VLIBC_LIST* VLIBCListAlloc(int cbInitial) {
  VLIBC_LIST* pList = NewBlock(cbInitial < kMinBlock ? kMinBlock : cbInitial, VLIBC_LIST_PLAIN);
  if (pList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return pList;
}

void VLIBCListFree(VLIBC_LIST* pList) { std::free(pList); }

void VLIBCListClear(VLIBC_LIST* pList) {
  if (pList != nullptr) Reset(pList);
}

const char* VLIBCListGet(const VLIBC_LIST* pList, int idx) {
  if (pList == nullptr || idx < 0 || idx >= pList->nItem) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  return pList->items[idx];
}

int VLIBCListFind(const VLIBC_LIST* pList, const char* szText) {
  if (pList == nullptr || szText == nullptr || pList->type == VLIBC_LIST_SORTED_NOCASE) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  if (pList->type == VLIBC_LIST_SORTED) {
    const int idx = Search(pList, szText);
    return idx < 0 ? -1 : idx;
  }
  for (int32_t i = 0; i < pList->nItem; ++i) {
    if (pList->items[i] != pList->pEmpty && std::strcmp(pList->items[i], szText) == 0) return i;
  }
  return -1;
}

int VLIBCListInsert(VLIBC_LIST** ppList, int idx, const char* szText) {
  if (ppList == nullptr || *ppList == nullptr || szText == nullptr || idx < 0) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  VLIBC_LIST* pList = *ppList;
  if (IsSorted(pList)) {
    const int found = Search(pList, szText);
    idx = found < 0 ? ~found : found;
  }

  const size_t cbText = std::strlen(szText) + 1;
  int64_t cbNeed = static_cast<int64_t>(cbText) + kSlot;
  if (idx >= pList->nItem) cbNeed += kSlot * (static_cast<int64_t>(idx) - pList->nItem);

  // The old block stays allocated until the text is copied: the text may be
  // one of the list's own (a returned item or a removed one).
  VLIBC_LIST* pOld = nullptr;
  if (pList->cbFree < cbNeed) {
    const int32_t cbGrown = GrownSize(pList, cbNeed);
    VLIBC_LIST* pGrown = cbGrown == 0 ? nullptr : Rebuild(pList, cbGrown);
    if (pGrown == nullptr) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    pOld = pList;
    pList = pGrown;
  }

  pList->pStrTop -= cbText;
  std::memcpy(pList->pStrTop, szText, cbText);
  if (idx < pList->nItem) {
    std::memmove(&pList->items[idx + 1], &pList->items[idx],
                 static_cast<size_t>(pList->nItem - idx) * sizeof(char*));
    ++pList->nItem;
  } else {
    for (int32_t i = pList->nItem; i < idx; ++i) pList->items[i] = pList->pEmpty;
    pList->nItem = idx + 1;
  }
  pList->items[idx] = pList->pStrTop;
  pList->cbFree -= static_cast<int32_t>(cbNeed);

  if (pOld != nullptr) {
    std::free(pOld);
    *ppList = pList;
  }
  return idx;
}

int VLIBCListPush(VLIBC_LIST** ppList, const char* szText) {
  if (ppList == nullptr || *ppList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  return VLIBCListInsert(ppList, (*ppList)->nItem, szText);
}

int VLIBCListPushFront(VLIBC_LIST** ppList, const char* szText) { return VLIBCListInsert(ppList, 0, szText); }

const char* VLIBCListRemove(VLIBC_LIST* pList, int idx) {
  if (pList == nullptr || idx < 0 || idx >= pList->nItem) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  const char* text = pList->items[idx];
  --pList->nItem;
  pList->cbFree += static_cast<int32_t>(kSlot);
  std::memmove(&pList->items[idx], &pList->items[idx + 1],
               static_cast<size_t>(pList->nItem - idx) * sizeof(char*));
  return text;
}

const char* VLIBCListRemoveFirst(VLIBC_LIST* pList) {
  if (pList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  return VLIBCListRemove(pList, 0);
}

const char* VLIBCListRemoveLast(VLIBC_LIST* pList) {
  if (pList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  return VLIBCListRemove(pList, pList->nItem - 1);
}

int VLIBCListDump2Str(const VLIBC_LIST* pList, const char* szSep, char* szBuf, int cbBuf) {
  if (pList == nullptr || szSep == nullptr || szBuf == nullptr || cbBuf < 1) {
    VLOG_ERR("Parameter error");
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
  const std::string_view sep(szSep);
  int64_t total = 0;
  char* out = szBuf;
  for (int32_t i = 0; i < pList->nItem; ++i) {
    const std::string_view item(pList->items[i]);
    total += static_cast<int64_t>(item.size()) + (i > 0 ? static_cast<int64_t>(sep.size()) : 0);
    if (total >= cbBuf) {
      VLIBC_ERR_SET(VLIBC_ERR_DUMP_SMALL);
      return -1;
    }
    if (i > 0) out = std::copy(sep.begin(), sep.end(), out);
    out = std::copy(item.begin(), item.end(), out);
  }
  return static_cast<int>(total);
}
