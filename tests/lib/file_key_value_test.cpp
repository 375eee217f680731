/*
 * Tests the key=value file routines: reading the first or last match, measuring a value's length
 * with a null buffer, rewriting one key through a temporary file beside the target while keeping
 * owner and mode, matching a line's key part, trimming and splitting strings, and touching or
 * checking files. Each failing call is checked for its error code, the module name it records, and
 * an output buffer still filled with kPattern. Write tests also list the directory to prove that
 * no temporary is left behind.
 */
#include "lib/file_key_value.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error.h"
#include "tests/support/files.h"

namespace {

using vorn::test::ReadFile;
using vorn::test::TempDir;
using vorn::test::WriteFile;

// The names in dir.
std::set<std::string> Names(const TempDir& dir) {
  // Lets the write tests prove that no temporary file is left beside the target.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.insert(entry.path().filename());
  return names;
}

// A buffer that shows whether a failing call wrote into it.
constexpr char kPattern = '\x5A';

// ---------------------------------------------------------------- reading

struct GetCase {
  const char* content;
  const char* key;
  int flags;
  const char* value;  // null: the key has no value
};

TEST(FileGetKeyValue, ReadsValuesAsTheFileFormatDefines) {
  // Rules shown by these cases: space and tab around key and value are trimmed, but form feed is
  // not; one pair of double quotes is stripped only when the value both starts and ends with one;
  // a line starting with '#' or ';' is a comment; keys compare case-sensitively; flag bit 0 picks
  // the last match instead of the first.
  const GetCase cases[] = {
      {"key=\"quoted value\"\n", "key", 0, "quoted value"},
      {"  key  =  \"  blanks kept inside  \"  \n", "key", 0, "  blanks kept inside  "},
      {"k=\"\n", "k", 0, "\""},  // a lone quote is no pair
      {"k=\"\"\n", "k", 0, ""},
      {"k=\"a\n", "k", 0, "\"a"},
      {"k=a\"b\"\n", "k", 0, "a\"b\""},
      {"k=\tv \n", "k", 0, "v"},
      {"k=\fv\n", "k", 0, "\fv"},  // form feed is not a blank
      {"k=a=b=c\n", "k", 0, "a=b=c"},
      {"=k=v\n", "k", 0, "v"},  // leading '=' skipped: the key is "k"
      {"k=v\r\n", "k", 0, "v"},
      {"a=1\r\nk=v\r\nb=2\r\n", "k", 0, "v"},
      {"a=1\nk=last line without feed", "k", 0, "last line without feed"},
      {" #k=v\n", "#k", 0, "v"},  // not a comment: the '#' is not first
      {"\"k\"=v\n", "k", 0, "v"},
      {"ak=1\nk=2\n", "k", 0, "2"},
      {"k=1\nk=2\n", "k", 0, "1"},
      {"k=1\nk=2\n", "k", 1, "2"},
      {"k=1\nk=2\n", "k", 2, "1"},  // bits other than bit 0 are ignored
      {"k=1\nk=2\n", "k", 3, "2"},
      {"k\nk=2\n", "k", 1, "2"},
      // Not found: result 0.
      {"k=\n", "k", 0, nullptr},
      {"k=", "k", 0, nullptr},
      {"k\nk=2\n", "k", 0, nullptr},  // the first line with the key decides
      {"k=1\nk\n", "k", 1, nullptr},  // so does the last, in last-match mode
      {"#k=v\n", "k", 0, nullptr},
      {";k=v\n", "k", 0, nullptr},
      {"K=v\n", "k", 0, nullptr},
      {"=k\n", "k", 0, nullptr},
      {"", "k", 0, nullptr},
  };
  TempDir dir;
  const std::string path = dir / "conf";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "content '" << c.content << "' key " << c.key << " flags " << c.flags);
    WriteFile(path, c.content);
    char buffer[64];
    std::memset(buffer, kPattern, sizeof buffer);
    // The result counts the terminator: "quoted value" has 12 characters, so 13; not found gives
    // 0.
    const int result = c.value != nullptr ? static_cast<int>(std::strlen(c.value)) + 1 : 0;
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, buffer, sizeof buffer, c.flags), result);
    // A null buffer with size 0 returns the same length and copies nothing.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, nullptr, 0, c.flags), result) << "measure mode";
    if (c.value != nullptr) {
      EXPECT_EQ(std::string(buffer), c.value);
    } else {
      EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_KEY_NOT_FOUND);
      // When the key is not found, the buffer is left untouched.
      EXPECT_EQ(buffer[0], kPattern);
    }
  }
}

