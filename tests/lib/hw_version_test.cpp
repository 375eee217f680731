// The hardware version as the sandbox's emulated kernel file serves it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error.h"
#include "lib/hw.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::sandbox::Sandbox;

// Only the first line is kept, with everything from its first "-j" on removed; a line without the
// tag keeps its line feed. The line is cut to size - 1 bytes before the tag is looked for, so
// "VS920+-j1\n" with size 5 gives "VS92".
TEST(HwVersion, FirstLineCutAtTheBuildTag) {
  struct Case {
    const char* served;
    int size;
    const char* expected;
  };
  const Case cases[] = {
      {"VS920+-j12345\n", 64, "VS920+"},
      {"VS920+\n", 64, "VS920+\n"},
      {"VS920+\nsecond line\n", 64, "VS920+\n"},
      {"VS920+-jA-jB\n", 64, "VS920+"},
      {"VS920+-j1\n", 5, "VS92"},  // the line is cut to the buffer first
      {"-j9\n", 64, ""},
  };
  Sandbox sb;
  ASSERT_TRUE(sb.Start(vorn::sandbox::Description{})) << sb.Error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.served);
    ASSERT_TRUE(sb.SetHwVersion(c.served));
    EXPECT_EQ(sb.Run([&] {
      char buffer[64];
      // The 'Z' fill shows which bytes the call writes.
      std::memset(buffer, 'Z', sizeof buffer);
      ASSERT_EQ(VORNHwVersionGet(buffer, c.size), 0);
      EXPECT_STREQ(buffer, c.expected);
      for (int i = static_cast<int>(std::strlen(c.expected)); i < c.size; ++i)
        ASSERT_EQ(buffer[i], '\0') << i;
      // With a size under 64 the byte at index size stays 'Z', so nothing is written past the
      // given size.
      EXPECT_EQ(buffer[c.size < 64 ? c.size : 63], c.size < 64 ? 'Z' : '\0');
    }),
              0);
  }
}

// A null buffer or a zero size is a parameter error, an empty served file a read error; each
// returns -1 and leaves the buffer as it was.
TEST(HwVersion, FailuresLeaveTheBufferAlone) {
  Sandbox sb;
  vorn::sandbox::Description desc;
  desc.emulator.hw_version = "";  // served empty: no line
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  EXPECT_EQ(sb.Run([] {
    char buffer[16] = "untouched";
    struct Case {
      char* buf;
      int size;
      int code;
    };
    const Case cases[] = {
        {nullptr, 16, VLIBC_ERR_PARAM}, {buffer, 0, VLIBC_ERR_PARAM}, {buffer, 16, VLIBC_ERR_READ}};
    for (const Case& c : cases) {
      EXPECT_EQ(VORNHwVersionGet(c.buf, c.size), -1);
      EXPECT_EQ(VLIBCErrGet(), c.code);
    }
    EXPECT_STREQ(buffer, "untouched");
  }),
            0);
}

}  // namespace
