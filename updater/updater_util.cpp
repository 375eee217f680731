#include "updater/updater_util.h"

#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "lib/base/parse_decimal.h"
#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/list.h"
#include "lib/log.h"
#include "updater/packages.h"
#include "updater/result.h"
#include "updater/status.h"

namespace {

using vorn::ParseDecimal;

constexpr char kModule[] = "updater_util";

constexpr char kSysInfoFile[] = "/etc.defaults/vorninfo.conf";
constexpr char kSysVersionFile[] = "/etc.defaults/VERSION";
constexpr char kDefaultOsName[] = "Quenda";

// Buffers sized for each key's longest accepted value and its zero: a
// longer value is refused by the reader and counts as missing.
constexpr int kUniqueSize = 129;
constexpr int kOsNameSize = 9;
constexpr int kVersionNumberSize = 5;
constexpr int kBuildPhaseSize = 17;
constexpr int kProductVersionSize = 33;
constexpr int kBuildNumberSize = 9;
constexpr int kSizeValueSize = 128;

// Build numbers that decide what the gate asks of an installed system.
constexpr int kLastBuildNeedingIntermediate = 5564;
constexpr int kLastBuildWithPackageCheck = 7277;

constexpr char kPackageHeading[] =
    "<span style=\"color:red\">The following installed packages are not supported in Quenda 6.0. You must "
    "uninstall/disable the packages below before upgrading to Quenda 6.0.</span><br><br>";

int32_t CombinedVersion(int32_t major, int32_t minor) {
  // Saturating: a four-character major cannot overflow, but the record is
  // filled from outside files.
  const int64_t version = static_cast<int64_t>(major) * 100 + minor % 100;
  if (version > INT32_MAX) return INT32_MAX;
  if (version < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(version);
}

// "%s/%s" into a buffer of cbPath bytes; false when it does not fit, so a
// cut path never names a different file.
bool JoinPath(char* szPath, size_t cbPath, const char* szDir, const char* szName) {
  const int n = std::snprintf(szPath, cbPath, "%s/%s", szDir, szName);
  return n >= 0 && static_cast<size_t>(n) < cbPath;
}

void CopyText(char* szDst, size_t cbDst, const char* szSrc) { std::snprintf(szDst, cbDst, "%s", szSrc); }

const char* IntermediateRelease(int32_t version) {
  if (version <= 200) return "Please upgrade to Quenda 2.1 first.";
  if (version <= 402) return "Please upgrade to Quenda 4.3 first.";
  if (version <= 499) return "Please upgrade to Quenda 5.0 first.";
  return "Please upgrade to Quenda 5.2-5565 first.";
}

// Value of one component of a dotted version: its number, or the rank of a
// pre-release word below 0.
int ComponentValue(const char* component) {
  const int value = ParseDecimal<int>(component);
  if (value != 0) return value;
  if (strcasecmp(component, "alpha") == 0) return -30;
  if (strcasecmp(component, "beta") == 0) return -20;
  if (strcasecmp(component, "rc") == 0) return -10;
  return 0;
}

// Writes the package message; returns whether an enabled incompatible
// package was found.
bool RefuseIncompatiblePackages(VLIBC_LIST*& list) {
  for (const UPDT_PACKAGE& package : kUpdtIncompatiblePackages) {
    char flag[128];
    std::snprintf(flag, sizeof flag, "/var/packages/%s/enabled", package.szId);
    if (VLIBCFileIsRegular(flag) != 1) continue;
    if (VLIBCListPush(&list, package.szDisplayName) < 0) {
      VLOG_ERR("Failed to append %s to list", package.szDisplayName);
    }
  }
  if (list->nItem < 1) return false;
  char message[1024];
  const int heading = std::snprintf(message, sizeof message, "%s", kPackageHeading);
  if (VLIBCListDump2Str(list, "<br>", message + heading, static_cast<int>(sizeof message) - heading) < 0) {
    VLOG_ERR("Failed to dump list to string");
  }
  (void)UPDTMessageSet(message);
  return true;
}

// One key of a VERSION file and the buffer sized for its longest value.
struct VersionKey {
  const char* szKey;
  char* szValue;
  int cbValue;
  const char* szMissing;     // logged when the key is missing; null for an optional key
  const char* szUnreadable;  // optional key: logged when its value cannot be read (it is then empty)
};

// Reads the keys in order; the first required key that is missing (absent
// or refused by the reader) ends the read with false after its log line,
// which names the file when withPath is set. An optional key that is
// absent stays empty without a word.
bool ReadVersionKeys(const char* path, std::span<const VersionKey> keys, bool withPath) {
  for (const VersionKey& key : keys) {
    const int rc = VLIBCFileGetKeyValue(path, key.szKey, key.szValue, key.cbValue, 0);
    const bool required = key.szMissing != nullptr;
    if (required ? rc >= 1 : rc >= 0) continue;
    const char* text = required ? key.szMissing : key.szUnreadable;
    if (withPath) {
      VLOG_ERR("%s in %s", text, path);
    } else {
      VLOG_ERR("%s", text);
    }
    if (required) return false;
    key.szValue[0] = '\0';
  }
  return true;
}

// The texts of the keys both VERSION files carry, in buffers sized as above.
struct SharedKeys {
  char major[kVersionNumberSize] = "";
  char minor[kVersionNumberSize] = "";
  char buildPhase[kBuildPhaseSize] = "";
  char productVersion[kProductVersionSize] = "";
  char buildNumber[kBuildNumberSize] = "";
};

// What a VERSION file's reader logs for a missing shared key (for the
// optional product version: for one that cannot be read).
struct SharedKeyTexts {
  const char* major;
  const char* minor;
  const char* buildPhase;
  const char* productVersion;
  const char* buildNumber;
};

constexpr SharedKeyTexts kSystemKeyTexts = {"fail to read major version", "fail to read minor version",
                                            "fail to read buildphase", "fail to read porduct version",
                                            "fail to read buildnumber"};
constexpr SharedKeyTexts kPatchKeyTexts = {"Fail to read new major version", "Fail to read new minor version",
                                           "Fail to read new build phase", "Fail to read new product version",
                                           "Fail to read new build number"};

// Reads the shared keys of the VERSION file at path and then the file's own
// keys `more`, in that order, as ReadVersionKeys does.
bool ReadVersionFile(const char* path, const SharedKeyTexts& texts, std::span<const VersionKey> more,
                     bool withPath, SharedKeys& keys) {
  const VersionKey shared[] = {
      {"majorversion", keys.major, sizeof keys.major, texts.major, nullptr},
      {"minorversion", keys.minor, sizeof keys.minor, texts.minor, nullptr},
      {"buildphase", keys.buildPhase, sizeof keys.buildPhase, texts.buildPhase, nullptr},
      {"productversion", keys.productVersion, sizeof keys.productVersion, nullptr, texts.productVersion},
      {"buildnumber", keys.buildNumber, sizeof keys.buildNumber, texts.buildNumber, nullptr},
  };
  return ReadVersionKeys(path, shared, withPath) && ReadVersionKeys(path, more, withPath);
}

// Fills the fields the system's and the patch's records share; true when
// they name a valid release.
template <typename Info>
bool FillShared(const SharedKeys& keys, Info& info) {
  info.nMajor = ParseDecimal<int32_t>(keys.major);
  info.nMinor = ParseDecimal<int32_t>(keys.minor);
  info.nBuildPhase = ParseDecimal<int32_t>(keys.buildPhase);
  info.nBuildNumber = ParseDecimal<int32_t>(keys.buildNumber);
  info.nVersion = CombinedVersion(info.nMajor, info.nMinor);
  CopyText(info.szProductVersion, sizeof info.szProductVersion, keys.productVersion);
  return info.nBuildNumber != 0 && info.nVersion > 99;
}

}  // namespace

int UPDTGetSysVersionInfo(const char* szRoot, SYS_VERSION_INFO* pInfo, int* pErrNo) {
  if (szRoot == nullptr || pInfo == nullptr || pErrNo == nullptr) {
    VLOG_ERR("bad parameters");
    return -1;
  }
  char path[128] = "";
  char unique[kUniqueSize] = "";
  char osName[kOsNameSize] = "";
  // A path too long for its buffer reads as a file without the key.
  const bool infoPath = JoinPath(path, sizeof path, szRoot, kSysInfoFile);
  if (!infoPath || VLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) < 1) {
    VLOG_ERR("fail to read company in %s", path);
    *pErrNo = UPDT_RESULT_NO_SYSTEM_UNIQUE;
    return -1;
  }
  if (VLIBCFileGetKeyValue(path, "os_name", osName, sizeof osName, 0) < 1) {
    CopyText(osName, sizeof osName, kDefaultOsName);
  }

