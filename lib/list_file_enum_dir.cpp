#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "lib/base/malloc_ptr.h"
#include "lib/base/scope_exit.h"
#include "lib/error.h"
#include "lib/list.h"
#include "lib/unicode.h"

namespace {

constexpr char kModule[] = "file_enum_dir";

// szText upper-cased into a buffer of its own. Upper-casing can lengthen a
// text ("ȿ" takes two bytes, "Ȿ" three), so a result that does not fit the
// first guess is made again in a buffer of its measured size: matching must
// never run against a text cut to nothing. False with the record set.
bool UpperCopy(const char* szText, vorn::MallocPtr<char>& out) {
  const size_t cbText = std::strlen(szText) + 1;
  if (cbText > INT_MAX) {
    VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  int cbOut = static_cast<int>(cbText);
  for (int attempt = 0; attempt < 2; ++attempt) {
    out = vorn::MallocArray<char>(static_cast<size_t>(cbOut));
    if (!out) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      return false;
    }
    const int length = VLIBCUtf8StrUpper(szText, out.get(), cbOut);
    if (length < 0) return false;
    if (length < cbOut) return true;
    if (length == INT_MAX) break;
    cbOut = length + 1;
  }
  VLIBC_ERR_SET(VLIBC_ERR_UNICODE);
  return false;
}

bool Matches(std::string_view text, std::string_view pattern, int flags) {
  if ((flags & VLIBC_MATCH_PREFIX) != 0) return text.starts_with(pattern);
  if ((flags & VLIBC_MATCH_SUFFIX) != 0) {
    const size_t lf = text.rfind('\n');
    return text.substr(0, lf == std::string_view::npos ? text.size() : lf).ends_with(pattern);
  }
  return text.find(pattern) != std::string_view::npos;
}

}  // namespace

int VLIBCFileLineMatch(const char* szText, const char* szPattern, int flags) {
  if (szPattern == nullptr || flags < 0 || szText == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return 0;
  }
  if (szText[0] == ';' || szText[0] == '#') return 0;
  if ((flags & VLIBC_MATCH_NOCASE) == 0) return Matches(szText, szPattern, flags) ? 1 : 0;

  vorn::MallocPtr<char> text;
  vorn::MallocPtr<char> pattern;
  if (!UpperCopy(szText, text) || !UpperCopy(szPattern, pattern)) return 0;
  return Matches(text.get(), pattern.get(), flags) ? 1 : 0;
}

int VLIBCFileEnumDir(const char* szDir, const char* szPattern, VLIBC_LIST** ppList, int flags) {
  if (ppList == nullptr || *ppList == nullptr || flags < 0 || szDir == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  DIR* dir = opendir(szDir);
  if (dir == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_OPEN);
    return -1;
  }
  vorn::ScopeExit close_dir([dir] { closedir(dir); });

  if ((flags & (VLIBC_ENUM_DIR | VLIBC_ENUM_FILE)) == 0) flags |= VLIBC_ENUM_DIR | VLIBC_ENUM_FILE;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Relative to the open directory: no path to cut at a length limit, and
    // the entry read is the one in the directory listed.
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) continue;
    const bool wanted = (S_ISDIR(st.st_mode) && (flags & VLIBC_ENUM_DIR) != 0) ||
                        (S_ISREG(st.st_mode) && (flags & VLIBC_ENUM_FILE) != 0);
    if (!wanted) continue;
    if (szPattern != nullptr && VLIBCFileLineMatch(entry->d_name, szPattern, flags) != 1) continue;
    (void)VLIBCListPush(ppList, entry->d_name);
  }
  return (*ppList)->nItem;
}
