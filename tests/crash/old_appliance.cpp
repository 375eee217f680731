/*
 * Builds the fixture the crash sweeps share: a 6.1 build 7300 appliance description, a parser for
 * the tracer's points file, a share formatter and the traced update command. Patches::Get builds,
 * on its first call, the default patch and a trailer-less 6.1 recovery build in one temporary
 * directory, which is removed at program exit. OldAppliance takes the patch directory and the
 * recovery files from that single instance, so callers learn of a build failure only through
 * Patches::ok and error. RunTraced then runs the updater under vorn-killpoint in a sandbox started
 * from that description.
 */
#include "tests/crash/old_appliance.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "tools/mkpatch/mkpatch.h"

namespace vorn::crash {

namespace sb = vorn::sandbox;

FileMap OldBootImages() {
  return {{"zImage", "kernel 7300\n"},
          {"rd.gz", "ramdisk 7300\n"},
          {"grub_cksum.vorn", "grub sums 7300\n"},
          {"vendor", "vendor 7300\n"},
          {"VERSION", "majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"7300\"\n"},
          {"updater", "updater 7300\n"},
          {"checksum.vorn", "checksum list 7300\n"}};
}

// Each line is split on tabs: the first column is skipped, and lines with fewer than two tabs are
// dropped; e.g. "5\topen\t/etc/x\tENOENT,,EIO" gives what "open", target "/etc/x" and errnos
// {ENOENT, EIO}.
std::vector<Point> ParsePoints(const std::string& text) {
  std::vector<Point> points;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t first = line.find('\t');
    // When first is npos, first + 1 wraps to 0; the check below drops such a line anyway.
    const size_t second = line.find('\t', first + 1);
    if (first != std::string::npos && second != std::string::npos) {
      Point point;
      point.what = line.substr(first + 1, second - first - 1);
      // A fourth column (--with-errnos) follows the target's last tab; a
      // target holds no tab of its own.
      const size_t third = line.find('\t', second + 1);
      point.target =
          line.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
      if (third != std::string::npos) {
        const std::string list = line.substr(third + 1);
        for (size_t from = 0; from < list.size();) {
          // The min covers both the last entry, which has no comma after it, and npos; the comma >
          // from test skips empty entries such as the one between ",,".
          const size_t comma = std::min(list.find(',', from), list.size());
          if (comma > from) point.errnos.push_back(list.substr(from, comma - from));
          from = comma + 1;
        }
      }
      points.push_back(std::move(point));
    }
    // After the last line, end + 1 runs past the text's size, so a trailing newline adds no empty
    // point.
    start = end + 1;
  }
  return points;
}

std::string Share(int n, int total) {
  char text[64];
  // Integer division truncates, e.g. 1 of 3 gives "1/3 (33%)"; a zero total prints 0% rather than
  // dividing by zero.
  std::snprintf(text, sizeof text, "%d/%d (%d%%)", n, total, total > 0 ? 100 * n / total : 0);
  return text;
}

Patches& Patches::Get() {
  // A function-local static is built on the first call only and destroyed at program exit, which
  // is when the work directory is removed.
  static Patches patches;
  return patches;
}

Patches::~Patches() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
}

Patches::Patches() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a literal
  // pointer.
  char work[] = "/tmp/vorn-killpoint.XXXXXX";
  if (mkdtemp(work) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  work_ = work;
  patch_dir_ = work_ + "/patch";
  vorn::mkpatch::Options patch;  // the default patch: 6.0 build 7400 for this model
  patch.out = patch_dir_;
  patch.languages = {"enu"};
  // Build writes its reason into error_; returning here leaves recovery_files_ empty and ok()
  // false.
  if (!vorn::mkpatch::Build(patch, error_)) return;

  // What the 6.1 update kept of its own patch on the root partition: the
  // small files with their checksum lines, no trailer.
  const std::string old_updater = work_ + "/updater-7300";
  if (std::FILE* f = std::fopen(old_updater.c_str(), "w")) {
    std::fputs("updater 7300\n", f);
    std::fclose(f);
  }
  vorn::mkpatch::Options recovery;
  recovery.out = work_ + "/recovery";
  recovery.release.minor = 1;
  recovery.release.build = 7300;
  recovery.release.productversion = "6.1";
  recovery.seed = 7300;
  recovery.updater = old_updater;
  recovery.omit = {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz", "packages", "texts"};
  recovery.trailer = vorn::mkpatch::Trailer::kNone;
  if (!vorn::mkpatch::Build(recovery, error_)) return;
  // Every file of the recovery build is keyed under kRecoveryCopy, so it lands at
  // /.vorn/patch/<name> on the root partition.
  for (const auto& [name, content] : ReadFolder(recovery.out)) {
    recovery_files_[std::string(kRecoveryCopy) + "/" + name] = sb::File{content, 0644};
  }
}

sb::Description OldAppliance() {
  sb::Description desc = sb::Description::Appliance();
  desc.version = {{"majorversion", "6"},       {"minorversion", "1"},    {"productversion", "6.1"},
                  {"buildphase", "GM"},        {"buildnumber", "7300"},  {"smallfixnumber", "0"},
                  {"builddate", "2021/06/01"}, {"buildtime", "12:00:00"}};
  // Only an existing "unique" entry is rewritten; none is added if the stock description lacks
  // one.
  for (auto& [key, value] : desc.vorninfo) {
    if (key == "unique") value = "quenda_x86_64_vq1621";
  }
  sb::Files& root = desc.sda->partitions[0].files;
  // VERSION and vorninfo.conf are written from the edited maps, so the files agree with
  // desc.version and desc.vorninfo.
  root["/etc.defaults/VERSION"] = sb::File{sb::KeyValueText(desc.version), 0644};
  root["/etc.defaults/vorninfo.conf"] = sb::File{sb::KeyValueText(desc.vorninfo), 0644};
  // Recovery files replace any stock file at the same path.
  for (const auto& [path, file] : Patches::Get().recovery_files()) root[path] = file;
  for (const auto& [name, content] : OldBootImages())
    desc.vornboot2->files["/" + name] = sb::File{content, 0644};
  desc.copies = {{kUpdateDir, Patches::Get().patch_dir()}};
  return desc;
}

sb::RunResult RunTraced(sb::Sandbox& sandbox, const std::vector<std::string>& tracer_args,
                        const UpdateKind& kind) {
  sb::Command command;
  // For kSmall the full argv is vorn-killpoint --no-pauses, the tracer args, --,
  // /volume1/upd@te/updater, -r, /volume1; the "--" keeps the updater's options away from the
  // tracer.
  command.argv = {std::string(sb::BuildDir()) + "/bin/vorn-killpoint", "--no-pauses"};
  command.argv.insert(command.argv.end(), tracer_args.begin(), tracer_args.end());
  command.argv.push_back("--");
  command.argv.push_back(kUpdater);
  command.argv.insert(command.argv.end(), kind.args.begin(), kind.args.end());
  // PATH is the only variable the update gets.
  command.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  command.timeout_ms = kRunTimeoutMs;
  return sandbox.Run(command);
}

}  // namespace vorn::crash
