// An appliance with boot images of its own, and patches it accepts, for the
// tests of the boot-device phase, the staging and whole updates.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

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

// The regular files directly in dir, by name.
inline std::map<std::string, std::string> ReadFolder(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* entry = readdir(d)) {
    const std::string path = dir + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[entry->d_name] = ReadText(path);
  }
  closedir(d);
  return files;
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
