#include "updater/bios_update.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/base/path_exists.h"
#include "lib/error.h"
#include "lib/hw.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/proc_run.h"

namespace {

constexpr char kModule[] = "bios_update";

constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr char kBiosImage[] = "bios.ROM";
constexpr char kFlashTool[] = "H2OFFT-Lx64";
constexpr char kFlashToolConfig[] = "platform.ini";
constexpr char kModulePath[] = "/lib/modules/phy_alloc_0810_x64.ko";
constexpr char kModuleName[] = "phy_alloc";
constexpr char kMemDevice[] = "/dev/mem";

// Exit statuses of the flash tool that mean the BIOS is flashed.
constexpr int kFlashed = 0;
constexpr int kFlashedNeedsReboot = 4;

// Flashes the image that is present: asks for the model and the
// architecture, checks the tool's files, makes "/dev/mem", loads the tool's
// module and runs the tool. 0 or -1.
int FlashImage() {
  char model[32] = "";
  if (VORNHwVersionGet(model, sizeof model) != 0) {
    VLOG_ERR("Failed to get model");
    return -1;
  }
  struct utsname system;
  if (uname(&system) != 0) {
    VLOG_ERR("fail to get architecture type");
    return -1;
  }
  if (!vorn::PathExists(kFlashToolConfig) || !vorn::PathExists(kFlashTool) ||
      !vorn::PathExists(kModulePath)) {
    VLOG_ERR("Bios upgrade needed file not exist, skip BIOS updating");
    return -1;
  }
  if (mknod(kMemDevice, S_IFCHR | 0640, makedev(1, 1)) != 0 && errno != EEXIST) {
    VLOG_ERR("fail to mknod /dev/mem, errno=%d", errno);
    return -1;
  }
  if (VLIBCExec("/sbin/insmod", kModulePath, nullptr, nullptr, nullptr) != 0) {
    VLOG_ERR("insert module failed!");
    return -1;
  }
  const std::string command = std::string("./") + kFlashTool + " " + kBiosImage + " -BIOS -ALL -N";
  const int status = vorn::proc::Shell(command.c_str());
  if (status != kFlashed && status != kFlashedNeedsReboot) {
    VLIBC_ERR_SET(VLIBC_ERR_EXEC);
    VLOG_ERR("%s failed! %d", command.c_str(), status);
    return -1;
  }
  return 0;
}

}  // namespace

int VORNRedBootUpdCheckAndApply() {
  if (!vorn::PathExists(kBootLoaderScript)) {
    VLOG_ERR_FN("Skip bootloader update, no %s exists", kBootLoaderScript);
    return 0;
  }
  const std::string command = std::string("/bin/sh ") + kBootLoaderScript;
  if (vorn::proc::Shell(command.c_str()) < 0) {
    VLOG_ERR_FN_BARE(":Execute %s Error", command.c_str());
    return -1;
  }
  return 0;
}

int VORNBiosUpdate() {
  int result = 0;
  if (!vorn::PathExists(kBiosImage)) {
    VLOG_ERR("No image provided, skip BIOS updating. System updating sequence continue...\n");
  } else {
    result = FlashImage();
  }
  // Also when it was never loaded: a module left over from an earlier run
  // must not stay.
  (void)VLIBCExec("/sbin/rmmod", kModuleName, nullptr, nullptr, nullptr);
  return result;
}
