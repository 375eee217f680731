// Staging of a patch on the upgrade volume, inside the appliance sandbox on
// an ext4 volume with 1 KiB blocks, so that free space is exact to the KiB:
// decompress or move, the checksum line of the staged archive, the
// companion archives, the progress of a decompression and its failures.
#include "updater/stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib/system/cksum.h"
#include "tests/updater/flash_fixture.h"
#include "tests/updater/progress_recorder.h"
#include "updater/updater.h"
#include "updater/updater_util.h"

namespace {

using testing::ElementsAre;
using vorn::test::ReadFolder;
using vorn::test::ReadText;

constexpr char kVolume[] = "/volume1";
constexpr uint64_t kFreeKiB = 60000;

// "xz -cd" as the decompression runs it, slowed down: writes zeros up to the
// planned sizes in KiB with a pause after each ("KIB SECONDS" lines of
// /run/xz.plan), then ends as /run/xz.end says: with that exit status, or by
// killing the decompression child that waits for it ("kill").
constexpr char kSlowXz[] = R"(#!/bin/sh
written=0
while read kib pause; do
  dd if=/dev/zero bs=1024 count=$((kib - written)) 2>/dev/null
  written=$kib
  sleep "$pause"
done < /run/xz.plan
end=$(cat /run/xz.end)
if [ "$end" = kill ]; then
  # xz <- "sh -c" of the command runner <- the decompression child
  read -r _ _ _ child _ < /proc/$PPID/stat
  kill -KILL "$child"
  exit 0
fi
exit "$end"
)";

PATCH_VERSION_INFO Sizes(int64_t root, int64_t packages = 0, int64_t indexDb = 0, int64_t hdpack = 0) {
  PATCH_VERSION_INFO patch = {};
  patch.llExtractSize = root;
  patch.llPackageExtractSize = packages;
  patch.llIndexDbExtractSize = indexDb;
  patch.llHdpackImgExtractSize = hdpack;
  return patch;
}

uint64_t FreeKiB() {
  struct statfs fs;
  if (statfs(kVolume, &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bsize) * fs.f_bavail / 1024;
}

// The files of dir; the sandbox's own filler that sets the free space is
// none of them.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& [name, content] : ReadFolder(dir)) {
    if (name != ".sandbox-fill") names.insert(name);
  }
  struct stat st;
  if (stat((dir + "/VornUpgradePackages").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    names.insert("VornUpgradePackages/");
  }
  return names;
}

class StageTest : public vorn::test::UpdaterSandboxTest {
 protected:
  void SetUp() override {
    vorn::sandbox::Volume volume;
    volume.path = kVolume;
    volume.fs = vorn::sandbox::VolumeFs::kExt4;
    volume.size_kib = 131072;
    volume.free_kib = kFreeKiB;
    desc_.volumes = {volume};
    StartSandbox();
  }

  std::vector<std::string> Log() { return vorn::test::LogTexts(sb_.SyslogLines(), "stage"); }

  // Runs body inside the sandbox with a new patch (tweaked by tweak) in
  // /tmp, the process settings pointing at the volume. The system log is
  // cleared first.
  void InPatch(const std::function<void(vorn::mkpatch::Options&)>& tweak,
               const std::function<void(const std::string& dir)>& body) {
    ASSERT_TRUE(sb_.ClearSyslog());
    const std::string dir = "/tmp/p" + std::to_string(patches_++);
    ASSERT_EQ(sb_.Run([&] {
      std::snprintf(UPDTSettingsGet()->szUpgradeVolume, sizeof UPDTSettingsGet()->szUpgradeVolume, "%s",
                    kVolume);
      vorn::mkpatch::Options options = vorn::test::PatchFor(dir);
      if (tweak) tweak(options);
      ASSERT_NO_FATAL_FAILURE(vorn::test::BuildPatch(options));
      body(dir);
    }),
              0);
  }

  void UseSlowXz(const std::string& plan, const std::string& end) {
    ASSERT_TRUE(sb_.WriteFile("/usr/bin/xz", kSlowXz, 0755));
    ASSERT_TRUE(sb_.WriteFile("/run/xz.plan", plan));
    ASSERT_TRUE(sb_.WriteFile("/run/xz.end", end));
  }

 private:
  int patches_ = 0;
};

