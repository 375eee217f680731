#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error.h"
#include "lib/system/cksum.h"
#include "tests/lib/system/cksum_fixture.h"

namespace {

using vorn::cksumtest::Counting;
using vorn::cksumtest::TempDir;
using vorn::cksumtest::WriteFile;

// The sum of the counting bytes at offset, count of them.
long CountingSum(long offset, long count) {
  long sum = 0;
  for (long i = offset; i < offset + count; ++i) sum += i & 0xFF;
  return sum;
}

// Regular files: where the sample is taken for a requested fourth field, and
// what it adds up to.
TEST(CksumSample, TakesFourBytesAtTheOffsetMovedBackNearTheEnd) {
  TempDir dir;
  struct Case {
    long size;
    long requested;  // fourth field: size plus offset
    long offset;     // where the bytes are read
  } const cases[] = {
      {100, 100, 0},    // offset 0
      {100, 150, 50},   // well inside
      {100, 196, 96},   // the last four bytes exactly
      {100, 197, 93},   // 97: moved back by four
      {100, 199, 95},   // the last byte: moved back by four
      {5, 7, 1},        // 2 is too close to the end and not above 3: size - 4
      {3, 4, 0},        // shorter than four bytes: from the start
      {300, 556, 256},  // the counting bytes start again at 256
  };
  for (const auto& c : cases) {
    const std::string path = dir / ("f" + std::to_string(c.size));
    WriteFile(path, Counting(static_cast<size_t>(c.size)));
    long offset = c.requested;
    long sample = -1;
    long size = -1;
    ASSERT_EQ(VORNCksumSample(path.c_str(), &offset, &sample, &size), 0) << c.size << " " << c.requested;
    EXPECT_EQ(offset, c.offset) << c.size << " " << c.requested;
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(sample, CountingSum(c.offset, std::min(4L, c.size))) << c.size << " " << c.requested;
  }
}

TEST(CksumSample, HighBytesCountAsUnsigned) {
  TempDir dir;
  WriteFile(dir / "ff", std::string(8, '\xFF'));
  long offset = 8;
  long sample = 0;
  long size = 0;
  ASSERT_EQ(VORNCksumSample((dir / "ff").c_str(), &offset, &sample, &size), 0);
  EXPECT_EQ(sample, 4 * 255);
}

// Files without readable content carry fixed values, whatever was asked.
TEST(CksumSample, FixedValuesForDevicesFifosAndEmptyFiles) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mknod((dir / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
  ASSERT_EQ(mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0) << std::strerror(errno);
  struct Case {
    const char* name;
    long offset;
    long sample;
  } const cases[] = {
      {"empty", 0, 2767},
      {"fifo", 51, 1824},
      {"chr", 130, 1814},
      {"blk", 117, 2552},
  };
  for (const auto& c : cases) {
    for (const long requested : {-1L, 0L, 5000L}) {
      long offset = requested;
      long sample = -1;
      long size = -1;
      ASSERT_EQ(VORNCksumSample((dir / c.name).c_str(), &offset, &sample, &size), 0) << c.name;
      EXPECT_EQ(offset, c.offset) << c.name;
      EXPECT_EQ(sample, c.sample) << c.name;
      EXPECT_EQ(size, 0) << c.name;
    }
  }
}

TEST(CksumSample, SymbolicLinkSamplesItsOffset) {
  TempDir dir;
  ASSERT_EQ(symlink("target-of-17-byte", (dir / "link").c_str()), 0);
  long offset = 17 + 5;
  long sample = -1;
  long size = -1;
  ASSERT_EQ(VORNCksumSample((dir / "link").c_str(), &offset, &sample, &size), 0);
  EXPECT_EQ(size, 17);
  EXPECT_EQ(offset, 5);
  EXPECT_EQ(sample, 5);
}

// A failure leaves the caller's values as they were.
TEST(CksumSample, FailuresReturnTheirCodeAndTouchNothing) {
  TempDir dir;
  WriteFile(dir / "f100", Counting(100));
  ASSERT_EQ(symlink("abc", (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    long requested;
    int code;
  } const cases[] = {
      {dir / "missing", 200, VLIBC_ERR_STAT},
      {dir / "f100", 99, VLIBC_ERR_OFFSET},  // fourth field below the size
      {dir / "link", 2, VLIBC_ERR_OFFSET},
      {dir / "f100", 1100, VLIBC_ERR_READ},    // offset past the end: nothing to read
      {dir.path(), 1L << 40, VLIBC_ERR_READ},  // a directory has no bytes
  };
  for (const auto& c : cases) {
    long offset = c.requested;
    long sample = -7;
    long size = -7;
    EXPECT_EQ(VORNCksumSample(c.path.c_str(), &offset, &sample, &size), c.code)
        << c.path << " " << c.requested;
    EXPECT_EQ(VLIBCErrGet(), c.code);
    EXPECT_EQ(offset, c.requested);
    EXPECT_EQ(sample, -7);
    EXPECT_EQ(size, -7);
  }
  long offset = 0;
  EXPECT_EQ(VORNCksumSample(nullptr, &offset, &offset, &offset), VLIBC_ERR_PARAM);
}

// What a writer samples at random, a verifier finds again from the fourth
// field, also where the writer's offset was moved back.
TEST(CksumSample, RandomSampleIsFoundAgainFromTheFourthField) {
  TempDir dir;
  srandom(1);
  for (long size = 1; size <= 12; ++size) {
    const std::string path = dir / ("f" + std::to_string(size));
    WriteFile(path, Counting(static_cast<size_t>(size)));
    for (int round = 0; round < 64; ++round) {
      long offset = -1;
      long sample = 0;
      long sampled = 0;
      ASSERT_EQ(VORNCksumSample(path.c_str(), &offset, &sample, &sampled), 0);
      ASSERT_GE(offset, 0);
      ASSERT_LT(offset, size);
      long again = size + offset;
      long sampleAgain = 0;
      ASSERT_EQ(VORNCksumSample(path.c_str(), &again, &sampleAgain, &sampled), 0);
      EXPECT_EQ(again, offset) << size;
      EXPECT_EQ(sampleAgain, sample) << size;
    }
  }
}

}  // namespace
