// The flash update of raw MTD partitions: the erase-block plans of both
// forms, the size adjustment, backup, update and rollback of the MSys flash,
// and the copy and verify loops.
//
// No MTD driver is at hand. The device emulator serves flash partitions at
// "/dev/mtd<i>" in the appliance sandbox: fixed-size nodes that keep the
// bytes a shorter image leaves, as the flash does, and that answer the
// geometry query through the kernel. The three MSys partitioning requests
// cannot reach that emulator (the kernel carries only the bytes a request
// number encodes), so a small in-process driver answers them, records what it
// was asked and, on emulated flash, erases and resizes the emulator's
// partitions as the driver would. Where the MSys nodes are plain files in
// the sandbox, that driver alone stands for the flash.
#include "updater/mtd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/updater_sandbox.h"
#include "tools/sandbox/sandbox.h"
#include "updater/mtd_internal.h"
#include "updater/updater.h"

namespace {

namespace sb = vorn::sandbox;
namespace mtd = vorn::updater::mtd;
using vorn::test::WriteFile;

constexpr int64_t E = UPDT_MSYS_ERASE_BLOCK;

// Compares file contents without printing them: sizes and the first
// differing offset tell enough.
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                     << ", first difference at " << at;
}

// Bytes that differ from one position to the next, so that a shifted or
// partial copy shows.
std::string Pattern(size_t size, int seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 31) % 251);
  return text;
}

// One partition of the test flash: name, image file, size in erase blocks
// and the data length the driver reports.
struct Part {
  const char* name;
  const char* file;
  uint32_t blocks;
  uint32_t datalen;
};

// The boot image table describes the given partitions, in their order.
void UseParts(const std::vector<Part>& parts) {
  PATCHINFO* info = UPDTMtdPatchInfoGet();
  for (int i = 0; i < UPDT_PATCHINFO_COUNT; ++i) {
    info[i] = PATCHINFO{};
    info[i].part = parts[static_cast<size_t>(i)].name;
    info[i].file = parts[static_cast<size_t>(i)].file;
  }
}

std::vector<MTD_FIS_ENTRY> FisTable(const std::vector<Part>& parts) {
  std::vector<MTD_FIS_ENTRY> table(parts.size());
  uint32_t base = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::snprintf(table[i].name, sizeof table[i].name, "%s", parts[i].name);
    table[i].flash_base = base;
    table[i].size = static_cast<uint32_t>(parts[i].blocks * E);
    table[i].data_length = parts[i].datalen;
    base += table[i].size;
  }
  return table;
}

void SetUpdateDir(const std::string& dir) {
  std::snprintf(UPDTSettingsGet()->szUpdateDir, sizeof UPDTSettingsGet()->szUpdateDir, "%s", dir.c_str());
}

// The MSys driver as the tests see it.
struct FakeFlash {
  bool emulated = false;  // the partitions are the device emulator's
  int fail_errno = 0;     // every request fails with it when set
  uint32_t pairs[16] = {};
  std::vector<int> formats;
  std::vector<std::vector<uint32_t>> partitionings;
};
FakeFlash g_flash;

// The emulator's copy of partition i, seen from inside the sandbox.
std::string EmulatedPartition(size_t i) {
  return std::string(sb::kEmulatorState) + "/mtd/mtd" + std::to_string(i);
}

// Answers the three MSys requests as the appliance driver does: erased flash
// reads as 0xFF, and on emulated flash the partitions take their new sizes.
int FakeMSysRequest(int, unsigned long request, uintptr_t arg) {
  if (g_flash.fail_errno != 0) return errno = g_flash.fail_errno, -1;
  switch (request) {
    case 0x40044D18:  // format: the block count is the argument itself
      g_flash.formats.push_back(static_cast<int>(arg));
      for (size_t i = 0; g_flash.emulated && i < 8; ++i) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(EmulatedPartition(i), ec);
        if (!ec) WriteFile(EmulatedPartition(i), std::string(size, '\xFF'));
      }
      return 0;
    case 0x40084D19: {  // set sizes: eight block counts
      const auto* blocks = reinterpret_cast<const uint32_t*>(arg);
      g_flash.partitionings.emplace_back(blocks, blocks + 8);
      for (size_t i = 0; g_flash.emulated && i < 8; ++i)
        WriteFile(EmulatedPartition(i), std::string(blocks[i] * E, '\xFF'));
      return 0;
    }
    case 0x80084D1A:  // get sizes: eight (size, data length) pairs
      std::memcpy(reinterpret_cast<uint32_t*>(arg), g_flash.pairs, sizeof g_flash.pairs);
      return 0;
  }
  return errno = ENOTTY, -1;
}

using vorn::test::ReadFile;
using vorn::test::TempDir;

// A RedBoot flash of 18 erase blocks with the FIS directory at its end.
const std::vector<Part> kRedBootFlash = {
    {"RedBoot", "redboot.bin", 2, 40000},
    {"zImage", "zImage", 4, 50000},
    {"rd.gz", "rd.gz", 4, 3},
    {"vendor", "vender", 1, 100},
    {"RedBoot.msys", "RedBoot.msys", 2, 0},
    {"user", "user.img", 3, 0},
    {"RedBoot Config", "redboot.cfg", 1, 10},
    {"FIS Directory", "fis.bin", 1, 256},
};

