/*
 * Builds a patch directory: Build runs a Builder whose steps execute in a fixed order and stop at
 * the first failure, each writing one kind of piece under the output directory unless that piece
 * is in omit. The xz tar steps record extracted tar sizes that WriteVersion puts into VERSION,
 * checksum lines are computed from the files as written, and Corrupt runs last so those lines
 * describe the unaltered content. Bytes come from generators seeded through PieceSeed from the
 * options' seed, so the same options give the same patch. On failure the message is handed back
 * and everything made in the directory is removed.
 */
#include "tools/mkpatch/mkpatch.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "tools/mkpatch/archive.h"
#include "tools/mkpatch/cksum_sample.h"

namespace vorn::mkpatch {

namespace {

constexpr char kChecksumFile[] = "checksum.vorn";
constexpr char kPackages[] = "packages";
constexpr char kTexts[] = "texts";
constexpr std::uint64_t kFillerFileMax = 1ULL << 30;  // well below ustar's 8 GiB per file

struct Package {
  const char* name;
  const char* version;
};
// Each package becomes an .spk file and an entry of the index database.
constexpr Package kPackageList[] = {
    {"Notebook", "1.2-0100"}, {"MediaIndex", "2.0-0200"}, {"CloudBackup", "3.1-0310"}};

struct Texts {
  const char* lang;
  const char* not_enough_version;
  const char* incompatible_desc;
  const char* never_support_desc;
  const char* full_volume_desc;
  const char* confirm_continue;
};
// StringsText falls back to these texts for a language without a translation.
constexpr Texts kEnglish = {"enu",
                            "Your system must first be updated to %s before it can take this update.",
                            "The following packages do not run on the new release and must be disabled:",
                            "The following packages will not be supported by the new release:",
                            "No data volume has enough free space to hold the packages of this update.",
                            "Do you want to continue?"};
constexpr Texts kTranslations[] = {
    kEnglish,
    {"ger", "Ihr System muss zuerst auf %s aktualisiert werden, bevor dieses Update installiert werden kann.",
     "Die folgenden Pakete laufen nicht mit der neuen Version und müssen deaktiviert werden:",
     "Die folgenden Pakete werden von der neuen Version nicht unterstützt:",
     "Kein Datenvolume hat genug freien Speicher für die Pakete dieses Updates.", "Möchten Sie fortfahren?"},
};

// Rounds up: 1 byte gives 1, 1025 gives 2, 0 gives 0.
std::uint64_t KiB(std::uint64_t bytes) { return (bytes + 1023) / 1024; }

// Each quote closes the string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'
// for sh.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The value is not escaped, which is why Validate rejects line feeds in VERSION values from the
// options.
std::string KeyValue(std::string_view key, std::string_view value) {
  std::string line(key);
  line += "=\"";
  line += value;
  line += "\"\n";
  return line;
}

std::string ReleaseVersionText(const Release& release) {
  return KeyValue("majorversion", std::to_string(release.major)) +
         KeyValue("minorversion", std::to_string(release.minor)) +
         KeyValue("buildphase", release.buildphase) + KeyValue("buildnumber", std::to_string(release.build)) +
         KeyValue("smallfixnumber", std::to_string(release.smallfix)) +
         KeyValue("productversion", release.productversion);
}

// Codes become directory names under texts, so only 1 to 7 letters or digits pass and no slash or
// dot reaches the path.
bool ValidLanguage(std::string_view lang) {
  return !lang.empty() && lang.size() <= 7 && std::all_of(lang.begin(), lang.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c));
  });
}

// A later matching entry wins; an unknown code keeps English.
std::string StringsText(std::string_view lang) {
  const Texts* texts = &kEnglish;
  for (const Texts& t : kTranslations) {
    if (lang == t.lang) texts = &t;
  }
  return KeyValue("not_enough_version", texts->not_enough_version) +
         KeyValue("incompatible_desc", texts->incompatible_desc) +
         KeyValue("never_support_desc", texts->never_support_desc) +
         KeyValue("full_volume_desc", texts->full_volume_desc) +
         KeyValue("confirm_continue", texts->confirm_continue);
}

