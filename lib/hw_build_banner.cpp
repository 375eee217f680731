#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "lib/hw.h"
#include "lib/hw_internal.h"

namespace {

// The notice texts are kept out of the program's plain strings: each is stored
// with every character lowered by a fixed step and raised again on output.
template <size_t N>
struct Scrambled {
  std::array<char, N - 1> text;
  int step;
};

template <size_t N>
consteval Scrambled<N> Scramble(const char (&plain)[N], int step) {
  Scrambled<N> out{{}, step};
  for (size_t i = 0; i + 1 < N; ++i) out.text[i] = static_cast<char>(plain[i] - step);
  return out;
}

template <size_t N>
std::string Unscramble(const Scrambled<N>& scrambled) {
  std::string plain(scrambled.text.begin(), scrambled.text.end());
  for (char& c : plain) c = static_cast<char>(c + scrambled.step);
  return plain;
}

constexpr auto kBefore = Scramble("Copyright (c) 2003-", 1);
constexpr auto kAfter = Scramble(" Vorn Labs Inc. All rights reserved.", 3);
static_assert(kBefore.text.size() == 19 && kAfter.text.size() == 36);

}  // namespace

namespace vorn::hw {

std::string BannerLine(std::string_view date) {
  const size_t blank = date.rfind(' ');
  if (blank == std::string_view::npos) return {};
  return Unscramble(kBefore) + std::string(date.substr(blank + 1)) + Unscramble(kAfter) + "\n";
}

}  // namespace vorn::hw

void VORNBuildBannerPrint() {
  const std::string line = vorn::hw::BannerLine(VORN_BUILD_DATE);
  std::fputs(line.c_str(), stdout);
}