// Tests inside the appliance sandbox, where "/dev/mtd<i>", "/tmp" and the
// progress file are the sandbox's own.
class MtdSandboxTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!sb::CanRun(&why)) GTEST_SKIP() << "no appliance sandbox here: " << why;
    sb::Description desc;
    desc.emulator.enabled = false;
    desc.stand_ins = false;  // the plain cksum of the flash comparison
    Describe(desc);
    ASSERT_TRUE(sb_.Start(desc)) << sb_.Error();
  }
  virtual void Describe(sb::Description&) {}

  std::vector<std::string> MtdLog() { return vorn::test::LogTexts(sb_.SyslogLines(), "mtd"); }

  bool Logged(const std::string& text) {
    for (const std::string& line : MtdLog()) {
      if (line == text) return true;
    }
    return false;
  }

  // Whole lines of the module, each with its line number written as "N".
  std::vector<std::string> MtdLines() {
    std::vector<std::string> lines;
    for (const sb::SyslogLine& line : sb_.SyslogLines()) {
      if (line.priority != LOG_ERR || line.text.rfind("mtd:", 0) != 0) continue;
      const size_t end = line.text.find_first_not_of("0123456789", 4);
      if (end != 4 && end != std::string::npos) lines.push_back("mtd:N" + line.text.substr(end));
    }
    return lines;
  }
  bool LoggedLine(const std::string& text) {
    const std::vector<std::string> lines = MtdLines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  bool LoggedEnd(const std::string& text) {
    for (const std::string& line : MtdLog()) {
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
        return true;
    }
    return false;
  }

  std::string Progress() { return sb_.ReadFile("/tmp/update.progress").value_or("<none>").substr(0, 7); }

  sb::Sandbox sb_;
};

// The RedBoot flash above as the device emulator serves it, its FIS
// directory at "/dev/mtd7": the geometry comes from the emulator through the
// kernel, as from a flash driver.
class RedBootFlashTest : public MtdSandboxTest {
 protected:
  void Describe(sb::Description& desc) override {
    desc.emulator.enabled = true;
    desc.require_tools = true;
    for (size_t i = 0; i < kRedBootFlash.size(); ++i)
      desc.emulator.mtd.push_back(Pattern(kRedBootFlash[i].blocks * E, static_cast<int>(i)));
  }
};

constexpr char kRedBootUpdate[] = "/tmp/update";

// Inside the sandbox: the plan of the RedBoot flash for a patch that starts
// without images.
struct RedBootPlan {
  std::vector<MTD_FIS_ENTRY> table = FisTable(kRedBootFlash);

  RedBootPlan() {
    std::filesystem::remove_all(kRedBootUpdate);
    EXPECT_EQ(mkdir(kRedBootUpdate, 0755), 0);
    SetUpdateDir(kRedBootUpdate);
    const MTD_DEVICE devices[] = {{"FIS Directory", "/dev/mtd7"}, {nullptr, nullptr}};
    EXPECT_EQ(UPDTMtdDeviceTableSet(devices), 1);
    UseParts(kRedBootFlash);
  }
  void Image(const char* file, int64_t size) {
    WriteFile(std::string(kRedBootUpdate) + "/" + file, Pattern(static_cast<size_t>(size), 1));
  }
  int Make() { return UPDTInitPatchInfo(table.data(), static_cast<int>(table.size())); }
};

TEST_F(RedBootFlashTest, ImagesAreCountedInEraseBlocks) {
  ASSERT_EQ(sb_.Run([] {
    RedBootPlan plan;
    struct Case {
      const char* name;
      int64_t image;  // -1: the patch has no zImage
      int64_t datalen;
      int balance;
      int fneedupdate;
    };
    const Case cases[] = {
        {"exactly three blocks in four", 3 * E, 3 * E, 1, 1},
        {"one byte more", 3 * E + 1, 3 * E + 1, 0, 1},
        {"too large for the partition", 5 * E, 5 * E, -1, 1},
        {"no image: the partition as it is", -1, 50000, 0, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove(std::string(kRedBootUpdate) + "/zImage");
      if (c.image >= 0) plan.Image("zImage", c.image);
      ASSERT_EQ(plan.Make(), 0);
      const PATCHINFO& z = UPDTMtdPatchInfoGet()[1];
      EXPECT_EQ(z.start, 2 * E);
      EXPECT_EQ(z.size, 4 * E);
      EXPECT_EQ(z.datalen, c.datalen);
      EXPECT_EQ(z.balance, c.balance);
      EXPECT_EQ(z.nadjust, 0);
      EXPECT_EQ(z.fneedupdate, c.fneedupdate);
    }
    // The partitions the patch does not touch count what they hold.
    const PATCHINFO* info = UPDTMtdPatchInfoGet();
    EXPECT_EQ(info[0].balance, 2 - 3);  // 40000 bytes need three blocks
    EXPECT_EQ(info[2].balance, 4 - 1);
    EXPECT_EQ(info[5].balance, 3);
    EXPECT_EQ(info[7].start, 17 * E);
    for (int i = 0; i < UPDT_PATCHINFO_COUNT; ++i) {
      if (i != 1) {
        EXPECT_EQ(info[i].fneedupdate, 0) << i;
      }
    }

    // Images that take every erase block of the flash, and no more, fit.
    plan.Image("zImage", 10 * E);
    plan.Image("rd.gz", 8 * E);
    EXPECT_EQ(plan.Make(), 0);
  }),
            0);
  // The erase block came from the flash driver of the FIS directory.
  const std::vector<std::string> requests = sb_.MtdLog();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].rfind("mtd7 0x80204D01 ", 0), 0u) << requests[0];
}

