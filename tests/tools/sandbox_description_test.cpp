// Appliance descriptions in JSON, as vorn-sandbox --desc reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "tools/sandbox/sandbox.h"

namespace {

namespace vs = vorn::sandbox;

// Each test gets a fresh temporary directory. Load writes the JSON to appliance.json there, so
// relative paths in the JSON resolve against that directory.
class SandboxDescription : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in dir_ in place; the 29-character template plus its terminator fits in 32
    // bytes.
    ASSERT_NE(mkdtemp(dir_), nullptr);
    path_ = std::string(dir_) + "/appliance.json";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    // rmdir only succeeds once the directory is empty, so anything else a test leaves there stays.
    rmdir(dir_);
  }
  bool Load(const std::string& json, vs::Description* desc, std::string* why) {
    // The temporary stream is flushed and closed at the end of this statement, before
    // LoadDescription opens the file.
    std::ofstream(path_) << json;
    return vs::LoadDescription(path_, desc, why);
  }

  char dir_[32] = "/tmp/vorn-sandbox-desc.XXXXXX";
  std::string path_;
};

TEST_F(SandboxDescription, ReadsEveryPart) {
  const std::string json = R"({
    "hostname": "vs",
    "installed": false,
    "version": {"majorversion": "6", "buildnumber": 25556},
    "vorninfo": [["supportraid", "yes"], ["supportraid", "no"]],
    "packages": ["Virtualization"],
    "volumes": [{"path": "/volume1", "fs": "ext4", "size_kib": 65536, "free_kib": 1025, "block_size": 1024,
                 "read_only": true, "write_log": true, "image": "volume.img", "mount_opts": "noauto_da_alloc"}],
    "accounts": [{"name": "admin", "uid": 1024, "gid": 100, "home": "/home/admin", "shell": "/bin/sh"}],
    "groups": [{"name": "administrators", "gid": 101, "members": ["admin"]}],
    "dirs": ["/usr/vorn/etc"],
    "files": {"/a": "text", "/b": {"content": "#!/bin/sh\n", "mode": "0755"}},
    "copies": {"/volume1/upd@te": "patch", "/etc/x": "/srv/x"},
    "vornboot1": {"size_kib": 4096, "fs": "ext4", "write_log": true, "image": "/srv/boot1.img"},
    "vornboot2": {"fs": "none", "lies": [{"match": "new kernel", "times": 1},
                                         {"match_hex": "00fF", "replace_hex": "0000"},
                                         {"match": "a\u0000b", "replace": "a-b"}]},
    "md0": {"size_kib": "0x100", "files": {"/etc.defaults/VERSION": "buildnumber=\"1\"\n"}},
    "sda": {"sectors": 4000000, "partitions": [{"start": 2048, "sectors": 530082, "type": "fd", "fs": "ext4",
                                                    "mount_opts": "nodelalloc"}],
            "write_log": true, "image": "sda.img"},
    "emulator": {"enabled": false, "hw_version": "VS920+", "bios_clock": "01:02:03", "bios_fail": {"0xC1344B13": 5}},
    "ptys": ["/dev/ttyS1"],
    "doubles": ["/sbin/insmod"],
    "stand_ins": false,
    "require_tools": true,
    "share_build_tree": false
  })";
  vs::Description desc;
  std::string why;
  ASSERT_TRUE(Load(json, &desc, &why)) << why;
  EXPECT_EQ(desc.hostname, "vs");
  EXPECT_FALSE(desc.installed);
  // In the document's order; as pairs, a key may repeat.
  EXPECT_EQ(vs::KeyValueText(desc.version), "majorversion=\"6\"\nbuildnumber=\"25556\"\n");
  EXPECT_EQ(vs::KeyValueText(desc.vorninfo), "supportraid=\"yes\"\nsupportraid=\"no\"\n");
  EXPECT_EQ(desc.packages, std::vector<std::string>{"Virtualization"});
  ASSERT_EQ(desc.volumes.size(), 1u);
  EXPECT_EQ(desc.volumes[0].path, "/volume1");
  EXPECT_EQ(desc.volumes[0].fs, vs::VolumeFs::kExt4);
  EXPECT_EQ(desc.volumes[0].size_kib, 65536u);
  EXPECT_EQ(desc.volumes[0].free_kib, 1025u);
  EXPECT_TRUE(desc.volumes[0].read_only);
  EXPECT_TRUE(desc.volumes[0].write_log);
  // A relative image name becomes a file next to the description; the absolute "/srv/boot1.img"
  // below is kept as given.
  EXPECT_EQ(desc.volumes[0].image, std::string(dir_) + "/volume.img");
  EXPECT_EQ(desc.volumes[0].mount_opts, "noauto_da_alloc");
  ASSERT_EQ(desc.accounts.size(), 1u);
  EXPECT_EQ(desc.accounts[0].uid, 1024u);
  EXPECT_EQ(desc.accounts[0].home, "/home/admin");
  ASSERT_EQ(desc.groups.size(), 1u);
  EXPECT_EQ(desc.groups[0].members, std::vector<std::string>{"admin"});
  EXPECT_EQ(desc.dirs, std::vector<std::string>{"/usr/vorn/etc"});
  EXPECT_EQ(desc.files["/a"].content, "text");
  // A file given only as a string gets mode 0644; the object form takes the mode as an octal
  // string.
  EXPECT_EQ(desc.files["/a"].mode, 0644u);
  EXPECT_EQ(desc.files["/b"].mode, 0755u);
  // Relative host paths are the description's neighbours.
  const std::vector<std::pair<std::string, std::string>> copies = {
      {"/volume1/upd@te", std::string(dir_) + "/patch"}, {"/etc/x", "/srv/x"}};
  EXPECT_EQ(desc.copies, copies);
  ASSERT_TRUE(desc.vornboot1 && desc.vornboot2 && desc.md0 && desc.sda);
  EXPECT_EQ(desc.vornboot1->size_kib, 4096u);
  EXPECT_EQ(desc.vornboot1->fs, vs::Fs::kExt4);
  EXPECT_TRUE(desc.vornboot1->write_log);
  EXPECT_EQ(desc.vornboot1->image, "/srv/boot1.img");
  EXPECT_EQ(desc.vornboot2->fs, vs::Fs::kNone);
  // write_log is false unless the object sets it.
  EXPECT_FALSE(desc.vornboot2->write_log);
  // Text as it is, bytes in hexadecimal; without a replacement a write is lost.
  EXPECT_EQ(vorn::writelog::LiesText(desc.vornboot2->lies),
            "1 6e6577206b65726e656c\n0 00ff 0000\n0 610062 612d62\n");
  // size_kib may be a hexadecimal string: "0x100" gives 256.
  EXPECT_EQ(desc.md0->size_kib, 256u);
  EXPECT_EQ(desc.md0->files.size(), 1u);
  EXPECT_EQ(desc.sda->sectors, 4000000u);
  ASSERT_EQ(desc.sda->partitions.size(), 1u);
  EXPECT_EQ(desc.sda->partitions[0].sectors, 530082u);
  EXPECT_EQ(desc.sda->partitions[0].type, "fd");
  EXPECT_EQ(desc.sda->partitions[0].mount_opts, "nodelalloc");
  EXPECT_TRUE(desc.sda->write_log);
  EXPECT_EQ(desc.sda->image, std::string(dir_) + "/sda.img");
  EXPECT_FALSE(desc.emulator.enabled);
  EXPECT_EQ(desc.emulator.bios_clock, "01:02:03");
  const std::vector<std::pair<uint32_t, int>> failures = {{0xC1344B13u, 5}};
  // The request code is given as a hexadecimal string key and stored as a number, paired with its
  // count.
  EXPECT_EQ(desc.emulator.bios_fail, failures);
  EXPECT_EQ(desc.ptys, std::vector<std::string>{"/dev/ttyS1"});
  EXPECT_EQ(desc.doubles, std::vector<std::string>{"/sbin/insmod"});
  EXPECT_FALSE(desc.stand_ins);
  EXPECT_TRUE(desc.require_tools);
  EXPECT_FALSE(desc.share_build_tree);
}