// The four sizes add up against the free space less a 10240 KiB margin; the
// decompress flag skips the question.
TEST_F(StageTest, DecompressWhenTheVolumeHasRoomElseMove) {
  struct Case {
    const char* name;
    int64_t spare;  // free KiB minus the sum of the sizes
    bool flag;
    bool decompressed;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"one KiB short",
       10239,
       false,
       false,
       {"Require 60001 KB > free space 60000 KB", "Move hda1.tgz to VornUpgrade.tar.gz"}},
      {"just enough", 10240, false, true, {"Decompress hda1.tgz to VornUpgrade.tar"}},
      {"no sizes", 60000, false, false, {"Bad parameters 0", "Move hda1.tgz to VornUpgrade.tar.gz"}},
      {"sizes below zero", 60005, false, false, {"Bad parameters -5", "Move hda1.tgz to VornUpgrade.tar.gz"}},
      {"decompress flag", 0, true, true, {"Decompress hda1.tgz to VornUpgrade.tar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InPatch(nullptr, [&](const std::string& dir) {
      ASSERT_EQ(FreeKiB(), kFreeKiB);
      const int64_t sum = static_cast<int64_t>(kFreeKiB) - c.spare;
      // Spread over all four sizes: each of them counts.
      const PATCH_VERSION_INFO patch = Sizes(sum - 30, 10, 10, 10);
      const std::string archive = ReadText(dir + "/hda1.tgz");
      ASSERT_EQ(std::system(("/usr/bin/xz -cd " + dir + "/hda1.tgz > /tmp/expected.tar").c_str()), 0);

      ASSERT_EQ(UPDTStagePatch(dir.c_str(), kVolume, c.flag ? 1 : 0, &patch), 0);
      const std::string staged = c.decompressed ? "VornUpgrade.tar" : "VornUpgrade.tar.gz";
      EXPECT_EQ(Names(kVolume),
                (std::set<std::string>{staged, "checksum.vorn", "VornUpgradePackages/",
                                       "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"}));
      EXPECT_TRUE(ReadText(std::string(kVolume) + "/" + staged) ==
                  (c.decompressed ? ReadText("/tmp/expected.tar") : archive));
      EXPECT_EQ(VORNCksumVerify(kVolume), 0) << ReadText("/volume1/checksum.vorn");
      EXPECT_THAT(ReadText(std::string(kVolume) + "/checksum.vorn"),
                  testing::MatchesRegex("[0-9]+ [0-9]+ " + staged + " [0-9]+ [0-9]+\n"));
      // Staged unchanged, the archive stays in the patch all the same, for
      // a run started again after this one's staging was removed.
      EXPECT_EQ(Names(dir).count("hda1.tgz"), 1u);
      EXPECT_EQ(Names(dir).count("indexdb.txz"), 1u);
      EXPECT_EQ(vorn::test::ProgressRecord(ReadText(vorn::test::kProgressFile)), "C:70");

      // Everything but the checksum file goes again.
      UPDTRemoveStagedUpgrade();
      EXPECT_EQ(Names(kVolume), (std::set<std::string>{"checksum.vorn"}));
      ASSERT_EQ(unlink("/volume1/checksum.vorn"), 0);
    });
    std::vector<std::string> expected = c.log;
    expected.push_back("checksum of /volume1/" +
                       std::string(c.decompressed ? "VornUpgrade.tar" : "VornUpgrade.tar.gz") +
                       " is written");
    EXPECT_EQ(Log(), expected);
  }
}

