// Checksum files, the spot-check sample, the verifier and the list of a
// patch's system files, inside a throwaway appliance (the verifier runs
// "/usr/bin/cksum -o 3", the project's stand-in there, and rewrites
// "/tmp/cksum.tmp").
//
// The input is a checksum file and up to three files, separated by lines
// "====", the first line of each file part naming the file. A directory
// written by the harness itself (its lines from the line writer and from the
// sample with a random offset, with or without a trailer) must verify, and
// must fail once one byte of a file changes. The input's own checksum file
// is verified against the same directory: whenever it passes, every data
// line must state its file's real CRC and size, and a trailer the real sums.
// The sample must take the bytes the format says, and the patch file list
// must hold exactly the regular files not excluded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/error.h"
#include "lib/system/cksum.h"
#include "lib/system/system_patch_file_get.h"
#include "tools/cksum/crc_file.h"

namespace {

using vorn::fuzz::Cstr;

constexpr char kChecksumFile[] = "checksum.vorn";
constexpr long kEmptySample = 2767;

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (true) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !Blank(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

long Number(std::string_view text) { return std::stol(std::string(text)); }

// What "/usr/bin/cksum -o 3" prints first on a file's line: CRC and size,
// computed here without the program.
std::optional<std::pair<std::string, std::string>> CrcAndSize(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return std::make_pair(std::string("0"), std::to_string(st.st_size));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "open " + path);
  vorn::cksum::FileSum sum;
  const bool ok = vorn::cksum::SumFd(fd, &sum);
  close(fd);
  FUZZ_CHECK(ok, "CRC of " + path);
  return std::make_pair(std::to_string(sum.crc), std::to_string(sum.size));
}

// The sample as the format defines it, for a regular file with the given
// bytes and a requested value (the fourth field) of at least 0.
struct Sample {
  int rc;
  long offset;
  long sample;
};
Sample ModelSample(std::string_view bytes, long requested) {
  const long size = static_cast<long>(bytes.size());
  if (size == 0) return {0, 0, kEmptySample};
  long r = requested - size;
  if (r < 0) return {VLIBC_ERR_OFFSET, 0, 0};
  if (r + 3 >= size) r = r > 3 ? r - 4 : (size < 4 ? 0 : size - 4);
  const long count = std::min(size, 4L);
  if (r + count > size) return {VLIBC_ERR_READ, 0, 0};
  long sum = 0;
  for (long i = 0; i < count; ++i) sum += static_cast<unsigned char>(bytes[static_cast<size_t>(r + i)]);
  return {0, r, sum};
}

void CheckSample(const std::string& path, std::string_view bytes, long requested) {
  long offset = requested;
  long sample = -1;
  long size = -1;
  const int rc = VORNCksumSample(path.c_str(), &offset, &sample, &size);
  if (requested < 0) {
    // A random offset: whatever was taken must be what the file holds there.
    FUZZ_CHECK(rc == 0, "a random sample");
    FUZZ_CHECK(size == static_cast<long>(bytes.size()), "size");
    if (bytes.empty()) {
      FUZZ_CHECK(offset == 0 && sample == kEmptySample, "sample of an empty file");
      return;
    }
    const Sample expected = ModelSample(bytes, size + offset);
    FUZZ_CHECK(expected.rc == 0 && expected.offset == offset && expected.sample == sample, "random sample");
    return;
  }
  const Sample expected = ModelSample(bytes, requested);
  FUZZ_CHECK(rc == expected.rc,
             "sample result " + std::to_string(rc) + ", expected " + std::to_string(expected.rc));
  if (rc == 0) {
    FUZZ_CHECK(
        offset == expected.offset && sample == expected.sample && size == static_cast<long>(bytes.size()),
        "sample at " + std::to_string(offset) + " is " + std::to_string(sample) + ", expected " +
            std::to_string(expected.sample) + " at " + std::to_string(expected.offset));
  }
}

// A data line for the file, as the writer of a patch makes it.
std::string DataLine(const vorn::test::TempDir& dir, const std::string& name) {
  long offset = -1;
  long sample = 0;
  long size = 0;
  FUZZ_CHECK(VORNCksumSample((dir / name).c_str(), &offset, &sample, &size) == 0, "sample of " + name);
  const auto crc = CrcAndSize(dir / name);
  FUZZ_CHECK(crc.has_value(), "CRC of " + name);
  return crc->first + " " + crc->second + " " + name + " " + std::to_string(size + offset) + " " +
         std::to_string(sample) + "\n";
}

// Whenever the verifier accepts a checksum file, the file must describe the
// directory: every data line before the trailer its file's CRC and size,
// and the trailer, when there is one, the sums of the lines before it.
void CheckAccepted(const vorn::test::TempDir& dir, std::string_view text) {
  long sizes = 0;
  long positions = 0;
  long samples = 0;
  int dataLines = 0;
  for (const std::string_view line : Lines(text)) {
    const std::vector<std::string_view> fields = Fields(line);
    if (line.starts_with('#')) {
      std::string_view rest = line.substr(1);
      const std::vector<std::string_view> trailer = Fields(rest);
      FUZZ_CHECK(trailer.size() >= 4 && trailer[0] == "Vorncksum" && Number(trailer[1]) == sizes &&
                     Number(trailer[2]) == positions && Number(trailer[3]) == samples,
                 "an accepted trailer states the sums");
      break;
    }
    FUZZ_CHECK(fields.size() >= 5, "an accepted data line has five fields");
    const auto real = CrcAndSize(dir / std::string(fields[2]));
    FUZZ_CHECK(real.has_value(), "an accepted line names a file or link: " + std::string(fields[2]));
    FUZZ_CHECK(fields[0] == real->first && fields[1] == real->second,
               "an accepted line states the real CRC and size of " + std::string(fields[2]));
    sizes += Number(fields[1]);
    positions += Number(fields[3]);
    samples += Number(fields[4]);
    ++dataLines;
  }
  FUZZ_CHECK(dataLines > 0, "an accepted checksum file has a data line");
}

void CheckPatchFiles(const vorn::test::TempDir& dir, const std::set<std::string>& regular) {
  static const std::set<std::string> kExcluded = {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz",
                                                  kChecksumFile, "RedBoot.msys"};
  std::set<std::string> expected;
  for (const std::string& name : regular) {
    if (kExcluded.count(name) == 0) expected.insert(name);
  }
  char slots[8][VORN_PATCH_FILE_NAME_SLOT];
  int count = -1;
  FUZZ_CHECK(VORNSystemPatchFileGet(dir.path().c_str(), slots, sizeof slots, &count) == 0, "patch file list");
  std::set<std::string> listed;
  for (int i = 0; i < count; ++i) listed.insert(slots[i]);
  FUZZ_CHECK(listed == expected && count == static_cast<int>(expected.size()), "patch files");
}

// The harness's own checksum file: the line of the first regular file from
// the line writer, the others built from the sample and the CRC, and a
// trailer when the input length is even. It must verify, and one changed
// byte must be caught.
void CheckOwnChecksum(const vorn::test::TempDir& dir, const std::map<std::string, std::string>& files,
                      const std::set<std::string>& regular, const uint8_t* data, size_t size) {
  std::string own;
  bool written = false;
  for (const auto& [name, bytes] : files) {
    if (!written && regular.count(name) != 0) {
      FUZZ_CHECK(VORNCksumLineWrite((dir / name).c_str()) == 0, "line writer on " + name);
      const std::string line = vorn::test::TryReadFile(dir / kChecksumFile).value_or("");
      FUZZ_CHECK(line.ends_with('\n') && Lines(line).size() == 1, "the line writer writes one line");
      own = line + own;
      written = true;
    } else {
      own += DataLine(dir, name);
    }
  }
  if (size % 2 == 0) {
    long sums[3] = {0, 0, 0};
    for (const std::string_view line : Lines(own)) {
      const std::vector<std::string_view> fields = Fields(line);
      sums[0] += Number(fields[1]);
      sums[1] += Number(fields[3]);
      sums[2] += Number(fields[4]);
    }
    own += "# Vorncksum " + std::to_string(sums[0]) + " " + std::to_string(sums[1]) + " " +
           std::to_string(sums[2]) + "\n";
  }
  FUZZ_CHECK(vorn::test::TryWriteFile(dir / kChecksumFile, own), "write the checksum file");
  const int ownRc = VORNCksumVerify(dir.path().c_str());
  FUZZ_CHECK(ownRc == 0,
             "a directory the harness wrote verifies; got " + std::to_string(ownRc) + " for\n" + own);

  // One byte changed in a regular file of some content: caught.
  for (const auto& [name, bytes] : files) {
    if (bytes.empty() || name.starts_with("link")) continue;
    std::string changed = bytes;
    const size_t at = static_cast<size_t>(data[0]) % changed.size();
    changed[at] = static_cast<char>(changed[at] ^ (data[size - 1] | 1));
    FUZZ_CHECK(vorn::test::TryWriteFile(dir / name, changed), "rewrite " + name);
    const int rc = VORNCksumVerify(dir.path().c_str());
    FUZZ_CHECK(rc == VLIBC_ERR_CHECKSUM,
               "a changed byte of " + name + " is caught; got " + std::to_string(rc));
    FUZZ_CHECK(vorn::test::TryWriteFile(dir / name, bytes), "restore " + name);
    break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorn::fuzz::StartHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::BeginInput(data, size);
  const std::vector<std::string_view> parts = vorn::fuzz::Split(data, size, 4);
  vorn::test::TempDir dir("vorn-fuzz");

  // The files: a name line, then the bytes. A name the format cannot carry
  // (blanks, slashes, nothing) or one already taken leaves the part out.
  std::map<std::string, std::string> files;
  std::set<std::string> regular = {kChecksumFile};
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t lf = parts[i].find('\n');
    if (lf == std::string_view::npos) continue;
    const std::string name = Cstr(parts[i].substr(0, lf));
    if (name.empty() || name.size() > 60 || name == "." || name == ".." || name == kChecksumFile ||
        name.find_first_of(" \t/#") != std::string::npos || files.count(name) != 0) {
      continue;
    }
    const std::string_view bytes = parts[i].substr(lf + 1);
    if (name.starts_with("link")) {
      const std::string target = Cstr(bytes).empty() ? "absent" : Cstr(bytes);
      FUZZ_CHECK(symlink(target.c_str(), (dir / name).c_str()) == 0, "symlink " + name);
    } else {
      FUZZ_CHECK(vorn::test::TryWriteFile(dir / name, bytes), "write " + name);
      regular.insert(name);
      // The fourth field of a line as the input's last eight bytes say.
      long requested = 0;
      std::memcpy(&requested, data + size - std::min<size_t>(size, sizeof requested),
                  std::min<size_t>(size, sizeof requested));
      CheckSample(dir / name, bytes, requested % (static_cast<long>(bytes.size()) * 2 + 16));
      CheckSample(dir / name, bytes, -1);
    }
    files.emplace(name, std::string(bytes));
  }
  if (files.empty()) return 0;

  CheckPatchFiles(dir, regular);

  // The CRC program runs for every line of a verified file, so one input in
  // four checks the harness's own checksum file and the rest go straight to
  // the input's.
  if (data[0] % 4 == 0) CheckOwnChecksum(dir, files, regular, data, size);

  // The input's own checksum file against the same directory.
  FUZZ_CHECK(vorn::test::TryWriteFile(dir / kChecksumFile, parts[0]), "write the input's checksum file");
  if (VORNCksumVerify(dir.path().c_str()) == 0) CheckAccepted(dir, parts[0]);
  return 0;
}
