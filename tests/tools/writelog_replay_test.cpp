// Reading a write log back and rebuilding the disks as a power cut could
// leave them, on small logs written here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "tests/support/processes.h"
#include "tools/writelog/replay.h"
#include "tools/writelog/write_log.h"

namespace {

namespace wl = vorn::writelog;
using vorn::UniqueFd;
using vorn::test::TempDir;
using Kind = wl::Cut::Kind;

constexpr uint64_t kUnit = 4096;

// A log of two disks of four units each ("a" and "b"):
//   0 D a   1 D b
//   2 W a units 0-1   3 F a   4 W b unit 0   5 W a unit 2   6 M "mid"
//   7 F b             8 W a unit 3 (half of it)   9 Z a unit 0
class ReplayTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "log";
    wl::LogWriter log(UniqueFd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    ASSERT_EQ(log.Append(wl::Kind::kDevice, 0, 0, 4 * kUnit, "a"), 0);
    ASSERT_EQ(log.Append(wl::Kind::kDevice, 1, 0, 4 * kUnit, "b"), 0);
    ASSERT_EQ(log.Append(wl::Kind::kWrite, 0, 0, 2 * kUnit, std::string(2 * kUnit, '1')), 0);
    ASSERT_EQ(log.Append(wl::Kind::kFlush, 0, 0, 0, {}), 0);
    ASSERT_EQ(log.Append(wl::Kind::kWrite, 1, 0, kUnit, std::string(kUnit, '2')), 0);
    ASSERT_EQ(log.Append(wl::Kind::kWrite, 0, 2 * kUnit, kUnit, std::string(kUnit, '3')), 0);
    ASSERT_EQ(log.Append(wl::Kind::kMarker, 0, 0, 0, "mid"), 0);
    ASSERT_EQ(log.Append(wl::Kind::kFlush, 1, 0, 0, {}), 0);
    ASSERT_EQ(log.Append(wl::Kind::kWrite, 0, 3 * kUnit, kUnit / 2, std::string(kUnit / 2, '4')), 0);
    ASSERT_EQ(log.Append(wl::Kind::kZero, 0, 0, kUnit, {}), 0);
    std::string error;
    ASSERT_TRUE(log_.Open(path_, &error)) << error;
  }

  // Which units of which disk a plan holds, as "a0", "b0", ...; a unit of
  // the zeroing record shows as "a0z".
  std::set<std::string> Units(const std::vector<std::vector<wl::Piece>>& plan) const {
    std::set<std::string> units;
    for (size_t d = 0; d < plan.size(); ++d) {
      for (const wl::Piece& piece : plan[d]) {
        const bool zero = log_.Records()[piece.record].kind == wl::Kind::kZero;
        units.insert(log_.Devices()[d].name + std::to_string(piece.offset / kUnit) + (zero ? "z" : ""));
      }
    }
    return units;
  }

  TempDir dir_;
  std::string path_;
  wl::WriteLog log_;
};

TEST_F(ReplayTest, ReadsTheDevicesAndRecordsInOrder) {
  ASSERT_EQ(log_.Devices().size(), 2u);
  EXPECT_EQ(log_.Devices()[1].name, "b");
  EXPECT_EQ(log_.Devices()[1].size, 4 * kUnit);
  EXPECT_EQ(log_.DeviceIndex("b"), 1);
  EXPECT_EQ(log_.DeviceIndex("c"), -1);
  ASSERT_EQ(log_.Records().size(), 8u);  // the declarations are no records
  EXPECT_EQ(log_.FindMarker("mid"), 4);
  EXPECT_EQ(log_.Records()[4].Text(), "mid");
  EXPECT_EQ(log_.Records()[7].kind, wl::Kind::kZero);
  EXPECT_EQ(log_.Records()[7].extent, kUnit);
}

TEST_F(ReplayTest, CutsAtEveryBarrierAndSamplesEveryGapThatChangesSomething) {
  const wl::Replayer replayer(log_, kUnit);
  const std::vector<wl::Cut> cuts = replayer.Cuts(0, log_.Records().size(), 4, 7);
  std::vector<size_t> barriers;
  std::map<size_t, int> samples;
  for (const wl::Cut& cut : cuts) {
    if (cut.kind == Kind::kBarrier) {
      barriers.push_back(cut.position);
    } else {
      ++samples[cut.number];
      EXPECT_LT(cut.position, log_.Records().size() + 1);
    }
  }
  // The start, after each flush, the end.
  EXPECT_EQ(barriers, (std::vector<size_t>{0, 2, 6, 8}));
  EXPECT_EQ(samples, (std::map<size_t, int>{{0, 4}, {1, 4}, {2, 4}}));
  // The same seed draws the same cuts.
  const std::vector<wl::Cut> again = replayer.Cuts(0, log_.Records().size(), 4, 7);
  ASSERT_EQ(again.size(), cuts.size());
  for (size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(again[i].position, cuts[i].position);
    EXPECT_EQ(again[i].seed, cuts[i].seed);
  }
  // A window without flushes has its two ends as barriers and one gap.
  const std::vector<wl::Cut> window = replayer.Cuts(2, 5, 2, 7);
  ASSERT_EQ(window.size(), 4u);
  EXPECT_EQ(window[0].position, 2u);
  EXPECT_EQ(window[1].position, 5u);
}

