// The model's support flags, read from the appliance's description file
// inside the sandbox. Each query runs in a fresh child, so the per-process
// caches start empty there.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "lib/conf.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::sandbox::Sandbox;

// Tests share one sandbox, and an earlier test may have rewritten or removed this file, so each
// test writes it through Describe before querying.
constexpr char kDescription[] = "/etc.defaults/vorninfo.conf";

class ConfSupport : public testing::Test {
 protected:
  // One sandbox serves the whole suite, with the emulator off; if it cannot start, the error text
  // is kept and the pointer is reset, so every test fails in SetUp with that text.
  static void SetUpTestSuite() {
    sandbox_ = std::make_unique<Sandbox>();
    vorn::sandbox::Description desc;
    desc.emulator.enabled = false;
    if (!sandbox_->Start(desc)) {
      error_ = sandbox_->Error();
      sandbox_.reset();
    }
  }
  static void TearDownTestSuite() { sandbox_.reset(); }
  // sb() dereferences the pointer unchecked, so it is reached only after this assertion passes.
  void SetUp() override { ASSERT_NE(sandbox_, nullptr) << error_; }

  static Sandbox& sb() { return *sandbox_; }
  // The whole file is replaced, so no key from an earlier case lingers.
  static void Describe(const std::string& text) { ASSERT_TRUE(sb().WriteFile(kDescription, text)); }

  static std::unique_ptr<Sandbox> sandbox_;
  static std::string error_;
};

std::unique_ptr<Sandbox> ConfSupport::sandbox_;
std::string ConfSupport::error_;

TEST_F(ConfSupport, ValueYesIgnoringCaseAndBlanks) {
  struct Case {
    const char* line;
    int raid;   // supportraid, any case
    int uart2;  // supportuart2, exactly "yes"
  };
  // supportraid takes "yes" in any case, while supportuart2 takes only lowercase; both allow
  // blanks around an unquoted value. "yess" and "yesss" show that a value longer than "yes" is
  // refused. The empty case leaves both keys with no "=" at all.
  const Case cases[] = {
      {"=\"yes\"", 1, 1},  {"=\"YES\"", 1, 0},   {"=\"Yes\"", 1, 0}, {"=yes ", 1, 1}, {"= yes\t", 1, 1},
      {"=\"yess\"", 0, 0}, {"=\"yesss\"", 0, 0}, {"=\"no\"", 0, 0},  {"=\"\"", 0, 0}, {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Both keys get the same suffix, so one case checks both comparisons.
    Describe(std::string("supportraid") + c.line + "\nsupportuart2" + c.line + "\n");
    EXPECT_EQ(sb().Run([&] {
      EXPECT_EQ(VORNConfSupportRaid(), c.raid);
      EXPECT_EQ(VORNConfSupportGet("supportraid"), c.raid);
      EXPECT_EQ(VORNConfSupportUart2(), c.uart2);
    }),
              0);
  }
}

TEST_F(ConfSupport, EachFlagReadsItsOwnKey) {
  Describe("mobidock=\"yes\"\nsupportsas=\"yes\"\nsupportraid=\"no\"\nsupport_emmc_boot=\"YES\"\n");
  EXPECT_EQ(sb().Run([] {
    EXPECT_EQ(VORNConfIsMobidock(), 1);
    EXPECT_EQ(VORNConfSupportSas(), 1);
    EXPECT_EQ(VORNConfSupportRaid(), 0);
    EXPECT_EQ(VORNConfSupportUart2(), 0);
    // "YES" gives 1 through the generic getter, which compares without case; a missing key and a
    // null key both give 0.
    EXPECT_EQ(VORNConfSupportGet("support_emmc_boot"), 1);
    EXPECT_EQ(VORNConfSupportGet("missing_key"), 0);
    EXPECT_EQ(VORNConfSupportGet(nullptr), 0);
  }),
            0);
}

// The cached flags keep the answer of their first call for the process.
TEST_F(ConfSupport, CachedFlagsAreReadOncePerProcess) {
  Describe("mobidock=yes\nsupportraid=yes\nsupportsas=yes\nsupportuart2=yes\n");
  EXPECT_EQ(sb().Run([] {
    ASSERT_EQ(VORNConfIsMobidock() + VORNConfSupportRaid() + VORNConfSupportSas() + VORNConfSupportUart2(),
              4);
    // After the file is rewritten, the four cached flags keep their first answers, but
    // VORNConfSupportGet reads the file again and gives 0.
    std::ofstream(kDescription) << "mobidock=no\nsupportraid=no\nsupportsas=no\nsupportuart2=no\n";
    EXPECT_EQ(VORNConfIsMobidock(), 1);
    EXPECT_EQ(VORNConfSupportRaid(), 1);
    EXPECT_EQ(VORNConfSupportSas(), 1);
    EXPECT_EQ(VORNConfSupportUart2(), 1);
    EXPECT_EQ(VORNConfSupportGet("supportraid"), 0);
  }),
            0);
}

TEST_F(ConfSupport, NoDescriptionFileMeansNotSupported) {
  (void)sb().Remove(kDescription);
  ASSERT_FALSE(sb().Exists(kDescription));
  EXPECT_EQ(sb().Run([] {
    EXPECT_EQ(VORNConfSupportRaid(), 0);
    EXPECT_EQ(VORNConfSupportUart2(), 0);
    EXPECT_EQ(VORNConfSupportGet("supportraid"), 0);
  }),
            0);
}

}  // namespace