// These two are directories, so they get no checksum line and cannot be corrupted.
bool IsFolder(std::string_view name) { return name == kPackages || name == kTexts; }

// One line of the checksum file, as computed from the file.
struct CksumLine {
  std::string name;
  std::uint32_t crc = 0;
  long long size = 0;
  long long position = 0;  // size plus sampled offset
  long long sample = 0;
};

class Builder {
 public:
  explicit Builder(const Options& options) : o_(options) {}

  // Order matters: the four tar sizes must exist before WriteVersion, every file before
  // WriteChecksums, and Corrupt must follow the checksums.
  bool Run(std::string& error) {
    const bool ok = Validate() && PrepareDirectory() && WriteRoot() && WritePackages() && WriteIndexDb() &&
                    WriteHdPack() && WriteBootImages() && CopyUpdater() && WriteOptionalPieces() &&
                    WriteTexts() && WriteVersion() && WriteChecksums() && Corrupt();
    if (!ok) {
      error = error_;
      Cleanup();
    }
    return ok;
  }

 private:
  // Stores the message and returns false so a step can simply return Fail(...).
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool FailErrno(const std::string& what) { return Fail(what + ": " + std::strerror(errno)); }

  [[nodiscard]] bool Present(const std::string& name) const { return !o_.omit.contains(name); }
  [[nodiscard]] std::string PathOf(std::string_view name) const { return o_.out + "/" + std::string(name); }

  bool Validate() {
    if (o_.out.empty()) return Fail("no output directory given");
    for (const std::string& lang : o_.languages) {
      if (!ValidLanguage(lang)) return Fail("bad language code '" + lang + "' (1 to 7 letters or digits)");
    }
    if (!o_.record_file.empty() && o_.record_file.front() != '/') {
      return Fail("the record file must be an absolute path: " + o_.record_file);
    }
    // These statuses end up in `exit N` of a sh script, which carries only 0 to 255.
    for (const int code : {o_.manutil_exit, o_.uboot_exit, o_.bios_tool_exit}) {
      if (code < 0 || code > 255) return Fail("exit status out of range 0-255: " + std::to_string(code));
    }
    for (const auto& [key, value] : o_.version_set) {
      // Keys that are empty, hold = or a line feed, or start with # or ; are refused so each stays
      // one key="value" line.
      if (key.empty() || key.find_first_of("=\n") != std::string::npos || key[0] == '#' || key[0] == ';') {
        return Fail("bad VERSION key '" + key + "'");
      }
      if (value.find('\n') != std::string::npos)
        return Fail("VERSION value of " + key + " holds a line feed");
    }

    // PieceNames depends on the enabled options, so for example bios.ROM is only known when bios
    // is on.
    const std::vector<std::string> pieces = PieceNames(o_);
    const auto known = [&](const std::string& name) {
      return std::find(pieces.begin(), pieces.end(), name) != pieces.end();
    };
    for (const std::string& name : o_.omit) {
      if (!known(name)) return Fail("cannot omit '" + name + "': not a piece of this patch");
    }
    for (const std::string& name : o_.corrupt) {
      if (!known(name) || IsFolder(name))
        return Fail("cannot corrupt '" + name + "': not a file of this patch");
      if (!Present(name)) return Fail("cannot corrupt '" + name + "': it is omitted");
    }
    // Switches that alter a checksum line need a file that has one: not a folder, not
    // checksum.vorn itself, and neither it nor checksum.vorn omitted.
    const std::pair<const std::set<std::string>*, const char*> line_switches[] = {
        {&o_.wrong_size, "give a wrong size to"},
        {&o_.drop_line, "drop the line of"},
        {&o_.malformed, "malform"}};
    for (const auto& [names, what] : line_switches) {
      for (const std::string& name : *names) {
        if (!known(name) || IsFolder(name) || name == kChecksumFile) {
          return Fail(std::string("cannot ") + what + " '" + name + "': no checksum line for it");
        }
        if (!Present(name) || !Present(kChecksumFile)) {
          return Fail(std::string("cannot ") + what + " '" + name +
                      "': the file or checksum.vorn is omitted");
        }
      }
    }
    return true;
  }

