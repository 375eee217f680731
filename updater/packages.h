// The packages a new release refuses to be installed over, shared by the
// version gate and the pre-update check.
#pragma once

#include <array>
#include <cstddef>

struct UPDT_PACKAGE {
  const char* szDisplayName;  // what the user sees
  const char* szId;           // what the flag path "/var/packages/%s/enabled" uses
};

// In the order the version gate walks them: first the packages the new
// release does not support yet, then those no later release will support.
inline constexpr std::array<UPDT_PACKAGE, 12> kUpdtIncompatiblePackages = {{
    {"Nembrot", "Nembrot"},
    {"qTarn", "QTarn"},
    {"zPellar", "zPellar"},
    {"Ravenmoor", "Ravenmoor"},
    {"Korvelline", "korvelline"},
    {"Pelori", "PeloriDustan"},
    {"Ostrel", "Ostrel"},
    {"GlimmerLoom", "glimmerloom"},
    {"Tamberwick", "Tamberwick"},
    {"Solvance", "Solvance"},
    {"Quarrentide", "Quarrentide"},
    {"Obrandel", "Obrandel"},
}};

// How many leading rows are packages not supported yet.
inline constexpr size_t kUpdtNotYetSupportedRows = 10;
