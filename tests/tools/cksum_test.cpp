#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tests/support/processes.h"
#include "tools/cksum/crc_file.h"

namespace {

using vorn::test::RunTool;
using vorn::test::TempDir;
using vorn::test::ToolPath;
using vorn::test::ToolResult;
using vorn::test::WriteFile;

ToolResult Cksum(std::vector<std::string> args, int stdin_fd = -1) {
  vorn::test::ToolRun run;
  run.argv = std::move(args);
  run.argv.insert(run.argv.begin(), ToolPath("vorn-cksum"));
  run.stdin_fd = stdin_fd;
  return RunTool(run);
}

// Bytes that differ from offset to offset, so a window or chunk summed twice
// or skipped changes the result.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 0x12345678;
  for (auto& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

uint32_t Crc(const std::string& data) { return libdeflate_crc32(0, data.data(), data.size()); }

struct KnownSum {
  std::string content;
  std::string line;  // without the name
};

// The check values of the ISO/IEC 8802-3 CRC, and the empty file.
TEST(Cksum, PrintsCrcSizeAndNameOfEachFile) {
  const std::vector<KnownSum> cases = {
      {"", "0 0"},
      {"123456789", "3421780262 9"},
      {"The quick brown fox jumps over the lazy dog", "1095738169 43"},
      {"a", "3904355907 1"},
  };
  TempDir dir;
  std::vector<std::string> args = {"-o", "3"};
  std::string expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir / ("f" + std::to_string(i));
    WriteFile(path, cases[i].content);
    args.push_back(path);
    expected += cases[i].line + " " + path + "\n";
  }
  const ToolResult r = Cksum(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

// Large enough for several mapping windows and read chunks, and an odd size.
TEST(Cksum, LargeFileMatchesTheInMemoryCrc) {
  TempDir dir;
  const std::string data = Pattern((70u << 20) + 12345);
  WriteFile(dir / "big", data);
  const ToolResult r = Cksum({"-o3", dir / "big"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            std::to_string(Crc(data)) + " " + std::to_string(data.size()) + " " + (dir / "big") + "\n");
}

// Standard input is summed from where it stands, without a name, whether it
// is a file (mapped from an unaligned position) or a pipe (read).
TEST(Cksum, StandardInputFromItsPositionWithoutName) {
  TempDir dir;
  const std::string data = Pattern((33u << 20) + 77);
  WriteFile(dir / "in", data);
  const vorn::UniqueFd file(open((dir / "in").c_str(), O_RDONLY));
  ASSERT_TRUE(file);
  ASSERT_EQ(lseek(file.get(), 5001, SEEK_SET), 5001);
  const std::string tail = data.substr(5001);
  ToolResult r = Cksum({"-o", "3"}, file.get());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(Crc(tail)) + " " + std::to_string(tail.size()) + "\n");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const vorn::UniqueFd read_end(fds[0]);
  {
    const vorn::UniqueFd write_end(fds[1]);
    ASSERT_EQ(write(write_end.get(), "123456789", 9), 9);
  }
  r = Cksum({"-o", "3"}, read_end.get());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3421780262 9\n");
}

// A file that cannot be read is reported and the others are still summed.
TEST(Cksum, UnreadableFileFailsButOthersArePrinted) {
  TempDir dir;
  WriteFile(dir / "a", "123456789");
  const ToolResult r = Cksum({"-o", "3", dir / "missing", dir / "a", dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "3421780262 9 " + (dir / "a") + "\n");
  EXPECT_NE(r.err.find(dir / "missing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
}

// Anything but algorithm 3 would print a different CRC that callers would
// take as a corrupt file, so it is refused outright.
TEST(Cksum, RefusesWhatItDoesNotImplement) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  const std::vector<std::vector<std::string>> refused = {
      {dir / "a"},       {"-o", "1", dir / "a"},       {"-o2", dir / "a"}, {"-o"},
      {"-a", dir / "a"}, {"-o", "3", "-x", dir / "a"}, {"--", "-o", "3"},
  };
  for (const auto& args : refused) {
    const ToolResult r = Cksum(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage: cksum -o 3"), std::string::npos) << r.err;
  }
  WriteFile(dir / "-o", "123456789");
  const ToolResult r = Cksum({"-o", "3", "--", dir / "-o"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3421780262 9 " + (dir / "-o") + "\n");
}

// A mapped file that loses its pages under the reader must come back as a
// read error, not end the process with SIGBUS.
TEST(CksumCore, MappingPastTheEndOfTheFileIsAnError) {
  TempDir dir;
  const long page = sysconf(_SC_PAGESIZE);
  WriteFile(dir / "short", std::string(static_cast<size_t>(page), 'x'));
  const vorn::UniqueFd fd(open((dir / "short").c_str(), O_RDONLY));
  ASSERT_TRUE(fd);
  void* map = mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  uint32_t crc = 42;
  errno = 0;
  EXPECT_FALSE(vorn::cksum::CrcMapped(map, 2 * page, &crc));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(crc, 42u);
  EXPECT_TRUE(vorn::cksum::CrcMapped(map, page, &crc));
  munmap(map, 2 * page);
}

}  // namespace