TEST_F(RedBootFlashTest, PlansThatCannotBeMade) {
  ASSERT_EQ(sb_.Run([] {
    const std::string geometry = std::string(sb::kEmulatorState) + "/mtd/geometry";
    struct Case {
      const char* name;
      std::function<void(RedBootPlan&)> arrange;
    };
    const Case cases[] = {
        {"images beyond the flash",
         [](RedBootPlan& p) {
           p.Image("zImage", 10 * E);
           p.Image("rd.gz", 8 * E + 1);
         }},
        {"unknown partition in the boot image table",
         [](RedBootPlan&) { UPDTMtdPatchInfoGet()[3].part = "nand"; }},
        {"no device for the FIS directory", [](RedBootPlan&) { (void)UPDTMtdDeviceTableSet(nullptr); }},
        {"the device is no flash",
         [](RedBootPlan&) {
           WriteFile("/tmp/fis-node", "");
           const MTD_DEVICE devices[] = {{"FIS Directory", "/tmp/fis-node"}, {nullptr, nullptr}};
           ASSERT_EQ(UPDTMtdDeviceTableSet(devices), 1);
         }},
        {"the driver fails", [&](RedBootPlan&) { WriteFile(geometry, "not a geometry\n"); }},
        {"erase block size 0", [&](RedBootPlan&) { WriteFile(geometry, "3 1024 0 1 0\n"); }},
        {"FIS directory before RedBoot", [](RedBootPlan& p) { p.table[0].flash_base = 20 * E; }},
        {"FIS directory of size 0", [](RedBootPlan& p) { p.table[7].size = 0; }},
        {"no RedBoot entry", [](RedBootPlan& p) { std::snprintf(p.table[0].name, 16, "Boot"); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove(geometry);
      RedBootPlan plan;
      c.arrange(plan);
      EXPECT_EQ(plan.Make(), -1);
    }
    RedBootPlan plan;
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, 8), -1);
    EXPECT_EQ(UPDTInitPatchInfo(plan.table.data(), 0), -1);
  }),
            0);
  EXPECT_TRUE(LoggedEnd("): gEraseBlockSize == 0"));
  EXPECT_TRUE(LoggedEnd("): fail to get mtd size, errno = 25"));  // ENOTTY from the kernel
  EXPECT_TRUE(LoggedEnd("): fail to get mtd size, errno = 5"));   // EIO from the driver
}

TEST_F(RedBootFlashTest, GeometryOfTheNode) {
  ASSERT_EQ(sb_.Run([] {
    mtd_info_user info;
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(VORNMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info), 0);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.erasesize, E);
    EXPECT_EQ(info.size, 4 * E);

    // A node that does not answer leaves the record zeroed.
    WriteFile("/tmp/node", "");
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(VORNMTDGetDeviceInfo("/tmp/node", &info, sizeof info), -1);
    EXPECT_EQ(info.type, 0);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.erasesize, 0u);
    EXPECT_EQ(info.padding, 0u);

    EXPECT_EQ(VORNMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info - 1), -1);
    EXPECT_EQ(VORNMTDGetDeviceInfo(nullptr, &info, sizeof info), -1);
    EXPECT_EQ(VORNMTDGetDeviceInfo("/tmp/none", &info, sizeof info), -1);
  }),
            0);
  EXPECT_EQ(sb_.MtdLog().size(), 1u);
}

PATCHINFO Record(const char* part, int balance, uint32_t start = 0, uint32_t size = 0) {
  PATCHINFO p{};
  p.part = part;
  p.file = part;
  p.balance = balance;
  p.start = start;
  p.size = size;
  return p;
}

struct Moved {
  int balance, nadjust;
  bool operator==(const Moved&) const = default;
};

std::vector<Moved> Balances(const std::vector<PATCHINFO>& records) {
  std::vector<Moved> out;
  for (const PATCHINFO& p : records) out.push_back({p.balance, p.nadjust});
  return out;
}

std::ostream& operator<<(std::ostream& out, const Moved& m) {
  return out << "{" << m.balance << "," << m.nadjust << "}";
}

