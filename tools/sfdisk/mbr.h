// Reading a disk's DOS (MBR) partition table: the four primary entries and the
// logical partitions chained through the extended one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::sfdisk {

struct Partition {
  int number = 0;      // 1-4 primary, 5 onwards logical in chain order
  uint64_t start = 0;  // first sector
  uint64_t sectors = 0;
  uint8_t type = 0;  // partition type id
};

struct PartitionTable {
  std::vector<Partition> partitions;  // in number order
  std::string warning;                // a damaged logical chain, cut where it breaks
};

// Reads the table of the disk (or disk image) open at fd, whose logical
// sectors are sector_size bytes. true with *out filled; false with *error
// saying why (unreadable, no DOS partition table).
[[nodiscard]] bool ReadPartitionTable(int fd, uint32_t sector_size, PartitionTable* out, std::string* error);

// The system name printed after a type id ("Linux", "Linux raid autodetect"),
// "Unknown" for ids without one.
[[nodiscard]] const char* SystemName(uint8_t type);

}  // namespace vorn::sfdisk
