// The VERSION readers of an installed system and of a patch, the version
// gate and the comparison of dotted version strings, inside a throwaway
// appliance (the gate reads "/var/packages/<id>/enabled" and writes the
// message file and the update log).
//
// The input is four parts separated by lines "====": the system's VERSION,
// its vorninfo.conf, the patch's VERSION, and a last part of three lines:
// two version strings and a number whose bits enable packages and set the
// gate's flags. Each reader must fill its record (or fail with its error
// number) exactly as the keys read one by one with the key=value reader say;
// the gate must decide as its thresholds say and leave the message or log
// line that goes with its answer; the comparison must be reflexive and
// antisymmetric.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/file_key_value.h"
#include "updater/packages.h"
#include "updater/updater_util.h"

namespace {

using vorn::fuzz::Cstr;

// The gate leaves its refusal text here under the key extramsg; CheckGate deletes the file before
// each call, so any message found afterwards comes from that call.
constexpr char kMessageFile[] = "/tmp/update.message";
// A gate that passes writes one line here. The file is deleted before each call, so finding no
// file shows that a refusal wrote nothing.
constexpr char kUpdateLog[] = "/var/log/vornupdate.log";

// The packages in the order of the version gate.
constexpr const auto& kPackages = kUpdtIncompatiblePackages;

// A key's value when it is there and fits `longest` characters; the reader
// refuses longer values, which then count as missing.
std::optional<std::string> Key(const std::string& path, const char* key, int longest) {
  // One byte more than longest for the closing zero, and the same longest + 1 is the size handed
  // to the reader.
  std::vector<char> buffer(static_cast<size_t>(longest) + 1);
  // Any result below 1 is taken as no value.
  if (VLIBCFileGetKeyValue(path.c_str(), key, buffer.data(), longest + 1, 0) < 1) return std::nullopt;
  return std::string(buffer.data());
}

// Base 10 with no error check: text without leading digits gives 0, trailing characters are
// ignored, and values past the 64-bit range come back as LLONG_MAX or LLONG_MIN.
int64_t ToInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }
int32_t Saturate(int64_t value) {
  // Clamps instead of wrapping, so "3000000000" becomes 2147483647 and "-3000000000" becomes
  // -2147483648.
  return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : value);
}
int32_t ToInt32(const std::string& text) { return Saturate(ToInt64(text)); }
// Computed in 64 bits, then clamped. Major 6 and minor 2 give 602; minor 123 gives 623; minor -5
// gives 595, because % keeps the sign in C++.
int32_t Combined(int32_t major, int32_t minor) { return Saturate(int64_t{major} * 100 + minor % 100); }

// The numbers both records share, read in the order the readers read them.
struct Numbers {
  int32_t major, minor, buildPhase, buildNumber, version;
  std::string productVersion;
};
std::optional<Numbers> ReadNumbers(const std::string& path) {
  // A value longer than four characters, such as "12345", counts as missing, and the whole read
  // fails.
  const auto major = Key(path, "majorversion", 4);
  if (!major) return std::nullopt;
  const auto minor = Key(path, "minorversion", 4);
  if (!minor) return std::nullopt;
  const auto phase = Key(path, "buildphase", 16);
  if (!phase) return std::nullopt;
  // productversion is the one key that may be missing: if it is absent or longer than 32
  // characters, the text is empty and the read goes on.
  const auto product = Key(path, "productversion", 32);
  const auto build = Key(path, "buildnumber", 8);
  if (!build) return std::nullopt;
  // version is left at 0 here and derived on the next line, once major and minor have been
  // converted.
  Numbers n{ToInt32(*major), ToInt32(*minor), ToInt32(*phase), ToInt32(*build), 0, product.value_or("")};
  n.version = Combined(n.major, n.minor);
  return n;
}
// Build 0 fails, and so does a combined value of 99 or less. Major 1 with minor 0 gives 100 and
// passes; major 0 with minor 150 gives 50 and fails.
bool Valid(const Numbers& n) { return n.buildNumber != 0 && n.version > 99; }