TEST(MtdAdjust, BlocksComeFromTheFirstRecordWithTheMostToSpare) {
  struct Case {
    const char* name;
    std::vector<PATCHINFO> records;
    int result;
    std::vector<Moved> after;
  };
  const std::vector<Case> cases = {
      {"the donor changes as balances even out",
       {Record("zImage", -2), Record("rd.gz", 1), Record("user", 3), Record("vendor", 9),
        Record("RedBoot.msys", 9), Record("app", 3)},
       0,
       {{0, 2}, {1, 0}, {2, -1}, {9, 0}, {9, 0}, {2, -1}}},
      {"never from the fixed partitions or RedBoot.msys",
       {Record("zImage", -1), Record("VENDOR", 4), Record("redboot config", 4), Record("FIS Directory", 4),
        Record("RedBoot.msys", 4), Record("rd.gz", 1)},
       0,
       {{0, 1}, {4, 0}, {4, 0}, {4, 0}, {4, 0}, {0, -1}}},
      {"two records short and one block to spare",
       {Record("zImage", -1), Record("rd.gz", -1), Record("user", 1)},
       -1,
       {{0, 1}, {-1, 0}, {0, -1}}},
      {"nothing to give", {Record("zImage", -1), Record("vendor", 5)}, -1, {{-1, 0}, {5, 0}}},
      // The fixed partitions are never resized: blocks given them would not be there.
      {"a fixed partition short of blocks",
       {Record("zImage", -1), Record("vendor", -1), Record("user", 5)},
       -1,
       {{-1, 0}, {-1, 0}, {5, 0}}},
      {"FIS directory short of blocks",
       {Record("user", 5), Record("fis directory", -2)},
       -1,
       {{5, 0}, {-2, 0}}},
      {"nobody short", {Record("zImage", 0), Record("rd.gz", 2)}, 0, {{0, 0}, {2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PATCHINFO> records = c.records;
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(records.data(), static_cast<int>(records.size())), c.result);
    EXPECT_EQ(Balances(records), c.after);
  }
  EXPECT_EQ(ErrUPDTAdjustPartitionSize(nullptr, 3), -1);
}

TEST(MtdAdjust, RecordsBehindAResizedPartitionMove) {
  // The MSys plan fixes the erase block the moves are counted in.
  TempDir dir;
  SetUpdateDir(dir.path());
  const std::vector<MTD_FIS_ENTRY> empty(UPDT_PATCHINFO_COUNT);
  ASSERT_EQ(UPDTMSysInitPatchInfo(empty.data(), UPDT_PATCHINFO_COUNT), 0);

  std::vector<PATCHINFO> r = {
      Record("RedBoot", 0, 0, 2 * E),   Record("zImage", -2, 2 * E, 4 * E), Record("vendor", 0, 6 * E, E),
      Record("rd.gz", 1, 7 * E, 4 * E), Record("user", 2, 11 * E, 3 * E),   Record("", 0, 14 * E, E),
      Record("app", 0, 15 * E, E),
  };
  ASSERT_EQ(ErrUPDTAdjustPartitionSize(r.data(), static_cast<int>(r.size())), 0);
  struct Expected {
    uint32_t start, size;
    int fneedupdate;
  };
  const Expected expected[] = {
      {0, 2 * E, 0},       // before the resized partition
      {2 * E, 6 * E, 1},   // grown by two blocks
      {6 * E, E, 0},       // fixed partitions keep their place
      {9 * E, 3 * E, 1},   // moved by two, gave one
      {12 * E, 2 * E, 1},  // moved by one, gave one
      {14 * E, E, 0},      // the first record without a name ends the table
      {15 * E, E, 0},
  };
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].start, expected[i].start);
    EXPECT_EQ(r[i].size, expected[i].size);
    EXPECT_EQ(r[i].fneedupdate, expected[i].fneedupdate);
  }
}

TEST(MtdDeviceTable, NamesAreFoundWhateverTheirCase) {
  const MTD_DEVICE devices[] = {
      {"RedBoot", "/dev/mtd0"}, {"FIS Directory", "/dev/mtd7"}, {nullptr, "/ignored"}};
  ASSERT_EQ(UPDTMtdDeviceTableSet(devices), 2);
  EXPECT_STREQ(SzUPDTGetDeviceByName("fis directory"), "/dev/mtd7");
  EXPECT_STREQ(SzUPDTGetDeviceByName("REDBOOT"), "/dev/mtd0");
  EXPECT_EQ(SzUPDTGetDeviceByName("zImage"), nullptr);
  EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);

  const MTD_DEVICE broken[] = {{"zImage", nullptr}, {nullptr, nullptr}};
  EXPECT_EQ(UPDTMtdDeviceTableSet(broken), -1);
  EXPECT_STREQ(SzUPDTGetDeviceByName("RedBoot"), "/dev/mtd0");
  EXPECT_EQ(UPDTMtdDeviceTableSet(nullptr), 0);
  EXPECT_EQ(SzUPDTGetDeviceByName("RedBoot"), nullptr);

  std::vector<MTD_FIS_ENTRY> table = FisTable(kRedBootFlash);
  // A name that fills all 16 bytes has no terminator: it must not run on.
  std::memcpy(table[5].name, "userdata01234567", 16);
  EXPECT_EQ(GetIdxByName("redboot.MSYS", table.data(), 8), 4);
  EXPECT_EQ(GetIdxByName("userdata01234567", table.data(), 8), 5);
  EXPECT_EQ(GetIdxByName("userdata01234567X", table.data(), 8), -1);
  EXPECT_EQ(GetIdxByName("FIS Directory", table.data(), 7), -1);
  EXPECT_EQ(GetIdxByName(nullptr, table.data(), 8), -1);
  EXPECT_EQ(GetIdxByName("RedBoot", nullptr, 8), -1);
}

TEST_F(MtdSandboxTest, CopyAndVerifyInChunks) {
  ASSERT_EQ(sb_.Run([] {
    const std::string data = Pattern(10000, 3);
    WriteFile("/tmp/source", data);
    for (const int chunk : {1, 7, 4096, 10000, 65536}) {
      SCOPED_TRACE(chunk);
      WriteFile("/tmp/copy", "");
      UPDTCopyProgressSet(0, 20000);
      ASSERT_EQ(UPDTCopyFile("/tmp/source", "/tmp/copy", 10000, chunk), 0);
      EXPECT_TRUE(SameBytes(ReadFile("/tmp/copy"), data));
      EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 5), "P:80:");
      ASSERT_EQ(UPDTVerifyFile("/tmp/source", "/tmp/copy", 10000, chunk), 0);
      EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 6), "P:100:");
    }
  }),
            0);
}

