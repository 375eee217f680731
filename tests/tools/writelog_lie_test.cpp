// Disks that lie about chosen writes: the rules, and a logged boot partition
// whose lie the mount that wrote cannot see while a fresh mount does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "tests/tools/tool_harness.h"
#include "tools/sandbox/sandbox.h"
#include "tools/writelog/lie.h"
#include "tools/writelog/replay.h"
#include "tools/writelog/write_log.h"

namespace {

namespace vs = vorn::sandbox;
namespace wl = vorn::writelog;
using Outcome = wl::Liar::Outcome;
using vorn::UniqueFd;
using vorn::tooltest::ReadFile;
using vorn::tooltest::TempDir;

// Each rule becomes one text line holding the count, the match in hex and, when there is one, the
// replacement in hex. So {"\x00\xff", none, 3} gives "3 00ff", and {"ab", "cd", 0} gives "0 6162
// 6364". Parsing that text must give back the same rules.
TEST(LieRules, RoundTripThroughTheRulesFileAndRefuseWhatNoWriteCanMeet) {
  // The first match contains a NUL byte, so it is built with an explicit length of 2; built from a
  // plain char pointer it would stop at the NUL and be empty.
  const std::vector<wl::Lie> lies = {{std::string("\x00\xff", 2), std::nullopt, 3}, {"ab", "cd", 0}};
  const std::string text = wl::LiesText(lies);
  EXPECT_EQ(text, "3 00ff\n0 6162 6364\n");
  std::vector<wl::Lie> back;
  std::string error;
  ASSERT_TRUE(wl::ParseLies(text, &back, &error)) << error;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].match, std::string("\x00\xff", 2));
  EXPECT_FALSE(back[0].replacement);
  EXPECT_EQ(back[0].times, 3u);
  EXPECT_EQ(back[1].replacement, "cd");

  // Each text must be refused with exactly its message. The cases are a blank second line (blank
  // lines are not skipped), a count that is not a number, hex of odd length, a replacement shorter
  // than its match, and a fourth field.
  struct Case {
    const char* text;
    const char* error;
  } const cases[] = {
      {"1 6162\n\n", "line 2: expected TIMES MATCH_HEX [REPLACEMENT_HEX]"},
      {"x 6162\n", "line 1: expected TIMES MATCH_HEX [REPLACEMENT_HEX]"},
      {"1 616\n", "line 1: expected TIMES MATCH_HEX [REPLACEMENT_HEX]"},
      {"1 6162 63\n", "line 1: a replacement must be as long as the string it replaces"},
      {"1 6162 6364 65\n", "line 1: expected TIMES MATCH_HEX [REPLACEMENT_HEX]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The vector is refilled with two rules before each parse, so the size check below shows that
    // a refused text leaves the caller's rules untouched rather than cleared or half replaced.
    back = lies;
    EXPECT_FALSE(wl::ParseLies(c.text, &back, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(back.size(), 2u);
  }
}

// Rules are tried in order. The first rule drops two writes and is then spent; a count of 0 keeps
// the second rule altering without end.
TEST(LieRules, FirstRuleWithWritesLeftDecides) {
  wl::Liar liar({{"kernel", std::nullopt, 2}, {"ker", "KER", 0}});
  std::string altered;
  // Twice lost, then the second rule alters every occurrence for good.
  EXPECT_EQ(liar.Tell("new kernel", &altered), Outcome::kDropped);
  // This second drop uses up the first rule; "kernel" no longer decides anything from here on.
  EXPECT_EQ(liar.Tell("the kernel again", &altered), Outcome::kDropped);
  // Now "ker" decides, and every occurrence is replaced, so "ker kernel" becomes "KER KERnel".
  EXPECT_EQ(liar.Tell("ker kernel", &altered), Outcome::kAltered);
  EXPECT_EQ(altered, "KER KERnel");
  EXPECT_EQ(liar.Tell("kernel", &altered), Outcome::kAltered);
  EXPECT_EQ(altered, "KERnel");
  // "ke rnel" contains neither match, so the write passes unchanged.
  EXPECT_EQ(liar.Tell("ke rnel", &altered), Outcome::kTruth);
  // A Liar built with no rules reports that it tells no lies.
  EXPECT_FALSE(wl::Liar().Lies());
}

// The boot partition is mounted here inside the sandbox.
constexpr char kMount[] = "/tmp/bootmnt";
constexpr size_t kKernelSize = 64 * 1024;

// Inside the sandbox.
void MountBoot() { ASSERT_EQ(mount("/dev/vornboot2", kMount, "ext2", MS_SILENT, nullptr), 0) << errno; }

// Unmounting drops what this mount cached, so the next mount reads only what the device stored.
void Remount() {
  ASSERT_EQ(umount(kMount), 0) << errno;
  MountBoot();
}

// syncfs pushes the file system's dirty data to the device, so the writes pass the lie rules
// before any remount. A failed ASSERT here only leaves this helper, which is why callers wrap it
// in ASSERT_NO_FATAL_FAILURE.
void WriteSynced(const std::string& path, const std::string& data) {
  const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(vorn::WriteAll(fd.get(), data));
  ASSERT_EQ(syncfs(fd.get()), 0);
}

// On failure this records a non-fatal failure naming the path and returns whatever was read,
// possibly nothing.
std::string Read(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string data;
  EXPECT_TRUE(fd && vorn::ReadToEnd(fd.get(), data)) << path;
  return data;
}

// One write of the new kernel is lost and every "ALTER ME" is stored as
// "ALTERED!": the writing mount reads what it wrote, a fresh one what the
// disk kept; the log says so and still rebuilds the disk as it is.
TEST(LyingDisk, AFreshMountSeesTheLieTheWritingMountDoesNot) {
  vs::Description desc;
  desc.vornboot2 = vs::BlockDevice{.size_kib = 8192, .files = {{"/zImage", {"old kernel\n", 0644}}}};
  // The first rule drops one write that contains "LOST ONCE". The second rewrites every "ALTER ME"
  // in every write.
  desc.vornboot2->lies = {{"LOST ONCE", std::nullopt, 1}, {"ALTER ME", "ALTERED!", 0}};
  desc.require_tools = true;
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  // "LOST ONCE" is 9 bytes, so 65536 - 9 = 65527 'k' bytes pad the kernel to exactly 64 KiB, with
  // the match at the start of its data.
  const std::string kernel = "LOST ONCE" + std::string(kKernelSize - 9, 'k');
  const std::string zimage = std::string(kMount) + "/zImage";
  const std::string vendor = std::string(kMount) + "/vendor";
  const int ran = sb.Run([&] {
    ASSERT_EQ(mkdir(kMount, 0755), 0);
    ASSERT_NO_FATAL_FAILURE(MountBoot());
    ASSERT_NO_FATAL_FAILURE(WriteSynced(zimage, kernel));
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 64 KiB strings.
    EXPECT_TRUE(Read(zimage) == kernel);
    ASSERT_NO_FATAL_FAILURE(Remount());
    const std::string kept = Read(zimage);
    // The size survives because only the data write carrying the match was dropped, not the file's
    // metadata.
    EXPECT_EQ(kept.size(), kKernelSize);
    EXPECT_EQ(kept.find("LOST ONCE"), std::string::npos);

    // Told once only: the next write of it is kept.
    ASSERT_NO_FATAL_FAILURE(WriteSynced(zimage, kernel));
    ASSERT_NO_FATAL_FAILURE(Remount());
    EXPECT_TRUE(Read(zimage) == kernel);

    ASSERT_NO_FATAL_FAILURE(WriteSynced(vendor, "ALTER ME, ALTER ME\n"));
    EXPECT_EQ(Read(vendor), "ALTER ME, ALTER ME\n");
    ASSERT_NO_FATAL_FAILURE(Remount());
    // Both occurrences in the single write were replaced.
    EXPECT_EQ(Read(vendor), "ALTERED!, ALTERED!\n");
    EXPECT_EQ(umount(kMount), 0);
  });
  EXPECT_EQ(ran, 0);

  TempDir dir;
  ASSERT_TRUE(sb.CopyWriteLog(dir.path())) << sb.Error();
  // The device as it stands after the run; the rebuilt image is compared with it at the end.
  const std::optional<std::string> disk = sb.ReadFile(std::string(vs::kWriteLogState) + "/disks/vornboot2");
  ASSERT_TRUE(disk);
  wl::WriteLog log;
  std::string error;
  ASSERT_TRUE(log.Open(dir / "log", &error)) << error;
  // Each lie holds what was sent; an alteration is followed by what was kept.
  std::vector<std::string> lies;
  const std::vector<wl::Record>& records = log.Records();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].kind != wl::Kind::kLie) continue;
    // An alteration counts as stored only when the very next record is a write to the same offset
    // and extent.
    const bool stored = i + 1 < records.size() && records[i + 1].kind == wl::Kind::kWrite &&
                        records[i + 1].offset == records[i].offset &&
                        records[i + 1].extent == records[i].extent;
    const std::string_view sent = records[i].Text();
    lies.push_back(std::string(stored ? "altered" : "dropped") +
                   (sent.find("LOST ONCE") != std::string_view::npos ? " kernel" : "") +
                   (sent.find("ALTER ME") != std::string_view::npos ? " vendor" : ""));
    if (stored) {
      EXPECT_NE(records[i + 1].Text().find("ALTERED!, ALTERED!"), std::string_view::npos);
    }
  }
  // The second kernel write and the first vendor write produce no other lie records, because the
  // first rule was spent after one drop.
  EXPECT_EQ(lies, (std::vector<std::string>{"dropped kernel", "altered vendor"}));

  const wl::Replayer replayer(log);
  // A barrier at records.size() keeps every record in the log.
  const auto plan = replayer.Plan({wl::Cut::Kind::kBarrier, records.size(), 0, 0, 0});
  const std::string image = dir / "vornboot2.img";
  {
    const UniqueFd base(open((dir / "base/vornboot2").c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd out(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The plan holds one entry per device, so the entry for vornboot2 is found through
    // DeviceIndex.
    ASSERT_TRUE(replayer.Build(plan[static_cast<size_t>(log.DeviceIndex("vornboot2"))], base.get(), out.get(),
                               &error))
        << error;
  }
  EXPECT_TRUE(ReadFile(image) == *disk);
}

TEST(LyingDisk, RefusesARuleNoWriteCanMeet) {
  vs::Description desc;
  desc.vornboot2 = vs::BlockDevice{};
  // An empty match is refused when the sandbox starts, before anything runs.
  desc.vornboot2->lies = {{"", std::nullopt, 0}};
  vs::Sandbox sb;
  EXPECT_FALSE(sb.Start(desc));
  EXPECT_EQ(sb.Error(), "vornboot2: a lie needs a byte string to look for");
}

}  // namespace
