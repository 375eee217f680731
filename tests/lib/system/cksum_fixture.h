// Shared by the checksum tests: a temporary directory to fill with files,
// and the data lines of those files as a patch builder would write them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/system/cksum.h"
#include "tests/support/processes.h"

namespace vorn::cksumtest {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Bytes 0, 1, 2, ... (mod 256), so every sample position has a known sum.
inline std::string Counting(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i & 0xFF);
  return data;
}

inline std::string CksumTool() { return test::ToolPath("vorn-cksum"); }

// Tests that run the project's CRC program in place of the appliance's.
class WithCksumTool : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(access(cksum_.c_str(), X_OK), 0) << cksum_ << " is not built"; }
  const std::string cksum_ = CksumTool();
};

// "CRC SIZE" as the CRC program prints them for path.
inline std::string CrcAndSize(const std::string& cksum, const std::string& path) {
  const std::string command = cksum + " -o 3 '" + path + "'";
  std::FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return {};
  char crc[32] = {};
  char size[32] = {};
  const int got = std::fscanf(out, "%31s %31s", crc, size);
  pclose(out);
  return got == 2 ? std::string(crc) + " " + size : std::string();
}

// A data line for dir/name with a random sample: what the appliance writes.
struct DataLine {
  std::string text;      // without the line feed
  std::string crc_size;  // the first two fields
  long size = 0;
  long position = 0;  // the fourth field
  long sample = 0;

  // The same line naming the file by another path.
  [[nodiscard]] std::string Named(const std::string& path) const {
    return crc_size + " " + path + " " + std::to_string(position) + " " + std::to_string(sample);
  }
};

inline DataLine MakeLine(const std::string& cksum, const std::string& dir, const std::string& name) {
  DataLine line;
  const std::string path = dir + "/" + name;
  struct stat st = {};
  line.crc_size = "0 0";
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    line.crc_size = "0 " + std::to_string(st.st_size);
  } else if (S_ISREG(st.st_mode)) {
    line.crc_size = CrcAndSize(cksum, path);
  }
  long offset = -1;
  EXPECT_EQ(VORNCksumSample(path.c_str(), &offset, &line.sample, &line.size), 0) << path;
  line.position = line.size + offset;
  line.text = line.Named(name);
  return line;
}

}  // namespace vorn::cksumtest
