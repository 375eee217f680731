// Reading the partitioning tool's listing of one partition, apart from the
// tool so that any line can be checked.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::disk {

struct PartitionLine {
  uint64_t start;
  uint64_t sectors;
  unsigned int type_id;
};

// Parses "DEVICE START END SECTORS ID SYSTEM" (fields separated by runs of
// blanks and tabs; START and SECTORS decimal, ID hexadecimal and followed by a
// blank or tab). False for anything else.
[[nodiscard]] bool ParsePartitionLine(std::string_view line, PartitionLine* out);

}  // namespace vorn::disk
