/*
 * Tests the library's error record, its fixed numeric codes and format macros, the line-appending
 * log writer VLIBCErrLogSet, and the logging macros' line prefixes. A failing call stores a code,
 * a short source name and a line in one process-wide record, and VLIBCErrGet, VLIBCErrFileGet and
 * VLIBCErrLineGet read it back. Each test reads the record right after the call it checks, because
 * any later failing call replaces it. The logging test routes syslog through standard error so
 * that the exact text of each line can be compared.
 */
#include "lib/error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/log.h"
#include "tests/support/files.h"

namespace {

using vorn::test::ReadFile;
using vorn::test::TempDir;

constexpr char kModule[] = "error_test";

// Before any failure, then a failure, then a success that leaves it alone.
// Kept in one test: the record is process-wide.
TEST(ErrorRecord, HoldsTheMostRecentFailureOnly) {
  // These first checks only hold if nothing earlier in this process has set the record.
  EXPECT_EQ(VLIBCErrGet(), 0);
  EXPECT_EQ(VLIBCErrFileGet(), nullptr);
  EXPECT_EQ(VLIBCErrLineGet(), 0);

  // The macro records the line where it is expanded, so the line after this one is taken: if this
  // line is N, VLIBC_ERR_SET sits on N+1.
  const int line = __LINE__ + 1;
  VLIBC_ERR_SET(VLIBC_ERR_PARAM);
  TempDir dir;
  // A successful call between the failure and the reads must leave the record alone.
  ASSERT_EQ(VLIBCErrLogSet((dir.path() + "/log").c_str(), "ok"), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  // The recorded name is the short module name, not the source file's path.
  EXPECT_STREQ(VLIBCErrFileGet(), "error_test");
  EXPECT_EQ(VLIBCErrLineGet(), line);

  char text[64];
  std::snprintf(text, sizeof text, VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
  EXPECT_EQ(std::string(text), "[0x0D00 error_test:" + std::to_string(line) + "]");
}

TEST(ErrorCodes, HaveTheirFixedValues) {
  const std::pair<int, int> codes[] = {
      {VLIBC_ERR_BUFFER_SMALL, 0x0100}, {VLIBC_ERR_OUT_OF_MEMORY, 0x0200}, {VLIBC_ERR_NOT_EXIST, 0x0700},
      {VLIBC_ERR_EXIST, 0x0800},        {VLIBC_ERR_OPEN, 0x0900},          {VLIBC_ERR_READ, 0x0A00},
      {VLIBC_ERR_WRITE, 0x0B00},        {VLIBC_ERR_PARAM, 0x0D00},         {VLIBC_ERR_KEY_NOT_FOUND, 0x2000},
      {VLIBC_ERR_SEEK, 0x2600},         {VLIBC_ERR_STAT, 0x2700},          {VLIBC_ERR_RENAME, 0x2800},
      {VLIBC_ERR_EXEC, 0x2A00},         {VLIBC_ERR_NO_DIR_GIVEN, 0x3100},  {VLIBC_ERR_OFFSET, 0x3200},
      {VLIBC_ERR_CHECKSUM, 0x3800},     {VLIBC_ERR_MKDIR, 0x3C00},         {VLIBC_ERR_JSON, 0x4000},
      {VLIBC_ERR_UNICODE, 0x8000},      {VLIBC_ERR_SYSCALL, 0x8100},       {VLIBC_ERR_FORK, 0x9700},
      {VLIBC_ERR_NOT_DIR, 0xA100},      {VLIBC_ERR_DUMP_SMALL, 0xBF00},    {VLIBC_ERR_WAIT, 0xE300},
  };
  // Every code listed here has a zero low byte; pinning the values keeps them from being
  // renumbered.
  for (const auto& [code, value] : codes) EXPECT_EQ(code, value);
}

TEST(ErrLogSet, CreatesAndAppendsWholeLines) {
  TempDir dir;
  const std::string path = dir.path() + "/update.log";
  ASSERT_EQ(VLIBCErrLogSet(path.c_str(), "Start of the update..."), 0);
  // The second call on the same path appends instead of truncating, and each call ends its text
  // with one newline.
  ASSERT_EQ(VLIBCErrLogSet(path.c_str(), "Start of the update..."), 0);
  EXPECT_EQ(ReadFile(path), "Start of the update...\nStart of the update...\n");
}

TEST(ErrLogSet, RefusesBadArgumentsAndUnopenablePaths) {
  TempDir dir;
  const std::string path = dir.path() + "/log";
  struct Case {
    const char* path;
    const char* text;
    int code;
  } const cases[] = {
      {nullptr, "x", VLIBC_ERR_PARAM},
      {path.c_str(), nullptr, VLIBC_ERR_PARAM},
      {dir.path().c_str(), "x", VLIBC_ERR_OPEN},  // a directory
      {"/nonexistent-dir/log", "x", VLIBC_ERR_OPEN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VLIBCErrLogSet(c.path, c.text), -1);
    EXPECT_EQ(VLIBCErrGet(), c.code);
    // Failures inside the log writer record its own module name, not the caller's.
    EXPECT_STREQ(VLIBCErrFileGet(), "error_log_set");
  }
}

TEST(ErrLogSet, ReportsAFullDevice) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // A short text stays in the stream's buffer; the failure shows when the
  // line cannot be written out, which a text beyond the buffer forces.
  const std::string text(1 << 16, 'x');
  // The text is 65536 bytes.
  EXPECT_EQ(VLIBCErrLogSet("/dev/full", text.c_str()), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE);
}

// The line forms, read back through the C library's copy of each message on
// standard error.
TEST(Log, WritesTheModuleAndLinePrefixes) {
  // LOG_PERROR makes syslog copy each message to standard error, which CaptureStderr collects.
  openlog("vorn-test", LOG_PERROR, LOG_USER);
  testing::internal::CaptureStderr();
  // ENOENT lets %m expand to "No such file or directory"; errno is saved right after the macros to
  // show they leave it as it was.
  errno = ENOENT;
  const int line = __LINE__ + 1;
  VLOG_ERR("Failed to touch '%s': %m", "/x");
  VLOG_PAREN(LOG_ERR, "mounted %d", 1);
  VLOG_PAREN_BARE(LOG_ERR, " bare");
  VLOG_AUTH("setuid(%d) failed", 7);
  VLOG_COLON_BARE(LOG_ERR, "(%s) glued", "Fn");
  const int saved = errno;
  const std::string out = testing::internal::GetCapturedStderr();
  closelog();
  EXPECT_EQ(saved, ENOENT) << "logging must keep errno";
  const std::string l = std::to_string(line);
  const std::string l2 = std::to_string(line + 1);
  const std::string l3 = std::to_string(line + 2);
  const std::string l5 = std::to_string(line + 4);
  // The expected forms: VLOG_ERR gives "module:line text", VLOG_PAREN "module(line): text",
  // VLOG_PAREN_BARE and VLOG_COLON_BARE glue the text straight after "module(line)" or
  // "module:line", and VLOG_AUTH gives "ERROR: " with no module or line.
  EXPECT_NE(out.find("error_test:" + l + " Failed to touch '/x': No such file or directory\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("error_test(" + l2 + "): mounted 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("error_test(" + l3 + ") bare\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR: setuid(7) failed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("error_test:" + l5 + "(Fn) glued\n"), std::string::npos) << out;
}

}  // namespace
