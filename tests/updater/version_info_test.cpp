/*
 * Tests the system and patch version readers against key-value files written to temporary
 * directories, along with the decimal parser their numbers go through and the dotted-version
 * comparison. WriteKeys writes the files. ReadSystem lays out etc.defaults/vorninfo.conf and
 * etc.defaults/VERSION under a fresh root, and ReadPatch writes a single VERSION with a chosen
 * mode. Both preset errNo to -99 so each test can tell whether the reader wrote it. The tables
 * start from one valid key set and change a single key per case, covering optional keys that fall
 * back, required keys that fail with a fixed error number, and length limits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/parse_decimal.h"
#include "tests/support/files.h"
#include "tests/support/key_values.h"
#include "updater/updater_util.h"

namespace {

using Keys = vorn::test::KeyValues;
using vorn::test::TempDir;
using vorn::test::With;
using vorn::test::Without;

// Writes each pair as key="value" on its own line, making the parent folders first so nested paths
// such as etc.defaults/ need no setup.
void WriteKeys(const std::string& path, const Keys& keys) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path);
  for (const auto& [key, value] : keys) out << key << "=\"" << value << "\"\n";
}

// Valid baselines; each case below changes or removes a single key of one of them.
const Keys kSysInfo = {{"unique", "vornstation_x86_64_vs920p"}, {"os_name", "Quenda"}};
const Keys kSysVersion = {{"majorversion", "6"},
                          {"minorversion", "2"},
                          {"buildphase", "3"},
                          {"buildnumber", "7300"},
                          {"productversion", "6.2.4"}};
// A vornhdpackimgextractsize of 4000000000 exceeds INT32_MAX (2147483647), so the record has to
// keep it in a 64-bit field.
const Keys kPatchVersion = {
    {"unique", "vornstation_x86_64_vs920p"},
    {"majorversion", "6"},
    {"minorversion", "0"},
    {"buildphase", "1"},
    {"buildnumber", "7400"},
    {"productversion", "6.0"},
    {"extractsize", "300000"},
    {"packageextractsize", "2000"},
    {"indexdbextractsize", "30"},
    {"vornhdpackimgextractsize", "4000000000"},
};

struct SysResult {
  int rc;
  int errNo;
  SYS_VERSION_INFO info;
};

// An empty key set leaves its file unwritten, which is how the missing-file cases are made.
SysResult ReadSystem(const Keys& info, const Keys& version) {
  TempDir root;
  if (!info.empty()) WriteKeys(root.path() + "/etc.defaults/vorninfo.conf", info);
  if (!version.empty()) WriteKeys(root.path() + "/etc.defaults/VERSION", version);
  SysResult result = {};
  // Preset to -99 so a test can tell a reader that never wrote the error number from one that did.
  result.errNo = -99;
  result.rc = UPDTGetSysVersionInfo(root.path().c_str(), &result.info, &result.errNo);
  return result;
}

struct PatchResult {
  int rc;
  int errNo;
  PATCH_VERSION_INFO info;
};

PatchResult ReadPatch(const Keys& version, mode_t mode = 0644) {
  TempDir dir;
  const std::string path = dir.path() + "/VERSION";
  WriteKeys(path, version);
  // The mode is applied after writing: 0044 takes away the owner's read permission while group and
  // others keep theirs.
  chmod(path.c_str(), mode);
  PatchResult result = {};
  result.errNo = -99;
  result.rc = UPDTGetPatchVersionInfo(dir.path().c_str(), &result.info, &result.errNo);
  return result;
}

TEST(SysVersionInfo, FillsTheRecordFromBothFiles) {
  // A minorversion of 123 gives nVersion 6 * 100 + 123 % 100 = 623.
  const SysResult r = ReadSystem(kSysInfo, With(kSysVersion, "minorversion", "123"));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.info.nMajor, 6);
  EXPECT_EQ(r.info.nMinor, 123);
  EXPECT_EQ(r.info.nVersion, 623);  // the minor version counts modulo 100
  EXPECT_EQ(r.info.nBuildNumber, 7300);
  EXPECT_EQ(r.info.nBuildPhase, 3);
  EXPECT_STREQ(r.info.szProductVersion, "6.2.4");
  EXPECT_STREQ(r.info.szUnique, "vornstation_x86_64_vs920p");
  EXPECT_STREQ(r.info.szOsName, "Quenda");
  // A successful read leaves the error number as it was.
  EXPECT_EQ(r.errNo, -99);
}

TEST(SysVersionInfo, OptionalKeysFallBack) {
  struct Case {
    const char* name;
    Keys info;
    Keys version;
    const char* osName;
    const char* productVersion;
    int buildPhase;
  };
  // None of these fail the read. os_name falls back to "Quenda" when it is missing or nine
  // characters long. A 33-character product version leaves the field empty, while 32 characters
  // fit. A buildphase of "GM" reads as 0 because it has no leading digits.
  const Case cases[] = {
      {"no os_name", Without(kSysInfo, "os_name"), kSysVersion, "Quenda", "6.2.4", 3},
      {"os_name too long", With(kSysInfo, "os_name", "Quendaaaa"), kSysVersion, "Quenda", "6.2.4", 3},
      {"own os_name", With(kSysInfo, "os_name", "Other"), kSysVersion, "Other", "6.2.4", 3},
      {"no productversion", kSysInfo, Without(kSysVersion, "productversion"), "Quenda", "", 3},
      {"productversion of 33", kSysInfo, With(kSysVersion, "productversion", std::string(33, '6')), "Quenda",
       "", 3},
      {"productversion of 32", kSysInfo, With(kSysVersion, "productversion", std::string(32, '6')), "Quenda",
       "66666666666666666666666666666666", 3},
      {"buildphase of letters", kSysInfo, With(kSysVersion, "buildphase", "GM"), "Quenda", "6.2.4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SysResult r = ReadSystem(c.info, c.version);
    ASSERT_EQ(r.rc, 0);
    EXPECT_STREQ(r.info.szOsName, c.osName);
    EXPECT_STREQ(r.info.szProductVersion, c.productVersion);
    EXPECT_EQ(r.info.nBuildPhase, c.buildPhase);
  }
}

TEST(SysVersionInfo, RefusesMissingKeysAndInvalidReleases) {
  struct Case {
    const char* name;
    Keys info;
    Keys version;
    int errNo;
  };
  // The system reader's error numbers are 8 for any problem with vorninfo.conf or its unique key
  // (128 characters fit, 129 do not) and 6 for any problem with VERSION. Length limits apply to
  // the text, not the value: "00006" is refused though it means 6, and so are 17 build-phase and 9
  // build-number characters. A build number of 0 and a major version of 0 are refused whatever the
  // minor.
  const Case cases[] = {
      {"no vorninfo.conf", {}, kSysVersion, 8},
      {"no unique", Without(kSysInfo, "unique"), kSysVersion, 8},
      {"unique of 129", With(kSysInfo, "unique", std::string(129, 'u')), kSysVersion, 8},
      {"no VERSION", kSysInfo, {}, 6},
      {"no majorversion", kSysInfo, Without(kSysVersion, "majorversion"), 6},
      {"majorversion of 5", kSysInfo, With(kSysVersion, "majorversion", "00006"), 6},
      {"no minorversion", kSysInfo, Without(kSysVersion, "minorversion"), 6},
      {"no buildphase", kSysInfo, Without(kSysVersion, "buildphase"), 6},
      {"buildphase of 17", kSysInfo, With(kSysVersion, "buildphase", std::string(17, '1')), 6},
      {"no buildnumber", kSysInfo, Without(kSysVersion, "buildnumber"), 6},
      {"buildnumber of 9", kSysInfo, With(kSysVersion, "buildnumber", "123456789"), 6},
      {"buildnumber 0", kSysInfo, With(kSysVersion, "buildnumber", "0"), 6},
      {"major 0", kSysInfo, With(With(kSysVersion, "majorversion", "0"), "minorversion", "99"), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SysResult r = ReadSystem(c.info, c.version);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.errNo, c.errNo);
  }
  // The smallest valid release: 1.0.
  const SysResult r = ReadSystem(kSysInfo, With(With(kSysVersion, "majorversion", "1"), "minorversion", "0"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.info.nVersion, 100);
}

TEST(PatchVersionInfo, FillsTheRecord) {
  const PatchResult r = ReadPatch(kPatchVersion);
  ASSERT_EQ(r.rc, 0);
  EXPECT_STREQ(r.info.szUnique, "vornstation_x86_64_vs920p");
  EXPECT_STREQ(r.info.szProductVersion, "6.0");
  EXPECT_EQ(r.info.nMajor, 6);
  EXPECT_EQ(r.info.nMinor, 0);
  EXPECT_EQ(r.info.nBuildPhase, 1);
  EXPECT_EQ(r.info.nBuildNumber, 7400);
  EXPECT_EQ(r.info.nVersion, 600);
  EXPECT_EQ(r.info.llExtractSize, 300000);
  EXPECT_EQ(r.info.llPackageExtractSize, 2000);
  EXPECT_EQ(r.info.llIndexDbExtractSize, 30);
  EXPECT_EQ(r.info.llHdpackImgExtractSize, 4000000000LL);  // beyond 32 bits

  // A 40-character product version is dropped rather than refused: the read still succeeds with an
  // empty field.
  const PatchResult optional = ReadPatch(With(kPatchVersion, "productversion", std::string(40, '6')));
  ASSERT_EQ(optional.rc, 0);
  EXPECT_STREQ(optional.info.szProductVersion, "");
}

TEST(PatchVersionInfo, RefusesWhatCannotBeRead) {
  struct Case {
    const char* name;
    Keys version;
    mode_t mode;
    int errNo;
  };
  // Every failure of the patch reader gives 7 except for the unique key, which gives 9 when it is
  // missing or 129 characters long. All four extract sizes are required, and 128 characters are
  // already too many for extractsize.
  const Case cases[] = {
      {"empty file", {}, 0644, 7},
      {"owner cannot read", kPatchVersion, 0044, 7},
      {"no unique", Without(kPatchVersion, "unique"), 0644, 9},
      {"unique of 129", With(kPatchVersion, "unique", std::string(129, 'u')), 0644, 9},
      {"no majorversion", Without(kPatchVersion, "majorversion"), 0644, 7},
      {"no minorversion", Without(kPatchVersion, "minorversion"), 0644, 7},
      {"no buildphase", Without(kPatchVersion, "buildphase"), 0644, 7},
      {"no buildnumber", Without(kPatchVersion, "buildnumber"), 0644, 7},
      {"no extractsize", Without(kPatchVersion, "extractsize"), 0644, 7},
      {"no packageextractsize", Without(kPatchVersion, "packageextractsize"), 0644, 7},
      {"no indexdbextractsize", Without(kPatchVersion, "indexdbextractsize"), 0644, 7},
      {"no vornhdpackimgextractsize", Without(kPatchVersion, "vornhdpackimgextractsize"), 0644, 7},
      {"extractsize of 128", With(kPatchVersion, "extractsize", std::string(128, '1')), 0644, 7},
      {"buildnumber 0", With(kPatchVersion, "buildnumber", "0"), 0644, 7},
      {"major 0", With(kPatchVersion, "majorversion", "0"), 0644, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchResult r = ReadPatch(c.version, c.mode);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.errNo, c.errNo);
  }

  // A directory with no VERSION, and then one whose VERSION is a directory, both give 7, the same
  // as an unreadable file.
  TempDir noFile;
  PATCH_VERSION_INFO info = {};
  int errNo = -99;
  EXPECT_EQ(UPDTGetPatchVersionInfo(noFile.path().c_str(), &info, &errNo), -1);
  EXPECT_EQ(errNo, 7);
  std::filesystem::create_directory(noFile.path() + "/VERSION");
  errNo = -99;
  EXPECT_EQ(UPDTGetPatchVersionInfo(noFile.path().c_str(), &info, &errNo), -1);
  EXPECT_EQ(errNo, 7);
}

// Every number of a release's key-value files is read this one way: up to
// the first non-digit, saturating at the limits of the type it is read as.
TEST(ParseDecimal, ReadsTheLeadingNumberAndSaturates) {
  using vorn::ParseDecimal;
  // The leading space is skipped and reading stops at the first letter.
  EXPECT_EQ(ParseDecimal<int32_t>(" 7300abc"), 7300);
  EXPECT_EQ(ParseDecimal<int32_t>("-12"), -12);
  // No digits give 0 rather than an error.
  EXPECT_EQ(ParseDecimal<int32_t>("abc"), 0);
  EXPECT_EQ(ParseDecimal<int32_t>(""), 0);
  // 99999999999 exceeds INT32_MAX, so it reads as INT32_MAX, and its negative as INT32_MIN.
  EXPECT_EQ(ParseDecimal<int32_t>("99999999999"), INT32_MAX);
  EXPECT_EQ(ParseDecimal<int32_t>("-99999999999"), INT32_MIN);
  EXPECT_EQ(ParseDecimal<int64_t>("4000000000"), 4000000000LL);
  EXPECT_EQ(ParseDecimal<int64_t>("99999999999999999999"), INT64_MAX);
  // For an unsigned type a negative number saturates at 0, and 2^32 = 4294967296 saturates at
  // UINT32_MAX.
  EXPECT_EQ(ParseDecimal<uint32_t>("-5"), 0u);
  EXPECT_EQ(ParseDecimal<uint32_t>("4294967296"), UINT32_MAX);
}

TEST(VersionInfo, NullArgumentsLeaveTheErrorNumber) {
  SYS_VERSION_INFO sys = {};
  PATCH_VERSION_INFO patch = {};
  int errNo = -99;
  // A null directory, record or errNo pointer makes either reader return -1 and leaves errNo at
  // -99.
  EXPECT_EQ(UPDTGetSysVersionInfo(nullptr, &sys, &errNo), -1);
  EXPECT_EQ(UPDTGetSysVersionInfo("/", nullptr, &errNo), -1);
  EXPECT_EQ(UPDTGetSysVersionInfo("/", &sys, nullptr), -1);
  EXPECT_EQ(UPDTGetPatchVersionInfo(nullptr, &patch, &errNo), -1);
  EXPECT_EQ(UPDTGetPatchVersionInfo("/", nullptr, &errNo), -1);
  EXPECT_EQ(UPDTGetPatchVersionInfo("/", &patch, nullptr), -1);
  EXPECT_EQ(errNo, -99);
}

TEST(CompareVersionString, OrdersDottedVersions) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Components compare as numbers, so 6.10 > 6.9 and 7 > 6.9.9, and an empty component equals 0.
  // Letters compare without regard to case and in alphabetical order (rc > beta > alpha), and a
  // letter component ranks below 0. A null on either side gives 0.
  const Case cases[] = {
      {"6.0", "6.0.1", -1},
      {"6.0.1", "6.0", 1},
      {"6.0.rc", "6.0.beta", 1},
      {"6.0.beta", "6.0.alpha", 1},
      {"6.0.RC", "6.0.rc", 0},
      {"6.0", "6.0.", 0},
      {"6.", "6.0", 0},  // a trailing dot goes on with an empty component
      {"6.", "6.1", -1},
      {"1.0.rc", "1.0.0", -1},
      {"1.0", "1.0.alpha", -1},  // the longer string wins whatever it holds
      {"6.10", "6.9", 1},
      {"7", "6.9.9", 1},
      {"6..1", "6.0.1", 0},
      {"", "", 0},
      {"", "1", -1},
      {"1", "", 1},
      {nullptr, "1", 0},
      {"1", nullptr, 0},
      // Only the first 31 characters count.
      {"1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.9", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    // The result is compared exactly, so the function has to return -1, 0 or 1, not just a value
    // of the right sign.
    EXPECT_EQ(UPDTCompareVersionString(c.a, c.b), c.expected);
  }
}

}  // namespace
