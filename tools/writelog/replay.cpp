/*
 * Splits every changing record of a log into unit-aligned pieces, chooses power-cut points among
 * them, and turns each cut into per-device lists of pieces to lay over the base images. The
 * constructor builds units_ and first_unit_ once, and Cuts and Plan only read them. Cuts turns a
 * log window into barriers and seeded samples; Plan turns one cut into pieces in log order; Key
 * compares plans; Build copies a base image and applies one device's pieces. The Replayer keeps a
 * reference to the WriteLog, whose mapped data Build reads, so the log must outlive it.
 */
#include "tools/writelog/replay.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/writelog/sparse_copy.h"

namespace vorn::writelog {

namespace {

// splitmix64: the same draws from the same seed on every machine and
// library, so a cut named by its seed can be rebuilt anywhere.
class Draw {
 public:
  explicit Draw(uint64_t seed) : state_(seed) {}
  // Each call adds a fixed step to the state and mixes the sum, so a given seed always yields the
  // same sequence.
  uint64_t operator()() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// Loops over partial writes and retries on EINTR; false on an error or on a write that stores
// nothing.
bool PutAll(int fd, const char* data, uint64_t length, uint64_t offset) {
  for (uint64_t done = 0; done < length;) {
    const ssize_t put = pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<uint64_t>(put);
  }
  return true;
}

// Punches a hole first; on any failure of the punch it writes the zeros itself.
bool Zero(int fd, uint64_t length, uint64_t offset) {
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(length)) == 0)
    return true;
  // One 64 KiB block of zeros, shared by every call and written as many times as the range needs.
  static const std::string zeros(1 << 16, '\0');
  for (uint64_t done = 0; done < length;) {
    const uint64_t part = std::min<uint64_t>(zeros.size(), length - done);
    if (!PutAll(fd, zeros.data(), part, offset + done)) return false;
    done += part;
  }
  return true;
}

}  // namespace

// Each unit ends at the next multiple of unit_ or at the record's end. With 4096-byte units, a
// record at offset 6000 with extent 5000 gives [6000, 8192) and [8192, 11000). A record that
// changes nothing adds no units.
Replayer::Replayer(const WriteLog& log, uint64_t unit_bytes) : log_(log), unit_(unit_bytes) {
  const std::vector<Record>& records = log.Records();
  first_unit_.reserve(records.size() + 1);
  for (size_t i = 0; i < records.size(); ++i) {
    first_unit_.push_back(units_.size());
    const Record& r = records[i];
    if (!r.Changes()) continue;
    for (uint64_t at = r.offset; at < r.offset + r.extent;) {
      const uint64_t end = std::min(r.offset + r.extent, (at / unit_ + 1) * unit_);
      units_.push_back({i, r.device, at, end - at});
      at = end;
    }
  }
  // A sentinel, so first_unit_[i + 1] bounds record i's units for the last record too.
  first_unit_.push_back(units_.size());
}

std::vector<Cut> Replayer::Cuts(size_t begin, size_t end, int samples_per_gap, uint64_t seed) const {
  const std::vector<Record>& records = log_.Records();
  end = std::min(end, records.size());
  begin = std::min(begin, end);
  std::vector<size_t> barriers = {begin};
  // Every flush puts a barrier just after itself. With begin 0, end 5 and a flush at record 2, the
  // barriers are 0, 3 and 5.
  for (size_t i = begin; i < end; ++i) {
    if (records[i].kind == Kind::kFlush && barriers.back() != i + 1) barriers.push_back(i + 1);
  }
  if (barriers.back() != end) barriers.push_back(end);

  std::vector<Cut> cuts;
  for (size_t n = 0; n < barriers.size(); ++n) cuts.push_back({Cut::Kind::kBarrier, barriers[n], 0, 0, n});
  for (size_t n = 0; n + 1 < barriers.size(); ++n) {
    const size_t first = first_unit_[barriers[n]];
    const size_t last = first_unit_[barriers[n + 1]];
    // A gap with no units gets no samples.
    if (first == last) continue;
    // Each gap draws from its own generator, made from the seed and the gap's number, so one gap's
    // samples do not depend on how many samples the gaps before it drew.
    Draw draw(seed ^ (0xA0761D6478BD642FULL * (n + 1)));
    for (int sample = 0; sample < samples_per_gap; ++sample) {
      const Unit& unit = units_[first + draw() % (last - first)];
      if (sample % 2 == 0) {
        // units is the chosen unit's index within its record. Plan keeps the units before it, so
        // the chosen unit itself is lost.
        cuts.push_back({Cut::Kind::kPrefix, unit.record,
                        static_cast<size_t>(&unit - units_.data()) - first_unit_[unit.record], 0, n});
      } else {
        // The chosen record counts as issued, and the subset's own seed comes from the gap's next
        // draw.
        cuts.push_back({Cut::Kind::kSubset, unit.record + 1, 0, draw(), n});
      }
    }
  }
  return cuts;
}