  SharedKeys keys;
  // Shorter than the description file's path, which fitted.
  (void)JoinPath(path, sizeof path, szRoot, kSysVersionFile);
  if (!ReadVersionFile(path, kSystemKeyTexts, {}, true, keys)) {
    *pErrNo = UPDT_RESULT_BAD_SYSTEM_VERSION;
    return -1;
  }

  CopyText(pInfo->szUnique, sizeof pInfo->szUnique, unique);
  CopyText(pInfo->szOsName, sizeof pInfo->szOsName, osName);
  if (!FillShared(keys, *pInfo)) {
    VLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, keys.buildNumber, keys.major,
             keys.minor);
    *pErrNo = UPDT_RESULT_BAD_SYSTEM_VERSION;
    return -1;
  }
  return 0;
}

int UPDTGetPatchVersionInfo(const char* szPatchDir, PATCH_VERSION_INFO* pInfo, int* pErrNo) {
  if (szPatchDir == nullptr || pInfo == nullptr || pErrNo == nullptr) {
    VLOG_ERR("bad parameters");
    return -1;
  }
  char path[512] = "";
  struct stat st;
  // Type and owner-read bit together: a regular file the owner may read.
  if (!JoinPath(path, sizeof path, szPatchDir, "VERSION") || stat(path, &st) != 0 ||
      (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR) || st.st_size <= 0) {
    VLOG_ERR("the file [%s]", path);
    *pErrNo = UPDT_RESULT_BAD_PATCH_VERSION;
    return -1;
  }

  char unique[kUniqueSize] = "";
  if (VLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) < 1) {
    *pErrNo = UPDT_RESULT_NO_PATCH_UNIQUE;
    return -1;
  }
  char extractSize[kSizeValueSize] = "";
  char packageSize[kSizeValueSize] = "";
  char indexDbSize[kSizeValueSize] = "";
  char hdpackSize[kSizeValueSize] = "";
  const VersionKey sizes[] = {
      {"extractsize", extractSize, sizeof extractSize, "Fail to get patch size", nullptr},
      {"packageextractsize", packageSize, sizeof packageSize, "Fail to get package size", nullptr},
      {"indexdbextractsize", indexDbSize, sizeof indexDbSize, "Fail to get indexdb size", nullptr},
      {"vornhdpackimgextractsize", hdpackSize, sizeof hdpackSize, "Fail to get vornhdpack size", nullptr},
  };
  SharedKeys keys;
  if (!ReadVersionFile(path, kPatchKeyTexts, sizes, false, keys)) {
    *pErrNo = UPDT_RESULT_BAD_PATCH_VERSION;
    return -1;
  }

  CopyText(pInfo->szUnique, sizeof pInfo->szUnique, unique);
  pInfo->llExtractSize = ParseDecimal<int64_t>(extractSize);
  pInfo->llPackageExtractSize = ParseDecimal<int64_t>(packageSize);
  pInfo->llIndexDbExtractSize = ParseDecimal<int64_t>(indexDbSize);
  pInfo->llHdpackImgExtractSize = ParseDecimal<int64_t>(hdpackSize);
  if (!FillShared(keys, *pInfo)) {
    VLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, keys.buildNumber, keys.major,
             keys.minor);
    *pErrNo = UPDT_RESULT_BAD_PATCH_VERSION;
    return -1;
  }
  return 0;
}