TEST_F(ReplayTest, ABarrierOrPrefixHoldsEveryUnitIssuedBefore) {
  const wl::Replayer replayer(log_, kUnit);
  EXPECT_EQ(Units(replayer.Plan({Kind::kBarrier, 2, 0, 0, 1})), (std::set<std::string>{"a0", "a1"}));
  EXPECT_EQ(Units(replayer.Plan({Kind::kBarrier, 8, 0, 0, 3})),
            (std::set<std::string>{"a0", "a1", "b0", "a2", "a3", "a0z"}));
  // One unit of the first write: a write larger than a unit can be torn.
  EXPECT_EQ(Units(replayer.Plan({Kind::kPrefix, 0, 1, 0, 0})), (std::set<std::string>{"a0"}));
  EXPECT_EQ(Units(replayer.Plan({Kind::kPrefix, 3, 0, 0, 1})), (std::set<std::string>{"a0", "a1", "b0"}));
}

TEST_F(ReplayTest, ASubsetKeepsWhatEachDiskFlushedAndDrawsFromTheRest) {
  const wl::Replayer replayer(log_, kUnit);
  std::set<std::set<std::string>> seen;
  for (uint64_t seed = 1; seed <= 64; ++seed) {
    // Up to the zeroing: disk a flushed its first write only, disk b all.
    const std::set<std::string> units = Units(replayer.Plan({Kind::kSubset, 8, 0, seed, 2}));
    for (const char* kept : {"a0", "a1", "b0"}) EXPECT_TRUE(units.contains(kept)) << seed << " " << kept;
    seen.insert(units);
    // The draw is the seed's.
    EXPECT_EQ(Units(replayer.Plan({Kind::kSubset, 8, 0, seed, 2})), units);
  }
  // Each of the three unflushed units survives in some draws and not in
  // others: all eight combinations come up.
  EXPECT_EQ(seen.size(), 8u);
}

TEST_F(ReplayTest, BuildsTheDiskOverItsFirstState) {
  const wl::Replayer replayer(log_, kUnit);
  const std::string base = dir_ / "base";
  const std::string out = dir_ / "out";
  {
    const UniqueFd fd(open(base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(vorn::WriteAll(fd.get(), std::string(4 * kUnit, '.')));
  }
  const auto plan = replayer.Plan({Kind::kBarrier, 8, 0, 0, 3});
  const UniqueFd in(open(base.c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd to(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::string error;
  ASSERT_TRUE(replayer.Build(plan[0], in.get(), to.get(), &error)) << error;
  EXPECT_EQ(vorn::test::ReadFile(out), std::string(kUnit, '\0') + std::string(kUnit, '1') +
                                           std::string(kUnit, '3') + std::string(kUnit / 2, '4') +
                                           std::string(kUnit / 2, '.'));
  // Plans that rebuild the same disks share their key; others do not.
  EXPECT_EQ(wl::Replayer::Key(plan), wl::Replayer::Key(replayer.Plan({Kind::kPrefix, 8, 0, 0, 2})));
  EXPECT_NE(wl::Replayer::Key(plan), wl::Replayer::Key(replayer.Plan({Kind::kBarrier, 6, 0, 0, 2})));
}

TEST(WriteLogFile, RefusesWhatNoWriterWritesAndDropsACutTail) {
  TempDir dir;
  const std::string path = dir / "log";
  const auto write = [&](const std::function<void(wl::LogWriter&)>& fill, const std::string& tail = "") {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const int raw = fd.get();
    wl::LogWriter log(std::move(fd));
    fill(log);
    ASSERT_TRUE(vorn::WriteAll(raw, tail));
  };
  wl::WriteLog log;
  std::string error;
  write([](wl::LogWriter& w) { ASSERT_EQ(w.Append(wl::Kind::kWrite, 0, 0, 1, "x"), 0); });
  EXPECT_FALSE(log.Open(path, &error));
  EXPECT_NE(error.find("undeclared device 0"), std::string::npos) << error;

  wl::WriteLog past;
  write([](wl::LogWriter& w) {
    ASSERT_EQ(w.Append(wl::Kind::kDevice, 0, 0, 8, "a"), 0);
    ASSERT_EQ(w.Append(wl::Kind::kZero, 0, 4, 8, {}), 0);
  });
  EXPECT_FALSE(past.Open(path, &error));
  EXPECT_NE(error.find("past the end of a"), std::string::npos) << error;

  // A copy taken while the writer appended may end inside a record.
  wl::WriteLog cut;
  write([](wl::LogWriter& w) { ASSERT_EQ(w.Append(wl::Kind::kDevice, 0, 0, 8, "a"), 0); },
        std::string(40, 'W'));
  ASSERT_TRUE(cut.Open(path, &error)) << error;
  EXPECT_TRUE(cut.Records().empty());
}

}  // namespace