TEST_F(MtdSandboxTest, ShortAndDifferentFilesFail) {
  ASSERT_EQ(sb_.Run([] {
    const std::string data = Pattern(10000, 3);
    WriteFile("/tmp/source", data);
    WriteFile("/tmp/copy", "");
    UPDTCopyProgressSet(0, 0);  // no total: no progress, and no division by it
    EXPECT_EQ(UPDTCopyFile("/tmp/source", "/tmp/copy", 10001, 4096), -1);
    EXPECT_TRUE(SameBytes(ReadFile("/tmp/copy"), data));
    EXPECT_EQ(UPDTCopyFile("/tmp/source", "/tmp/absent", 10000, 4096), -1);
    EXPECT_NE(access("/tmp/absent", F_OK), 0);
    EXPECT_EQ(UPDTCopyFile("/tmp/source", "/tmp/copy", 10000, 0), -1);
    EXPECT_EQ(UPDTCopyFile("/tmp", "/tmp/copy", 10000, 4096), -1);
    EXPECT_EQ(UPDTCopyFile("/tmp/source", "/dev/full", 10000, 4096), -1);

    struct Case {
      const char* name;
      std::string second;
      int64_t expected;
      int result;
    };
    std::string changed = data;
    changed[5000] ^= 1;
    const Case cases[] = {
        {"equal", data, 10000, 0},
        {"the second goes on", data + std::string(3000, '\xFF'), 10000, 0},
        {"one byte differs", changed, 10000, -1},
        {"the second ends early", data.substr(0, 9999), 10000, -1},
        {"the first is short of the expected length", data, 10002, -1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile("/tmp/second", c.second);
      EXPECT_EQ(UPDTVerifyFile("/tmp/source", "/tmp/second", c.expected, 4096), c.result);
    }
  }),
            0);
  // The function's name in parentheses follows the line number directly.
  for (const std::string line : {
           "mtd:N(UPDTCopyFile) open [/tmp/absent] error: (2) No such file or directory.",
           "mtd:N(UPDTCopyFile) malloc [0] fail: (22) Invalid argument.",
           "mtd:N(UPDTCopyFile) read file [/tmp] error: (21) Is a directory.",
           "mtd:N(UPDTCopyFile) write file [/dev/full] error: (28) No space left on device.",
           "mtd:N(UPDTVerifyFile) compare file [/tmp/source] vs [/tmp/second] error at offset 0x5000",
           "mtd:N(UPDTVerifyFile) compare file [/tmp/source] vs [/tmp/second] error at offset 0x9999",
       }) {
    EXPECT_TRUE(LoggedLine(line)) << line;
  }
  // The error number of a short copy is whatever the last call left.
  const std::string short_copy =
      "mtd:N(UPDTCopyFile) read file [/tmp/source] only 10000 bytes, 10001 bytes needed: (";
  const std::vector<std::string> lines = MtdLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(short_copy, 0) == 0 && line.back() == '.';
  }));
  EXPECT_EQ(Progress(), "<none>");
}

// An MSys flash of 18 erase blocks; the patch brings a zImage and an rd.gz.
const std::vector<Part> kMSysFlash = {
    {"RedBoot.msys", "RedBoot.msys", 2, 100},
    {"zImage", "zImage", 4, 4 * E - 5},
    {"rd.gz", "rd.gz", 4, 3 * E},
    {"vendor", "vender", 1, 100},
    {"hda", "hda.img", 1, E},
    {"app", "app.img", 1, E},
    {"conf", "conf.img", 2, 2 * E},
    {"user", "user.img", 3, 100},
};

// An update directory whose name means something to a shell.
constexpr char kUpdateDir[] = "/tmp/upd ate $(touch injected) 'x'";

std::string OldContent(size_t i) { return Pattern(kMSysFlash[i].blocks * E, static_cast<int>(i) + 10); }

// The partitions listed (all when none are) hold their old content.
void ExpectOldFlash(std::vector<size_t> parts = {}) {
  if (parts.empty()) {
    for (size_t i = 0; i < kMSysFlash.size(); ++i) parts.push_back(i);
  }
  for (const size_t i : parts) {
    EXPECT_TRUE(SameBytes(ReadFile("/dev/mtd" + std::to_string(i)), OldContent(i))) << "/dev/mtd" << i;
  }
}

// The MSys flash as the sandbox holds it: "/dev/mtd<i>" with their old
// content, the driver answering with their sizes, and an empty update
// directory. On emulated flash the partitions already hold that content.
void PrepareMSys(bool emulated = false) {
  g_flash = FakeFlash{};
  g_flash.emulated = emulated;
  mtd::MSysRequestSenderSet(FakeMSysRequest);
  UseParts(kMSysFlash);
  std::vector<std::string> nodes;
  std::vector<MTD_DEVICE> devices;
  for (size_t i = 0; i < kMSysFlash.size(); ++i) nodes.push_back("/dev/mtd" + std::to_string(i));
  for (size_t i = 0; i < kMSysFlash.size(); ++i) {
    if (!emulated) WriteFile(nodes[i], OldContent(i));
    g_flash.pairs[2 * i] = static_cast<uint32_t>(kMSysFlash[i].blocks * E);
    g_flash.pairs[2 * i + 1] = kMSysFlash[i].datalen;
    devices.push_back({kMSysFlash[i].name, nodes[i].c_str()});
  }
  devices.push_back({nullptr, nullptr});
  ASSERT_EQ(UPDTMtdDeviceTableSet(devices.data()), 8);
  std::filesystem::remove_all(kUpdateDir);
  ASSERT_EQ(mkdir(kUpdateDir, 0755), 0);
  SetUpdateDir(kUpdateDir);
}

void Image(const char* file, const std::string& content) {
  WriteFile(std::string(kUpdateDir) + "/" + file, content);
}