std::optional<SYS_VERSION_INFO> CheckSystem(const std::string& root) {
  SYS_VERSION_INFO info = {};
  int err = -1;
  const int rc = UPDTGetSysVersionInfo(root.c_str(), &info, &err);
  const std::string infoPath = root + "//etc.defaults/vorninfo.conf";
  const auto unique = Key(infoPath, "unique", 128);
  // A missing unique takes precedence: error 8 is expected even when VERSION would fail as well.
  if (!unique) {
    FUZZ_CHECK(rc == -1 && err == 8, "a system without unique");
    return std::nullopt;
  }
  const auto n = ReadNumbers(root + "//etc.defaults/VERSION");
  // A missing key and a failed Valid both expect error 6.
  if (!n || !Valid(*n)) {
    FUZZ_CHECK(rc == -1 && err == 6, "a system VERSION without a valid release");
    return std::nullopt;
  }
  // Only past both checks must the call succeed, and each field must equal the key-by-key reading.
  FUZZ_CHECK(rc == 0, "a valid system failed with " + std::to_string(err));
  FUZZ_CHECK(info.nMajor == n->major && info.nMinor == n->minor && info.nBuildPhase == n->buildPhase &&
                 info.nBuildNumber == n->buildNumber && info.nVersion == n->version,
             "system numbers");
  FUZZ_CHECK(info.szProductVersion == n->productVersion && info.szUnique == *unique, "system texts");
  // os_name counts as missing when it is longer than 8 characters, and then "Quenda" is expected.
  FUZZ_CHECK(info.szOsName == Key(infoPath, "os_name", 8).value_or("Quenda"), "os name");
  return info;
}

std::optional<PATCH_VERSION_INFO> CheckPatch(const std::string& dir) {
  PATCH_VERSION_INFO info = {};
  int err = -1;
  const int rc = UPDTGetPatchVersionInfo(dir.c_str(), &info, &err);
  const std::string path = dir + "/VERSION";
  struct stat st;
  // A missing path, a folder, a file whose owner-read bit is off (the input's mode 0200) or an
  // empty file all expect error 7 before any key is read.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IRUSR) == 0 ||
      st.st_size == 0) {
    FUZZ_CHECK(rc == -1 && err == 7, "a patch VERSION that is no readable file");
    return std::nullopt;
  }
  const auto unique = Key(path, "unique", 128);
  if (!unique) {
    FUZZ_CHECK(rc == -1 && err == 9, "a patch without unique");
    return std::nullopt;
  }
  const auto n = ReadNumbers(path);
  std::array<std::optional<std::string>, 4> sizes;
  const char* sizeKeys[] = {"extractsize", "packageextractsize", "indexdbextractsize",
                            "vornhdpackimgextractsize"};
  bool sizesThere = n.has_value();
  // Stops at the first missing size; the later slots stay empty and are never read.
  for (size_t i = 0; i < sizes.size() && sizesThere; ++i) {
    sizes[i] = Key(path, sizeKeys[i], 127);
    sizesThere = sizes[i].has_value();
  }
  // A missing size and an invalid release share error 7 with an unreadable file.
  if (!sizesThere || !Valid(*n)) {
    FUZZ_CHECK(rc == -1 && err == 7, "a patch VERSION without a valid release or its sizes");
    return std::nullopt;
  }
  FUZZ_CHECK(rc == 0, "a valid patch failed with " + std::to_string(err));
  FUZZ_CHECK(info.nMajor == n->major && info.nMinor == n->minor && info.nBuildPhase == n->buildPhase &&
                 info.nBuildNumber == n->buildNumber && info.nVersion == n->version,
             "patch numbers");
  FUZZ_CHECK(info.szProductVersion == n->productVersion && info.szUnique == *unique, "patch texts");
  // Sizes are compared as full 64-bit values, without the clamping the version numbers get.
  FUZZ_CHECK(info.llExtractSize == ToInt64(*sizes[0]) && info.llPackageExtractSize == ToInt64(*sizes[1]) &&
                 info.llIndexDbExtractSize == ToInt64(*sizes[2]) &&
                 info.llHdpackImgExtractSize == ToInt64(*sizes[3]),
             "patch sizes");
  return info;
}