int UPDTCompareVersionString(const char* szA, const char* szB) {
  if (szA == nullptr || szB == nullptr) return 0;
  if (*szA == '\0' || *szB == '\0') {
    if (*szA == *szB) return 0;
    return *szA == '\0' ? -1 : 1;
  }
  char a[32];
  char b[32];
  CopyText(a, sizeof a, szA);
  CopyText(b, sizeof b, szB);
  char* restA = a;
  char* restB = b;
  for (;;) {
    // strsep: the rest is null after the last component and "" after a
    // trailing dot, which still counts as one more (empty) component.
    const int valueA = ComponentValue(strsep(&restA, "."));
    const int valueB = ComponentValue(strsep(&restB, "."));
    if (valueA != valueB) return valueA > valueB ? 1 : -1;
    const bool moreA = restA != nullptr && *restA != '\0';
    const bool moreB = restB != nullptr && *restB != '\0';
    if (!moreA && !moreB) return 0;
    if (restA == nullptr) return -1;
    if (restB == nullptr) return 1;
  }
}

int UPDTCheckUpgradeVersion(const SYS_VERSION_INFO* pSys, const PATCH_VERSION_INFO* pPatch,
                            int isNetworkInstall, int allowSameBuild, int* pErrNo) {
  if (pSys == nullptr || pPatch == nullptr || pErrNo == nullptr) {
    VLOG_ERR("bad parameters");
    return -1;
  }
  VLIBC_LIST* list = VLIBCListAlloc(1024);
  if (list == nullptr) {
    VLOG_ERR("Failed to allocate list");
    *pErrNo = UPDT_RESULT_TOO_OLD;
    return -1;
  }
  struct ListOwner {
    VLIBC_LIST*& list;
    ~ListOwner() { VLIBCListFree(list); }
  } owner{list};

  if (pSys->nMajor <= 1 || pPatch->nMajor <= 1) {
    VLOG_ERR("orgMajorVersion=%d, patch version: %d", pSys->nMajor, pPatch->nMajor);
    *pErrNo = UPDT_RESULT_TOO_OLD;
    return -1;
  }
  if (isNetworkInstall == 0) {
    if (pSys->nBuildNumber <= kLastBuildNeedingIntermediate) {
      VLOG_ERR("orgQuendaVersion=%d", pSys->nVersion);
      if (UPDTMessageSet(IntermediateRelease(pSys->nVersion)) < 0) {
        VLOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
      }
      *pErrNo = UPDT_RESULT_STEP_FIRST;
      return -1;
    }
    if (pSys->nBuildNumber <= kLastBuildWithPackageCheck && RefuseIncompatiblePackages(list)) {
      *pErrNo = UPDT_RESULT_STEP_FIRST;
      return -1;
    }
  }

  const bool sameAllowed = isNetworkInstall != 0 || allowSameBuild != 0;
  VLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", pSys->nBuildNumber, pPatch->nBuildNumber);
  if (sameAllowed ? pPatch->nBuildNumber < pSys->nBuildNumber : pPatch->nBuildNumber <= pSys->nBuildNumber) {
    *pErrNo = UPDT_RESULT_NOT_NEWER;
    return -1;
  }

  char line[1024];
  if (pSys->szProductVersion[0] != '\0') {
    std::snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", pSys->szProductVersion,
                  pSys->nBuildNumber, pPatch->szProductVersion, pPatch->nBuildNumber);
  } else {
    std::snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", pSys->nMajor,
                  pSys->nMinor, pSys->nBuildPhase, pSys->nBuildNumber, pPatch->szProductVersion,
                  pPatch->nBuildNumber);
  }
  UPDTLogWrite(line);
  return 0;
}

