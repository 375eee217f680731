#include <string_view>

#include "lib/conf.h"
#include "lib/file_key_value.h"

namespace {

constexpr char kDescription[] = "/etc.defaults/vorninfo.conf";

// -1 until the first query of the process.
int g_mobidock = -1;
int g_raid = -1;
int g_sas = -1;
int g_uart2 = -1;

// ASCII only, whatever the locale the program set.
bool IsYesIgnoringCase(std::string_view value) {
  constexpr std::string_view kYes = "yes";
  if (value.size() != kYes.size()) return false;
  for (size_t i = 0; i < kYes.size(); ++i) {
    const char c = value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] - 'A' + 'a') : value[i];
    if (c != kYes[i]) return false;
  }
  return true;
}

int Cached(int& cache, const char* szKey) {
  if (cache < 0) cache = VORNConfSupportGet(szKey);
  return cache;
}

}  // namespace

int VORNConfSupportGet(const char* szKey) {
  if (szKey == nullptr) return 0;
  // Five bytes hold "yes" with room to spare; any longer value cannot be a
  // yes, and the reader refuses it instead of cutting it into one.
  char value[5] = {};
  if (VLIBCFileGetKeyValue(kDescription, szKey, value, sizeof value, 0) < 0) return 0;
  return IsYesIgnoringCase(value) ? 1 : 0;
}

int VORNConfIsMobidock() { return Cached(g_mobidock, "mobidock"); }

int VORNConfSupportRaid() { return Cached(g_raid, "supportraid"); }

int VORNConfSupportSas() { return Cached(g_sas, "supportsas"); }

int VORNConfSupportUart2() {
  if (g_uart2 < 0) {
    char value[512] = {};
    g_uart2 = VLIBCFileGetKeyValue(kDescription, "supportuart2", value, sizeof value, 0) > 0 &&
                      std::string_view(value) == "yes"
                  ? 1
                  : 0;
  }
  return g_uart2;
}
