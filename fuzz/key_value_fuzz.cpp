// The key=value reader, writer and line matcher, and the string helpers they
// rest on. The input is a key, a value and a file, separated by lines "====".
// The reader must give what the line matcher, the token splitter and the
// trimmer give when applied line by line as the format defines a read (first
// and last match, measuring, a buffer too small left untouched); the
// comparison of a key must agree with the reader; and a write must change
// only the key's lines, keep the file's mode, leave no temporary behind and
// read back as written.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/error.h"
#include "lib/file_key_value.h"

namespace {

using vorn::fuzz::Cstr;

constexpr mode_t kMode = 0640;
constexpr int kCheckBuffer = 512;  // the comparison reads values into 512 bytes

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The trimming rule written out on its own: blanks at both ends, then one
// pair of enclosing double quotes.
std::string ModelTrim(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// The file's lines, each with its line feed (the last one may lack it).
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

bool Matches(const std::string& line, const std::string& key) {
  std::string copy = Cstr(line);
  return VLIBCFileLineKeyMatch(copy.data(), key.c_str()) == 1;
}

// What one matching line gives, read as the format defines it: the key part
// up to the first '=', then the rest up to the line feed, trimmed; no rest
// means no value.
std::optional<std::string> ValueOf(const std::string& line) {
  std::string copy = Cstr(line);
  char* cursor = copy.data();
  if (VLIBCStrSep(&cursor, "=") == nullptr) return std::nullopt;
  char* value = VLIBCStrSep(&cursor, "\n");
  if (value == nullptr) return std::nullopt;
  FUZZ_CHECK(VLIBCStrTrimSpace(value, nullptr) >= 0, "trimming a value");
  return std::string(value);
}

// The value the reader must find: the first (or last) matching line decides.
std::optional<std::string> ModelRead(const std::vector<std::string>& lines, const std::string& key,
                                     bool last) {
  std::optional<std::string> value;
  for (const std::string& line : lines) {
    if (!Matches(line, key)) continue;
    value = ValueOf(line);
    if (!last) break;
  }
  return value;
}

void CheckRead(const std::string& path, const std::vector<std::string>& lines, const std::string& key) {
  for (const bool last : {false, true}) {
    const std::optional<std::string> expected = ModelRead(lines, key, last);
    const int flags = last ? 1 : 0;
    const int n = expected ? static_cast<int>(expected->size()) + 1 : 0;
    std::vector<char> buffer(expected ? expected->size() + 8 : 8, '#');
    const int rc = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), buffer.data(),
                                        static_cast<int>(buffer.size()), flags);
    FUZZ_CHECK(rc == n,
               "read " + std::to_string(rc) + ", expected " + std::to_string(n) + (last ? " (last)" : ""));
    if (!expected) {
      FUZZ_CHECK(VLIBCErrGet() == VLIBC_ERR_KEY_NOT_FOUND, "a missing key is reported");
      continue;
    }
    FUZZ_CHECK(std::string(buffer.data()) == *expected,
               "value \"" + std::string(buffer.data()) + "\", expected \"" + *expected + "\"");
    FUZZ_CHECK(VLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags) == n, "measuring");
    // One byte short: refused, and the buffer not written.
    std::vector<char> small(static_cast<size_t>(n - 1) + 1, '#');
    FUZZ_CHECK(VLIBCFileGetKeyValue(path.c_str(), key.c_str(), small.data(), n - 1, flags) == -1 &&
                   VLIBCErrGet() == VLIBC_ERR_BUFFER_SMALL,
               "a buffer one byte short");
    FUZZ_CHECK(std::string(small.begin(), small.end() - 1) == std::string(static_cast<size_t>(n - 1), '#'),
               "a buffer too small is left alone");
  }
}

void CheckCompare(const std::string& path, const std::vector<std::string>& lines, const std::string& key,
                  const std::string& expectedText) {
  const std::optional<std::string> value = ModelRead(lines, key, false);
  int expected = 5;  // the default, for a key without a value
  if (value) {
    expected = value->size() >= kCheckBuffer ? 0 : strcasecmp(value->c_str(), expectedText.c_str()) == 0;
  }
  const int rc = VLIBCFileCheckKeyValue(path.c_str(), key.c_str(), expectedText.c_str(), 5);
  FUZZ_CHECK(rc == expected,
             "comparison gave " + std::to_string(rc) + ", expected " + std::to_string(expected));
}