  // The directory must be new or empty, and a real directory: the builder
  // never writes through a symbolic link or over files it did not make.
  bool PrepareDirectory() {
    // lstat sees a link at the path as a link, which then fails the directory test.
    struct stat st {};
    if (::lstat(o_.out.c_str(), &st) != 0) {
      if (errno != ENOENT) return FailErrno("cannot examine " + o_.out);
      if (::mkdir(o_.out.c_str(), 0755) != 0) return FailErrno("cannot create " + o_.out);
      // created_ lets Cleanup also remove the directory; an existing empty one is kept.
      created_ = true;
    } else {
      if (!S_ISDIR(st.st_mode)) return Fail(o_.out + " exists and is not a directory");
      std::error_code ec;
      if (!std::filesystem::is_empty(o_.out, ec) || ec) return Fail(o_.out + " is not empty");
    }
    // Cleanup deletes nothing before this point, so a directory that failed the checks is never
    // touched.
    prepared_ = true;
    return true;
  }

  // Removes every entry of the output directory, ignoring errors since this only runs after a
  // failure.
  void Cleanup() {
    if (!prepared_) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(o_.out, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
    if (created_) ::rmdir(o_.out.c_str());
  }

  // Creates a new file (never one that exists, never through a link) with
  // exactly `mode`, whatever the umask.
  UniqueFd Create(const std::string& path, mode_t mode) {
    // O_EXCL and O_NOFOLLOW refuse existing files and links; fchmod then sets the mode the umask
    // may have narrowed.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd && ::fchmod(fd.get(), mode) != 0) fd.reset();
    return fd;
  }

  bool WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
    UniqueFd fd = Create(path, mode);
    // The close result is checked as well as the write.
    if (!fd || !WriteAll(fd.get(), content) || fd.close() != 0) return FailErrno("cannot write " + path);
    return true;
  }

  bool WritePiece(const std::string& name, std::string_view content, mode_t mode = 0644) {
    // An omitted piece counts as written.
    return !Present(name) || WriteFile(PathOf(name), content, mode);
  }

