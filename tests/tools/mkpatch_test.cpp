#include "tools/mkpatch/mkpatch.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error.h"
#include "tests/support/files.h"
#include "tools/mkpatch/cksum_sample.h"

namespace {

namespace fs = std::filesystem;
using vorn::mkpatch::Build;
using vorn::mkpatch::Options;
using vorn::mkpatch::Trailer;
using vorn::test::ReadFile;
using vorn::test::TempDir;

// Output and exit status of a shell command built from temp paths only.
std::pair<std::string, int> Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose returns a wait status, decoded with WEXITSTATUS; a failed popen or a command killed by
  // a signal both give -1, which no expected exit code matches.
  const int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Splits on any run of whitespace, so tabs and repeated spaces produce no empty fields.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

// checksum.vorn split into data lines (by file name) and the trailer.
struct Checksums {
  // Names in file order, with a marker for each short line, so comparing this with the folder's
  // files fails on short or duplicated lines.
  std::vector<std::string> order;
  // Each line's fields keyed by its third field, the file name; a later line with the same name
  // replaces the earlier one, which shows up as order being longer than lines.
  std::map<std::string, std::vector<std::string>> lines;
  // Fields of the last line that begins with '#'; empty when no such line exists.
  std::optional<std::vector<std::string>> trailer;

  static Checksums Parse(const std::string& text) {
    Checksums c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      auto fields = Fields(line);
      // A '#' line counts as the trailer wherever it stands, and a later one overrides an earlier.
      if (line.starts_with("#")) {
        c.trailer = fields;
      } else if (fields.size() >= 3) {
        c.order.push_back(fields[2]);
        c.lines[fields[2]] = fields;
      } else {
        c.order.push_back("<short line: " + line + ">");
      }
    }
    return c;
  }

  // The sums the trailer must carry: over the lines as written.
  std::vector<std::string> Sums() const {
    // Totals of the size, position and sample columns, each name counted once since the map is
    // iterated; a line without a fifth field, such as a malformed one, adds nothing to samples.
    long long sizes = 0, positions = 0, samples = 0;
    for (const auto& [name, f] : lines) {
      sizes += std::stoll(f[1]);
      positions += std::stoll(f[3]);
      if (f.size() > 4) samples += std::stoll(f[4]);
    }
    // Built in the same shape Fields gives the trailer line, so the two vectors compare directly.
    return {"#", "Vorncksum", std::to_string(sizes), std::to_string(positions), std::to_string(samples)};
  }
};

// Every regular file below a patch, by relative path.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  // Recursion reaches packages and texts; folders and other non-regular entries are skipped, so an
  // empty folder leaves no trace in the snapshot.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
  }
  return files;
}

std::string VersionValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Takes the first line of the form key="value": for buildnumber="7400", 18 characters long,
    // the value starts at 11+2=13 and runs 18-11-3=4 characters, giving 7400.
    if (line.starts_with(key + "=\"") && line.ends_with("\"")) {
      return line.substr(key.size() + 2, line.size() - key.size() - 3);
    }
  }
  // A sentinel no real value here equals; atoll reads it as 0, which the extract size checks
  // reject.
  return "<absent>";
}

