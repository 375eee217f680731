/*
 * Converts lie rules between their Lie form and a text form of one line per rule, "TIMES MATCH_HEX
 * [REPLACEMENT_HEX]", and applies them to write data through Liar. ParseLies reads back what
 * LiesText writes, checks every rule with LieProblem, and changes *lies only when all lines pass.
 * Liar counts per rule the writes it has lied about, so Tell must be given the writes in the order
 * they happen.
 */
#include "tools/writelog/lie.h"

#include <algorithm>
#include <utility>

namespace vorn::writelog {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Two lower-case digits per byte, high nibble first: bytes 0x0A 0xFF give "0aff".
std::string Hex(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
  }
  return text;
}

// Accepts upper case too, which LiesText never writes; -1 marks any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fields of a line separated by single spaces.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t start = 0; start <= line.size();) {
    const size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

bool ParseTimes(std::string_view text, unsigned* times) {
  // At most nine digits keeps the value below 10^9, so it cannot overflow; the upper limit is
  // checked in LieProblem.
  if (text.empty() || text.size() > 9) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  *times = value;
  return true;
}

}  // namespace

bool FromHex(std::string_view text, std::string* bytes) {
  // Odd lengths are rejected; *bytes is written only on success.
  if (text.empty() || text.size() % 2 != 0) return false;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high << 4 | low);
  }
  *bytes = std::move(out);
  return true;
}

std::string LieProblem(const Lie& lie) {
  if (lie.match.empty()) return "a lie needs a byte string to look for";
  if (lie.replacement && lie.replacement->size() != lie.match.size())
    return "a replacement must be as long as the string it replaces";
  if (lie.times > kMaxLieTimes) return "a lie names at most " + std::to_string(kMaxLieTimes) + " writes";
  return "";
}

std::string LiesText(const std::vector<Lie>& lies) {
  std::string text;
  for (const Lie& lie : lies) {
    text += std::to_string(lie.times) + " " + Hex(lie.match);
    if (lie.replacement) text += " " + Hex(*lie.replacement);
    text += "\n";
  }
  return text;
}

bool ParseLies(std::string_view text, std::vector<Lie>* lies, std::string* error) {
  std::vector<Lie> parsed;
  size_t number = 0;
  // A final newline ends the text without an empty last line, but an empty line in the middle
  // fails.
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::vector<std::string_view> fields = Fields(line);
    Lie lie;
    std::string replacement;
    // The && chain reads fields[1] and fields[2] only once the count shows they exist.
    const bool ok = (fields.size() == 2 || fields.size() == 3) && ParseTimes(fields[0], &lie.times) &&
                    FromHex(fields[1], &lie.match) &&
                    (fields.size() == 2 || FromHex(fields[2], &replacement));
    // An empty replacement means the write is dropped.
    if (ok && fields.size() == 3) lie.replacement = std::move(replacement);
    const std::string problem = ok ? LieProblem(lie) : "expected TIMES MATCH_HEX [REPLACEMENT_HEX]";
    if (!problem.empty()) {
      *error = "line " + std::to_string(number) + ": " + problem;
      return false;
    }
    parsed.push_back(std::move(lie));
  }
  *lies = std::move(parsed);
  return true;
}

Liar::Liar(std::vector<Lie> lies) {
  for (Lie& lie : lies) rules_.push_back({std::move(lie), 0});
}

// The first rule that still has writes left (times 0: no limit) and matches the data decides;
// later rules are neither tried nor counted. With "ab" replaced and data "xabab", both matches at
// 1 and 3 change, positions staying valid because a replacement is as long as its match.
Liar::Outcome Liar::Tell(std::string_view data, std::string* altered) {
  for (Rule& rule : rules_) {
    const std::string& match = rule.lie.match;
    if (rule.lie.times != 0 && rule.told >= rule.lie.times) continue;
    size_t at = data.find(match);
    if (at == std::string_view::npos) continue;
    ++rule.told;
    if (!rule.lie.replacement) return Outcome::kDropped;
    altered->assign(data);
    for (; at != std::string_view::npos; at = data.find(match, at + match.size()))
      altered->replace(at, match.size(), *rule.lie.replacement);
    return Outcome::kAltered;
  }
  // *altered is left untouched here.
  return Outcome::kTruth;
}

}  // namespace vorn::writelog
