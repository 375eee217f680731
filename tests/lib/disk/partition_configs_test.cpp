// Where a partition lies, as the appliance's partitioning tool reports it:
// on a real partitioned disk image in the sandbox, and with a recording
// stand-in for the tool's answers that a real disk does not give.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/disk/disk.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::sandbox::Partition;
using vorn::sandbox::Sandbox;

// Every child the call started has been waited for.
void ExpectNoChildLeft() {
  // errno is cleared first so that ECHILD must come from this waitpid; a running child or an
  // unwaited one would make it return 0 or a pid instead.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Builds a sandbox partition entry from a start sector, a size in sectors and the type id written
// as hexadecimal text.
Partition Part(uint64_t start, uint64_t sectors, const char* type) {
  Partition p;
  p.start = start;
  p.sectors = sectors;
  p.type = type;
  return p;
}

TEST(PartitionConfigs, PartitionsOfTheSystemDisk) {
  vorn::sandbox::Description desc;
  desc.emulator.enabled = false;
  desc.require_tools = true;
  vorn::sandbox::Disk disk;
  // Partition 3 (type 5) spans sectors 16384 to 24575, and the fourth entry at 18432 lies inside
  // it, so the tool numbers it as logical partition 5 and leaves slot 4 unused.
  disk.partitions = {Part(2048, 4096, "fd"), Part(8192, 2048, "83"), Part(16384, 8192, "5"),
                     Part(18432, 2048, "82")};
  desc.sda = disk;
  Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  EXPECT_EQ(sb.Run([] {
    struct Case {
      int partition;
      const char* disk;
      int64_t sectors;
      uint64_t start;
      unsigned type_id;
    };
    // The disk may be named with or without "/dev/"; an unused slot and a missing disk both give
    // -1.
    const Case cases[] = {
        {1, "/dev/sda", 4096, 2048, 0xfd},  {2, "sda", 2048, 8192, 0x83}, {3, "/dev/sda", 8192, 16384, 0x5},
        {5, "/dev/sda", 2048, 18432, 0x82}, {4, "/dev/sda", -1, 0, 0},  // unused
        {1, "/dev/sdz", -1, 0, 0},                                      // no such disk
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.partition) + " " + c.disk);
      // Presetting 77 shows that a failed lookup leaves both outputs untouched.
      uint64_t start = 77;
      unsigned type_id = 77;
      EXPECT_EQ(RCPartitionConfigs(c.partition, c.disk, &start, &type_id), c.sectors);
      EXPECT_EQ(start, c.sectors < 0 ? 77 : c.start);
      EXPECT_EQ(type_id, c.sectors < 0 ? 77 : c.type_id);
      ExpectNoChildLeft();
    }
  }),
            0);
}

TEST(PartitionConfigs, ToolCallAndItsAnswers) {
  vorn::sandbox::Description desc;
  desc.emulator.enabled = false;
  desc.stand_ins = false;
  desc.require_tools = true;
  // The sfdisk double answers with the text and exit code set per case and records the argv of
  // each call.
  desc.doubles = {"/usr/sbin/sfdisk"};
  Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();

  struct Case {
    const char* output;
    int exit_code;
    int64_t sectors;
  };
  // Only the first output line is parsed, and the exit status is ignored. A line counts only if a
  // blank and a system name follow the type id, so a line that ends at "83" gives -1.
  const Case cases[] = {
      {"/dev/sda2 8192 10239 2048 83 Linux\n", 0, 2048},
      {"/dev/sda2 8192 10239 2048 83 Linux\n", 1, 2048},  // the line counts, not the status
      {"/dev/sda2 8192 10239 2048 83\n", 0, -1},          // no system name after the id
      {"/dev/sda2 8192 10239 2048\n", 0, -1},
      {"Disk /dev/sda: 10 GiB\n/dev/sda2 8192 10239 2048 83 Linux\n", 0, -1},  // only the first line
      {"", 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    vorn::sandbox::DoubleBehaviour answer;
    answer.stdout_text = c.output;
    answer.exit_code = c.exit_code;
    ASSERT_TRUE(sb.SetDouble("sfdisk", answer));
    EXPECT_EQ(sb.Run([&] {
      EXPECT_EQ(RCPartitionConfigs(2, "/dev/sda", nullptr, nullptr), c.sectors);
      ExpectNoChildLeft();
    }),
              0);
  }
  const std::vector<std::string> calls = sb.DoubleCalls("sfdisk");
  // One call per case; the first one shows the argv: the listing is in sectors and limited to
  // partition 2 of the given disk.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_NE(calls[0].find(R"("argv":["/sbin/sfdisk","-l","-uS","-N2","/dev/sda"])"), std::string::npos)
      << calls[0];

  EXPECT_EQ(sb.Run([] {
    EXPECT_EQ(RCPartitionConfigs(0, "/dev/sda", nullptr, nullptr), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, nullptr, nullptr), -1);
  }),
            0);
  // The count has not grown since the cases ran, so partition 0 and a null disk were refused
  // without running the tool.
  EXPECT_EQ(sb.DoubleCalls("sfdisk").size(), std::size(cases)) << "a bad argument started the tool";
}

}  // namespace
