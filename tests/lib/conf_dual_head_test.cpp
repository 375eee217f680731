// The dual-head answer and its marker files, inside the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "lib/conf.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::sandbox::Sandbox;

constexpr char kDualHead[] = "/tmp/.dualhead";
constexpr char kNotDualHead[] = "/tmp/.not.dualhead";

TEST(ConfDualHead, MarkersDecideBeforeTheDescription) {
  struct Case {
    const char* name;
    bool dual_marker;
    bool not_dual_marker;
    const char* value;  // support_dual_head; null: no such key
    int answer;
    bool dual_after;
    bool not_dual_after;
  };
  const Case cases[] = {
      {"yes marker", true, false, "no", 1, true, false}, {"no marker", false, true, "yes", 0, false, true},
      {"both markers", true, true, "no", 1, true, true}, {"key yes", false, false, "yes", 1, true, false},
      {"key YES", false, false, "YES", 1, true, false},  {"key no", false, false, "no", 0, false, true},
      {"no key", false, false, nullptr, 0, false, true},
  };
  Sandbox sb;
  vorn::sandbox::Description desc;
  desc.emulator.enabled = false;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sb.Remove(kDualHead);
    (void)sb.Remove(kNotDualHead);
    if (c.dual_marker) {
      ASSERT_TRUE(sb.WriteFile(kDualHead, ""));
    }
    if (c.not_dual_marker) {
      ASSERT_TRUE(sb.WriteFile(kNotDualHead, ""));
    }
    const std::string key = c.value ? std::string("support_dual_head=\"") + c.value + "\"\n" : "";
    ASSERT_TRUE(sb.WriteFile("/etc.defaults/vorninfo.conf", "unique=\"x\"\n" + key));
    EXPECT_EQ(sb.Run([&] { EXPECT_EQ(VORNConfSupportDualHead(), c.answer); }), 0);
    EXPECT_EQ(sb.Exists(kDualHead), c.dual_after);
    EXPECT_EQ(sb.Exists(kNotDualHead), c.not_dual_after);
  }
}

// Once known, the answer stands for the process even when the markers go.
TEST(ConfDualHead, AnswerIsKeptForTheProcess) {
  Sandbox sb;
  vorn::sandbox::Description desc;
  desc.emulator.enabled = false;
  desc.vorninfo = {{"support_dual_head", "yes"}};
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  EXPECT_EQ(sb.Run([] {
    ASSERT_EQ(VORNConfSupportDualHead(), 1);
    ASSERT_EQ(unlink(kDualHead), 0);
    ASSERT_EQ(close(open(kNotDualHead, O_CREAT | O_WRONLY, 0644)), 0);
    EXPECT_EQ(VORNConfSupportDualHead(), 1);
  }),
            0);
}

// A marker that cannot be created (a dangling link in its place, which the
// check does not see as a marker and the touch does not follow) is logged;
// the answer from the key stands.
TEST(ConfDualHead, MarkerThatCannotBeCreated) {
  Sandbox sb;
  vorn::sandbox::Description desc;
  desc.emulator.enabled = false;
  desc.vorninfo = {{"support_dual_head", "yes"}};
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  ASSERT_TRUE(sb.ClearSyslog());
  EXPECT_EQ(sb.Run([] {
    ASSERT_EQ(symlink("/nowhere/marker", kDualHead), 0);
    EXPECT_EQ(VORNConfSupportDualHead(), 1);
    EXPECT_EQ(access("/nowhere/marker", F_OK), -1);
  }),
            0);
  bool logged = false;
  for (const auto& line : sb.SyslogLines()) {
    if (line.text.find("Failed to touch '/tmp/.dualhead'") != std::string::npos) {
      logged = line.priority == LOG_ERR && line.text.rfind("conf_dual_head:", 0) == 0;
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