class Patch {
 public:
  // Whatever out path the caller set is replaced by a folder inside this object's own TempDir, so
  // every Patch builds into a place of its own.
  explicit Patch(Options options) {
    options.out = tmp_.path() + "/patch";
    dir_ = options.out;
    // Build reports failure by its return value and fills error_; tests read both through ok() and
    // error().
    ok_ = Build(options, error_);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const { return ReadFile(File(name)); }
  Checksums Lines() const { return Checksums::Parse(Read("checksum.vorn")); }

 private:
  TempDir tmp_;
  std::string dir_;
  std::string error_;
  bool ok_ = false;
};

// Files the default build must produce, checksum.vorn and both language string files included;
// packages is checked separately as a folder.
const std::vector<std::string> kDefaultFiles = {
    "VERSION",
    "zImage",
    "rd.gz",
    "vender",
    "grub_cksum.vorn",
    "grub.conf",
    "hda1.tgz",
    "updater",
    "indexdb.txz",
    "vornhdpack_img.txz",
    "checksum.vorn",
    "texts/enu/strings",
    "texts/ger/strings",
};

TEST(MkPatchDefault, HoldsEveryPiece) {
  Patch p{Options{}};
  ASSERT_TRUE(p.ok()) << p.error();
  for (const auto& name : kDefaultFiles) EXPECT_TRUE(fs::is_regular_file(p.File(name))) << name;
  std::set<std::string> spk;
  // The packages folder must hold exactly three entries, each ending in .spk.
  for (const auto& e : fs::directory_iterator(p.File("packages"))) spk.insert(e.path().filename().string());
  EXPECT_EQ(spk.size(), 3u);
  for (const auto& name : spk) EXPECT_TRUE(name.ends_with(".spk")) << name;
  // Optional pieces appear only when their options are set, so none may exist in the default
  // patch.
  for (const char* absent :
       {"noflashupdate", "updater_manutil", "uboot_do_upd.sh", "bios.ROM", ".update_vornboot1"}) {
    EXPECT_FALSE(fs::exists(p.File(absent))) << absent;
  }

  const std::string version = p.Read("VERSION");
  const std::map<std::string, std::string> expected = {
      {"majorversion", "6"},   {"minorversion", "0"},     {"buildphase", "1"},
      {"buildnumber", "7400"}, {"productversion", "6.0"}, {"unique", "quenda_x86_64_vq1621"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(VersionValue(version, key), value) << key;
  for (const char* key :
       {"extractsize", "packageextractsize", "indexdbextractsize", "vornhdpackimgextractsize"}) {
    // atoll gives 0 for an absent key, so these checks also prove each key is present.
    EXPECT_GT(std::atoll(VersionValue(version, key).c_str()), 0) << key;
  }

  for (const char* lang : {"enu", "ger"}) {
    const std::string strings = p.Read(std::string("texts/") + lang + "/strings");
    for (const char* key : {"not_enough_version", "incompatible_desc", "never_support_desc",
                            "full_volume_desc", "confirm_continue"}) {
      EXPECT_NE(VersionValue(strings, key), "<absent>") << lang << " " << key;
    }
    const std::string format = VersionValue(strings, "not_enough_version");
    // find equal to rfind means at most one %s; the next line rules out none.
    EXPECT_EQ(format.find("%s"), format.rfind("%s")) << "exactly one %s";
    EXPECT_NE(format.find("%s"), std::string::npos);
  }

  // The updater is copied unchanged from the default updater program and must keep owner execute
  // permission.
  EXPECT_EQ(p.Read("updater"), ReadFile(vorn::mkpatch::DefaultUpdaterPath()));
  EXPECT_EQ(fs::status(p.File("updater")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// CRC as "cksum -o 3" prints it, the size, and the sample: the four bytes at
// the offset the fourth field names, which a valid line keeps inside the file.
TEST(MkPatchDefault, ChecksumLinesMatchTheFiles) {
  Options options;
  options.noflashupdate = true;  // one empty file among them
  Patch p{options};
  ASSERT_TRUE(p.ok()) << p.error();
  const Checksums c = p.Lines();

  // Every top-level regular file except checksum.vorn itself needs a line; packages and texts are
  // folders and get none.
  std::set<std::string> top_files;
  for (const auto& e : fs::directory_iterator(p.dir())) {
    if (e.is_regular_file() && e.path().filename() != "checksum.vorn") top_files.insert(e.path().filename());
  }
  EXPECT_EQ(std::set<std::string>(c.order.begin(), c.order.end()), top_files);
  // Equal sizes rule out a duplicated name, which the map would fold into one entry.
  EXPECT_EQ(c.order.size(), c.lines.size()) << "one line per file";

  for (const auto& [name, f] : c.lines) {
    ASSERT_EQ(f.size(), 5u) << name;
    const std::string data = p.Read(name);
    // libdeflate_crc32 seeded with 0 is the standard CRC-32, compared in decimal.
    EXPECT_EQ(f[0], std::to_string(libdeflate_crc32(0, data.data(), data.size()))) << name;
    EXPECT_EQ(f[1], std::to_string(data.size())) << name;
    // The fourth field is the sample offset plus the file size, so subtracting the size recovers
    // the offset: 110 on a 100-byte file means the sample starts at byte 10.
    const long long offset = std::stoll(f[3]) - static_cast<long long>(data.size());
    if (data.empty()) {
      EXPECT_EQ(offset, 0);
      // An empty file has offset 0 and carries the fixed sample 2767, the same value the
      // noflashupdate row and the sampling test expect.
      EXPECT_EQ(f[4], "2767");
      continue;
    }
    ASSERT_GE(offset, 0) << name;
    // For files of four bytes or more the four sampled bytes must lie inside the file; for shorter
    // files max makes the bound 4, forcing offset 0, and the loop sums only the bytes present,
    // e.g. 5+7=12 for a two-byte file.
    ASSERT_LT(offset + 3, std::max<long long>(static_cast<long long>(data.size()), 4)) << name;
    long long sum = 0;
    for (long long i = offset; i < offset + 4 && i < static_cast<long long>(data.size()); ++i) {
      sum += static_cast<unsigned char>(data[i]);
    }
    EXPECT_EQ(f[4], std::to_string(sum)) << name;
  }
  ASSERT_TRUE(c.trailer.has_value());
  // The trailer must equal the totals of the lines as written.
  EXPECT_EQ(*c.trailer, c.Sums());
}

TEST(MkPatchDefault, ArchivesListWithTar) {
  Patch p{Options{}};
  ASSERT_TRUE(p.ok()) << p.error();
  // hda1.tgz is an xz-compressed tar despite its name, hence -J; it must carry
  // etc.defaults/VERSION agreeing with the top-level VERSION.
  const auto [root, root_rc] = Shell("tar -tJf " + p.File("hda1.tgz"));
  EXPECT_EQ(root_rc, 0);
  EXPECT_NE(root.find("etc.defaults/VERSION\n"), std::string::npos) << root;
  // -O writes the extracted member to standard output, which Shell captures.
  const auto [root_version, rc] = Shell("tar -xJOf " + p.File("hda1.tgz") + " etc.defaults/VERSION");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(VersionValue(root_version, "buildnumber"), "7400");
  EXPECT_EQ(VersionValue(root_version, "majorversion"), "6");

  const std::string version = p.Read("VERSION");
  const std::pair<const char*, const char*> archives[] = {
      {"hda1.tgz", "extractsize"},
      {"indexdb.txz", "indexdbextractsize"},
      {"vornhdpack_img.txz", "vornhdpackimgextractsize"},
  };
  for (const auto& [file, key] : archives) {
    // xz -t checks the compressed stream, tar -t the archive inside it; wc -c then counts the
    // decompressed bytes.
    EXPECT_EQ(Shell("xz -t " + p.File(file)).second, 0) << file;
    EXPECT_EQ(Shell("tar -tJf " + p.File(file) + " >/dev/null").second, 0) << file;
    const long long bytes = std::stoll(Shell("xz -dc " + p.File(file) + " | wc -c").first);
    // Extract sizes are KiB rounded up: 1025 decompressed bytes give (1025+1023)/1024 = 2.
    EXPECT_EQ(VersionValue(version, key), std::to_string((bytes + 1023) / 1024)) << file;
  }
  long long spk_bytes = 0;
  // Each .spk must be a plain tar of INFO then package.tgz, in that order; packageextractsize sums
  // the .spk files' own sizes, not their contents, rounded up the same way.
  for (const auto& e : fs::directory_iterator(p.File("packages"))) {
    const auto [list, spk_rc] = Shell("tar -tf " + e.path().string());
    EXPECT_EQ(spk_rc, 0);
    EXPECT_EQ(list, "INFO\npackage.tgz\n");
    spk_bytes += static_cast<long long>(e.file_size());
  }
  EXPECT_EQ(VersionValue(version, "packageextractsize"), std::to_string((spk_bytes + 1023) / 1024));
}

TEST(MkPatch, RootSizeAddsIncompressibleFiller) {
  Options options;
  // 3 MiB plus 5 bytes, 3145733, an uneven size the verbose listing must show exactly between
  // spaces.
  options.root_size = (3 << 20) + 5;
  Patch p{options};
  ASSERT_TRUE(p.ok()) << p.error();
  const auto [listing, rc] = Shell("tar -tvJf " + p.File("hda1.tgz") + " usr/share/filler/blob.000");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(listing.find(" " + std::to_string(options.root_size) + " "), std::string::npos) << listing;
  // An archive larger than the filler shows the filler did not shrink under compression.
  EXPECT_GT(fs::file_size(p.File("hda1.tgz")), options.root_size);
}

// The sample a line carries: where it is taken and what it sums.
TEST(MkPatchSample, FollowsTheSamplingRules) {
  TempDir tmp;
  // Bytes 0 to 99, so each byte's value equals its offset and a sample is the sum of four
  // consecutive offsets.
  std::string hundred(100, '\0');
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>(i);
  const std::map<std::string, std::string> files = {{"hundred", hundred}, {"two", "\x05\x07"}, {"empty", ""}};
  for (const auto& [name, content] : files)
    std::ofstream(tmp.path() + "/" + name, std::ios::binary) << content;
  // requested is what CksumSample receives in offset, read as offset plus size: 110 gives offset
  // 10 and 10+11+12+13=46, 99 would give -1 and fails with VLIBC_ERR_OFFSET, and on the two-byte
  // file 3 ends at offset 0 with 5+7=12.
  const struct {
    std::string path;
    long long requested;
    int rc;
    long long offset, sample, size;
  } cases[] = {
      {tmp.path() + "/hundred", 110, 0, 10, 10 + 11 + 12 + 13, 100},
      {tmp.path() + "/hundred", 196, 0, 96, 96 + 97 + 98 + 99, 100},
      {tmp.path() + "/hundred", 197, 0, 93, 93 + 94 + 95 + 96, 100},  // too near the end: moved back
      {tmp.path() + "/hundred", 99, VLIBC_ERR_OFFSET, 0, 0, 0},
      {tmp.path() + "/two", 3, 0, 0, 12, 2},
      {tmp.path() + "/empty", 55, 0, 0, 2767, 0},
      {"/dev/null", 5, 0, 130, 1814, 0},
      {tmp.path() + "/absent", 5, VLIBC_ERR_STAT, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // sample and size start at -1 so a success that leaves them unwritten is caught; offset serves
    // as both input and output.
    long long offset = c.requested, sample = -1, size = -1;
    EXPECT_EQ(vorn::mkpatch::CksumSample(c.path.c_str(), &offset, &sample, &size), c.rc)
        << c.path << " " << c.requested;
    if (c.rc != 0) {
      // A failing call must not write back into offset.
      EXPECT_EQ(offset, c.requested) << "untouched on failure";
      continue;
    }
    EXPECT_EQ(offset, c.offset) << c.path << " " << c.requested;
    EXPECT_EQ(sample, c.sample) << c.path << " " << c.requested;
    EXPECT_EQ(size, c.size) << c.path << " " << c.requested;
  }
}

// A patch with one switch set, compared with the default patch: which files
// and checksum lines went, came or changed, and what the trailer says.
enum class TrailerIs { kConsistent, kAbsent, kWrong, kNoFile };

// One row of the switch table: how to change default Options, and every difference from the
// default patch that change may cause; an empty set means no difference of that kind is allowed.
struct Case {
  std::string label = {};
  std::function<void(Options&)> set = {};
  // Top-level or nested files; checksum.vorn itself is judged by its lines.
  std::set<std::string> files_gone = {}, files_new = {}, files_changed = {};
  std::set<std::string> lines_gone = {}, lines_new = {}, lines_changed = {};
  // How the variant's trailer must relate to its own lines; kNoFile also skips every line
  // comparison.
  TrailerIs trailer = TrailerIs::kConsistent;
  // Further checks on the changed patch.
  std::function<void(const Patch& base, const Patch& variant)> check = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// The folder name gets a trailing slash, so packages does not also match a sibling such as
// packages2.
std::set<std::string> Under(const std::string& folder, const std::map<std::string, std::string>& files) {
  std::set<std::string> out;
  for (const auto& [path, content] : files) {
    if (path.starts_with(folder + "/")) out.insert(path);
  }
  return out;
}

// -1 when the sizes differ, otherwise the count of positions whose bytes differ; the corrupt rows
// expect exactly 1.
int DifferentBytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const char* name : {"VERSION", "zImage", "rd.gz", "vender", "grub_cksum.vorn", "grub.conf", "hda1.tgz",
                           "updater", "indexdb.txz", "vornhdpack_img.txz"}) {
    // Omitting a listed file removes both the file and its checksum line, and nothing else.
    cases.push_back({.label = std::string("omit ") + name,
                     .set = [name](Options& o) { o.omit.insert(name); },
                     .files_gone = {name},
                     .lines_gone = {name}});
  }
  // Without checksum.vorn there are no lines to compare, only the files.
  cases.push_back({.label = "omit checksum.vorn",
                   .set = [](Options& o) { o.omit.insert("checksum.vorn"); },
                   .trailer = TrailerIs::kNoFile});
  // For an omitted folder the test adds every base file below it to files_gone, and check confirms
  // the folder itself is gone.
  cases.push_back({.label = "omit packages", .set = [](Options& o) { o.omit.insert("packages"); }});
  cases.back().check = [](const Patch&, const Patch& v) { EXPECT_FALSE(fs::exists(v.File("packages"))); };
  cases.push_back({.label = "omit texts", .set = [](Options& o) { o.omit.insert("texts"); }});
  cases.back().check = [](const Patch&, const Patch& v) { EXPECT_FALSE(fs::exists(v.File("texts"))); };

  // Corruption changes one byte of the file while lines_changed stays empty, so its checksum line
  // is still the default patch's and no longer matches the content.
  for (const char* name : {"VERSION", "zImage", "hda1.tgz", "updater"}) {
    cases.push_back(
        {.label = std::string("corrupt ") + name,
         .set = [name](Options& o) { o.corrupt.insert(name); },
         .files_changed = {name},
         .check = [name](const Patch& b,
                         const Patch& v) { EXPECT_EQ(DifferentBytes(b.Read(name), v.Read(name)), 1); }});
  }
  // A corrupted empty marker grows to one byte while its line still records size 0.
  cases.push_back({.label = "corrupt an empty marker",
                   .set =
                       [](Options& o) {
                         o.noflashupdate = true;
                         o.corrupt.insert("noflashupdate");
                       },
                   .files_new = {"noflashupdate"},
                   .lines_new = {"noflashupdate"},
                   .check =
                       [](const Patch&, const Patch& v) {
                         EXPECT_EQ(v.Read("noflashupdate").size(), 1u);
                         EXPECT_EQ(v.Lines().lines.at("noflashupdate")[1], "0");
                       }});
  // The size column gains 1 and the rest of the line is equal; the trailer stays consistent
  // because Sums totals the size as written.
  cases.push_back({.label = "wrong size",
                   .set = [](Options& o) { o.wrong_size.insert("rd.gz"); },
                   .lines_changed = {"rd.gz"},
                   .check =
                       [](const Patch& b, const Patch& v) {
                         auto base = b.Lines().lines.at("rd.gz");
                         auto line = v.Lines().lines.at("rd.gz");
                         EXPECT_EQ(std::stoll(line[1]), std::stoll(base[1]) + 1);
                         line[1] = base[1];
                         EXPECT_EQ(line, base) << "only the size differs";
                       }});
  // Only the line goes; the file stays, so files_gone is empty.
  cases.push_back({.label = "drop line",
                   .set = [](Options& o) { o.drop_line.insert("zImage"); },
                   .lines_gone = {"zImage"}});
  // The malformed line is the default one with its last field, the sample, removed.
  cases.push_back({.label = "malformed line",
                   .set = [](Options& o) { o.malformed.insert("vender"); },
                   .lines_changed = {"vender"},
                   .check =
                       [](const Patch& b, const Patch& v) {
                         auto base = b.Lines().lines.at("vender");
                         base.pop_back();
                         EXPECT_EQ(v.Lines().lines.at("vender"), base);
                       }});
  cases.push_back({.label = "no trailer",
                   .set = [](Options& o) { o.trailer = Trailer::kNone; },
                   .trailer = TrailerIs::kAbsent});
  // Totals present, but unequal to Sums.
  cases.push_back({.label = "wrong trailer totals",
                   .set = [](Options& o) { o.trailer = Trailer::kWrongTotals; },
                   .trailer = TrailerIs::kWrong});

  cases.push_back({.label = "noflashupdate",
                   .set = [](Options& o) { o.noflashupdate = true; },
                   .files_new = {"noflashupdate"},
                   .lines_new = {"noflashupdate"},
                   .check =
                       [](const Patch&, const Patch& v) {
                         // CRC 0, size 0, position 0 and sample 2767: the row an empty file gets.
                         EXPECT_EQ(v.Lines().lines.at("noflashupdate"),
                                   (std::vector<std::string>{"0", "0", "noflashupdate", "0", "2767"}));
                       }});
  cases.push_back({.label = "update_vornboot1",
                   .set = [](Options& o) { o.vornboot1 = true; },
                   .files_new = {".update_vornboot1"},
                   .lines_new = {".update_vornboot1"}});
  cases.push_back({.label = "uboot script",
                   .set = [](Options& o) { o.uboot = true; },
                   .files_new = {"uboot_do_upd.sh"},
                   .lines_new = {"uboot_do_upd.sh"}});
  cases.push_back({.label = "bios",
                   .set = [](Options& o) { o.bios = true; },
                   .files_new = {"bios.ROM", "H2OFFT-Lx64", "platform.ini"},
                   .lines_new = {"bios.ROM", "H2OFFT-Lx64", "platform.ini"}});
  // Release fields also reach etc.defaults/VERSION inside hda1.tgz, so that archive and its line
  // change too.
  cases.push_back({.label = "release",
                   .set =
                       [](Options& o) {
                         o.release.build = 7501;
                         o.release.major = 7;
                       },
                   .files_changed = {"VERSION", "hda1.tgz"},
                   .lines_changed = {"VERSION", "hda1.tgz"},
                   .check =
                       [](const Patch&, const Patch& v) {
                         EXPECT_EQ(VersionValue(v.Read("VERSION"), "buildnumber"), "7501");
                         const auto root =
                             Shell("tar -xJOf " + v.File("hda1.tgz") + " etc.defaults/VERSION").first;
                         EXPECT_EQ(VersionValue(root, "buildnumber"), "7501");
                         EXPECT_EQ(VersionValue(root, "majorversion"), "7");
                       }});
  cases.push_back({.label = "model",
                   .set = [](Options& o) { o.release.unique = "quenda_x86_64_other"; },
                   .files_changed = {"VERSION", "hda1.tgz"},
                   .lines_changed = {"VERSION", "hda1.tgz"},
                   .check =
                       [](const Patch&, const Patch& v) {
                         EXPECT_EQ(VersionValue(v.Read("VERSION"), "unique"), "quenda_x86_64_other");
                       }});
  // Setting and unsetting keys touches VERSION only; an unset key must disappear, not be left
  // empty.
  cases.push_back({.label = "version keys set and unset",
                   .set =
                       [](Options& o) {
                         o.version_set["extractsize"] = "0";
                         o.version_set["buildphase"] = "GM";
                         o.version_unset.insert("productversion");
                       },
                   .files_changed = {"VERSION"},
                   .lines_changed = {"VERSION"},
                   .check =
                       [](const Patch&, const Patch& v) {
                         const std::string version = v.Read("VERSION");
                         EXPECT_EQ(VersionValue(version, "extractsize"), "0");
                         EXPECT_EQ(VersionValue(version, "buildphase"), "GM");
                         EXPECT_EQ(VersionValue(version, "productversion"), "<absent>");
                       }});
  return cases;
}

class MkPatchSwitch : public testing::TestWithParam<Case> {
 protected:
  // One default patch per suite, shared by every table row; if it failed, each row stops at its
  // first assertion.
  static void SetUpTestSuite() { base_ = std::make_unique<Patch>(Options{}); }
  static void TearDownTestSuite() { base_.reset(); }
  static std::unique_ptr<Patch> base_;
};
// Out-of-class definition the static member needs.
std::unique_ptr<Patch> MkPatchSwitch::base_;

// Compares two maps by key and value, adding to the given sets without clearing them; gone and
// changed come from base's keys, added from keys only the variant has.
template <typename Map>
void Diff(const Map& base, const Map& variant, std::set<std::string>& gone, std::set<std::string>& added,
          std::set<std::string>& changed) {
  for (const auto& [key, value] : base) {
    const auto it = variant.find(key);
    if (it == variant.end()) {
      gone.insert(key);
    } else if (it->second != value) {
      changed.insert(key);
    }
  }
  for (const auto& [key, value] : variant) {
    if (!base.contains(key)) added.insert(key);
  }
}

TEST_P(MkPatchSwitch, DoesExactlyItsOneThing) {
  const Case& c = GetParam();
  ASSERT_TRUE(base_->ok()) << base_->error();
  Options options;
  c.set(options);
  const Patch variant(options);
  ASSERT_TRUE(variant.ok()) << variant.error();

  auto base_files = Snapshot(base_->dir());
  auto variant_files = Snapshot(variant.dir());
  std::set<std::string> expect_gone = c.files_gone;
  // Omitting a folder takes everything under it, so those base paths join the expected losses.
  for (const char* folder : {"packages", "texts"}) {
    if (options.omit.contains(folder)) expect_gone.merge(Under(folder, base_files));
  }
  // checksum.vorn is judged by its lines, not its bytes; the count erase returns tells whether the
  // variant has one.
  base_files.erase("checksum.vorn");
  const bool has_checksums = variant_files.erase("checksum.vorn") == 1;
  std::set<std::string> gone, added, changed;
  Diff(base_files, variant_files, gone, added, changed);
  EXPECT_EQ(gone, expect_gone);
  EXPECT_EQ(added, c.files_new);
  EXPECT_EQ(changed, c.files_changed);

  // Stops the row when the file's presence is wrong, since the line checks below depend on it.
  ASSERT_EQ(has_checksums, c.trailer != TrailerIs::kNoFile);
  if (has_checksums) {
    const Checksums base_lines = base_->Lines();
    const Checksums lines = variant.Lines();
    std::set<std::string> lines_gone, lines_added, lines_changed;
    Diff(base_lines.lines, lines.lines, lines_gone, lines_added, lines_changed);
    EXPECT_EQ(lines_gone, c.lines_gone);
    EXPECT_EQ(lines_added, c.lines_new);
    EXPECT_EQ(lines_changed, c.lines_changed);
    switch (c.trailer) {
      case TrailerIs::kConsistent:
        ASSERT_TRUE(lines.trailer.has_value());
        EXPECT_EQ(*lines.trailer, lines.Sums());
        break;
      case TrailerIs::kAbsent:
        EXPECT_FALSE(lines.trailer.has_value());
        break;
      case TrailerIs::kWrong:
        ASSERT_TRUE(lines.trailer.has_value());
        EXPECT_NE(*lines.trailer, lines.Sums());
        // A wrong trailer must still have the usual five fields, so only its totals differ.
        EXPECT_EQ(lines.trailer->size(), 5u);
        break;
      case TrailerIs::kNoFile:
        break;
    }
  }
  // Row-specific checks run last, after the generic diff passed or reported.
  if (c.check) c.check(*base_, variant);
}

// gtest accepts only letters, digits and underscores in parameter names, so 'omit rd.gz' becomes
// omit_rd_gz; labels must stay distinct after this replacement.
INSTANTIATE_TEST_SUITE_P(Table, MkPatchSwitch, testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name = info.param.label;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// The stand-in programs record their call and answer with the chosen status.
TEST(MkPatch, StandInsRecordTheirCalls) {
  TempDir tmp;
  Options options;
  options.manutil = true;
  options.manutil_exit = 3;
  options.bios = true;
  options.bios_tool_exit = 4;
  options.record_file = tmp.path() + "/it's recorded";
  Patch p{options};
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(Shell(p.File("updater_manutil") + " /upd /volume1").second, 3);
  EXPECT_EQ(Shell("cd " + p.dir() + " && ./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N").second, 4);
  EXPECT_EQ(ReadFile(options.record_file),
            "updater_manutil /upd /volume1\nH2OFFT-Lx64 bios.ROM -BIOS -ALL -N\n");
}

// Requests the builder refuses, and what it leaves behind: nothing.
TEST(MkPatch, RefusesBadRequestsAndLeavesNothing) {
  // Each bad request must fail, name the offending item in the error, and leave no output folder
  // behind.
  const struct {
    const char* label;
    std::function<void(Options&)> set;
    const char* says;
  } cases[] = {
      {"unknown piece", [](Options& o) { o.omit.insert("kernel"); }, "kernel"},
      {"corrupt an omitted file",
       [](Options& o) {
         o.omit.insert("zImage");
         o.corrupt.insert("zImage");
       },
       "omitted"},
      {"line switch without checksum file",
       [](Options& o) {
         o.omit.insert("checksum.vorn");
         o.drop_line.insert("rd.gz");
       },
       "rd.gz"},
      {"line switch on a folder", [](Options& o) { o.malformed.insert("packages"); }, "packages"},
      {"optional piece not chosen", [](Options& o) { o.corrupt.insert("bios.ROM"); }, "bios.ROM"},
      {"relative record file", [](Options& o) { o.record_file = "calls.log"; }, "absolute"},
      {"language with a path", [](Options& o) { o.languages = {"../enu"}; }, "language"},
      {"exit status out of range", [](Options& o) { o.manutil_exit = 256; }, "256"},
      {"VERSION value with a line feed", [](Options& o) { o.version_set["unique"] = "a\nb"; }, "unique"},
      {"missing updater program", [](Options& o) { o.updater = "/nonexistent/updater"; },
       "/nonexistent/updater"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Options options;
    c.set(options);
    options.out = tmp.path() + "/patch";
    std::string error;
    EXPECT_FALSE(Build(options, error)) << c.label;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.label << ": " << error;
    EXPECT_FALSE(fs::exists(options.out)) << c.label;
  }

  TempDir tmp;
  Options options;
  std::string error;
  options.out = tmp.path() + "/taken";
  ASSERT_TRUE(fs::create_directory(options.out));
  // An existing non-empty folder is refused, and it must still hold just its one file, unchanged.
  std::ofstream(options.out + "/keep") << "mine";
  EXPECT_FALSE(Build(options, error));
  EXPECT_EQ(ReadFile(options.out + "/keep"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(options.out), fs::directory_iterator()), 1);

  options.out = tmp.path() + "/link";
  // The link is made before its target exists; Build must refuse the link and write nothing
  // through it into the target.
  fs::create_directory_symlink(tmp.path() + "/empty", options.out);
  ASSERT_TRUE(fs::create_directory(tmp.path() + "/empty"));
  EXPECT_FALSE(Build(options, error));
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/empty"));

  // An empty directory that exists is taken as it is.
  options.out = tmp.path() + "/empty";
  // An existing empty folder, named directly rather than through a link, is accepted.
  EXPECT_TRUE(Build(options, error)) << error;
}

TEST(MkPatchCli, BuildsWithFlagsAndExplainsItself) {
  // The command-line tool is found through VORN_BUILD_DIR; without it this test fails rather than
  // skips.
  const char* build = std::getenv("VORN_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string tool = std::string(build) + "/bin/vorn-mkpatch";
  TempDir tmp;
  const std::string out = tmp.path() + "/patch";

  const auto [help, help_rc] = Shell(tool + " --help");
  EXPECT_EQ(help_rc, 0);
  EXPECT_NE(help.find("--root-size"), std::string::npos);
  // Exit 2 for a flag or value the parser rejects, 1 for a request Build refuses; stderr is
  // discarded so only the status is checked.
  EXPECT_EQ(Shell(tool + " --out " + out + " --bogus 2>/dev/null").second, 2);
  EXPECT_EQ(Shell(tool + " --out " + out + " --build seven 2>/dev/null").second, 2);
  EXPECT_EQ(Shell(tool + " --out " + out + " --omit kernel 2>/dev/null").second, 1);

  // One run combining many flags, each of whose effects is checked on the output below.
  EXPECT_EQ(Shell(tool + " --out " + out +
                  " --build 7502 --unique model_x --omit zImage --corrupt rd.gz --drop-line vender"
                  " --no-trailer --noflashupdate --set extractsize=9 --lang enu --root-size 2K >/dev/null")
                .second,
            0);
  const std::string version = ReadFile(out + "/VERSION");
  EXPECT_EQ(VersionValue(version, "buildnumber"), "7502");
  EXPECT_EQ(VersionValue(version, "unique"), "model_x");
  EXPECT_EQ(VersionValue(version, "extractsize"), "9");
  EXPECT_FALSE(fs::exists(out + "/zImage"));
  EXPECT_TRUE(fs::exists(out + "/noflashupdate"));
  // --lang enu keeps only that language's strings folder.
  EXPECT_FALSE(fs::exists(out + "/texts/ger"));
  const Checksums c = Checksums::Parse(ReadFile(out + "/checksum.vorn"));
  EXPECT_FALSE(c.trailer.has_value());
  EXPECT_FALSE(c.lines.contains("vender"));
  const std::string rd = ReadFile(out + "/rd.gz");
  // The corrupted rd.gz no longer matches the CRC its line carries.
  EXPECT_NE(c.lines.at("rd.gz")[0], std::to_string(libdeflate_crc32(0, rd.data(), rd.size())));
  // --root-size 2K still adds the filler blob to the root archive.
  EXPECT_NE(Shell("tar -tJf " + out + "/hda1.tgz").first.find("usr/share/filler/blob.000"),
            std::string::npos);
}

}  // namespace