namespace vorn::updater {

const SYS_VERSION_INFO* VersionRecords::ReadSystem(int* pErrNo) {
  if (!system_) {
    SYS_VERSION_INFO info = {};
    if (UPDTGetSysVersionInfo("/", &info, pErrNo) != 0) return nullptr;
    system_ = info;
  }
  return &*system_;
}

std::optional<std::string> InstalledBuild(size_t cbMax) {
  std::string text(cbMax, '\0');
  if (VLIBCFileGetKeyValue(kSysVersionFile, "buildnumber", text.data(), text.size(), 0) < 0)
    return std::nullopt;
  text.resize(std::strlen(text.c_str()));
  return text;
}

const std::string* VersionRecords::ReadPatchUnique(bool* pNoFile) {
  *pNoFile = false;
  if (!patchUnique_) {
    const std::string path = patchVersionPath();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IRUSR) == 0 ||
        st.st_size <= 0) {
      *pNoFile = true;
      return nullptr;
    }
    char unique[129] = "";
    if (VLIBCFileGetKeyValue(path.c_str(), "unique", unique, sizeof unique, 0) < 1) return nullptr;
    patchUnique_ = unique;
  }
  return &*patchUnique_;
}

const PATCH_VERSION_INFO* VersionRecords::ReadPatch(int* pErrNo) {
  if (!patch_) {
    PATCH_VERSION_INFO info = {};
    if (UPDTGetPatchVersionInfo(patchDir_.c_str(), &info, pErrNo) != 0) return nullptr;
    patch_ = info;
  }
  return &*patch_;
}

}  // namespace vorn::updater