TEST_F(StageTest, StagesWhatThePatchCarries) {
  struct Case {
    const char* name;
    std::set<std::string> omit;
    std::set<std::string> staged;
  };
  const Case cases[] = {
      {"no companions",
       {"packages", "indexdb.txz", "vornhdpack_img.txz"},
       {"VornUpgrade.tar.gz", "checksum.vorn"}},
      {"no root archive",
       {"hda1.tgz"},
       {"VornUpgradePackages/", "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InPatch([&](vorn::mkpatch::Options& o) { o.omit = c.omit; },
            [&](const std::string& dir) {
              const PATCH_VERSION_INFO patch = Sizes(0);
              ASSERT_EQ(UPDTStagePatch(dir.c_str(), kVolume, 0, &patch), 0);
              EXPECT_EQ(Names(kVolume), c.staged);
              EXPECT_EQ(vorn::test::ProgressRecord(ReadText(vorn::test::kProgressFile)), "C:70");
              UPDTRemoveStagedUpgrade();
              (void)unlink("/volume1/checksum.vorn");
            });
  }
}

// 70 percent of the share written: 500 of 1000 KiB is 35, 900 is 62 (0.7
// times 90 falls just short of 63).
TEST_F(StageTest, DecompressionReportsItsShareOnceASecond) {
  ASSERT_NO_FATAL_FAILURE(UseSlowXz("500 2.5\n900 2\n", "0"));
  InPatch(nullptr, [&](const std::string& dir) {
    const PATCH_VERSION_INFO patch = Sizes(1000);
    const vorn::test::RecordedRun run = vorn::test::RecordProgress(
        [&] { return UPDTStagePatch(dir.c_str(), kVolume, 1, &patch) == 0 ? 0 : 1; });
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadText("/volume1/VornUpgrade.tar").size(), 900u * 1024);
    EXPECT_EQ(VORNCksumVerify(kVolume), 0);

    // The first look may come before anything is written.
    std::vector<std::string> records = run.records;
    if (!records.empty() && records.front() == "C:0") records.erase(records.begin());
    ASSERT_GE(records.size(), 4u) << testing::PrintToString(run.records);
    EXPECT_THAT(records, testing::Each(testing::AnyOf("C:35", "C:62", "C:70")));
    EXPECT_EQ(records.front(), "C:35");
    EXPECT_EQ(records.back(), "C:70");
    EXPECT_THAT(records, testing::Contains("C:62"));
    EXPECT_TRUE(std::is_sorted(records.begin(), records.end())) << testing::PrintToString(records);
    // About one record a second over 4.5 seconds, the end noticed at once.
    EXPECT_LE(run.records.size(), 7u) << testing::PrintToString(run.records);
  });
}