  bool MakeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0) return FailErrno("cannot create " + path);
    return true;
  }

  // An xz-compressed tar named `name`; when the piece is left out, the tar is
  // still produced (and thrown away) so the sizes in VERSION stay the same.
  bool WriteXzTar(const std::string& name, const std::function<bool(TarWriter&)>& fill,
                  std::uint64_t& tar_size) {
    // An omitted piece streams into NullSink, so fill still runs and tar.size() matches the
    // present case; the FdSink and XzStoreWriter exist only for a present piece.
    NullSink null;
    UniqueFd fd;
    std::optional<FdSink> file;
    std::optional<XzStoreWriter> xz;
    Sink* sink = &null;
    const std::string path = PathOf(name);
    if (Present(name)) {
      fd = Create(path, 0644);
      if (!fd) return FailErrno("cannot create " + path);
      file.emplace(fd.get());
      xz.emplace(*file);
      sink = &*xz;
    }
    TarWriter tar(*sink);
    if (!fill(tar) || !tar.Finish()) return FailErrno("cannot write " + path);
    // Order: tar trailer first, then xz index and footer, then the FdSink buffer, then close.
    if (xz && (!xz->Finish() || !file->Flush() || fd.close() != 0)) return FailErrno("cannot write " + path);
    tar_size = tar.size();
    return true;
  }

  bool WriteRoot() {
    const Release& r = o_.release;
    // One generator serves all filler files, so their contents continue a single stream.
    Prng prng(PieceSeed(o_.seed, "hda1.tgz"));
    return WriteXzTar(
        "hda1.tgz",
        [&](TarWriter& tar) {
          bool ok =
              tar.AddDirectory("etc/") && tar.AddFile("etc/hostname", "quenda\n") &&
              tar.AddDirectory("etc.defaults/") &&
              tar.AddFile("etc.defaults/VERSION", ReleaseVersionText(r)) &&
              tar.AddFile("etc.defaults/vorninfo.conf",
                          KeyValue("unique", r.unique) + KeyValue("os_name", r.os_name)) &&
              tar.AddDirectory("usr/") && tar.AddDirectory("usr/vorn/") &&
              tar.AddDirectory("usr/vorn/bin/") &&
              tar.AddFile("usr/vorn/bin/hello", "#!/bin/sh\necho \"Hello from the new release\"\n", 0755) &&
              tar.AddDirectory("var/") && tar.AddDirectory("var/log/");
          // With root_size 0 the root holds only the fixed files; otherwise filler files add
          // root_size bytes of content.
          if (!ok || o_.root_size == 0) return ok;
          if (!tar.AddDirectory("usr/share/") || !tar.AddDirectory("usr/share/filler/")) return false;
          std::uint64_t left = o_.root_size;
          // Files are capped at kFillerFileMax: 2.5 GiB gives blob.000 and blob.001 of 1 GiB and
          // blob.002 of 0.5 GiB.
          for (int i = 0; left > 0; ++i) {
            const std::uint64_t n = std::min(left, kFillerFileMax);
            char name[64];
            std::snprintf(name, sizeof name, "usr/share/filler/blob.%03d", i);
            if (!tar.AddRandomFile(name, n, prng)) return false;
            left -= n;
          }
          return true;
        },
        root_tar_size_);
  }

  bool WritePackages() {
    const std::string dir = PathOf(kPackages);
    if (Present(kPackages) && !MakeDir(dir)) return false;
    for (const Package& p : kPackageList) {
      const std::string file = std::string(p.name) + "-" + p.version + ".spk";
      // Seeded by file name, so each package's binary stays the same whatever else is built.
      Prng prng(PieceSeed(o_.seed, file));
      StringSink payload_out;
      XzStoreWriter payload_xz(payload_out);
      TarWriter payload(payload_xz);
      StringSink spk_out;
      TarWriter spk(spk_out);
      const std::string info = KeyValue("package", p.name) + KeyValue("version", p.version) +
                               KeyValue("os_min_ver", "6.0-7000") +
                               KeyValue("description", std::string(p.name) + " for Quenda");
      // payload is an xz tar built in memory that becomes package.tgz inside the .spk, itself a
      // plain tar beside INFO; each Finish must run before its bytes are taken.
      const bool ok = payload.AddDirectory("bin/") &&
                      payload.AddFile(std::string("bin/") + p.name, prng.Bytes(8192), 0755) &&
                      payload.Finish() && payload_xz.Finish() && spk.AddFile("INFO", info) &&
                      spk.AddFile("package.tgz", payload_out.data()) && spk.Finish();
      if (!ok) return Fail("cannot build package " + file);
      // Counted even when packages is omitted, so packageextractsize in VERSION does not change.
      packages_size_ += spk_out.data().size();
      if (Present(kPackages) && !WriteFile(dir + "/" + file, spk_out.data())) return false;
    }
    return true;
  }

  bool WriteIndexDb() {
    std::string index = "{\"packages\":[";
    for (const Package& p : kPackageList) {
      // A comma precedes every entry but the first, which is spotted by the opening bracket still
      // ending the string.
      if (index.back() != '[') index += ",";
      index += std::string("{\"id\":\"") + p.name + "\",\"version\":\"" + p.version + "\"}";
    }
    index += "]}\n";
    return WriteXzTar(
        "indexdb.txz",
        [&](TarWriter& tar) {
          return tar.AddDirectory("indexdb/") && tar.AddDirectory("indexdb/appindex/") &&
                 tar.AddFile("indexdb/appindex/index.json", index) &&
                 tar.AddDirectory("indexdb/helpindex/") &&
                 tar.AddFile("indexdb/helpindex/enu.json", "{\"topics\":[\"update\",\"packages\"]}\n");
        },
        indexdb_tar_size_);
  }

  bool WriteHdPack() {
    Prng prng(PieceSeed(o_.seed, "vornhdpack_img.txz"));
    return WriteXzTar(
        "vornhdpack_img.txz",
        [&](TarWriter& tar) {
          return tar.AddDirectory("vornhdpack/") && tar.AddRandomFile("vornhdpack/hdpack.img", 65536, prng);
        },
        hdpack_tar_size_);
  }

  bool WriteBootImages() {
    const auto random_piece = [&](const std::string& name) {
      return WritePiece(name, RandomPiece(o_, name));
    };
    const std::string grub_conf = "default 0\ntimeout 0\n\ntitle Quenda " + o_.release.productversion +
                                  "\n\troot (hd0,0)\n\tkernel /zImage root=/dev/md0 ro\n\tinitrd /rd.gz\n";
    // grub_cksum.vorn gives the CRC-32 of grub.conf in decimal, then its byte count and name.
    const std::uint32_t grub_crc = libdeflate_crc32(0, grub_conf.data(), grub_conf.size());
    const std::string grub_cksum =
        std::to_string(grub_crc) + " " + std::to_string(grub_conf.size()) + " grub.conf\n";
    return random_piece("zImage") && random_piece("rd.gz") && random_piece("vender") &&
           WritePiece("grub.conf", grub_conf) && WritePiece("grub_cksum.vorn", grub_cksum);
  }

  bool CopyUpdater() {
    if (!Present("updater")) return true;
    // An empty updater option takes the updater from the build tree.
    const std::string source = o_.updater.empty() ? DefaultUpdaterPath() : o_.updater;
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
      return FailErrno("cannot read the updater program " + source + " (build it, or omit \"updater\")");
    const std::string path = PathOf("updater");
    UniqueFd out = Create(path, 0755);
    if (!out) return FailErrno("cannot create " + path);
    std::vector<char> buffer(1 << 20);
    // A read shorter than the 1 MiB buffer is taken as the end, after its bytes are written.
    for (;;) {
      const ssize_t n = ReadFull(in.get(), buffer);
      if (n < 0) return FailErrno("cannot read " + source);
      if (!WriteAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        return FailErrno("cannot write " + path);
      }
      if (static_cast<std::size_t>(n) < buffer.size()) break;
    }
    if (out.close() != 0) return FailErrno("cannot write " + path);
    return true;
  }

  // A stand-in for a program the patch ships: notes its call where the test
  // can see it and answers with the chosen status.
  std::string StandIn(const std::string& name, int exit_code) const {
    // When record_file is set the script appends its name and arguments there, then exits with
    // exit_code; Validate keeps the code in 0-255 and record_file absolute.
    std::string script = "#!/bin/sh\n# Stand-in for the patch's " + name + ".\n";
    if (!o_.record_file.empty()) {
      script += "printf '%s\\n' \"" + name + " $*\" >> " + ShellQuote(o_.record_file) + "\n";
    }
    return script + "exit " + std::to_string(exit_code) + "\n";
  }

  bool WriteOptionalPieces() {
    if (o_.manutil && !WritePiece("updater_manutil", StandIn("updater_manutil", o_.manutil_exit), 0755)) {
      return false;
    }
    if (o_.uboot && !WritePiece("uboot_do_upd.sh", StandIn("uboot_do_upd.sh", o_.uboot_exit), 0755))
      return false;
    if (o_.bios) {
      const bool ok = WritePiece("bios.ROM", RandomPiece(o_, "bios.ROM")) &&
                      WritePiece("H2OFFT-Lx64", StandIn("H2OFFT-Lx64", o_.bios_tool_exit), 0755) &&
                      WritePiece("platform.ini", "[Platform]\nImage=bios.ROM\nFlash=BIOS\n");
      if (!ok) return false;
    }
    // Both marker files are written empty when their option is set.
    return (!o_.noflashupdate || WritePiece("noflashupdate", "")) &&
           (!o_.vornboot1 || WritePiece(".update_vornboot1", ""));
  }

  bool WriteTexts() {
    // Each language gets texts/<lang>/strings; with no languages the folder is created empty.
    if (!Present(kTexts)) return true;
    const std::string texts = PathOf(kTexts);
    if (!MakeDir(texts)) return false;
    for (const std::string& lang : o_.languages) {
      const std::string dir = texts + "/" + lang;
      if (!MakeDir(dir) || !WriteFile(dir + "/strings", StringsText(lang))) return false;
    }
    return true;
  }

  bool WriteVersion() {
    const Release& r = o_.release;
    // The extract sizes are in KiB, rounded up from the tar byte counts the earlier steps
    // recorded.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"majorversion", std::to_string(r.major)},
        {"minorversion", std::to_string(r.minor)},
        {"buildphase", r.buildphase},
        {"buildnumber", std::to_string(r.build)},
        {"smallfixnumber", std::to_string(r.smallfix)},
        {"productversion", r.productversion},
        {"unique", r.unique},
        {"extractsize", std::to_string(KiB(root_tar_size_))},
        {"packageextractsize", std::to_string(KiB(packages_size_))},
        {"indexdbextractsize", std::to_string(KiB(indexdb_tar_size_))},
        {"vornhdpackimgextractsize", std::to_string(KiB(hdpack_tar_size_))},
    };
    // A set key replaces its value in place, keeping its position, or is appended; version_unset
    // then drops keys from the output, including ones just set.
    for (const auto& [key, value] : o_.version_set) {
      const auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == key; });
      if (it != keys.end()) {
        it->second = value;
      } else {
        keys.emplace_back(key, value);
      }
    }
    std::string text;
    for (const auto& [key, value] : keys) {
      if (!o_.version_unset.contains(key)) text += KeyValue(key, value);
    }
    return WritePiece("VERSION", text);
  }

  // The CRC comes first, then a sample at an offset derived from the seed and the name, so the
  // same seed gives the same lines.
  bool ComputeLine(const std::string& name, CksumLine& line) {
    const std::string path = PathOf(name);
    line.name = name;
    if (!FileCrc(path, line.crc)) return FailErrno("cannot read " + path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return FailErrno("cannot examine " + path);
    // The builder picks the random offset itself (the same sampling a writer
    // asking for -1 gets), so the lines are reproducible from the seed.
    long long position = 0;
    if (st.st_size > 0) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // The request is size plus an offset below size: size 1000 and offset 998 give 1998;
      // CksumSample moves the offset back to 994 because 998 + 3 reaches the end, so line.position
      // becomes 1994.
      position = static_cast<long long>(size + Prng(PieceSeed(o_.seed, "sample:" + name)).Next() % size);
    }
    const int rc = CksumSample(path.c_str(), &position, &line.sample, &line.size);
    if (rc != 0) return Fail("cannot sample " + path + ": error " + std::to_string(rc));
    line.position = line.size + position;
    return true;
  }

  bool WriteChecksums() {
    if (!Present(kChecksumFile)) return true;
    std::string text;
    unsigned long long sizes = 0;
    long long positions = 0;
    long long samples = 0;
    char buffer[512];
    for (const std::string& name : PieceNames(o_)) {
      // Lines follow PieceNames order.
      if (IsFolder(name) || name == kChecksumFile || !Present(name)) continue;
      CksumLine line;
      if (!ComputeLine(name, line)) return false;
      // A dropped line's file is still read and sampled, so a failure to read it is still
      // reported.
      if (o_.drop_line.contains(name)) continue;
      // wrong_size adds one to the stated size only; the position still comes from the real size.
      const long long size = line.size + (o_.wrong_size.contains(name) ? 1 : 0);
      // A malformed line lacks its fifth field, the sample, and its sample is left out of the
      // trailer total.
      if (o_.malformed.contains(name)) {
        std::snprintf(buffer, sizeof buffer, "%u %lld %s %lld\n", line.crc, size, name.c_str(),
                      line.position);
      } else {
        std::snprintf(buffer, sizeof buffer, "%u %lld %s %lld %lld\n", line.crc, size, name.c_str(),
                      line.position, line.sample);
      }
      text += buffer;
      sizes += static_cast<unsigned long long>(size);
      positions += line.position;
      if (!o_.malformed.contains(name)) samples += line.sample;
    }
    // The trailer totals stated sizes, positions and samples; kWrongTotals makes the size total
    // one too large.
    if (o_.trailer != Trailer::kNone) {
      if (o_.trailer == Trailer::kWrongTotals) ++sizes;
      std::snprintf(buffer, sizeof buffer, "# Vorncksum %llu %lld %lld\n", sizes, positions, samples);
      text += buffer;
    }
    return WriteFile(PathOf(kChecksumFile), text);
  }

  // Inverts the byte at half the size (size 11: offset 5), so the file no longer matches its
  // checksum line; an empty file gets one byte written instead.
  bool Corrupt() {
    for (const std::string& name : o_.corrupt) {
      const std::string path = PathOf(name);
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0) return FailErrno("cannot open " + path);
      if (st.st_size == 0) {
        if (!WriteAll(fd.get(), "\x01")) return FailErrno("cannot write " + path);
        continue;
      }
      const off_t at = st.st_size / 2;
      char byte = 0;
      if (::pread(fd.get(), &byte, 1, at) != 1) return FailErrno("cannot read " + path);
      byte = static_cast<char>(~byte);
      if (::pwrite(fd.get(), &byte, 1, at) != 1) return FailErrno("cannot write " + path);
    }
    return true;
  }

  const Options& o_;
  std::string error_;
  bool created_ = false;
  bool prepared_ = false;
  // Extracted tar sizes, set by WriteXzTar even for omitted pieces and read by WriteVersion.
  std::uint64_t root_tar_size_ = 0;
  std::uint64_t packages_size_ = 0;
  std::uint64_t indexdb_tar_size_ = 0;
  std::uint64_t hdpack_tar_size_ = 0;
};

}  // namespace

