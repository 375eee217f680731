/*
 * Checks the vorn-sfdisk tool's listing of DOS partition tables against the host's own sfdisk.
 * Each test makes a sparse image file and partitions it with the host's sfdisk from a script.
 * Where whole lines are compared, the expected ones are built from the host tool's JSON dump of
 * the same image. Further tests cover the accepted argument forms, partition names on disks whose
 * names end in a digit, refusals with their messages, and a chain of extended boot records that is
 * made to loop by editing the image in place.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tests/support/processes.h"

namespace {

using vorn::test::RunTool;
using vorn::test::TempDir;
using vorn::test::ToolPath;
using vorn::test::ToolResult;
using vorn::test::ToolRun;
using vorn::test::WriteFile;

constexpr char kHostSfdisk[] = "/usr/sbin/sfdisk";

// The program becomes argv[0] and the arguments follow it; a stdin_fd of -1 is passed through
// unchanged.
ToolResult Run(const std::string& program, const std::vector<std::string>& args, int stdin_fd = -1) {
  ToolRun run;
  run.argv = {program};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.stdin_fd = stdin_fd;
  return RunTool(run);
}

ToolResult VornSfdisk(const std::vector<std::string>& args) { return Run(ToolPath("vorn-sfdisk"), args); }

// A sparse disk image partitioned by the host's own sfdisk from a script.
void MakeImage(const std::string& path, uint64_t bytes, const std::string& script) {
  // ftruncate sets the size without writing any data, so even the 3 GiB images take little disk
  // space.
  const vorn::UniqueFd image(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(image);
  ASSERT_EQ(ftruncate(image.get(), static_cast<off_t>(bytes)), 0);
  // The script is written next to the image, under its name with .script appended, and fed in on
  // standard input. Its header asks for a DOS label and sector units; --no-reread keeps sfdisk
  // from asking the kernel to reread a plain file.
  WriteFile(path + ".script", "label: dos\nunit: sectors\n" + script);
  const vorn::UniqueFd in(open((path + ".script").c_str(), O_RDONLY));
  const ToolResult r = Run(kHostSfdisk, {"-q", "--no-reread", path}, in.get());
  ASSERT_EQ(r.status, 0) << r.err;
}

// System names keyed by the type id as the host's JSON prints it; at() below throws for an id
// missing here, so every type used in kLayouts needs an entry.
const std::map<std::string, std::string> kSystemNames = {
    {"83", "Linux"},
    {"82", "Linux swap / Solaris"},
    {"fd", "Linux raid autodetect"},
    {"5", "Extended"},
    {"f", "W95 Ext'd (LBA)"},
    {"c", "W95 FAT32 (LBA)"},
    {"7", "HPFS/NTFS/exFAT"},
    {"8e", "Linux LVM"},
    {"ee", "GPT"},
};

// The lines the appliance's tool prints, built from how the host's sfdisk
// reads the same table (its JSON dump), one per partition number.
std::map<int, std::string> ExpectedLines(const std::string& image) {
  std::map<int, std::string> lines;
  const ToolResult r = Run(kHostSfdisk, {"--json", image});
  EXPECT_EQ(r.status, 0) << r.err;
  // On a parse failure or a missing key the test fails and an empty map is returned, which the
  // caller's ASSERT then rejects.
  json_object* root = json_tokener_parse(r.out.c_str());
  json_object *table = nullptr, *parts = nullptr;
  if (root == nullptr || !json_object_object_get_ex(root, "partitiontable", &table) ||
      !json_object_object_get_ex(table, "partitions", &parts)) {
    ADD_FAILURE() << "unexpected sfdisk --json output: " << r.out;
    json_object_put(root);
    return lines;
  }
  for (size_t i = 0; i < json_object_array_length(parts); ++i) {
    json_object* p = json_object_array_get_idx(parts, i);
    json_object *node, *start, *size, *type;
    json_object_object_get_ex(p, "node", &node);
    json_object_object_get_ex(p, "start", &start);
    json_object_object_get_ex(p, "size", &size);
    json_object_object_get_ex(p, "type", &type);
    const std::string name = json_object_get_string(node);
    const int64_t first = json_object_get_int64(start);
    const int64_t sectors = json_object_get_int64(size);
    const std::string id = json_object_get_string(type);
    // The partition number is whatever follows the image path in the node name, so image + "5"
    // gives 5. The last sector is start + size - 1, so 2048 with 530082 sectors ends at 532129.
    // The map keeps the lines in ascending number order.
    lines[std::stoi(name.substr(image.size()))] =
        name + " " + std::to_string(first) + " " + std::to_string(first + sectors - 1) + " " +
        std::to_string(sectors) + " " + id + " " + kSystemNames.at(id);
  }
  json_object_put(root);
  return lines;
}

struct Layout {
  const char* name;
  uint64_t bytes;
  const char* script;
};

// Sizes are written as shifts: 3ull << 30 is 3 GiB, 64 << 20 is 64 MiB and 16 << 20 is 16 MiB. The
// middle two layouts nest logical partitions inside a type f or type 5 entry, and the last layout
// has a single entry of type ee.
const Layout kLayouts[] = {
    {"system disk", 3ull << 30,
     "start=2048, size=530082, type=fd\nstart=534528, size=4194304, type=82\n"
     "start=4728832, size=1000000, type=83\n"},
    {"logical partitions in an LBA extended one", 64 << 20,
     "start=2048, size=4096, type=fd, bootable\nstart=8192, size=4096, type=82\n"
     "start=16384, size=65536, type=f\nstart=18432, size=4096, type=83\nstart=24576, size=8192, type=8e\n"},
    {"three logical partitions in a plain extended one", 64 << 20,
     "start=2048, size=40960, type=5\nstart=4096, size=2048, type=c\nstart=8192, size=2048, type=7\n"
     "start=12288, size=4096, type=83\n"},
    {"protective entry", 16 << 20, "start=1, size=32767, type=ee\n"},
};

TEST(Sfdisk, ListsEveryPartitionAsTheHostToolReadsIt) {
  TempDir dir;
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::string image = dir / "disk";
    MakeImage(image, layout.bytes, layout.script);
    // The whole listing must equal the expected lines joined in number order, and each -N
    // selection must print only its own line.
    const std::map<int, std::string> expected = ExpectedLines(image);
    ASSERT_FALSE(expected.empty());
    std::string all;
    for (const auto& [number, line] : expected) all += line + "\n";
    ToolResult r = VornSfdisk({"-l", "-uS", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, all);
    EXPECT_EQ(r.err, "");
    for (const auto& [number, line] : expected) {
      r = VornSfdisk({"-l", "-uS", "-N" + std::to_string(number), image});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, line + "\n");
    }
  }
}

TEST(Sfdisk, SelectsOnePartitionInEveryArgumentForm) {
  TempDir dir;
  const std::string image = dir / "sda";
  MakeImage(image, 3ull << 30, kLayouts[0].script);
  const std::string line = image + "1 2048 532129 530082 fd Linux raid autodetect\n";
  // Split, joined and reordered options, a separate -N value and a -- before the disk must all
  // select partition 1.
  const std::vector<std::vector<std::string>> forms = {
      {"-l", "-uS", "-N1", image},     {"-l", "-uS", "-N", "1", image},   {"-luS", "-N1", image},
      {"-l", "-u", "S", "-N1", image}, {"-N1", "-uS", "-l", "--", image},
  };
  for (const auto& args : forms) {
    const ToolResult r = VornSfdisk(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.out, line) << testing::PrintToString(args);
  }
}

TEST(Sfdisk, DiskNamesEndingInADigitGetAPBeforeTheNumber) {
  TempDir dir;
  const std::string image = dir / "md0";
  MakeImage(image, 16 << 20, "start=2048, size=4096, type=83\n");
  const ToolResult r = VornSfdisk({"-l", "-uS", image});
  EXPECT_EQ(r.status, 0) << r.err;
  // md0 ends in a digit, so partition 1 is named md0p1; it ends at 2048 + 4096 - 1 = 6143.
  EXPECT_EQ(r.out, image + "p1 2048 6143 4096 83 Linux\n");
}

TEST(Sfdisk, RefusesBadRequestsWithAMessage) {
  TempDir dir;
  const std::string image = dir / "sda";
  MakeImage(image, 3ull << 30, kLayouts[0].script);
  const std::string blank = dir / "blank";
  // 4096 zero bytes hold no DOS partition table.
  WriteFile(blank, std::string(4096, '\0'));
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  // The system disk has three primary partitions, so -N4 and -N9 name ones that are not there.
  // Every refusal must exit non-zero, print nothing on stdout and name the problem on stderr.
  const std::vector<Refusal> refusals = {
      {{"-l", "-uS", "-N4", image}, "partition 4 does not exist"},
      {{"-l", "-uS", "-N9", image}, "partition 9 does not exist"},
      {{"-l", "-uS", "-N0", image}, "bad partition number"},
      {{"-l", "-uS", "-Nx", image}, "bad partition number"},
      {{"-l", "-uS", dir / "missing"}, "cannot open"},
      {{"-l", "-uS", blank}, "no DOS partition table"},
      {{"-uS", "-N1", image}, "only listing"},
      {{"-l", "-N1", image}, "only sector units"},
      {{"-l", "-uC", image}, "only sector units"},
      {{"-l", "-uS", "-x", image}, "unsupported option -x"},
      {{"-l", "-uS", "-N"}, "needs a value"},
      {{"-l", "-uS"}, "exactly one disk"},
      {{"-l", "-uS", image, image}, "exactly one disk"},
  };
  for (const auto& [args, message] : refusals) {
    const ToolResult r = VornSfdisk(args);
    EXPECT_NE(r.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_NE(r.err.find(message), std::string::npos) << testing::PrintToString(args) << ": " << r.err;
  }
}

// A chain of extended boot records that loops back on itself would keep a
// naive reader going forever; the partitions before the loop still count.
TEST(Sfdisk, LogicalChainThatLoopsEndsWithAWarning) {
  TempDir dir;
  const std::string image = dir / "sdb";
  MakeImage(image, 64 << 20, kLayouts[1].script);
  const vorn::UniqueFd fd(open(image.c_str(), O_RDWR));
  ASSERT_TRUE(fd);
  // In the second layout the extended partition starts at sector 16384, where its first extended
  // boot record lies.
  constexpr uint32_t kExtended = 16384;
  unsigned char link[16];
  // DOS table entries start at byte 446 of the sector and take 16 bytes each, so the second entry
  // is the link to the next record. Bytes 8 to 11 of an entry hold its start in little-endian
  // order, relative to the extended partition.
  ASSERT_EQ(pread(fd.get(), link, sizeof link, kExtended * 512 + 446 + 16), 16);
  const uint32_t second =
      kExtended + (link[8] | link[9] << 8 | link[10] << 16 | static_cast<uint32_t>(link[11]) << 24);
  ASSERT_GT(second, kExtended);
  // The second record's link now names the second record itself.
  ASSERT_EQ(pwrite(fd.get(), link, sizeof link, static_cast<off_t>(second) * 512 + 446 + 16), 16);

  const ToolResult r = VornSfdisk({"-l", "-uS", image});
  EXPECT_EQ(r.status, 0) << r.err;
  // Primary partitions 1 to 3 and logical partitions 5 and 6 are still listed, 6 coming from the
  // record that now links to itself; the reader stops there with a warning and a zero status.
  EXPECT_EQ(r.out, image + "1 2048 6143 4096 fd Linux raid autodetect\n" + image +
                       "2 8192 12287 4096 82 Linux swap / Solaris\n" + image +
                       "3 16384 81919 65536 f W95 Ext'd (LBA)\n" + image + "5 18432 22527 4096 83 Linux\n" +
                       image + "6 24576 32767 8192 8e Linux LVM\n");
  EXPECT_NE(r.err.find("logical partitions after it are ignored"), std::string::npos) << r.err;
}

}  // namespace