TEST(FileGetKeyValue, RefusesAValueOneByteTooLongWithoutTouchingTheBuffer) {
  TempDir dir;
  const std::string path = dir / "conf";
  const std::string value = "fifteen-bytes!!";
  // The value needs 16 bytes with its terminator, so a size of 15 must fail.
  ASSERT_EQ(value.size(), 15u);
  WriteFile(path, "k=short\nk=" + value + "\n");
  for (const int flags : {0, 1}) {
    const std::string expected = flags == 0 ? "short" : value;
    const int need = static_cast<int>(expected.size()) + 1;
    char buffer[32];
    std::memset(buffer, kPattern, sizeof buffer);
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", buffer, need, flags), need);
    EXPECT_EQ(std::string(buffer), expected);
    // buffer[need] is the first byte after the terminator.
    EXPECT_EQ(buffer[need], kPattern) << "nothing written past the value";

    std::memset(buffer, kPattern, sizeof buffer);
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", buffer, need - 1, flags), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BUFFER_SMALL);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, kPattern));

    // Size 0 with a real buffer counts as too small, not as measure mode.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", buffer, 0, flags), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BUFFER_SMALL);
  }
}

TEST(FileGetKeyValue, ReadsLinesLongerThanAnyBuffer) {
  TempDir dir;
  const std::string path = dir / "conf";
  const std::string value(200000, 'v');
  // A 100000-byte line before a 200000-byte value shows that reading is not bounded by a fixed
  // line buffer.
  WriteFile(path, "pad=" + std::string(100000, 'p') + "\nk=" + value + "\n");
  EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", nullptr, 0, 0), 200001);
  std::vector<char> buffer(200001);
  EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", buffer.data(), static_cast<int>(buffer.size()), 0),
            200001);
  EXPECT_EQ(std::string(buffer.data()), value);
}

TEST(FileGetKeyValue, RefusesBadArgumentsAndUnreadableFiles) {
  TempDir dir;
  const std::string path = dir / "conf";
  WriteFile(path, "k=v\n");
  const std::string missing = dir / "missing";
  char buffer[16];
  struct Case {
    const char* path;
    const char* key;
    char* buffer;
    int size;
    int flags;
    int code;
  } const cases[] = {
      {path.c_str(), "k", buffer, sizeof buffer, -1, VLIBC_ERR_PARAM},
      {nullptr, "k", buffer, sizeof buffer, 0, VLIBC_ERR_PARAM},
      {path.c_str(), nullptr, buffer, sizeof buffer, 0, VLIBC_ERR_PARAM},
      {path.c_str(), "k", nullptr, 5, 0, VLIBC_ERR_PARAM},
      {path.c_str(), "k", nullptr, -1, 0, VLIBC_ERR_PARAM},
      {path.c_str(), "k", buffer, -1, 0, VLIBC_ERR_PARAM},
      {path.c_str(), "k", buffer, INT_MIN, 0, VLIBC_ERR_PARAM},
      {missing.c_str(), "k", buffer, sizeof buffer, 0, VLIBC_ERR_OPEN},
      {dir.path().c_str(), "k", buffer, sizeof buffer, 0, VLIBC_ERR_OPEN},
      {dir.path().c_str(), "k", buffer, sizeof buffer, 1, VLIBC_ERR_OPEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " flags " << c.flags);
    std::memset(buffer, kPattern, sizeof buffer);
    EXPECT_EQ(VLIBCFileGetKeyValue(c.path, c.key, c.buffer, c.size, c.flags), -1);
    EXPECT_EQ(VLIBCErrGet(), c.code);
    // Every refusal records the module name "file_get_key_value".
    EXPECT_STREQ(VLIBCErrFileGet(), "file_get_key_value");
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, kPattern));
  }
}