std::string DefaultUpdaterPath() { return VORN_MKPATCH_BUILD_DIR "/bin/updater"; }

// Known names get fixed sizes and bytes from the seed and the name; any other name gives an empty
// string.
std::string RandomPiece(const Options& options, const std::string& name) {
  std::size_t size = 0;
  if (name == "zImage") size = 192 * 1024;
  if (name == "rd.gz") size = 320 * 1024;
  if (name == "vender") size = 1024;
  if (name == "bios.ROM") size = 128 * 1024;
  return size != 0 ? Prng(PieceSeed(options.seed, name)).Bytes(size) : std::string();
}

// Base pieces first, option-dependent ones next, the folders and checksum.vorn last; Validate
// checks names against this list and WriteChecksums writes lines in this order.
std::vector<std::string> PieceNames(const Options& options) {
  std::vector<std::string> names = {"VERSION",   "zImage",   "rd.gz",   "vender",      "grub_cksum.vorn",
                                    "grub.conf", "hda1.tgz", "updater", "indexdb.txz", "vornhdpack_img.txz"};
  if (options.manutil) names.emplace_back("updater_manutil");
  if (options.uboot) names.emplace_back("uboot_do_upd.sh");
  if (options.bios) names.insert(names.end(), {"bios.ROM", "H2OFFT-Lx64", "platform.ini"});
  if (options.noflashupdate) names.emplace_back("noflashupdate");
  if (options.vornboot1) names.emplace_back(".update_vornboot1");
  names.insert(names.end(), {kPackages, kTexts, kChecksumFile});
  return names;
}

bool Build(const Options& options, std::string& error) { return Builder(options).Run(error); }

}  // namespace vorn::mkpatch