std::string IntermediateMessage(int32_t version) {
  // The combined version picks the release to name: 200 gives "2.1", 402 gives "4.3", 450 gives
  // "5.0", and 500 or more gives "5.2-5565".
  const char* release = version <= 200 ? "2.1" : version <= 402 ? "4.3" : version <= 499 ? "5.0" : "5.2-5565";
  return std::string("Please upgrade to Quenda ") + release + " first.";
}

void CheckGate(const SYS_VERSION_INFO& sys, const PATCH_VERSION_INFO& patch, unsigned long bits) {
  // Removing the tree first leaves only the packages this input's bits enable.
  vorn::test::RemoveAll("/var/packages");
  std::vector<std::string> enabled;
  for (size_t i = 0; i < kPackages.size(); ++i) {
    // Bit i enables package i, in gate order; display names are kept in the same order for the
    // expected list.
    if ((bits & (1UL << i)) == 0) continue;
    const std::string dir = std::string("/var/packages/") + kPackages[i].szId;
    FUZZ_CHECK(vorn::test::MakeDirs(dir) && vorn::test::TryWriteFile(dir + "/enabled", ""), "package flag");
    enabled.emplace_back(kPackages[i].szDisplayName);
  }
  // Bit 12 is the network flag and bit 13 is the same-build flag; bit 14 is used by the caller for
  // the patch file's mode.
  const int network = (bits >> 12) & 1;
  const int sameBuild = (bits >> 13) & 1;
  vorn::test::RemoveAll(kMessageFile);
  vorn::test::RemoveAll(kUpdateLog);

  // The cases are tried in order and the first match wins. Build 7000 against patch build 7000,
  // with no flags and no packages, gives 10; setting sameBuild makes the test 7000 < 7000, so the
  // gate passes.
  int expectedErr = 0;
  std::optional<std::string> message;
  if (sys.nMajor <= 1 || patch.nMajor <= 1) {
    expectedErr = 13;
  } else if (network == 0 && sys.nBuildNumber <= 5564) {
    expectedErr = 20;
    message = IntermediateMessage(sys.nVersion);
  } else if (network == 0 && sys.nBuildNumber <= 7277 && !enabled.empty()) {
    expectedErr = 20;
    message =
        "<span style=\"color:red\">The following installed packages are not supported in Quenda 6.0. You "
        "must "
        "uninstall/disable the packages below before upgrading to Quenda 6.0.</span><br><br>";
    // Names are joined with "<br>" between them and nothing after the last; packages A and B add
    // "A<br>B" after the heading.
    for (size_t i = 0; i < enabled.size(); ++i) *message += (i > 0 ? "<br>" : "") + enabled[i];
  } else if ((network != 0 || sameBuild != 0) ? patch.nBuildNumber < sys.nBuildNumber
                                              : patch.nBuildNumber <= sys.nBuildNumber) {
    expectedErr = 10;
  }

  int err = 0;
  const int rc = UPDTCheckUpgradeVersion(&sys, &patch, network, sameBuild, &err);
  FUZZ_CHECK(rc == (expectedErr == 0 ? 0 : -1) && err == expectedErr,
             "gate gave " + std::to_string(rc) + "/" + std::to_string(err) + ", expected " +
                 std::to_string(expectedErr));
  // A missing file reads as nullopt, so errors 13 and 10 and a passed gate must leave no extramsg
  // at all.
  const std::optional<std::string> extramsg = Key(kMessageFile, "extramsg", 4095);
  FUZZ_CHECK(extramsg == message, "message \"" + extramsg.value_or("<none>") + "\", expected \"" +
                                      message.value_or("<none>") + "\"");
  const std::optional<std::string> log = vorn::test::TryReadFile(kUpdateLog);
  if (expectedErr != 0) {
    FUZZ_CHECK(!log.has_value(), "a refusal writes no update log line");
    return;
  }
  char line[1024];
  // With a product version the system side reads like "6.0.7300"; without one it is built from the
  // numbers, e.g. "6.0.0.7300".
  if (sys.szProductVersion[0] != '\0') {
    std::snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", sys.szProductVersion,
                  sys.nBuildNumber, patch.szProductVersion, patch.nBuildNumber);
  } else {
    std::snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys.nMajor,
                  sys.nMinor, sys.nBuildPhase, sys.nBuildNumber, patch.szProductVersion, patch.nBuildNumber);
  }
  // The line may sit anywhere in the log, but it must be preceded by a tab and ended by a line
  // feed; what comes before the tab is not checked.
  FUZZ_CHECK(log.has_value() && log->find(std::string("\t") + line + "\n") != std::string::npos,
             "the update log line of a passed gate");
}