// Reads the partition table and backs the flash up, as an update starts.
std::vector<MTD_FIS_ENTRY> ReadAndBackUp() {
  std::vector<MTD_FIS_ENTRY> table(UPDT_PATCHINFO_COUNT);
  EXPECT_EQ(UPDTMSysGetPartitionInfo(table.data(), UPDT_PATCHINFO_COUNT), UPDT_PATCHINFO_COUNT);
  EXPECT_EQ(UPDTBackupOldPartition(table.data(), UPDT_PATCHINFO_COUNT), 0);
  for (size_t i = 0; i < kMSysFlash.size(); ++i) {
    EXPECT_TRUE(
        SameBytes(ReadFile(std::string(kUpdateDir) + "/b@ckup/mtd_" + kMSysFlash[i].name), OldContent(i)))
        << i;
  }
  return table;
}

TEST_F(MtdSandboxTest, MSysPartitionTableFromTheDriver) {
  ASSERT_EQ(sb_.Run([] {
    PrepareMSys();
    std::vector<MTD_FIS_ENTRY> table(UPDT_PATCHINFO_COUNT);
    ASSERT_EQ(UPDTMSysGetPartitionInfo(table.data(), UPDT_PATCHINFO_COUNT), UPDT_PATCHINFO_COUNT);
    uint32_t base = 0;
    for (size_t i = 0; i < kMSysFlash.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_STREQ(table[i].name, kMSysFlash[i].name);
      EXPECT_EQ(table[i].flash_base, base);
      EXPECT_EQ(table[i].size, kMSysFlash[i].blocks * E);
      EXPECT_EQ(table[i].data_length, kMSysFlash[i].datalen);
      base += table[i].size;
    }
    // Failures leave the caller's table as it was.
    std::vector<MTD_FIS_ENTRY> untouched(UPDT_PATCHINFO_COUNT);
    g_flash.fail_errno = EIO;
    EXPECT_EQ(UPDTMSysGetPartitionInfo(untouched.data(), UPDT_PATCHINFO_COUNT), -1);
    EXPECT_EQ(untouched[1].size, 0u);
    EXPECT_EQ(UPDTMSysGetPartitionInfo(untouched.data(), UPDT_PATCHINFO_COUNT - 1), -1);
    g_flash.fail_errno = 0;
    ASSERT_EQ(unlink("/dev/mtd0"), 0);
    EXPECT_EQ(UPDTMSysGetPartitionInfo(untouched.data(), UPDT_PATCHINFO_COUNT), -1);
    EXPECT_EQ(untouched[1].size, 0u);
  }),
            0);
}

// The MSys flash as the device emulator serves it, with its old content.
class MSysFlashTest : public MtdSandboxTest {
 protected:
  void Describe(sb::Description& desc) override {
    desc.emulator.enabled = true;
    desc.require_tools = true;
    for (size_t i = 0; i < kMSysFlash.size(); ++i) desc.emulator.mtd.push_back(OldContent(i));
  }

  // What the host sees of the flash: every partition with its old content.
  void ExpectOldFlashFromOutside() {
    for (size_t i = 0; i < kMSysFlash.size(); ++i) {
      EXPECT_TRUE(SameBytes(sb_.MtdPartition(static_cast<int>(i)).value_or(""), OldContent(i))) << "mtd" << i;
    }
  }
};

TEST_F(MSysFlashTest, UpdateWithinThePartitions) {
  ExpectOldFlashFromOutside();
  ASSERT_EQ(sb_.Run([] {
    PrepareMSys(true);
    const std::vector<MTD_FIS_ENTRY> table = ReadAndBackUp();
    const std::string zimage = Pattern(3 * E + 1, 1);
    const std::string rd = Pattern(E, 2);
    Image("zImage", zimage);
    Image("rd.gz", rd);
    ASSERT_EQ(UPDTMSysInitPatchInfo(table.data(), UPDT_PATCHINFO_COUNT), 0);
    int repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(table.data(), UPDT_PATCHINFO_COUNT, &repartitioned), 0);
    EXPECT_EQ(repartitioned, 0);
    EXPECT_TRUE(g_flash.formats.empty());
    // A shorter image leaves the rest of its partition as it was.
    EXPECT_TRUE(SameBytes(ReadFile("/dev/mtd1"), zimage + OldContent(1).substr(zimage.size())));
    EXPECT_TRUE(SameBytes(ReadFile("/dev/mtd2"), rd + OldContent(2).substr(rd.size())));
    ExpectOldFlash({0, 3, 4, 5, 6, 7});
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 5), "P:75:");

    ASSERT_EQ(UPDTMSysRollBack(table.data(), UPDT_PATCHINFO_COUNT, repartitioned), 0);
    EXPECT_TRUE(g_flash.formats.empty());
    ExpectOldFlash();
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 6), "P:100:");
    EXPECT_NE(access("/injected", F_OK), 0);
  }),
            0);
  ExpectOldFlashFromOutside();
  EXPECT_TRUE(Logged("UPDTMSysDoPatch: skip updating [vendor]"));
  EXPECT_TRUE(Logged("UPDTMSysDoPatch: Finish updating [zImage]"));
  EXPECT_FALSE(Logged("UPDTMSysDoPatch: skip updating [zImage]"));
}

