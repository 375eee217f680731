#include "tools/sfdisk/mbr.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace vorn::sfdisk {
namespace {

constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;
// The chain of extended boot records is walked at most this far; a longer
// chain is a damaged table rather than a disk anyone partitioned.
constexpr int kMaxLogical = 1024;

struct Entry {
  uint8_t type = 0;
  uint32_t lba = 0;
  uint32_t sectors = 0;
};

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// The four entries of the table sector at lba; false with *error when it
// cannot be read or lacks the boot signature 0x55 0xAA at its end.
bool ReadTableSector(int fd, uint64_t lba, uint32_t sector_size, std::array<Entry, 4>* entries,
                     std::string* error) {
  std::array<unsigned char, 512> sector{};
  const off_t offset = static_cast<off_t>(lba * sector_size);
  size_t done = 0;
  while (done < sector.size()) {
    const ssize_t n =
        pread(fd, sector.data() + done, sector.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error =
          "cannot read sector " + std::to_string(lba) + ": " + (n < 0 ? std::strerror(errno) : "end of disk");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (sector[510] != 0x55 || sector[511] != 0xAA) {
    *error = "no DOS partition table";
    return false;
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const unsigned char* e = sector.data() + kTableOffset + i * kEntrySize;
    (*entries)[i] = {e[4], Le32(e + 8), Le32(e + 12)};
  }
  return true;
}

// Each extended boot record holds one logical partition, placed relative to
// the record itself, and a link to the next record, placed relative to the
// start of the extended partition.
void ReadLogical(int fd, uint32_t sector_size, const Entry& extended, PartitionTable* table) {
  const uint64_t first = extended.lba;
  const uint64_t end = first + extended.sectors;
  std::set<uint64_t> seen;
  uint64_t ebr = first;
  int number = 5;
  for (int hop = 0; hop < kMaxLogical; ++hop) {
    std::array<Entry, 4> entries;
    std::string error;
    if (!ReadTableSector(fd, ebr, sector_size, &entries, &error)) {
      // An extended partition without logical ones may hold no record at all.
      if (ebr != first)
        table->warning = "extended boot record at sector " + std::to_string(ebr) + ": " + error;
      return;
    }
    seen.insert(ebr);
    if (entries[0].sectors != 0) {
      table->partitions.push_back({number++, ebr + entries[0].lba, entries[0].sectors, entries[0].type});
    }
    const Entry& link = entries[1];
    if (!IsExtended(link.type) || link.sectors == 0) return;
    const uint64_t next = first + link.lba;
    if (next <= first || next >= end || seen.count(next) != 0) {
      table->warning = "extended boot record at sector " + std::to_string(ebr) + " links to sector " +
                       std::to_string(next) + "; logical partitions after it are ignored";
      return;
    }
    ebr = next;
  }
  table->warning = "more than " + std::to_string(kMaxLogical) + " logical partitions; the rest are ignored";
}

}  // namespace

bool ReadPartitionTable(int fd, uint32_t sector_size, PartitionTable* out, std::string* error) {
  std::array<Entry, 4> primary;
  if (!ReadTableSector(fd, 0, sector_size, &primary, error)) return false;
  PartitionTable table;
  const Entry* extended = nullptr;
  for (int i = 0; i < 4; ++i) {
    const Entry& e = primary[static_cast<size_t>(i)];
    if (e.sectors == 0) continue;
    table.partitions.push_back({i + 1, e.lba, e.sectors, e.type});
    if (IsExtended(e.type) && extended == nullptr) extended = &primary[static_cast<size_t>(i)];
  }
  if (extended != nullptr) ReadLogical(fd, sector_size, *extended, &table);
  *out = std::move(table);
  return true;
}

}  // namespace vorn::sfdisk