// The checksum line takes CRC and size from the start of what cksum prints,
// whatever the folder's name: one with a line feed splits the printed name
// over two lines, and the second may even start like a line of its own.
// When cksum cannot read the archive, that is what the log says.
TEST_F(StageTest, ChecksumLineOfTheStagedArchive) {
  struct Case {
    const char* name;
    std::string dir;
    const char* cksum;  // what replaces cksum; null: the stand-in
    int result;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"line feed in the folder name", "/tmp/vol\nume", nullptr, 0, {}},
      {"line feed and two numbers", "/tmp/vol\n1 2 x", nullptr, 0, {}},
      // Last: it replaces cksum for good.
      {"cksum cannot read the archive",
       "/tmp/unreadable",
       "#!/bin/sh\necho \"cksum: $3: Input/output error\" >&2\nexit 1\n",
       -1,
       {"Failed to calculate checksum of /tmp/unreadable/VornUpgrade.tar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sb_.ClearSyslog());
    ASSERT_TRUE(sb_.WriteFile(c.dir + "/VornUpgrade.tar", std::string(5000, 'v')));
    if (c.cksum != nullptr) {
      ASSERT_TRUE(sb_.WriteFile("/usr/bin/cksum", c.cksum, 0755));
    }
    EXPECT_EQ(sb_.Run([&] {
      EXPECT_EQ(UPDTWriteStagedChecksum((c.dir + "/VornUpgrade.tar").c_str()), c.result);
      if (c.result == 0) {
        EXPECT_EQ(VORNCksumVerify(c.dir.c_str()), 0) << ReadText(c.dir + "/checksum.vorn");
      }
    }),
              0);
    if (c.result != 0) {
      EXPECT_EQ(Log(), c.log);
    }
  }
}

// What an earlier run staged gives way to what this patch stages: an old
// package folder does not swallow the new one, and an old moved archive
// does not stay beside a new decompressed one. A staged name whose source
// the patch no longer holds (an earlier run of it moved it there) stays.
// What a run cut short left half-built under a pending name goes.
TEST_F(StageTest, EarlierStagedNamesGiveWay) {
  struct Case {
    const char* name;
    std::set<std::string> omit;
    const char* packagesLeft;  // what is left of the old package folder's file
  };
  const Case cases[] = {
      {"the patch carries everything", {}, "<none>"},
      {"the packages were staged before", {"packages"}, "old package\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InPatch([&](vorn::mkpatch::Options& o) { o.omit = c.omit; },
            [&](const std::string& dir) {
              ASSERT_EQ(mkdir("/volume1/VornUpgradePackages", 0755), 0);
              vorn::test::WriteFile("/volume1/VornUpgradePackages/old.spk", "old package\n");
              vorn::test::WriteFile("/volume1/VornUpgrade.tar.gz", "old archive\n");
              vorn::test::WriteFile("/volume1/VornUpgradeIndexdb.txz", "old index\n");
              vorn::test::WriteFile("/volume1/VornUpgrade.tar.Ab12Cd", "half an archive\n");
              vorn::test::WriteFile("/volume1/checksum.vorn.x0Y1z2", "half a line");
              ASSERT_EQ(mkdir("/volume1/VornUpgradePackages.q9W8e7", 0755), 0);
              const std::string index = ReadText(dir + "/indexdb.txz");
              std::set<std::string> packages;
              for (const auto& [name, content] : ReadFolder(dir + "/packages")) packages.insert(name);

              const PATCH_VERSION_INFO patch = Sizes(1000);
              ASSERT_EQ(UPDTStagePatch(dir.c_str(), kVolume, 1, &patch), 0);
              EXPECT_EQ(Names(kVolume),
                        (std::set<std::string>{"VornUpgrade.tar", "checksum.vorn", "VornUpgradePackages/",
                                               "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"}));
              EXPECT_TRUE(ReadText("/volume1/VornUpgradeIndexdb.txz") == index);
              EXPECT_EQ(ReadText("/volume1/VornUpgradePackages/old.spk"), c.packagesLeft);
              if (!c.omit.contains("packages")) {
                std::set<std::string> staged;
                for (const auto& [name, content] : ReadFolder("/volume1/VornUpgradePackages")) {
                  staged.insert(name);
                }
                EXPECT_EQ(staged, packages);
                struct stat st;
                EXPECT_NE(stat("/volume1/VornUpgradePackages/packages", &st), 0)
                    << "moved inside the old one";
              }
              UPDTRemoveStagedUpgrade();
              (void)unlink("/volume1/checksum.vorn");
            });
    EXPECT_THAT(Log(),
                testing::IsSupersetOf({"remove /volume1/VornUpgrade.tar.Ab12Cd left by an earlier run",
                                       "remove /volume1/checksum.vorn.x0Y1z2 left by an earlier run",
                                       "remove /volume1/VornUpgradePackages.q9W8e7 left by an earlier run"}));
  }
}

// Whatever fails, nothing half-staged stays for the next boot; the
// companions stay in the patch.
TEST_F(StageTest, FailedRootArchiveLeavesNothingStaged) {
  using testing::Matcher;
  using testing::MatchesRegex;
  struct Case {
    const char* name;
    std::string xzEnd;     // empty: the real xz
    bool checksumBlocked;  // a folder where the checksum file goes
    std::vector<Matcher<std::string>> log;
  };
  const Case cases[] = {
      {"checksum not written",
       "",
       true,
       {"Decompress hda1.tgz to VornUpgrade.tar", "Failed to open file /volume1/checksum.vorn",
        "Failed to write checksum of /volume1/VornUpgrade.tar under /volume1"}},
      {"xz fails",
       "1",
       false,
       {"Decompress hda1.tgz to VornUpgrade.tar",
        // Into the pending name beside the staged one.
        MatchesRegex(
            R"(UPDTExecute\(/usr/bin/xz -cd '/tmp/p1/hda1\.tgz' > '/volume1/VornUpgrade\.tar\.[A-Za-z0-9]{6}'\) fail\.)")}},
      {"child killed",
       "kill",
       false,
       {"Decompress hda1.tgz to VornUpgrade.tar", "decompression ended by signal 9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The real xz first: the stand-in replaces it for good.
    if (!c.xzEnd.empty()) {
      ASSERT_NO_FATAL_FAILURE(UseSlowXz("300 0.2\n", c.xzEnd));
    }
    InPatch(nullptr, [&](const std::string& dir) {
      if (c.checksumBlocked) {
        ASSERT_EQ(mkdir("/volume1/checksum.vorn", 0755), 0);
      }
      const PATCH_VERSION_INFO patch = Sizes(1000);
      EXPECT_EQ(UPDTStagePatch(dir.c_str(), kVolume, 1, &patch), -1);
      EXPECT_EQ(Names(kVolume), std::set<std::string>{}) << "nothing staged";
      EXPECT_EQ(Names(dir).count("indexdb.txz"), 1u);
      if (c.checksumBlocked) {
        ASSERT_EQ(rmdir("/volume1/checksum.vorn"), 0);
      }
    });
    // The child's own line comes from the same unit; only its place in the
    // order may vary with the kill.
    EXPECT_THAT(Log(), testing::UnorderedElementsAreArray(c.log));
  }
}

}  // namespace