TEST_F(MSysFlashTest, UpdateThatRepartitionsAndItsRollback) {
  ExpectOldFlashFromOutside();
  ASSERT_EQ(sb_.Run([] {
    PrepareMSys(true);
    const std::vector<MTD_FIS_ENTRY> table = ReadAndBackUp();
    // Two blocks too many for zImage; rd.gz has three to spare.
    const std::string zimage = Pattern(5 * E + 10, 1);
    const std::string rd = Pattern(E, 2);
    Image("zImage", zimage);
    Image("rd.gz", rd);
    ASSERT_EQ(UPDTMSysInitPatchInfo(table.data(), UPDT_PATCHINFO_COUNT), 0);
    EXPECT_EQ(UPDTMtdPatchInfoGet()[1].balance, -2);
    EXPECT_EQ(UPDTMtdPatchInfoGet()[2].balance, 3);

    int repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(table.data(), UPDT_PATCHINFO_COUNT, &repartitioned), 0);
    EXPECT_EQ(repartitioned, 1);
    EXPECT_EQ(g_flash.formats, std::vector<int>{967});
    ASSERT_EQ(g_flash.partitionings.size(), 1u);
    EXPECT_EQ(g_flash.partitionings[0], (std::vector<uint32_t>{2, 6, 2, 1, 1, 1, 2, 3}));
    // Every partition of the erased flash is written again: from the patch,
    // or from its backup.
    EXPECT_TRUE(SameBytes(ReadFile("/dev/mtd1"), zimage + std::string(6 * E - zimage.size(), '\xFF')));
    EXPECT_TRUE(SameBytes(ReadFile("/dev/mtd2"), rd + std::string(E, '\xFF')));
    ExpectOldFlash({0, 3, 4, 5, 6, 7});
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 6), "P:100:");

    ASSERT_EQ(UPDTMSysRollBack(table.data(), UPDT_PATCHINFO_COUNT, repartitioned), 0);
    EXPECT_EQ(g_flash.formats, (std::vector<int>{967, 967}));
    ASSERT_EQ(g_flash.partitionings.size(), 2u);
    EXPECT_EQ(g_flash.partitionings[1], (std::vector<uint32_t>{2, 4, 4, 1, 1, 1, 2, 3}));
    ExpectOldFlash();
  }),
            0);
  ExpectOldFlashFromOutside();
  EXPECT_TRUE(Logged("UPDTMSysDoPatch: Finish updating [user]"));
}

// The patch brings only a zImage two blocks too large: rd.gz and user, which
// keep their old data, give one block each and go back shorter.
TEST_F(MSysFlashTest, RepartitionShrinksPartitionsWithoutImages) {
  ASSERT_EQ(sb_.Run([] {
    PrepareMSys(true);
    const std::vector<MTD_FIS_ENTRY> table = ReadAndBackUp();
    const std::string zimage = Pattern(5 * E + 10, 1);
    Image("zImage", zimage);
    ASSERT_EQ(UPDTMSysInitPatchInfo(table.data(), UPDT_PATCHINFO_COUNT), 0);

    int repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(table.data(), UPDT_PATCHINFO_COUNT, &repartitioned), 0);
    EXPECT_EQ(repartitioned, 1);
    ASSERT_EQ(g_flash.partitionings.size(), 1u);
    EXPECT_EQ(g_flash.partitionings[0], (std::vector<uint32_t>{2, 6, 3, 1, 1, 1, 2, 2}));
    EXPECT_TRUE(SameBytes(ReadFile("/dev/mtd1"), zimage + std::string(6 * E - zimage.size(), '\xFF')));
    // rd.gz holds three full blocks of data, user 100 bytes.
    EXPECT_TRUE(SameBytes(ReadFile("/dev/mtd2"), OldContent(2).substr(0, 3 * E)));
    EXPECT_TRUE(SameBytes(ReadFile("/dev/mtd7"), OldContent(7).substr(0, 2 * E)));
    ExpectOldFlash({0, 3, 4, 5, 6});
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 6), "P:100:");

    ASSERT_EQ(UPDTMSysRollBack(table.data(), UPDT_PATCHINFO_COUNT, repartitioned), 0);
    ASSERT_EQ(g_flash.partitionings.size(), 2u);
    EXPECT_EQ(g_flash.partitionings[1], (std::vector<uint32_t>{2, 4, 4, 1, 1, 1, 2, 3}));
    ExpectOldFlash();
  }),
            0);
  ExpectOldFlashFromOutside();
  EXPECT_TRUE(LoggedEnd(" of='/dev/mtd2' bs=16384 count=3]"));
  EXPECT_TRUE(LoggedEnd(" of='/dev/mtd7' bs=16384 count=2]"));
}

// What goes back from a backup is read back: a backup that lost part of the
// partition's data fails the update.
TEST_F(MSysFlashTest, BackupShorterThanItsDataFailsTheUpdate) {
  ASSERT_EQ(sb_.Run([] {
    PrepareMSys(true);
    const std::vector<MTD_FIS_ENTRY> table = ReadAndBackUp();
    Image("zImage", Pattern(5 * E + 10, 1));
    ASSERT_EQ(truncate((std::string(kUpdateDir) + "/b@ckup/mtd_user").c_str(), 50), 0);
    ASSERT_EQ(UPDTMSysInitPatchInfo(table.data(), UPDT_PATCHINFO_COUNT), 0);
    int repartitioned = 0;
    EXPECT_EQ(UPDTMSysDoPatch(table.data(), UPDT_PATCHINFO_COUNT, &repartitioned), -1);
    EXPECT_EQ(repartitioned, 1);
  }),
            0);
  const std::string expected = "mtd:N(UPDTMSysDoPatch) read file [" + std::string(kUpdateDir) +
                               "/b@ckup/mtd_user] only 50 bytes, 100 bytes needed: (";
  const std::vector<std::string> lines = MtdLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.rfind(expected, 0) == 0; }));
  EXPECT_FALSE(Logged("UPDTMSysDoPatch: Finish updating [user]"));
}

