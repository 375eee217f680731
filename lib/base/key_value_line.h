// The reading of one line of a key=value file, shared by the reader and the
// writer so that both see the same key in a line. Views only: parsing a line
// neither copies nor changes it.
#pragma once

#include <string_view>

namespace vorn::kv {

// Blanks are what a text editor or a shell leaves around a value; form feed
// and vertical tab are not among them.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Drops blanks at both ends, then one pair of enclosing double quotes (two
// distinct characters: a lone '"' stays).
constexpr std::string_view TrimBlanks(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && IsBlank(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

struct Line {
  bool has_key = false;      // neither a comment nor only '=' signs
  std::string_view key;      // trimmed
  std::string_view raw_key;  // the line up to the '=' that ends the key part
  bool has_value = false;    // an '=' followed by more than the line ending
  std::string_view value;    // untrimmed
};

// Parses a line as read from the file, line feed included. The line counts up
// to its first zero byte, as it would for the C string functions.
constexpr Line Parse(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  Line line;
  if (text.empty() || text.front() == ';' || text.front() == '#') return line;
  // Leading '=' signs are skipped, so "=a=b" has the key "a".
  const size_t begin = text.find_first_not_of('=');
  if (begin == std::string_view::npos) return line;
  line.has_key = true;
  const size_t eq = text.find('=', begin);
  line.key =
      TrimBlanks(text.substr(begin, eq == std::string_view::npos ? std::string_view::npos : eq - begin));
  if (eq == std::string_view::npos) {
    // "key" alone: the key part is the whole line without its line ending.
    line.raw_key = text;
    if (line.raw_key.ends_with('\n')) line.raw_key.remove_suffix(1);
    if (line.raw_key.ends_with('\r')) line.raw_key.remove_suffix(1);
    return line;
  }
  line.raw_key = text.substr(0, eq);
  // The value part runs to the line feed; nothing before it means no value,
  // while blanks alone are an empty value.
  std::string_view rest = text.substr(eq + 1);
  const size_t value_begin = rest.find_first_not_of('\n');
  if (value_begin == std::string_view::npos) return line;
  rest = rest.substr(value_begin);
  line.has_value = true;
  line.value = rest.substr(0, rest.find('\n'));
  return line;
}

}  // namespace vorn::kv
