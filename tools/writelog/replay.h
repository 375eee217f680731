// Rebuilds logged devices as a power cut could leave them.
//
// A device keeps what was written to it before its last flush; what was
// written after may be on the disk, partly or not at all, and in any order
// (its cache writes back as it likes). Writes are cut into units (4 KiB by
// default, aligned on the device) that a power cut leaves whole or not at
// all. A cut is placed:
//   - at a barrier: just after a flush of any device (or at the start or
//     end of the window), every write before it on the disks;
//   - in the gap between two barriers, as a prefix: the writes in the order
//     they were issued, up to a unit;
//   - in the gap, as a subset: every device keeps what it had flushed and a
//     seeded random half of the units it was written since, up to a point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/writelog/write_log.h"

namespace vorn::writelog {

struct Cut {
  enum class Kind { kBarrier, kPrefix, kSubset };
  Kind kind = Kind::kBarrier;
  // The records before this index were issued when the power went.
  size_t position = 0;
  // kPrefix: units of the record at position already on the disk as well.
  size_t units = 0;
  // kSubset: draws which unflushed units survive.
  uint64_t seed = 0;
  // The barrier's number (0 at the window's start), or the gap's: the gap
  // after barrier n is gap n.
  size_t number = 0;
};

// A stretch of one record that a rebuilt device holds.
struct Piece {
  size_t record;
  uint64_t offset;  // on the device
  uint64_t length;
};

class Replayer {
 public:
  explicit Replayer(const WriteLog& log, uint64_t unit_bytes = 4096);

  // The barriers of the records [begin, end), then samples_per_gap cuts in
  // every gap that changes something, alternately prefixes and subsets,
  // drawn from seed.
  [[nodiscard]] std::vector<Cut> Cuts(size_t begin, size_t end, int samples_per_gap, uint64_t seed) const;

  // What each device (by its number in the log) holds after the cut, in the
  // order to apply it.
  [[nodiscard]] std::vector<std::vector<Piece>> Plan(const Cut& cut) const;

  // Equal for two plans that rebuild the same images.
  [[nodiscard]] static uint64_t Key(const std::vector<std::vector<Piece>>& plan);

  // Writes to out (open for writing, empty) the device as base (its first
  // state) with pieces applied. false with *error.
  [[nodiscard]] bool Build(const std::vector<Piece>& pieces, int base, int out, std::string* error) const;

  [[nodiscard]] uint64_t UnitBytes() const { return unit_; }

 private:
  struct Unit {
    size_t record;
    unsigned device;
    uint64_t offset;
    uint64_t length;
  };

  const WriteLog& log_;
  uint64_t unit_;
  std::vector<Unit> units_;         // every unit of every change, in log order
  std::vector<size_t> first_unit_;  // per record: its first unit (the next record's first when it has none)
};

}  // namespace vorn::writelog
