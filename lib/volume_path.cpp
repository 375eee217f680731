/*
 * Recognises data volume paths in two ways. VORNVolumePathParse walks an ordered prefix table,
 * checking after some prefixes that only digits follow up to the next slash, and reads the leading
 * decimal number into a volume ID. VORNVolumePathRootGet tries a fixed sequence of sscanf
 * patterns, takes the first that converts all its items, rebuilds the root with snprintf into a
 * local record and copies it out only when it fit.
 */
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/error.h"
#include "lib/log.h"
#include "lib/volume.h"

namespace {

constexpr char kModule[] = "volume_path";

struct Prefix {
  std::string_view text;
  int32_t type;
  bool digits_only;  // every character up to the next "/" must be a digit
};

// "/volume" last: it is a prefix of all the others.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},        {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false}, {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at the start of text (0 when there is none); false when
// it does not fit an int32.
bool LeadingNumber(std::string_view text, int32_t* number) {
  // Sixty-four bits and a check after every digit stop the value before it can overflow; "/volume"
  // with nothing after gives 0.
  int64_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return false;
  }
  *number = static_cast<int32_t>(value);
  return true;
}

int NotVolume(const char* szPath) {
  VLOG_DEBUG("NOT supported volume path: %s", szPath);
  return 0;
}

bool StartsWith(const char* szPath, std::string_view prefix) {
  return std::string_view(szPath).starts_with(prefix);
}

}  // namespace

int VORNVolumePathParse(const char* szPath, VOLUME_ID* pVolumeId) {
  if (szPath == nullptr || pVolumeId == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  const std::string_view path = szPath;
  for (const Prefix& prefix : kPrefixes) {
    if (!path.starts_with(prefix.text)) continue;
    const std::string_view rest = path.substr(prefix.text.size());
    if (prefix.digits_only) {
      const std::string_view name = rest.substr(0, rest.find('/'));
      for (const char c : name) {
        // Returns at once rather than trying the later prefixes: "/volumeXa" is rejected here, and
        // "/volume1.snap_2" fails because "." is not a digit.
        if (!IsDigit(c)) return NotVolume(szPath);
      }
    }
    int32_t number;
    // For prefixes without the digit rule the number just ends at the first non-digit, so
    // "/volumeUSB3share" gives 3.
    if (!LeadingNumber(rest, &number)) return NotVolume(szPath);
    *pVolumeId = VOLUME_ID{number, prefix.type};
    return 1;
  }
  return NotVolume(szPath);
}

int VORNVolumePathRootGet(const char* szPath, VOLUME_ROOT* pVolumeRoot) {
  if (szPath == nullptr || pVolumeRoot == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  // Each pattern counts only the items it converted: matching may stop early
  // (a path ending right after the volume number still names the volume).
  int n = 0, a = 0, b = 0;
  char component[4096];
  // Built locally so that *pVolumeRoot is untouched on every failure.
  VOLUME_ROOT root{};
  int written = -1;
  // The snapshot pattern goes first: "/volume%d/" already returns 1 for "/volume1.snap_2/x",
  // converting 1 before the "/" fails to match, and would take the snapshot for "/volume1".
  if (std::sscanf(szPath, "/volume%d.snap_%d/%*s", &n, &a) == 2) {
    written = std::snprintf(root.szRoot, sizeof root.szRoot, "%s%d.snap_%d", "/volume", n, a);
    root.type = VOLUME_TYPE_INTERNAL;
  } else if (std::sscanf(szPath, "/volume%d/%*s", &n) == 1) {
    written = std::snprintf(root.szRoot, sizeof root.szRoot, "/volume%d", n);
    root.type = VOLUME_TYPE_INTERNAL;
  } else if (std::sscanf(szPath, "/volumeGluster%d/%*s", &n) == 1) {
    written = std::snprintf(root.szRoot, sizeof root.szRoot, "/volumeGluster%d", n);
    root.type = VOLUME_TYPE_GLUSTER;
  } else if (std::sscanf(szPath, "/volumeX%d/%*s", &n) == 1) {
    written = std::snprintf(root.szRoot, sizeof root.szRoot, "/volumeX%d", n);
    root.type = VOLUME_TYPE_X;
  } else if (std::sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) == 3) {
    written = std::snprintf(root.szRoot, sizeof root.szRoot, "/volumeUSB%d/usbshare%d-%d", n, a, b);
    root.type = VOLUME_TYPE_USB;
  } else if (std::sscanf(szPath, "/volumeUSB%d/%4095[^/]", &n, component) == 2 &&
             std::strncmp(component, "usbshare", 8) == 0) {
    // Reached when the three-number share pattern falls short, as "/volumeUSB1/usbshare1/x"
    // converts only 2; any component starting with "usbshare" is kept whole, up to the 4095 bytes
    // component allows.
    written = std::snprintf(root.szRoot, sizeof root.szRoot, "/volumeUSB%d/%s", n, component);
    root.type = VOLUME_TYPE_USB;
  } else if (std::sscanf(szPath, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) == 3) {
    written = std::snprintf(root.szRoot, sizeof root.szRoot, "/volumeSATA%d/satashare%d-%d", n, a, b);
    root.type = VOLUME_TYPE_SATA;
  } else if (std::sscanf(szPath, "/volumeSATA%d/%4095[^/]", &n, component) == 2 &&
             std::strcmp(component, "satashare") == 0) {
    // Unlike a USB share, the SATA share name must be exactly "satashare".
    written = std::snprintf(root.szRoot, sizeof root.szRoot, "/volumeSATA%d/satashare", n);
    root.type = VOLUME_TYPE_SATA;
  } else if (std::sscanf(szPath, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
    written = std::snprintf(root.szRoot, sizeof root.szRoot, "/volumeSATA/satashare%d-%d", a, b);
    root.type = VOLUME_TYPE_SATA;
  } else if (StartsWith(szPath, "/volumeSATA/satashare")) {
    // A bare prefix test: "/volumeSATA/satashare" followed by anything, including a name like
    // "satashareX", maps to the plain share root.
    written = std::snprintf(root.szRoot, sizeof root.szRoot, "/volumeSATA/satashare");
    root.type = VOLUME_TYPE_SATA;
  } else {
    return -1;
  }
  // A cut root would name another directory.
  if (written < 0 || static_cast<size_t>(written) >= sizeof root.szRoot) {
    VLIBC_ERR_SET(VLIBC_ERR_BUFFER_SMALL);
    return -1;
  }
  *pVolumeRoot = root;
  return 0;
}