void CheckCompare(const std::string& a, const std::string& b) {
  const int ab = UPDTCompareVersionString(a.c_str(), b.c_str());
  const int ba = UPDTCompareVersionString(b.c_str(), a.c_str());
  // Only ab is range-checked; ba's range follows from the antisymmetry check below.
  FUZZ_CHECK(ab >= -1 && ab <= 1, "a result of -1, 0 or 1");
  FUZZ_CHECK(ab == -ba, "antisymmetric: \"" + a + "\" against \"" + b + "\" gives " + std::to_string(ab) +
                            ", the other way round " + std::to_string(ba));
  FUZZ_CHECK(UPDTCompareVersionString(a.c_str(), a.c_str()) == 0, "reflexive: \"" + a + "\"");
  // A null on either side must compare equal to any string.
  FUZZ_CHECK(
      UPDTCompareVersionString(a.c_str(), nullptr) == 0 && UPDTCompareVersionString(nullptr, a.c_str()) == 0,
      "a null string compares as equal");
}

std::string Line(std::string_view& text) {
  const size_t lf = text.find('\n');
  const std::string line = Cstr(text.substr(0, lf));
  // Without a line feed the rest of the text is consumed, so missing lines come back empty and
  // later calls keep returning empty text.
  text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorn::fuzz::StartHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::BeginInput(data, size);
  const std::vector<std::string_view> parts = vorn::fuzz::Split(data, size, 4);
  std::string_view last = parts[3];
  const std::string a = Line(last);
  const std::string b = Line(last);
  // Base 0 accepts hex and octal: "0x2001" enables package 0 and sets sameBuild.
  const unsigned long bits = std::strtoul(Line(last).c_str(), nullptr, 0);
  // The comparison does not depend on the files, so it runs before anything is written.
  CheckCompare(a, b);

  vorn::test::TempDir dir("vorn-fuzz");
  const std::string root = dir / "root";
  const std::string patchDir = dir / "patch";
  FUZZ_CHECK(vorn::test::MakeDirs(root + "/etc.defaults") && vorn::test::MakeDirs(patchDir), "folders");
  FUZZ_CHECK(vorn::test::TryWriteFile(root + "/etc.defaults/VERSION", parts[0]) &&
                 vorn::test::TryWriteFile(root + "/etc.defaults/vorninfo.conf", parts[1]) &&
                 vorn::test::TryWriteFile(patchDir + "/VERSION", parts[2], (bits >> 14) & 1 ? 0200 : 0644),
             "the input's files");
  const std::optional<SYS_VERSION_INFO> sys = CheckSystem(root);
  const std::optional<PATCH_VERSION_INFO> patch = CheckPatch(patchDir);
  // The gate runs only when both readers produced a record.
  if (sys && patch) CheckGate(*sys, *patch, bits);
  return 0;
}
