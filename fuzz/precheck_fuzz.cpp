// The partitioning tool's line, the cluster compatibility files and the
// pre-update check's texts, inside a throwaway appliance (the cluster and
// pre-check code read and write their fixed paths there).
//
// The input is eight parts separated by lines "====": lines of the
// partitioning tool; the system's VERSION and vorninfo.conf; the cluster's
// cccinfo.conf and compatibility override; the patch's texts file and its
// VERSION; and a control part of two lines, a number whose bits enable
// packages and flag files and a language code. The line parser must accept
// exactly the lines of five fields with decimal and hexadecimal numbers
// written out here and give their values back; the cluster answers must
// follow from the files as the key=value reader reads them; and the
// pre-check must answer (reason file byte for byte, exit code) as its texts,
// the two version files and the enabled packages say.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/disk/partition_internal.h"
#include "lib/file_key_value.h"
#include "updater/ccc.h"
#include "updater/packages.h"
#include "updater/precheck.h"
#include "updater/updater.h"
#include "updater/updater_util.h"

namespace {

using vorn::fuzz::Cstr;

constexpr char kHostVersion[] = "/etc.defaults/VERSION";
constexpr char kHostInfo[] = "/etc.defaults/vorninfo.conf";
constexpr char kCccInfo[] = "/usr/vorn/etc/ccc/cccinfo.conf";
constexpr char kCccOverride[] = "/tmp/ccc.compatibility.record.overwrite.qc";
constexpr char kIncompatibleFlag[] = "/usr/vorn/etc/ccc/incompatible.upgrading";
constexpr char kForceFlag[] = "/tmp/.ccc.force.incompatible.upgrade";
constexpr char kPatchDir[] = "/patch";
constexpr char kReason[] = "/tmp/customized_reason";

// Control bits after the twelve package bits.
constexpr unsigned long kBitIncompatibleFlag = 1UL << 12;
constexpr unsigned long kBitForceFlag = 1UL << 13;
constexpr unsigned long kBitNoTexts = 1UL << 14;

// The packages in the order of the version gate.
constexpr const auto& kPackages = kUpdtIncompatiblePackages;

std::vector<std::string> Lines(std::string_view text, size_t max) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < max) {
    const size_t lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return lines;
}

// ---- The partitioning tool's line.

bool Blank(char c) { return c == ' ' || c == '\t'; }