TEST(FileLineKeyMatch, ComparesTheTrimmedKeyPartAndCutsTheLine) {
  struct Case {
    const char* line;
    const char* key;
    int result;
    const char* cut;  // the line as a C string afterwards
  } const cases[] = {
      {"k=v", "k", 1, "k"},     {"  k\t= v", "k", 1, "  k\t"}, {"\"k\"=v", "k", 1, "\"k\""},
      {"k\n", "k", 1, "k\n"},   {"=k=v", "k", 1, ""},  // skipped '=' are cut too, as strsep does
      {"kk=v", "k", 0, "kk"},   {"K=v", "k", 0, "K"},          {"#k=v", "k", 0, "#k=v"},
      {";k=v", "k", 0, ";k=v"}, {" #k=v", "#k", 1, " #k"},     {"===", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    EXPECT_EQ(VLIBCFileLineKeyMatch(line.data(), c.key), c.result);
    EXPECT_STREQ(line.c_str(), c.cut);
  }
  char line[] = "k=v";
  // A null line or key returns 0 with VLIBC_ERR_PARAM, the same result as no match.
  EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "k"), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  EXPECT_EQ(VLIBCFileLineKeyMatch(line, nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
}

TEST(FileCheckKeyValue, ComparesIgnoringAsciiCase) {
  TempDir dir;
  const std::string path = dir / "conf";
  // The 600-byte value is too long to read, so that key gives 0, not the fallback.
  WriteFile(path, "runccc=\"Yes\"\nempty=\nlong=" + std::string(600, 'x') + "\n");
  const std::string missing = dir / "missing";
  struct Case {
    const char* path;
    const char* key;
    const char* expected;
    int fallback;
    int result;
  } const cases[] = {
      {path.c_str(), "runccc", "yes", 0, 1},    {path.c_str(), "runccc", "YES", 0, 1},
      {path.c_str(), "runccc", "no", 1, 0},     {path.c_str(), "runccc", "ye", 1, 0},
      {path.c_str(), "absent", "yes", 7, 7},    {path.c_str(), "empty", "", 7, 7},  // "key=" gives no value
      {path.c_str(), "long", "x", 7, 0},                                            // too long to read
      {missing.c_str(), "runccc", "yes", 7, 0},                                     // unreadable, not missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " vs " << c.expected);
    EXPECT_EQ(VLIBCFileCheckKeyValue(c.path, c.key, c.expected, c.fallback), c.result);
  }
  // Null arguments give 0 with VLIBC_ERR_PARAM.
  EXPECT_EQ(VLIBCFileCheckKeyValue(nullptr, "k", "v", 5), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), nullptr, "v", 5), 0);
  EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), "k", nullptr, 5), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
}

// ---------------------------------------------------------------- writing

struct SetCase {
  const char* before;
  const char* key;
  const char* value;
  const char* format;
  const char* after;
};

