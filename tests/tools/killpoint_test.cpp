// vorn-killpoint's points of reads and closes, and the error numbers it
// lists per point: a copy with dd (which reads and writes, where cp may
// copy in the kernel) in a folder of the test's own, traced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/processes.h"

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using vorn::test::ToolPath;
using vorn::test::ToolResult;
using vorn::test::ToolRun;

// One line of the points file, its number left out.
struct Point {
  std::string what;
  std::string target;
  std::string errnos;  // the fourth column, "-" when there is none
  bool operator==(const Point&) const = default;
};

void PrintTo(const Point& p, std::ostream* os) {
  *os << p.what << " " << p.target << " [" << p.errnos << "]";
}

std::vector<Point> ReadPoints(const std::string& path) {
  std::vector<Point> points;
  for (const std::string& line : vorn::test::Lines(vorn::test::ReadFile(path))) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() >= 3) points.push_back({fields[1], fields[2], fields.size() > 3 ? fields[3] : "-"});
  }
  return points;
}

class KillpointTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the tracer needs root (a PID namespace)";
    if (access(ToolPath("vorn-killpoint").c_str(), X_OK) != 0) GTEST_SKIP() << "vorn-killpoint is not built";
    // The patch's side and the side written, as an update has them.
    ASSERT_EQ(mkdir(patch_.c_str(), 0755), 0);
    vorn::test::WriteFile(source_, "the patch's kernel\n");
  }

  // dd of the source to the target through the tracer with options.
  ToolResult Copy(const std::vector<std::string>& options) {
    ToolRun run;
    run.argv = {ToolPath("vorn-killpoint")};
    run.argv.insert(run.argv.end(), options.begin(), options.end());
    run.argv.insert(run.argv.end(),
                    {"--points", points_, "--", "/bin/dd", "if=" + source_, "of=" + target_, "status=none"});
    return vorn::test::RunTool(run);
  }

  vorn::test::TempDir dir_{"vorn-killpoint-test"};
  const std::string patch_ = dir_ / "patch";
  const std::string source_ = patch_ + "/zImage";
  const std::string target_ = dir_ / "zImage";
  const std::string points_ = dir_ / "points";
};

// The reads of the named folder's files and the close after writing are
// points, each with the error numbers it is meant to fail with; reads of
// other files (the program's libraries) and closes of descriptors only read
// from are not.
TEST_F(KillpointTest, ReadsBelowTheFolderAndClosesAfterWritingArePoints) {
  const ToolResult run = Copy({"--calls", "--reads", patch_ + "/", "--closes", "--with-errnos"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Point> points = ReadPoints(points_);
  EXPECT_THAT(points, Contains(Point{"read", source_, "EIO"}));
  EXPECT_THAT(points, Contains(Point{"openat", target_, "ENOSPC,EROFS"}));
  EXPECT_THAT(points, Contains(Point{"close", target_, "EIO"}));
  for (const Point& point : points) {
    if (point.what.find("read") != std::string::npos) {
      EXPECT_EQ(point.target, source_);
    }
    if (point.what == "close") {
      EXPECT_EQ(point.target, target_);
    }
  }
}

// Without the new options the points are the file-changing calls alone, as
// the kill sweep numbers them, in lines of three columns.
TEST_F(KillpointTest, ReadsAndClosesArePointsOnlyWhenAsked) {
  const ToolResult run = Copy({"--calls"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Point> points = ReadPoints(points_);
  ASSERT_THAT(points, Not(IsEmpty()));
  for (const Point& point : points) {
    EXPECT_NE(point.what, "read");
    EXPECT_NE(point.what, "close");
    EXPECT_EQ(point.errnos, "-");
  }
}

// A close after writing that fails still runs: the data stays written, the
// program hears the error number and says so.
TEST_F(KillpointTest, FailedCloseReportsTheErrorAfterItRan) {
  const ToolResult run =
      Copy({"--calls", "--closes", "--fail-call-match", "close " + target_, "--errno", "EIO"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("failed point"));
  EXPECT_THAT(run.err, HasSubstr("Input/output error"));
  EXPECT_EQ(vorn::test::ReadFile(target_), "the patch's kernel\n");
}

// A read of the patch that fails makes the copy fail with that error.
TEST_F(KillpointTest, FailedReadOfThePatch) {
  const ToolResult run =
      Copy({"--calls", "--reads", patch_, "--fail-call-match", "read " + source_, "--errno", "EIO"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Input/output error"));
}

// A point named by its whole line, with ".XXXXXX" for whatever suffix
// mkstemp gives the name in this run; --nth counts only such lines.
TEST_F(KillpointTest, PointNamedByItsLineWithATemporaryName) {
  ToolRun run;
  const std::string pattern = dir_ / "made.XXXXXX";
  run.argv = {ToolPath("vorn-killpoint"),
              "--calls",
              "--fail-call-line",
              "openat " + pattern,
              "--nth",
              "2",
              "--errno",
              "ENOSPC",
              "--",
              "/bin/sh",
              "-c",
              "mktemp " + pattern + " && mktemp " + pattern + ".more && mktemp " + pattern};
  const ToolResult result = vorn::test::RunTool(run);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("No space left on device"));
  // The first and the one with a longer name were made; the third was not.
  EXPECT_EQ(vorn::test::Lines(result.out).size(), 2u) << result.out;
}

}  // namespace
