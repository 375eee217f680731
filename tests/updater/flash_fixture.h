// An appliance with boot images of its own, and patches it accepts, for the
// tests of the boot-device phase, the staging and whole updates.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/updater/progress_recorder.h"
#include "tests/updater/updater_sandbox.h"
#include "tools/mkpatch/mkpatch.h"
#include "tools/sandbox/sandbox.h"

namespace vorn::test {

// Where the tests put the patch: the update directory of a default update.
inline constexpr char kUpdateDir[] = "/volume1/upd@te";
inline constexpr char kBackupDir[] = "/volume1/vornb@ckup";

// What the boot partition holds before an update, by name.
inline std::map<std::string, std::string> OldBootImages() {
  return {{"zImage", "old kernel\n"},
          {"rd.gz", "old ramdisk\n"},
          {"grub_cksum.vorn", "old grub sums\n"},
          {"vendor", "old vendor\n"},
          {"VERSION", "buildnumber=\"25556\"\n"},
          {"updater", "old updater\n"},
          {"checksum.vorn", "old checksum list\n"}};
}

inline sandbox::Files AsFiles(const std::map<std::string, std::string>& files) {
  sandbox::Files out;
  for (const auto& [name, content] : files) out["/" + name] = sandbox::File{content, 0644};
  return out;
}

// The typical appliance with its boot images on the boot partition.
inline sandbox::Description FlashAppliance() {
  sandbox::Description desc = sandbox::Description::Appliance();
  desc.vornboot2->files = AsFiles(OldBootImages());
  desc.vornboot1->files = {{"/boot/grub/grub.conf", {"old factory grub\n", 0644}}};
  desc.dirs.push_back("/lib/modules");
  desc.files["/lib/modules/phy_alloc_0810_x64.ko"] = {"module\n", 0644};
  desc.doubles = {"/sbin/insmod", "/sbin/rmmod"};
  return desc;
}

// A patch of a newer release for the appliance's model.
inline mkpatch::Options PatchFor(const std::string& out = kUpdateDir) {
  mkpatch::Options options;
  options.out = out;
  options.release.major = 6;
  options.release.minor = 2;
  options.release.build = 25600;
  options.release.productversion = "6.2.5";
  options.release.unique = "vornstation_x86_64_vs920p";
  options.languages = {"enu"};
  return options;
}

// Inside the sandbox: builds the patch, failing the test when it cannot.
inline void BuildPatch(const mkpatch::Options& options) {
  std::string error;
  ASSERT_TRUE(mkpatch::Build(options, error)) << error;
}

// Inside the sandbox: the top-level files of a boot partition ("lost+found"
// is no file), read through a mount of its own.
inline std::map<std::string, std::string> ReadPartition(const char* device,
                                                        std::map<std::string, std::string>* grub = nullptr) {
  constexpr char kMount[] = "/run/partition-check";
  mkdir(kMount, 0700);
  if (mount(device, kMount, "ext2", MS_RDONLY, nullptr) != 0) {
    ADD_FAILURE() << "cannot mount " << device;
    return {};
  }
  std::map<std::string, std::string> files = ReadFolder(kMount);
  if (grub != nullptr) *grub = ReadFolder(std::string(kMount) + "/boot/grub");
  umount(kMount);
  return files;
}

}  // namespace vorn::test

namespace vorn::test {

// A whole run of the updater on a patch in kUpdateDir: its exit status and
// every progress record it wrote.
struct UpdateRun {
  int status = -1;
  std::vector<std::string> records;
};

// Runs the patch's own updater with args, the way the web interface starts
// it; the patch is built from options first, and prepare (when given) runs
// inside the sandbox between the two.
// The sandbox starts with the first update, so that a test can change the
// appliance (desc_) before.
class UpdateTest : public UpdaterSandboxTest {
 protected:
  void SetUp() override { desc_ = FlashAppliance(); }

  // argv0 names the program as the caller started it (default: its whole
  // path), from cwd.
  UpdateRun Update(const mkpatch::Options& options, const std::vector<std::string>& args,
                   const std::function<void()>& prepare = nullptr, const std::string& argv0 = "",
                   const std::string& cwd = "/") {
    UpdateRun result;
    if (!sb_.Running() && !sb_.Start(desc_)) {
      ADD_FAILURE() << sb_.Error();
      return result;
    }
    const int ran = sb_.Run([&] {
      ASSERT_NO_FATAL_FAILURE(BuildPatch(options));
      if (prepare) prepare();
      std::vector<std::string> argv = {argv0.empty() ? options.out + "/updater" : argv0};
      argv.insert(argv.end(), args.begin(), args.end());
      const RecordedRun run = RecordProgram(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, cwd);
      ASSERT_EQ(run.error, "");
      std::FILE* out = std::fopen("/run/update.result", "w");
      ASSERT_NE(out, nullptr);
      std::fprintf(out, "%d\n", run.status);
      for (const std::string& record : run.records) std::fprintf(out, "%s\n", record.c_str());
      std::fclose(out);
    });
    EXPECT_EQ(ran, 0);
    const std::string text = sb_.ReadFile("/run/update.result").value_or("");
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (first) {
        result.status = std::atoi(line.c_str());
        first = false;
      } else {
        result.records.push_back(line);
      }
      start = end + 1;
    }
    return result;
  }

  std::vector<std::string> Log(const char* module, int priority = LOG_ERR) {
    return LogTexts(sb_.SyslogLines(), module, priority);
  }

  // A path inside the sandbox as the host reaches it.
  std::string HostPath(const std::string& path) {
    return "/proc/" + std::to_string(sb_.InitPid()) + "/root" + path;
  }

  // The files in folder (top level by default) of a partition, mounted
  // read-only for the look, unless a run killed while it held the partition
  // left it mounted for writing (the kernel shares one superblock per
  // device, and its mode).
  std::map<std::string, std::string> Partition(const char* device, const std::string& folder = "") {
    constexpr char kMount[] = "/run/partition-look";
    EXPECT_TRUE(sb_.Run({"/bin/mkdir", "-p", kMount}).ok());
    EXPECT_TRUE(sb_.Run({"/bin/mount", "-o", "ro", device, kMount}).ok() ||
                sb_.Run({"/bin/mount", device, kMount}).ok());
    std::map<std::string, std::string> files = ReadFolder(HostPath(kMount + folder));
    EXPECT_TRUE(sb_.Run({"/bin/umount", kMount}).ok());
    return files;
  }

  // The patch as built, read from the host.
  std::map<std::string, std::string> PatchFiles() { return ReadFolder(HostPath(kUpdateDir)); }
};

}  // namespace vorn::test
