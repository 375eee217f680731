/*
 * Checks, in this process and without a sandbox, the parser for one line of the partitioning
 * tool's listing and the argument checks of two disk calls. ParsePartitionLine must take the
 * start, the size and the hexadecimal type id from a line, and must leave its output as it was
 * whenever it refuses the line. RCPartitionConfigs and VORNDiskSysDevicePathGet must reject bad
 * arguments with VLIBC_ERR_PARAM before doing any work, and RCPartitionConfigs must start no child
 * process when it does.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "lib/disk/disk.h"
#include "lib/disk/partition_internal.h"
#include "lib/error.h"

namespace {

using vorn::disk::ParsePartitionLine;
using vorn::disk::PartitionLine;

TEST(PartitionLine, ReadsStartSizeAndTypeId) {
  struct Case {
    const char* line;
    uint64_t start, sectors;
    unsigned type_id;
  };
  // The third field, the end sector, is not returned; the size is the fourth field, e.g. 530082.
  // The type id is read as hexadecimal, so "fd" is 0xfd and "f" is 0xf, and tabs or runs of blanks
  // also separate fields.
  const Case cases[] = {
      {"/dev/sda1 2048 532129 530082 fd Linux raid autodetect\n", 2048, 530082, 0xfd},
      {"/dev/sda5\t\t63  1000\t938 83 Linux\n", 63, 938, 0x83},
      {"  /dev/md0p1 1 2 2 5 Extended", 1, 2, 5},
      {"/dev/sda3 8388608 976773167 968384560 f W95 Ext'd (LBA)\n", 8388608, 968384560, 0xf},
      {"/dev/sdb1 0 0 0 0 Empty\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PartitionLine parsed{};
    ASSERT_TRUE(ParsePartitionLine(c.line, &parsed));
    EXPECT_EQ(parsed.start, c.start);
    EXPECT_EQ(parsed.sectors, c.sectors);
    EXPECT_EQ(parsed.type_id, c.type_id);
  }
}

TEST(PartitionLine, RefusesWhatIsNotAPartitionLine) {
  const char* cases[] = {
      "/dev/sda1 2048 532129 530082 fd\n",  // no blank after the id: the line was cut
      "/dev/sda1 2048 532129 530082 fd",
      "/dev/sda1 2048 532129 530082",
      "/dev/sda1 2048 532129 530082 zz Linux\n",
      "/dev/sda1 20x8 532129 530082 83 Linux\n",
      "/dev/sda1 2048 532129 -5 83 Linux\n",
      "/dev/sda1 2048 532129 99999999999999999999999 83 Linux\n",
      "sfdisk: cannot open /dev/sdz: No such file or directory\n",
      "",
      "\n",
  };
  for (const char* line : cases) {
    // Preset values reveal whether a refused line wrote anything; only the start field is checked.
    PartitionLine parsed{1, 2, 3};
    EXPECT_FALSE(ParsePartitionLine(line, &parsed)) << line;
    EXPECT_EQ(parsed.start, 1u);
  }
}

TEST(PartitionConfigs, BadArgumentsStartNoTool) {
  uint64_t start = 7;
  unsigned type_id = 7;
  for (const int partition : {0, -1}) {
    // The error state is cleared before each call, so the VLIBC_ERR_PARAM read after it comes from
    // that call.
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(RCPartitionConfigs(partition, "/dev/sda", &start, &type_id), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  }
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &type_id), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  EXPECT_EQ(start, 7u);
  EXPECT_EQ(type_id, 7u);
  // No child may remain; errno is cleared so that ECHILD can only come from this waitpid.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SysDevicePath, RefusesAMissingBuffer) {
  char buffer[32];
  // A null buffer, a zero size and a negative size are each refused.
  const std::pair<char*, int> cases[] = {{nullptr, 32}, {buffer, 0}, {buffer, -1}};
  for (const auto& [buf, size] : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORNDiskSysDevicePathGet(buf, size), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  }
}

}  // namespace