TEST_F(SandboxDescription, StartsFromTheTypicalApplianceWhenAsked) {
  vs::Description desc;
  std::string why;
  // "appliance": true starts from the typical appliance, and keys set in the JSON override it, as
  // hostname shows.
  ASSERT_TRUE(Load(R"({"hostname": "other", "appliance": true})", &desc, &why)) << why;
  EXPECT_EQ(desc.hostname, "other");
  EXPECT_TRUE(desc.vornboot1 && desc.vornboot2 && desc.sda);
  EXPECT_FALSE(desc.version.empty());
  EXPECT_FALSE(desc.volumes.empty());
}

TEST_F(SandboxDescription, NamesThePlaceOfEachMistake) {
  struct Case {
    const char* json;
    const char* why;
  } const cases[] = {
      {R"({"colour": "red"})", "colour: unknown key"},
      {R"([])", "description: expected an object"},
      {R"({"installed": "yes"})", "installed: expected true or false"},
      {R"({"volumes": [{"size_kib": 1}]})", "volumes[0]: no path"},
      {R"({"volumes": [{"path": "/volume1", "size_kib": -1}]})",
       "volumes[0].size_kib: expected a number of at least 0"},
      {R"({"files": {"/a": {"mode": "0999"}}})", "files./a.mode: expected a mode such as \"0644\""},
      {R"({"files": {"/a": {"owner": "root"}}})", "files./a.owner: unknown key"},
      {R"({"vornboot2": {"fs": "vfat"}})", "vornboot2.fs: expected \"ext2\", \"ext4\" or \"none\""},
      {R"({"vornboot2": {"write_log": 1}})", "vornboot2.write_log: expected true or false"},
      {R"({"sda": {"partitions": [{"start": 1, "size": 2}]}})", "sda.partitions[0].size: unknown key"},
      {R"({"vornboot2": {"lies": [{"match_hex": "0g"}]}})",
       "vornboot2.lies[0].match_hex: expected pairs of hexadecimal digits"},
      {R"({"vornboot2": {"lies": [{"times": 1}]}})",
       "vornboot2.lies[0]: a lie needs a byte string to look for"},
      {R"({"vornboot2": {"lies": [{"match": "ab", "replace": "abc"}]}})",
       "vornboot2.lies[0]: a replacement must be as long as the string it replaces"},
      {R"({"vornboot2": {"lies": [{"match": "ab", "when": 1}]}})", "vornboot2.lies[0].when: unknown key"},
      {R"({"emulator": {"bios_fail": {"SET": 5}}})",
       "emulator.bios_fail.SET: expected a request code such as \"0xC1344B13\""},
      {R"({"packages": "Virtualization"})", "packages: expected an array of strings"},
      {R"({"version": [["majorversion"]]})", "version[0]: expected [key, value]"},
  };
  // Each message gives a location: object keys joined with dots and array elements as [i]. For
  // example, "0999" fails at files./a.mode because 9 is not an octal digit, and "ab" cannot be
  // replaced by the longer "abc".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    vs::Description desc;
    // A failed load must leave the description exactly as it was before.
    desc.hostname = "untouched";
    std::string why;
    EXPECT_FALSE(Load(c.json, &desc, &why));
    // Each message starts with the description's own path followed by ": ".
    EXPECT_EQ(why, path_ + ": " + c.why);
    EXPECT_EQ(desc.hostname, "untouched");
  }
  vs::Description desc;
  std::string why;
  // For a file that cannot be read, the test checks only that the message names it.
  EXPECT_FALSE(vs::LoadDescription(std::string(dir_) + "/missing.json", &desc, &why));
  EXPECT_NE(why.find("missing.json"), std::string::npos) << why;
}

}  // namespace