TEST_F(MtdSandboxTest, MSysUpdatesThatStopBeforeWriting) {
  struct Case {
    const char* name;
    bool group;
    const char* file;  // the one image of the patch
    int64_t size;
    bool driver_fails;
    std::string message;
  };
  const Case cases[] = {
      {"group update without every image", true, "zImage", 5 * E, false,
       "failed to update. [" + std::string(kUpdateDir) + "/RedBoot.msys] does not exist"},
      {"the flash refuses the new partitions", false, "zImage", 5 * E, true, "fail to resize"},
      {"no partition can give enough", false, "zImage", 9 * E, false, "negative balance"},
      {"a partition that is never resized is too small", false, "vender", 2 * E, false, "negative balance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sb_.ClearSyslog());
    ASSERT_EQ(sb_.Run([&c] {
      PrepareMSys();
      const std::vector<MTD_FIS_ENTRY> table = FisTable(kMSysFlash);
      Image(c.file, Pattern(static_cast<size_t>(c.size), 1));
      UPDTSettingsGet()->isGroupUpdate = c.group ? 1 : 0;
      ASSERT_EQ(UPDTMSysInitPatchInfo(table.data(), UPDT_PATCHINFO_COUNT), 0);
      g_flash.fail_errno = c.driver_fails ? EIO : 0;
      int repartitioned = 0;
      EXPECT_EQ(UPDTMSysDoPatch(table.data(), UPDT_PATCHINFO_COUNT, &repartitioned), -1);
      EXPECT_EQ(repartitioned, 0);
      EXPECT_TRUE(g_flash.formats.empty());
      ExpectOldFlash();
    }),
              0);
    EXPECT_TRUE(LoggedEnd(c.message)) << c.message;
  }
}

TEST_F(MtdSandboxTest, MSysPlanBeyondTheFlash) {
  ASSERT_EQ(sb_.Run([] {
    PrepareMSys();
    std::vector<MTD_FIS_ENTRY> table = FisTable(kMSysFlash);
    // The other partitions hold 13 blocks.
    table[7].data_length = static_cast<uint32_t>(955 * E);
    EXPECT_EQ(UPDTMSysInitPatchInfo(table.data(), UPDT_PATCHINFO_COUNT), -1);
    table[7].data_length = static_cast<uint32_t>(954 * E);
    EXPECT_EQ(UPDTMSysInitPatchInfo(table.data(), UPDT_PATCHINFO_COUNT), 0);
    EXPECT_EQ(UPDTMSysInitPatchInfo(table.data(), UPDT_PATCHINFO_COUNT - 1), -1);
  }),
            0);
}

// "RedBoot.msys" is compared with the whole of "/dev/mtd0", whose unused
// end is erased flash (0xFF).
TEST_F(RedBootFlashTest, RedBootMsysAlreadyInFlashIsSkipped) {
  EXPECT_EQ(sb_.Run([] {
    RedBootPlan plan;
    const std::string image = Pattern(3000, 5);
    const std::string erased(2 * E - 3000, '\xFF');
    std::string changed = image;
    changed[2999] ^= 0x40;
    std::string dirty = erased;
    dirty[100] = 0;

    struct Case {
      const char* name;
      std::string flash;
      int fneedupdate;
    };
    const Case cases[] = {
        {"same image, erased rest", image + erased, 0},
        {"another image", changed + erased, 1},
        {"same image, rest not erased", image + dirty, 1},
    };
    WriteFile("/etc/victim", "keep");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      UseParts(kRedBootFlash);
      WriteFile("/tmp/update/RedBoot.msys", image);
      WriteFile("/dev/mtd0", c.flash);
      // A link planted at the scratch name is not followed.
      ASSERT_EQ(symlink("/etc/victim", "/tmp/imgbuff.tmp"), 0);
      ASSERT_EQ(plan.Make(), 0);
      EXPECT_EQ(UPDTMtdPatchInfoGet()[4].fneedupdate, c.fneedupdate);
      EXPECT_EQ(UPDTMtdPatchInfoGet()[4].datalen, c.fneedupdate == 1 ? 3000 : 0);
      EXPECT_NE(access("/tmp/imgbuff.tmp", F_OK), 0);
      EXPECT_EQ(ReadFile("/etc/victim"), "keep");
      EXPECT_TRUE(SameBytes(ReadFile("/dev/mtd0"), c.flash));
    }
  }),
            0);
  EXPECT_TRUE(Logged("Skipping RedBoot.msys due to the checksum matches"));
}

TEST_F(MtdSandboxTest, BackupStopsAtAPartitionWithoutDevice) {
  ASSERT_EQ(sb_.Run([] {
    PrepareMSys();
    std::vector<MTD_FIS_ENTRY> table = FisTable(kMSysFlash);
    std::snprintf(table[3].name, sizeof table[3].name, "nand");
    EXPECT_EQ(UPDTBackupOldPartition(table.data(), UPDT_PATCHINFO_COUNT), -1);
    const std::string backup = std::string(kUpdateDir) + "/b@ckup/mtd_";
    EXPECT_TRUE(SameBytes(ReadFile(backup + "rd.gz"), OldContent(2)));
    EXPECT_NE(access((backup + "nand").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 5), "P:40:");
    EXPECT_NE(access("/injected", F_OK), 0);
  }),
            0);
  EXPECT_TRUE(LoggedEnd("): fail to get device path"));
  EXPECT_TRUE(LoggedEnd("): unknown partition name [nand]"));
}

}  // namespace
