// Version information of an installed system and of a patch, the version
// gate between the two, and the checks the update runs before it changes
// anything.
//
// Update result codes reported through the error-number out-parameters:
//   6   a key of the system's VERSION is missing, or its build or version is
//       not valid
//   7   the patch's VERSION is absent, empty, not an owner-readable regular
//       file, lacks a key, or its build or version is not valid
//   8   `unique` is missing from the system's vorninfo.conf
//   9   `unique` is missing from the patch's VERSION
//   10  the patch's build number is not newer than the system's
//   13  a major version of 1 or below on either side (or no memory)
//   20  an intermediate release or the removal of packages is needed first;
//       the reason is in the message file
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// The installed system: "/etc.defaults/VERSION" and
// "/etc.defaults/vorninfo.conf" under its root.
struct SYS_VERSION_INFO {
  int32_t nMajor;
  int32_t nMinor;
  int32_t nVersion;  // nMajor * 100 + nMinor % 100: release 5.2 is 502
  int32_t nBuildNumber;
  int32_t nBuildPhase;        // 0 when the text is not a number
  char szProductVersion[33];  // display form of the release; may be empty
  char szUnique[129];         // the model's identifier
  char szOsName[9];           // "Quenda" when vorninfo.conf names none
};

// A patch: the "VERSION" file of its update directory. Sizes are in KiB.
struct PATCH_VERSION_INFO {
  char szUnique[129];  // the model the patch is built for
  char szProductVersion[33];
  int32_t nMajor;
  int32_t nMinor;
  int32_t nBuildPhase;
  int32_t nBuildNumber;
  int32_t nVersion;
  int64_t llExtractSize;           // the root archive once extracted
  int64_t llPackageExtractSize;    // the packages
  int64_t llIndexDbExtractSize;    // the index database
  int64_t llHdpackImgExtractSize;  // the hdpack image
};

// Reads the version information of the system installed under szRoot ("/"
// for the running system, "/tmpRoot" for a mounted root partition) into
// *pInfo, which the caller has cleared. Returns 0; -1 on failure with the
// update result code (8 or 6) in *pErrNo, each failure logged. A null
// argument returns -1 with *pErrNo untouched. After a failure *pInfo may be
// partly filled and must not be used.
[[nodiscard]] int UPDTGetSysVersionInfo(const char* szRoot, SYS_VERSION_INFO* pInfo, int* pErrNo);

// Reads the version information of the patch in szPatchDir (the directory
// holding its "VERSION") into *pInfo, which the caller has cleared. Returns
// 0; -1 on failure with the update result code (7 or 9) in *pErrNo. A null
// argument returns -1 with *pErrNo untouched.
[[nodiscard]] int UPDTGetPatchVersionInfo(const char* szPatchDir, PATCH_VERSION_INFO* pInfo, int* pErrNo);

// Compares two dotted version strings of at most 31 characters (longer ones
// are cut) component by component: numbers by value, "alpha", "beta" and
// "rc" (any case) below 0 in that order, other text as 0. Returns 1 when
// szA is newer, -1 when szB is newer, 0 when they are equal or either is
// null.
[[nodiscard]] int UPDTCompareVersionString(const char* szA, const char* szB);

// The version gate: whether the patch *pPatch may be installed over the
// system *pSys. isNetworkInstall is non-zero in the installer environment,
// where the old-release and package checks are skipped and the same build
// may be installed again; allowSameBuild non-zero also accepts the same
// build. Returns 0 when the update may go on (and appends the "Upgrade from
// version ..." line to the update log); -1 with the result code (13, 20 or
// 10) in *pErrNo otherwise, a code of 20 with the reason written to the
// message file. A null argument returns -1 with nothing set.
[[nodiscard]] int UPDTCheckUpgradeVersion(const SYS_VERSION_INFO* pSys, const PATCH_VERSION_INFO* pPatch,
                                          int isNetworkInstall, int allowSameBuild, int* pErrNo);

namespace vorn::updater {

// The version records one update works with, each read once: the running
// system's (under "/") and the patch's (in its update directory). A record
// that could not be read is read again when next asked for.
class VersionRecords {
 public:
  explicit VersionRecords(std::string patchDir) : patchDir_(std::move(patchDir)) {}

  // The directory that holds the patch's VERSION.
  [[nodiscard]] const std::string& patchDir() const { return patchDir_; }

  // The record, read now unless it was before; null with the update result
  // code in *pErrNo when it cannot be read (the reader logs why).
  [[nodiscard]] const SYS_VERSION_INFO* ReadSystem(int* pErrNo);
  [[nodiscard]] const PATCH_VERSION_INFO* ReadPatch(int* pErrNo);

  // The patch's record as read so far: null before it was read.
  [[nodiscard]] const PATCH_VERSION_INFO* patch() const { return patch_ ? &*patch_ : nullptr; }

  // The path of the patch's VERSION.
  [[nodiscard]] std::string patchVersionPath() const { return patchDir_ + "/VERSION"; }

  // The model the patch names (`unique` of its VERSION), the only key a
  // small update's identity check reads: null when the VERSION is no
  // non-empty owner-readable regular file (*pNoFile then true) or lacks the
  // key; the caller tells which.
  [[nodiscard]] const std::string* ReadPatchUnique(bool* pNoFile);

 private:
  std::string patchDir_;
  std::optional<SYS_VERSION_INFO> system_;
  std::optional<PATCH_VERSION_INFO> patch_;
  std::optional<std::string> patchUnique_;
};

// The running system's build: `buildnumber` of "/etc.defaults/VERSION" as
// the key-value reader gives it in a buffer of cbMax bytes ("" for a missing
// key); nullopt when the reader fails, its error record telling why.
[[nodiscard]] std::optional<std::string> InstalledBuild(size_t cbMax);

}  // namespace vorn::updater
