// Builds update directories ("patches") for tests, benchmarks and the demo:
// the files a real patch carries, with valid version keys and checksum lines,
// and switches that leave out or spoil exactly one piece each.
//
// The same seed gives the same bytes, and every piece draws its bytes from its
// own seed, so a patch built with one switch differs from the default patch
// only where that switch says.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorn::mkpatch {

// The release the patch installs. Written to the patch's "VERSION" and to
// "etc.defaults/VERSION" inside the root archive.
struct Release {
  int major = 6;
  int minor = 0;
  std::string buildphase = "1";
  int build = 7400;
  std::string productversion = "6.0";
  int smallfix = 0;
  std::string unique = "quenda_x86_64_vq1621";  // the model the patch is built for
  std::string os_name = "Quenda";
};

enum class Trailer {
  kNone,         // data lines only
  kCorrect,      // "# Vorncksum" with the sums of the lines written
  kWrongTotals,  // a trailer whose size total is one too high
};

struct Options {
  // The update directory to create: absent (its parent must exist) or empty.
  std::string out;

  Release release;
  // Keys of the patch's "VERSION" written with these values instead (new keys
  // are added after the usual ones), and keys left out. The values may be
  // anything without a line feed, so invalid patches can be made too.
  std::map<std::string, std::string> version_set;
  std::set<std::string> version_unset;

  // Top-level names (files or folders, see PieceNames) not written at all.
  std::set<std::string> omit;
  // Files whose middle byte is inverted after checksumming (an empty file
  // gets one byte appended instead).
  std::set<std::string> corrupt;
  // Files whose checksum line claims one byte more than the file holds.
  std::set<std::string> wrong_size;
  // Files whose checksum line is left out.
  std::set<std::string> drop_line;
  // Files whose checksum line ends after its fourth field.
  std::set<std::string> malformed;
  Trailer trailer = Trailer::kCorrect;

  // Optional pieces, absent from a default patch.
  bool noflashupdate = false;  // "noflashupdate" marker
  bool vornboot1 = false;      // ".update_vornboot1" marker
  bool manutil = false;        // "updater_manutil" stand-in script
  int manutil_exit = 0;
  bool uboot = false;  // "uboot_do_upd.sh" stand-in script
  int uboot_exit = 0;
  bool bios = false;  // "bios.ROM" with the flash tool stand-in "H2OFFT-Lx64" and "platform.ini"
  int bios_tool_exit = 0;
  // Absolute path the stand-in scripts append one line per call to
  // ("<name> <arguments>"); empty: they record nothing.
  std::string record_file;

  // Bytes of incompressible filler in the root archive (0: a small tree only).
  std::uint64_t root_size = 0;
  // Languages under "texts/<lang>/strings".
  std::vector<std::string> languages = {"enu", "ger"};
  // The program copied in as "updater"; empty: the one of this build.
  std::string updater;
  std::uint64_t seed = 1;
};

// The program of this build tree ("<build>/bin/updater").
[[nodiscard]] std::string DefaultUpdaterPath();

// The top-level names a patch built with these options holds before `omit`
// is applied, in the order their checksum lines are written. Folders
// ("packages", "texts") have no checksum line.
[[nodiscard]] std::vector<std::string> PieceNames(const Options& options);

// The bytes Build writes for a piece of random content ("zImage", "rd.gz",
// "vender", "bios.ROM") before any switch spoils them; empty for any other
// name. A test can know what an image holds before the patch exists.
[[nodiscard]] std::string RandomPiece(const Options& options, const std::string& name);

// Creates the patch. On failure returns false with a message in `error` and
// removes what it wrote.
[[nodiscard]] bool Build(const Options& options, std::string& error);

}  // namespace vorn::mkpatch
