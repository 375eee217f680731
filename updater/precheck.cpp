// The pre-update check of the web interface. Its answer is the reason file
// "/tmp/customized_reason" (can_continue=yes|no, reason=<HTML>) and the exit
// code: 0 when there is nothing to tell, 62 otherwise. The wording comes from
// "texts/<language>/strings" beside the program, which the patch supplies.
#include "updater/precheck.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/malloc_ptr.h"
#include "lib/unique_list.h"
#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/list.h"
#include "lib/log.h"
#include "updater/analyze.h"
#include "updater/packages.h"
#include "updater/result.h"
#include "updater/settings.h"
#include "updater/updater_util.h"

namespace {

constexpr char kModule[] = "precheck";

constexpr char kReasonPath[] = "/tmp/customized_reason";
constexpr char kDefaultLanguage[] = "enu";

// Systems up to this build cannot be upgraded directly.
constexpr int32_t kLastBuildNeedingIntermediate = 5564;

constexpr size_t kTextSize = 512;  // one value of the texts file
using Text = char[kTextSize];

// The pre-check splits the version gate's packages into two lists: those not
// supported yet, in the gate's order, and those never supported, Obrandel
// first.
const std::span<const UPDT_PACKAGE> kIncompatible =
    std::span(kUpdtIncompatiblePackages).first(kUpdtNotYetSupportedRows);
constexpr std::array<UPDT_PACKAGE, 2> kNeverSupported = {kUpdtIncompatiblePackages[11],
                                                         kUpdtIncompatiblePackages[10]};

// The release a system must reach first, by its combined version.
const char* IntermediateRelease(int32_t version) {
  if (version <= 200) return "2.1";
  if (version <= 402) return "4.3";
  if (version <= 499) return "5.0";
  return "5.2-5565";
}

// A language code names a folder of the texts: one that could lead out of
// it is not taken.
bool IsSafeLanguage(const char* szCode) {
  return std::strchr(szCode, '/') == nullptr && std::strstr(szCode, "..") == nullptr;
}

// The parts one after the other in out, cut to its size as every text of
// the answer is.
template <size_t N>
void Compose(char (&out)[N], std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  std::snprintf(out, N, "%s", text.c_str());
}

// Reads szKey of the texts file; a missing key leaves the text empty.
void ReadText(const char* szTexts, const char* szKey, Text& text) {
  text[0] = '\0';
  if (VLIBCFileGetKeyValue(szTexts, szKey, text, kTextSize, 0) < 1) {
    text[0] = '\0';
    VLOG_ERR("Failed to find key " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
  }
}

// The refusal text with the release in place of its "%s". The text comes
// with the patch, so it is never handed to printf: "%%" becomes "%", the
// first "%s" the label, and any other "%" stays as it stands. Cut to fit
// cbOut bytes.
void FormatRefusal(const char* szFormat, const char* szLabel, char* szOut, size_t cbOut) {
  std::string out;
  bool labelled = false;
  for (const char* p = szFormat; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out.push_back('%');
      ++p;
    } else if (p[0] == '%' && p[1] == 's' && !labelled) {
      out.append(szLabel);
      labelled = true;
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  std::snprintf(szOut, cbOut, "%s", out.c_str());
}

// Writes one key of the reason file. The file sits at a fixed path in the
// world-writable /tmp: whatever is found there in its place other than a
// regular file (a symbolic link above all) is removed, not followed.
int SetReasonKey(const char* szKey, const char* szValue) {
  struct stat st;
  if (lstat(kReasonPath, &st) == 0 && !S_ISREG(st.st_mode)) (void)unlink(kReasonPath);
  return VLIBCFileSetKeyValue(kReasonPath, szKey, szValue, nullptr);
}

void SetReasonKeyLogged(const char* szKey, const char* szValue) {
  if (SetReasonKey(szKey, szValue) < 0) VLOG_ERR("Failed to set key value " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
}

// The hard check: true when the update is refused (the reason written).
bool RefuseOldSystem(const SYS_VERSION_INFO& sys, const char* szTexts) {
  VLOG_ERR("orgQuendaVersion=%d", sys.nVersion);
  Text format;
  ReadText(szTexts, "not_enough_version", format);
  char label[128];
  std::snprintf(label, sizeof label, "%s %s", sys.szOsName, IntermediateRelease(sys.nVersion));
  char reason[4096];
  FormatRefusal(format, label, reason, sizeof reason);
  (void)SetReasonKey("can_continue", "no");
  SetReasonKeyLogged("reason", reason);
  if (reason[0] == '\0') return false;
  VLOG_ERR("Version not enough");
  return true;
}

// Appends the list item of every enabled package of the table.
void CollectEnabled(std::span<const UPDT_PACKAGE> table, vorn::UniqueList& list) {
  for (const UPDT_PACKAGE& package : table) {
    char flag[128];
    std::snprintf(flag, sizeof flag, "/var/packages/%s/enabled", package.szId);
    if (VLIBCFileIsRegular(flag) != 1) continue;
    char item[256];
    std::snprintf(item, sizeof item, "<li style=\"list-style-position: inside;\">%s</li>",
                  package.szDisplayName);
    if (VLIBCListPush(list.slot(), item) < 0) VLOG_ERR("Failed to append %s to list", item);
  }
}

// The items joined without separator; what fitted when not all of them did.
void JoinItems(const VLIBC_LIST* list, char (&joined)[2048], const char* szFailure) {
  joined[0] = '\0';
  if (VLIBCListDump2Str(list, "", joined, sizeof joined) < 0) VLOG_ERR("%s", szFailure);
}

// The warning about enabled packages; empty when there is none.
void DescribePackages(const VLIBC_LIST* incompatible, const VLIBC_LIST* never, const char* szTexts,
                      char (&text)[4096]) {
  text[0] = '\0';
  if (incompatible->nItem == 0 && never->nItem == 0) return;
  Text incompatibleDesc;
  Text neverDesc;
  ReadText(szTexts, "incompatible_desc", incompatibleDesc);
  ReadText(szTexts, "never_support_desc", neverDesc);
  char incompatibleItems[2048];
  char neverItems[2048];
  JoinItems(incompatible, incompatibleItems, "Failed to dump incompatible list to string");
  JoinItems(never, neverItems, "Failed to dump never_support list to string");
  if (incompatible->nItem == 0) {
    Compose(text, {neverDesc, neverItems, "<br>"});
  } else if (never->nItem == 0) {
    Compose(text, {incompatibleDesc, incompatibleItems, "<br>"});
  } else {
    Compose(text, {incompatibleDesc, incompatibleItems, "<br>", neverDesc, neverItems, "<br>"});
  }
}

// The soft checks: warnings the user may confirm. Returns the exit code.
int WarnUser(const char* szDir, const char* szTexts) {
  vorn::UniqueList incompatible(VLIBCListAlloc(1024));
  vorn::UniqueList never(VLIBCListAlloc(1024));
  if (!incompatible || !never) {
    VLOG_ERR("Failed to allocate list");
    VLOG_ERR("soft check failed");
    return UPDT_RESULT_TELL_USER;
  }
  CollectEnabled(kIncompatible, incompatible);
  CollectEnabled(kNeverSupported, never);
  char packageText[4096];
  DescribePackages(incompatible.get(), never.get(), szTexts, packageText);

  PATCH_VERSION_INFO patch = {};
  int errNo = 0;
  if (UPDTGetPatchVersionInfo(szDir, &patch, &errNo) != 0) {
    VLOG_ERR("Failed to get patch info, errorNum = %d", errNo);
    VLOG_ERR("soft check failed");
    return UPDT_RESULT_TELL_USER;
  }

  Text fullVolumeDesc = "";
  char volumeText[4096] = "";
  const bool volumeShort = CheckPackageSizeFullVolume(patch.llPackageExtractSize) != 0;
  if (volumeShort) {
    ReadText(szTexts, "full_volume_desc", fullVolumeDesc);
    Compose(volumeText, {fullVolumeDesc, "<br>"});
  }

  char reason[4096] = "";
  if (packageText[0] != '\0' || volumeText[0] != '\0') {
    Text confirm;
    ReadText(szTexts, "confirm_continue", confirm);
    Compose(reason, {packageText, volumeShort ? fullVolumeDesc : "", "<br>", confirm});
  }
  SetReasonKeyLogged("can_continue", "yes");
  SetReasonKeyLogged("reason", reason);
  if (reason[0] == '\0') return 0;
  VLOG_ERR("Inform user or block update flow");
  return UPDT_RESULT_TELL_USER;
}

}  // namespace

int UPDTPreUpdateCheck() {
  const UPDT_SETTINGS* settings = UPDTSettingsGet();
  // dirname() works on its own copy: it may write into the text.
  const vorn::MallocPtr<char> programPath(strdup(settings->szProgramPath));
  if (!programPath) {
    VLOG_ERR("Failed to strdup, err=%m");
    return UPDT_RESULT_TELL_USER;
  }
  const char* dir = dirname(programPath.get());
  const char* language = IsSafeLanguage(settings->szLanguage) ? settings->szLanguage : kDefaultLanguage;
  char texts[1024];
  // A path too long for its buffer would, cut, name another file.
  const int n = std::snprintf(texts, sizeof texts, "%s/texts/%s/strings", dir, language);
  const bool fits = n >= 0 && static_cast<size_t>(n) < sizeof texts;
  (void)unlink(kReasonPath);

  if (!fits || VLIBCFileIsRegular(texts) != 1) {
    VLOG_ERR("Failed to get strings! %s" VLIBC_ERR_FMT, texts, VLIBC_ERR_ARGS);
    return UPDT_RESULT_TELL_USER;
  }

  SYS_VERSION_INFO sys = {};
  int errNo = 0;
  if (UPDTGetSysVersionInfo("/", &sys, &errNo) != 0) {
    VLOG_ERR("Failed to get system info, errorNum = %d", errNo);
    VLOG_ERR("Failed to parse version to update");
    return UPDT_RESULT_TELL_USER;
  }
  if (sys.nBuildNumber <= kLastBuildNeedingIntermediate && RefuseOldSystem(sys, texts))
    return UPDT_RESULT_TELL_USER;
  return WarnUser(dir, texts);
}
