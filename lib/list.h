// String lists: many short texts in one memory block.
//
// A list is a single malloc block: this header, then the item pointers growing
// from the front, and the item texts packed from the back of the block towards
// them. Inserting may move the whole list to a block of twice the size, which
// is why the inserting operations take a pointer to the caller's list pointer.
// One free releases everything.
//
// Lifetimes: a text returned by get, remove or read through `items` stays
// valid until the next insertion into the list (which may move the block),
// clearing or freeing. The list belongs to whoever allocated it.
//
// Also here: listing a directory into a list, and the name pattern matcher it
// uses. Failures set the error record (lib/error.h).
#pragma once

#include <stdint.h>

#include "api.h"

typedef struct VLIBC_LIST {
  int32_t cbTotal;  // bytes in the whole block
  int32_t nItem;
  // Bytes free between the end of the item array and pStrTop: the block less
  // the header, 8 bytes per item slot in use and every text still stored,
  // the filler's one byte included (a removed item's text stays stored until
  // the block is rebuilt). A new or cleared list has cbTotal - 33 bytes free:
  // the 32-byte header and the filler's byte are taken.
  int32_t cbFree;
  uint32_t type;  // VLIBC_LIST_PLAIN, VLIBC_LIST_SORTED or VLIBC_LIST_SORTED_NOCASE
  char* pStrTop;  // lowest byte used by texts; pEmpty when none but the filler's
  // The block's last byte, always zero: the text of filler items. It is the
  // first text stored and no other text shares it, so an empty text the
  // caller stores is never mistaken for a filler.
  char* pEmpty;
  char* items[];  // nItem pointers, each to a zero-terminated text in the block
} VLIBC_LIST;

// List modes. A list is created plain; a caller wanting a sorted list sets
// `type` on the new, empty list. In the sorted modes insertion keeps the items
// ascending (bytewise, or case-insensitively as VLIBCUtf8StrCaseCmp) and
// ignores the index it is given.
#define VLIBC_LIST_PLAIN 0u
#define VLIBC_LIST_SORTED 1u
#define VLIBC_LIST_SORTED_NOCASE 16u

// Flags of VLIBCFileEnumDir and VLIBCFileLineMatch. Without a prefix or
// suffix flag the pattern may occur anywhere; without VLIBC_ENUM_DIR and
// VLIBC_ENUM_FILE both are listed.
#define VLIBC_MATCH_PREFIX 0x002
#define VLIBC_MATCH_SUFFIX 0x004  // at the end, before a last line feed
#define VLIBC_ENUM_DIR 0x040
#define VLIBC_ENUM_FILE 0x080
#define VLIBC_MATCH_NOCASE 0x400  // compare both texts upper-cased

VORN_BEGIN_DECLS

// A new empty plain list in a block of cbInitial bytes, raised to at least 512.
// Null with VLIBC_ERR_OUT_OF_MEMORY. Release it with VLIBCListFree.
VORN_NODISCARD VORN_API VLIBC_LIST* VLIBCListAlloc(int cbInitial);

// Frees the block; a null list is ignored.
VORN_API void VLIBCListFree(VLIBC_LIST* pList);

// Removes all items and all stored texts; keeps the block size and the mode.
// A null list is ignored.
VORN_API void VLIBCListClear(VLIBC_LIST* pList);

// The text at idx, or null with VLIBC_ERR_PARAM for a null list or an index
// outside 0..nItem-1.
VORN_NODISCARD VORN_API const char* VLIBCListGet(const VLIBC_LIST* pList, int idx);

// The index of an item equal to szText (bytewise; filler items never match),
// or -1. Null arguments and sorted-nocase lists are refused with -1 and
// VLIBC_ERR_PARAM; a text not found gives -1 and leaves the record alone.
VORN_NODISCARD VORN_API int VLIBCListFind(const VLIBC_LIST* pList, const char* szText);

// Stores a copy of szText at idx and returns the index it now stands at, or
// -1. In a plain list an index beyond the end first fills the gap with empty
// filler items; in the sorted modes idx is ignored and the text goes to its
// sorted place, in front of an equal item. When the block must grow, *ppList
// is replaced by the bigger block (szText may point into the old one). On
// failure *ppList is unchanged and intact: VLIBC_ERR_PARAM for null
// arguments or a negative index, VLIBC_ERR_OUT_OF_MEMORY when the block
// cannot grow, also when the size needed would not fit in cbTotal.
VORN_NODISCARD VORN_API int VLIBCListInsert(VLIBC_LIST** ppList, int idx, const char* szText);

// VLIBCListInsert at index nItem (the end of a plain list).
VORN_NODISCARD VORN_API int VLIBCListPush(VLIBC_LIST** ppList, const char* szText);

// VLIBCListInsert at index 0.
VORN_NODISCARD VORN_API int VLIBCListPushFront(VLIBC_LIST** ppList, const char* szText);

// Takes the item at idx out of the list and returns its text, which stays
// stored in the block (its space comes back only when the block is rebuilt
// by a growth, or cleared). Null with VLIBC_ERR_PARAM for a null or empty
// list or an index outside 0..nItem-1.
VORN_API const char* VLIBCListRemove(VLIBC_LIST* pList, int idx);
VORN_API const char* VLIBCListRemoveFirst(VLIBC_LIST* pList);
VORN_API const char* VLIBCListRemoveLast(VLIBC_LIST* pList);

// Joins the items, separated by szSep, into szBuf of cbBuf bytes, which is
// zero-filled first. Returns the length of the joined text (0 for an empty
// list). A filler item joins as an empty text. -1 with VLIBC_ERR_PARAM for
// null arguments or cbBuf below 1; -1 with VLIBC_ERR_DUMP_SMALL when the text
// and its zero do not fit, szBuf then holding the items joined so far.
VORN_NODISCARD VORN_API int VLIBCListDump2Str(const VLIBC_LIST* pList, const char* szSep, char* szBuf,
                                              int cbBuf);

// Appends to *ppList the names (not paths) of the entries of szDir, "." and
// ".." aside, in the order the directory yields them: directories and regular
// files as flags ask (symbolic links are followed), and with a pattern only
// the names VLIBCFileLineMatch accepts under the same flags. A name that
// cannot be appended is left out silently. Returns the list's item count
// afterwards, or -1: VLIBC_ERR_PARAM for null arguments or negative flags,
// VLIBC_ERR_OPEN when the directory cannot be opened.
VORN_NODISCARD VORN_API int VLIBCFileEnumDir(const char* szDir, const char* szPattern, VLIBC_LIST** ppList,
                                             int flags);

// 1 when szText matches szPattern under the VLIBC_MATCH_ flags, else 0. A text
// starting with ';' or '#' (a comment line) never matches. Failures give 0
// with the record set: VLIBC_ERR_PARAM for null arguments or negative flags,
// VLIBC_ERR_OUT_OF_MEMORY or VLIBC_ERR_UNICODE when upper-casing fails.
VORN_NODISCARD VORN_API int VLIBCFileLineMatch(const char* szText, const char* szPattern, int flags);

VORN_END_DECLS