TEST(FileSetKeyValue, RewritesOneKeyAndKeepsEverythingElse) {
  // Rules shown by these cases: the first line with the key keeps its key part as written and gets
  // the new value; later lines with the key are removed; a missing key is appended, after a
  // newline if the last line lacks one; a rewritten CRLF line ends in LF alone; a given format
  // takes the key and the value.
  const SetCase cases[] = {
      {"a=1\nk=old\nb=2\n", "k", "new", nullptr, "a=1\nk=new\nb=2\n"},
      {"k=1\nx=0\nk=2\n", "k", "3", nullptr, "k=3\nx=0\n"},
      {"x=0\nk=1\nk=2", "k", "3", nullptr, "x=0\nk=3\n"},
      {"  k  = 1\n", "k", "3", nullptr, "  k  =3\n"},
      {"\"k\"=1\n", "k", "3", nullptr, "\"k\"=3\n"},
      {"k=1\nb=2", "k", "3", nullptr, "k=3\nb=2"},
      {"#k=1\n; c\n\n", "k", "3", nullptr, "#k=1\n; c\n\nk=3\n"},
      {"a=1", "k", "3", nullptr, "a=1\nk=3\n"},
      {"a=1\n", "k", "3", nullptr, "a=1\nk=3\n"},
      {"", "k", "3", nullptr, "k=3\n"},
      {"a=1\r\nk=1\r\nb=2\r\n", "k", "3", nullptr, "a=1\r\nk=3\nb=2\r\n"},
      {"k=\"x\"\n", "k", "two words", "%s=\"%s\"\n", "k=\"two words\"\n"},
      {"a=1\n", "k", "v", "%s=\"%s\"\n", "a=1\nk=\"v\"\n"},
      {"k=1\n", "k", "a=b", nullptr, "k=a=b\n"},
      {"k=1\n", "k", "", nullptr, "k=\n"},
      // The key must survive the rewrite of these lines too.
      {"=k=1\n", "k", "3", nullptr, "=k=3\n"},
      {"k\nb=2\n", "k", "3", nullptr, "k=3\nb=2\n"},
      {"k\r\n", "k", "3", nullptr, "k=3\n"},
  };
  TempDir dir;
  const std::string path = dir / "conf";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "before '" << c.before << "' " << c.key << "=" << c.value);
    WriteFile(path, c.before);
    // Success returns 1, not 0.
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1);
    EXPECT_EQ(ReadFile(path), c.after);
    char buffer[64];
    // An empty value reads back as not found, so 0 is expected.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, buffer, sizeof buffer, 0),
              c.value[0] != '\0' ? static_cast<int>(std::strlen(c.value)) + 1 : 0);
    EXPECT_EQ(Names(dir), std::set<std::string>{"conf"}) << "temporary left behind";
  }
}