// A key that reads back as itself from a line the writer appends.
bool PlainKey(const std::string& key) {
  return !key.empty() && key.find_first_of("=\n") == std::string::npos && key[0] != ';' && key[0] != '#' &&
         ModelTrim(key) == key;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

void CheckWrite(const vorn::test::TempDir& dir, const std::string& path,
                const std::vector<std::string>& lines, const std::string& key, const std::string& value,
                bool quoted) {
  const char* format = quoted ? "%s=\"%s\"\n" : nullptr;
  const int rc = VLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), format);
  FUZZ_CHECK(rc == 1, "write failed with " + std::to_string(VLIBCErrGet()));
  FUZZ_CHECK(Entries(dir.path()) == std::vector<std::string>{"f"}, "no temporary file left");
  struct stat st;
  FUZZ_CHECK(stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == kMode, "mode kept");

  // A line feed in the key or the value makes more than one line of it.
  if ((key + value).find('\n') != std::string::npos) return;

  // Every line that does not give the key stays as it was; the first one
  // that does is replaced where it stood and the others are gone.
  const std::optional<std::string> text = vorn::test::TryReadFile(path);
  FUZZ_CHECK(text.has_value(), "read back");
  const std::vector<std::string> after = Lines(*text);
  std::vector<std::string> kept;
  std::optional<size_t> replacedAt;
  for (const std::string& line : lines) {
    if (!Matches(line, key)) {
      kept.push_back(line);
    } else if (!replacedAt) {
      replacedAt = kept.size();
      kept.emplace_back();
    }
  }
  // A key no line gave is appended, after a line feed the last line may
  // have lacked; it gives the key when it reads back as itself.
  // (An empty key is no key: a line of '=' signs gives it, and writing it
  // there makes the value the key. Callers always name a key.)
  const bool givesKey = !key.empty() && (replacedAt.has_value() || PlainKey(key));
  if (!replacedAt) {
    if (!kept.empty() && !kept.back().ends_with('\n')) kept.back() += '\n';
    replacedAt = kept.size();
    kept.emplace_back();
  }
  FUZZ_CHECK(after.size() == kept.size(),
             "line count " + std::to_string(after.size()) + ", expected " + std::to_string(kept.size()));
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i == *replacedAt) {
      FUZZ_CHECK(after[i].ends_with('\n'), "the written line is a whole line");
      FUZZ_CHECK(!givesKey || Matches(after[i], key), "the written line gives the key");
    } else {
      FUZZ_CHECK(after[i] == kept[i], "line " + std::to_string(i) + " kept");
    }
  }
  if (!givesKey) return;

  // Read back: a quoted value comes back whole; a plain one trimmed, and an
  // empty one is no value at all.
  std::optional<std::string> expected = quoted ? value : ModelTrim(value);
  if (!quoted && value.empty()) expected.reset();
  std::vector<char> buffer(value.size() + 8);
  const int n =
      VLIBCFileGetKeyValue(path.c_str(), key.c_str(), buffer.data(), static_cast<int>(buffer.size()), 0);
  if (!expected) {
    FUZZ_CHECK(n == 0, "an empty value reads as none");
    return;
  }
  FUZZ_CHECK(n == static_cast<int>(expected->size()) + 1 && std::string(buffer.data()) == *expected,
             "read back \"" + std::string(n > 0 ? buffer.data() : "") + "\", written \"" + value + "\"");
}

void CheckTrim(const std::string& text) {
  const std::string expected = ModelTrim(text);
  std::string inPlace = text;
  FUZZ_CHECK(VLIBCStrTrimSpace(inPlace.data(), nullptr) == static_cast<int>(expected.size()) &&
                 inPlace.c_str() == expected,
             "trim in place");
  std::string source = text;
  std::vector<char> out(text.size() + 1, '#');
  FUZZ_CHECK(VLIBCStrTrimSpace(source.data(), out.data()) == static_cast<int>(expected.size()) &&
                 std::string(out.data()) == expected && source == text,
             "trim into another buffer");
  if (!text.empty()) {
    source = text;
    FUZZ_CHECK(VLIBCStrTrimSpace(source.data(), source.data() + 1) == -1 && source == text,
               "a destination inside the source is refused");
  }
}

void CheckSep(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> expected;
  std::string token;
  for (const char c : text) {
    if (delimiters.find(c) == std::string::npos) {
      token += c;
    } else if (!token.empty()) {
      expected.push_back(token);
      token.clear();
    }
  }
  if (!token.empty()) expected.push_back(token);
  std::string copy = text;
  char* cursor = copy.data();
  std::vector<std::string> got;
  while (const char* t = VLIBCStrSep(&cursor, delimiters.c_str())) got.emplace_back(t);
  FUZZ_CHECK(got == expected,
             std::to_string(got.size()) + " tokens, expected " + std::to_string(expected.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorn::fuzz::StartHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::BeginInput(data, size);
  // The file comes last, so that it may end without a line feed.
  const std::vector<std::string_view> parts = vorn::fuzz::Split(data, size, 3);
  std::string key = Cstr(parts[0]);
  if (key.ends_with('\n')) key.pop_back();
  std::string value = Cstr(parts[1]);
  if (value.ends_with('\n')) value.pop_back();
  const std::string_view file = parts[2];

  vorn::test::TempDir dir("vorn-fuzz");
  const std::string path = dir / "f";
  FUZZ_CHECK(vorn::test::TryWriteFile(path, file, kMode), "writing the input file");
  const std::vector<std::string> lines = Lines(file);

  CheckRead(path, lines, key);
  CheckCompare(path, lines, key, value);
  CheckTrim(value);
  CheckSep(Cstr(file), key);
  CheckWrite(dir, path, lines, key, value, size % 2 == 1);
  return 0;
}