std::vector<std::vector<Piece>> Replayer::Plan(const Cut& cut) const {
  const std::vector<Record>& records = log_.Records();
  std::vector<std::vector<Piece>> plan(log_.Devices().size());
  const size_t position = std::min(cut.position, records.size());
  const auto keep = [&](const Unit& unit) {
    plan[unit.device].push_back({unit.record, unit.offset, unit.length});
  };
  // Barrier and prefix cuts keep every unit before position. A prefix also keeps cut.units units
  // of the record at position, capped at that record's own count.
  if (cut.kind != Cut::Kind::kSubset) {
    size_t last = first_unit_[position];
    if (cut.kind == Cut::Kind::kPrefix && position < records.size())
      last = std::min(last + cut.units, first_unit_[position + 1]);
    for (size_t j = 0; j < last; ++j) keep(units_[j]);
    return plan;
  }
  // Each device keeps for sure what came before its last flush.
  std::vector<size_t> flushed(plan.size(), 0);
  // After this loop, flushed[d] is the index just past the last flush of device d before position,
  // and 0 if d has none.
  for (size_t i = 0; i < position; ++i) {
    if (records[i].kind == Kind::kFlush) flushed[records[i].device] = i + 1;
  }
  Draw draw(cut.seed);
  for (size_t j = 0; j < first_unit_[position]; ++j) {
    const Unit& unit = units_[j];
    // Because of the short-circuit, units already flushed consume no draw. Pieces stay in log
    // order, so a later unit overwrites an earlier one when Build applies them.
    if (unit.record < flushed[unit.device] || (draw() & 1) != 0) keep(unit);
  }
  return plan;
}

// Mixes the device number, the piece count and each piece's three fields, each value's eight bytes
// low byte first. Equal keys come from identical piece lists.
uint64_t Replayer::Key(const std::vector<std::vector<Piece>>& plan) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  const auto mix = [&](uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (value >> (8 * i)) & 0xFF;
      hash *= 0x100000001B3ULL;
    }
  };
  for (size_t device = 0; device < plan.size(); ++device) {
    mix(device);
    mix(plan[device].size());
    for (const Piece& piece : plan[device]) {
      mix(piece.record);
      mix(piece.offset);
      mix(piece.length);
    }
  }
  return hash;
}

bool Replayer::Build(const std::vector<Piece>& pieces, int base, int out, std::string* error) const {
  // out is sized to base first, so pieces only overwrite ranges inside it.
  if (!CopySparse(base, out, error)) return false;
  const std::vector<Record>& records = log_.Records();
  for (const Piece& piece : pieces) {
    const Record& record = records[piece.record];
    // A write piece copies the part of the record's data that starts at piece.offset -
    // record.offset. Pieces of any other record kind are zeroed.
    const bool done = record.kind == Kind::kWrite ? PutAll(out, record.data + (piece.offset - record.offset),
                                                           piece.length, piece.offset)
                                                  : Zero(out, piece.length, piece.offset);
    if (!done) {
      *error = std::string("write the rebuilt image: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace vorn::writelog