template <typename T>
std::optional<T> Whole(std::string_view field, int base) {
  if (field.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (const char c : field) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(c) - 'a' + 10
                          : -1;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(value);
}

void CheckPartitionLine(const std::string& line) {
  // DEVICE START END SECTORS ID, then a blank and the system name.
  std::vector<std::string_view> fields;
  std::string_view rest = line;
  size_t afterFifth = std::string_view::npos;
  size_t i = 0;
  while (fields.size() < 5) {
    while (i < rest.size() && Blank(rest[i])) ++i;
    const size_t start = i;
    while (i < rest.size() && !Blank(rest[i])) ++i;
    if (i == start) break;
    fields.push_back(rest.substr(start, i - start));
    afterFifth = i;
  }
  std::optional<vorn::disk::PartitionLine> expected;
  if (fields.size() == 5 && afterFifth < rest.size()) {
    const auto start = Whole<uint64_t>(fields[1], 10);
    const auto sectors = Whole<uint64_t>(fields[3], 10);
    const auto type = Whole<unsigned int>(fields[4], 16);
    if (start && sectors && type) expected = vorn::disk::PartitionLine{*start, *sectors, *type};
  }
  vorn::disk::PartitionLine parsed{1, 2, 3};
  const bool ok = vorn::disk::ParsePartitionLine(line, &parsed);
  FUZZ_CHECK(ok == expected.has_value(), "partition line \"" + line + "\"");
  if (ok) {
    FUZZ_CHECK(parsed.start == expected->start && parsed.sectors == expected->sectors &&
                   parsed.type_id == expected->type_id,
               "partition line values");
    // Written back the way the tool writes it, the line reads the same.
    char again[160];
    std::snprintf(again, sizeof again, "/dev/sda1 %llu %llu %llu %x Linux",
                  static_cast<unsigned long long>(parsed.start),
                  static_cast<unsigned long long>(parsed.start + parsed.sectors),
                  static_cast<unsigned long long>(parsed.sectors), parsed.type_id);
    vorn::disk::PartitionLine reread{};
    FUZZ_CHECK(vorn::disk::ParsePartitionLine(again, &reread) && reread.start == parsed.start &&
                   reread.sectors == parsed.sectors && reread.type_id == parsed.type_id,
               "a line written from the values reads the same");
  }
}

// ---- Key reading shared by the models.

// The key's value as the reader gives it with a buffer of `size` bytes: the
// value, or an empty optional with the reader's result (0 absent, -1 not
// readable or too long).
struct Read {
  std::optional<std::string> value;
  int rc;
};
Read Get(const char* path, const char* key, int size) {
  std::vector<char> buffer(static_cast<size_t>(size));
  const int rc = VLIBCFileGetKeyValue(path, key, buffer.data(), size, 0);
  if (rc < 1) return {std::nullopt, rc};
  return {std::string(buffer.data()), rc};
}

int ToInt(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// ---- The cluster files.

void CheckCluster(unsigned long bits) {
  const Read runccc = Get(kCccInfo, "runccc", 512);
  const bool enabled = runccc.value && strcasecmp(runccc.value->c_str(), "yes") == 0;
  FUZZ_CHECK(VORNCCCEnabled() == (enabled ? 1 : 0), "runccc");

  const Read build = Get(kHostVersion, "buildnumber", 64);
  const Read smallFix = Get(kHostVersion, "smallfixnumber", 16);
  int hostBuild = -1;
  int hostSmallFix = -1;
  const bool hostRead = build.rc >= 0;
  FUZZ_CHECK(VORNCCCHostVersionGet(&hostBuild, &hostSmallFix) == (hostRead ? 0 : -1), "host pair read");
  if (hostRead) {
    FUZZ_CHECK(
        hostBuild == ToInt(build.value.value_or("")) && hostSmallFix == ToInt(smallFix.value.value_or("")),
        "host pair");
  }

  const Read version = Get(kCccOverride, "vernum_compatible", 64);
  const Read critical = Get(kCccOverride, "critnum_compatible", 16);
  const bool overridden = version.value && critical.value;
  const int v = overridden ? ToInt(*version.value) : 7333;
  const int c = overridden ? ToInt(*critical.value) : 0;
  int gotV = -1;
  int gotC = -1;
  FUZZ_CHECK(VORNCCCCompatibleVersionGet(&gotV, &gotC) == 0 && gotV == v && gotC == c, "compatible pair");

  const int check = !hostRead ? 1 : (hostBuild < v || (hostBuild == v && hostSmallFix < c)) ? 2 : 0;
  FUZZ_CHECK(VORNCCCCompatibilityCheck() == check, "compatibility");

  // Without the cluster's tools on this appliance every preparation that
  // needs one fails; a compatible host only misses its guest tool.
  const bool incompatibleFlag = (bits & kBitIncompatibleFlag) != 0;
  const bool force = (bits & kBitForceFlag) != 0;
  int code = 0;
  if (enabled) {
    if (!hostRead || incompatibleFlag) {
      code = incompatibleFlag ? 0 : 57;
    } else if (force || check == 2) {
      code = 57;
    }
  }
  FUZZ_CHECK(UPDTCCCPreHook() == code, "cluster pre-hook");
}

// ---- The pre-check.

std::string Release(int32_t version) {
  return version <= 200 ? "2.1" : version <= 402 ? "4.3" : version <= 499 ? "5.0" : "5.2-5565";
}

// The refusal text: "%%" is a percent sign, the first "%s" the label, any
// other percent sign stays.
std::string Refusal(const std::string& format, const std::string& label) {
  std::string out;
  bool labelled = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && !labelled) {
      out += label;
      labelled = true;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out.substr(0, 4095);
}

struct Answer {
  int exitCode;
  std::optional<std::string> file;  // the reason file, when there is one
};

std::string ReasonFile(const std::string& canContinue, const std::string& reason) {
  return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

Answer ModelPreCheck(const std::string& texts, bool textsThere, unsigned long bits) {
  if (!textsThere) return {62, std::nullopt};
  SYS_VERSION_INFO sys = {};
  int err = 0;
  if (UPDTGetSysVersionInfo("/", &sys, &err) != 0) return {62, std::nullopt};
  auto text = [&](const char* key) { return Get(texts.c_str(), key, 512).value.value_or(""); };
  std::optional<std::string> file;
  if (sys.nBuildNumber <= 5564) {
    const std::string reason =
        Refusal(text("not_enough_version"), std::string(sys.szOsName) + " " + Release(sys.nVersion));
    file = ReasonFile("no", reason);
    if (!reason.empty()) return {62, file};
  }
  std::string incompatible;
  std::string never;
  for (size_t i = 0; i < kPackages.size(); ++i) {
    if ((bits & (1UL << i)) == 0) continue;
    const std::string item =
        std::string("<li style=\"list-style-position: inside;\">") + kPackages[i].szDisplayName + "</li>";
    if (i < 10) incompatible += item;
  }
  // The never-supported list names Obrandel first.
  for (const size_t i : {11, 10}) {
    if ((bits & (1UL << i)) != 0)
      never +=
          std::string("<li style=\"list-style-position: inside;\">") + kPackages[i].szDisplayName + "</li>";
  }
  std::string packageText;
  if (!incompatible.empty()) packageText += text("incompatible_desc") + incompatible + "<br>";
  if (!never.empty()) packageText += text("never_support_desc") + never + "<br>";

  PATCH_VERSION_INFO patch = {};
  if (UPDTGetPatchVersionInfo(kPatchDir, &patch, &err) != 0) return {62, file};
  // No data volume is mounted here, so there is no volume short of room.
  const std::string reason = packageText.empty() ? "" : packageText + "<br>" + text("confirm_continue");
  return {reason.empty() ? 0 : 62, ReasonFile("yes", reason)};
}

void CheckPreCheck(std::string_view textsPart, std::string language, unsigned long bits) {
  vorn::test::RemoveAll(std::string(kPatchDir) + "/texts");
  // A language that could lead out of the texts folder is not taken.
  if (language.find('/') != std::string::npos || language.find("..") != std::string::npos) language = "enu";
  const std::string texts = std::string(kPatchDir) + "/texts/" + language + "/strings";
  const bool textsThere = (bits & kBitNoTexts) == 0;
  if (textsThere) {
    FUZZ_CHECK(
        vorn::test::MakeDirs(texts.substr(0, texts.rfind('/'))) && vorn::test::TryWriteFile(texts, textsPart),
        "texts file");
  }
  const Answer expected = ModelPreCheck(texts, textsThere, bits);
  const int code = UPDTPreUpdateCheck();
  const std::optional<std::string> file = vorn::test::TryReadFile(kReason);
  FUZZ_CHECK(code == expected.exitCode, "pre-check exit code " + std::to_string(code));
  FUZZ_CHECK(file == expected.file,
             "reason file\n" + file.value_or("<none>") + "\nexpected\n" + expected.file.value_or("<none>"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorn::sandbox::Description desc = vorn::fuzz::MinimalAppliance();
  desc.dirs = {"/etc.defaults", "/usr/vorn/etc/ccc", kPatchDir};
  vorn::fuzz::StartHarness(argc, argv, desc);
  std::snprintf(UPDTSettingsGet()->szProgramPath, sizeof UPDTSettingsGet()->szProgramPath, "%s/updater",
                kPatchDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::BeginInput(data, size);
  const std::vector<std::string_view> parts = vorn::fuzz::Split(data, size, 8);
  for (const std::string& line : Lines(parts[0], 8)) CheckPartitionLine(line);

  const std::vector<std::string> control = Lines(parts[7], 2);
  const unsigned long bits = control.empty() ? 0 : std::strtoul(Cstr(control[0]).c_str(), nullptr, 0);
  const std::string language = control.size() > 1 ? Cstr(control[1]).substr(0, 7) : "enu";

  FUZZ_CHECK(
      vorn::test::TryWriteFile(kHostVersion, parts[1]) && vorn::test::TryWriteFile(kHostInfo, parts[2]) &&
          vorn::test::TryWriteFile(kCccInfo, parts[3]) && vorn::test::TryWriteFile(kCccOverride, parts[4]) &&
          vorn::test::TryWriteFile(std::string(kPatchDir) + "/VERSION", parts[6]),
      "the input's files");
  vorn::test::RemoveAll("/var/packages");
  for (size_t i = 0; i < kPackages.size(); ++i) {
    if ((bits & (1UL << i)) == 0) continue;
    const std::string dir = std::string("/var/packages/") + kPackages[i].szId;
    FUZZ_CHECK(vorn::test::MakeDirs(dir) && vorn::test::TryWriteFile(dir + "/enabled", ""), "package flag");
  }
  vorn::test::RemoveAll(kIncompatibleFlag);
  vorn::test::RemoveAll(kForceFlag);
  if ((bits & kBitIncompatibleFlag) != 0) FUZZ_CHECK(vorn::test::TryWriteFile(kIncompatibleFlag, ""), "flag");
  if ((bits & kBitForceFlag) != 0) FUZZ_CHECK(vorn::test::TryWriteFile(kForceFlag, ""), "flag");

  CheckCluster(bits);
  std::snprintf(UPDTSettingsGet()->szLanguage, sizeof UPDTSettingsGet()->szLanguage, "%s", language.c_str());
  CheckPreCheck(parts[5], language, bits);
  return 0;
}