TEST(FileSetKeyValue, CreatesAMissingFileButNotThroughADanglingLink) {
  TempDir dir;
  const std::string path = dir / "new.conf";
  // A missing file is created with just the new line.
  ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1);
  EXPECT_EQ(ReadFile(path), "k=v\n");

  const std::string link = dir / "link";
  const std::string target = dir / "target";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // A dangling link is refused with VLIBC_ERR_OPEN, and its target must not be created.
  EXPECT_EQ(VLIBCFileSetKeyValue(link.c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
  EXPECT_FALSE(std::filesystem::exists(target));

  EXPECT_EQ(VLIBCFileSetKeyValue((dir / "no-dir/conf").c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
}

TEST(FileSetKeyValue, KeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  const std::string path = dir / "conf";
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } const cases[] = {{1234, 5678, 0640}, {0, 0, 0600}, {4321, 100, 04755}, {1, 2, 02604}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    WriteFile(path, "k=1\n");
    ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(ReadFile(path), "k=2\n");
  }
}

TEST(FileSetKeyValue, RefusesBadArgumentsAndPathsItCannotReplace) {
  TempDir dir;
  const std::string path = dir / "conf";
  WriteFile(path, "k=1\n");
  const std::string sub = dir / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  // A name the system still opens, with no room left for a temporary's suffix.
  std::string long_path = dir.path();
  while (long_path.size() < 4085) long_path += "/.";
  // The "/." pieces resolve to dir itself, so the path stays openable, but at 4090 or more
  // characters it leaves only a few bytes under the 4096-byte path limit of Linux for a
  // temporary's name.
  long_path += "/conf";
  ASSERT_EQ(ReadFile(long_path), "k=1\n");
  struct Case {
    const char* path;
    const char* key;
    const char* value;
    int code;
  } const cases[] = {
      {nullptr, "k", "v", VLIBC_ERR_PARAM},          {path.c_str(), nullptr, "v", VLIBC_ERR_PARAM},
      {path.c_str(), "k", nullptr, VLIBC_ERR_PARAM}, {sub.c_str(), "k", "v", VLIBC_ERR_OPEN},
      {"/proc/self/comm", "k", "v", VLIBC_ERR_OPEN},  // no temporary can go beside it
      {long_path.c_str(), "k", "v", VLIBC_ERR_OPEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    EXPECT_EQ(VLIBCFileSetKeyValue(c.path, c.key, c.value, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), c.code);
    EXPECT_STREQ(VLIBCErrFileGet(), "file_set_key_value");
  }
  EXPECT_EQ(ReadFile(path), "k=1\n");
  // After every refusal the original file is unchanged and no stray names are left.
  EXPECT_EQ(Names(dir), (std::set<std::string>{"conf", "sub"}));
}

// A rewrite that cannot be written leaves the file as it was and no
// temporary: the copy is stopped by a file-size limit in a child process.
TEST(FileSetKeyValue, FailedRewriteLeavesTheFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir / "conf";
  std::string original;
  // 200 lines make the file far larger than the 100-byte limit set in the child, so copying it
  // must fail.
  for (int i = 0; i < 200; ++i)
    original += "key" + std::to_string(i) + "=\"value " + std::to_string(i) + "\"\n";
  WriteFile(path, original);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With SIGXFSZ ignored, passing the limit makes the write fail instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int rc = VLIBCFileSetKeyValue(path.c_str(), "key150", "changed", nullptr);
    _exit(rc == -1 && VLIBCErrGet() == VLIBC_ERR_WRITE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the rewrite must fail with VLIBC_ERR_WRITE";
  // The parent checks that the file and the directory came through the failed rewrite unchanged.
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_EQ(Names(dir), std::set<std::string>{"conf"});
}

// ---------------------------------------------------------------- strings

TEST(StrTrimSpace, TrimsBlanksAndOnePairOfQuotes) {
  struct Case {
    const char* source;
    const char* result;
  } const cases[] = {
      {"  a b  ", "a b"}, {"\t\r\n a\n", "a"},  {" \t\r\n", ""},        {"", ""},
      {"\"x\"", "x"},     {" \" a \" ", " a "}, {"\"\"", ""},           {"\"", "\""},
      {"\"a", "\"a"},     {"a\"", "a\""},       {"\"\"x\"\"", "\"x\""},  // one pair only
      {"\fa\v", "\fa\v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.source << "'");
    const int length = static_cast<int>(std::strlen(c.result));
    std::string in_place = c.source;
    // A null destination and a destination equal to the source both trim in place.
    EXPECT_EQ(VLIBCStrTrimSpace(in_place.data(), nullptr), length);
    EXPECT_STREQ(in_place.c_str(), c.result);

    std::string same = c.source;
    EXPECT_EQ(VLIBCStrTrimSpace(same.data(), same.data()), length);
    EXPECT_STREQ(same.c_str(), c.result);

    std::string source = c.source;
    char out[32];
    std::memset(out, kPattern, sizeof out);
    EXPECT_EQ(VLIBCStrTrimSpace(source.data(), out), length);
    EXPECT_STREQ(out, c.result);
    EXPECT_EQ(source, c.source) << "a separate destination leaves the source";
  }
}

TEST(StrTrimSpace, RefusesADestinationInsideTheSource) {
  char buffer[32] = "xxxx  \"ab\"  ";  // source starts at buffer + 4
  char* source = buffer + 4;
  const size_t length = std::strlen(source);
  const std::string before(buffer, sizeof buffer);
  // Destinations one past the start, in the middle, and at the terminator all lie inside the
  // source; each is refused without writing.
  for (char* dst : {source + 1, source + length / 2, source + length}) {
    EXPECT_EQ(VLIBCStrTrimSpace(source, dst), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
    EXPECT_EQ(std::string(buffer, sizeof buffer), before);
  }
  EXPECT_EQ(VLIBCStrTrimSpace(nullptr, buffer), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);

  // Past the terminating zero, or before the source even where they overlap.
  EXPECT_EQ(VLIBCStrTrimSpace(source, source + length + 1), 2);
  EXPECT_STREQ(source + length + 1, "ab");
  EXPECT_EQ(VLIBCStrTrimSpace(source, buffer + 1), 2);
  EXPECT_STREQ(buffer + 1, "ab");
}

TEST(StrSep, ReturnsOnlyNonEmptyTokens) {
  struct Case {
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
  } const cases[] = {
      {"a,,b,", ",", {"a", "b"}}, {",,a", ",", {"a"}}, {"a;b,c", ",;", {"a", "b", "c"}},
      {"abc", ",", {"abc"}},      {",,,", ",", {}},    {"", ",", {}},
      {"a,b", "", {"a,b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    char* cursor = text.data();
    std::vector<std::string> tokens;
    while (char* token = VLIBCStrSep(&cursor, c.delimiters)) tokens.emplace_back(token);
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(VLIBCStrSep(&cursor, c.delimiters), nullptr) << "stays at the end";
  }
  char text[] = "a,b";
  char* cursor = text;
  EXPECT_EQ(VLIBCStrSep(nullptr, ","), nullptr);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  EXPECT_EQ(VLIBCStrSep(&cursor, nullptr), nullptr);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  // A refused call leaves the cursor where it was.
  EXPECT_EQ(cursor, text);
}

// ---------------------------------------------------------------- files

TEST(FileTouch, CreatesOnlyWhereNothingIs) {
  TempDir dir;
  const std::string created = dir / "created";
  ASSERT_EQ(VLIBCFileTouch(created.c_str()), 0);
  EXPECT_EQ(VLIBCFileIsRegular(created.c_str()), 1);
  EXPECT_EQ(ReadFile(created), "");

  // An existing file keeps its contents and times.
  const std::string existing = dir / "existing";
  WriteFile(existing, "data");
  // The old times prove that touching an existing file neither updates its times nor writes to it.
  const timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, existing.c_str(), old_times, 0), 0);
  EXPECT_EQ(VLIBCFileTouch(existing.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(ReadFile(existing), "data");

  const std::string link = dir / "link";
  const std::string target = dir / "target";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string missing_dir = dir / "no-dir/file";
  // A directory, a dangling link, a path under a missing directory and a device node all fail.
  for (const std::string& path : {dir.path(), link, missing_dir, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(VLIBCFileTouch(path.c_str()), -1);
  }
  EXPECT_FALSE(std::filesystem::exists(target)) << "a dangling link is not followed";

  EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
}

TEST(FileIsRegular, FollowsLinksAndAnswersOnlyForRegularFiles) {
  TempDir dir;
  const std::string file = dir / "file";
  WriteFile(file, "x");
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string dangling = dir / "dangling";
  ASSERT_EQ(symlink((dir / "none").c_str(), dangling.c_str()), 0);
  const std::string dir_link = dir / "dir-link";
  ASSERT_EQ(symlink(dir.path().c_str(), dir_link.c_str()), 0);
  // Links are followed: a link to a file counts as regular, but a dangling link, a link to a
  // directory and a device node do not; null gives 0.
  const std::pair<std::string, int> cases[] = {
      {file, 1},     {link, 1},         {dir.path(), 0},  {dangling, 0},
      {dir_link, 0}, {dir / "none", 0}, {"/dev/null", 0},
  };
  for (const auto& [path, result] : cases) EXPECT_EQ(VLIBCFileIsRegular(path.c_str()), result) << path;
  EXPECT_EQ(VLIBCFileIsRegular(nullptr), 0);
}

}  // namespace
