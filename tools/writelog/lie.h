// Disks that lie about writes: a served disk acknowledges the writes whose
// data holds a chosen byte string and then keeps none of their bytes, or
// keeps them with that string replaced. Whatever reads the disk afterwards
// without the kernel's cache of what was written (a fresh mount) sees the lie;
// the mount that wrote the data still reads it from its page cache.
//
// The sandbox writes the rules of each disk into STATE_DIR/lies/NAME for
// vorn-writelog, one line per rule: the number of writes it lies about (0:
// every one), the byte string in hexadecimal and, for a rule that alters,
// the replacement in hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::writelog {

// One rule. A write holds the string only when it carries all of it; writes
// reach the disk in whole 512-byte sectors, so a string that lies within one
// sector of the disk is always seen whole.
struct Lie {
  std::string match;  // not empty
  // Stored in place of every occurrence of match (the same length); none:
  // the write is acknowledged and nothing of it is stored.
  std::optional<std::string> replacement;
  unsigned times = 0;  // the first this many writes holding match; 0: every one
};

// The most writes one rule can name.
inline constexpr unsigned kMaxLieTimes = 999999999;

// The rules file of one disk.
[[nodiscard]] std::string LiesText(const std::vector<Lie>& lies);
// false with *error for a malformed line or a rule no write can meet
// (empty match, replacement of another length, more than kMaxLieTimes).
[[nodiscard]] bool ParseLies(std::string_view text, std::vector<Lie>* lies, std::string* error);
// Bytes from pairs of hexadecimal digits (either case); false for anything
// else, the empty text included.
[[nodiscard]] bool FromHex(std::string_view text, std::string* bytes);
// Why a rule cannot be told, or "" when it can.
[[nodiscard]] std::string LieProblem(const Lie& lie);

// The rules of one disk applied to its writes in the order they arrive; the
// first rule whose string a write holds and that has writes left decides.
class Liar {
 public:
  enum class Outcome { kTruth, kDropped, kAltered };

  Liar() = default;  // tells the truth
  explicit Liar(std::vector<Lie> lies);
  [[nodiscard]] bool Lies() const { return !rules_.empty(); }
  // What becomes of a write of data: stored as it is, not stored at all, or
  // stored as *altered.
  [[nodiscard]] Outcome Tell(std::string_view data, std::string* altered);

 private:
  struct Rule {
    Lie lie;
    unsigned told = 0;
  };
  std::vector<Rule> rules_;
};

}  // namespace vorn::writelog
