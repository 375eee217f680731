// Another appliance program, built against the installed library alone
// (pkg-config vorn): one call into each public header, each with an answer
// that does not depend on the machine it runs on.
#include <syslog.h>
#include <unistd.h>
#include <vorn/boot/boot_lock.h>
#include <vorn/conf.h>
#include <vorn/credentials.h>
#include <vorn/disk/disk.h>
#include <vorn/error.h>
#include <vorn/external/external.h>
#include <vorn/file_key_value.h>
#include <vorn/fs.h>
#include <vorn/hw.h>
#include <vorn/list.h>
#include <vorn/proc.h>
#include <vorn/service_cfg.h>
#include <vorn/system/cksum.h>
#include <vorn/system/system_patch_file_get.h>
#include <vorn/unicode.h>
#include <vorn/volume.h>

#include <cstdio>
#include <iterator>
#include <string>

// Module name passed with the line to VLIBCErrSet below.
constexpr char kModule[] = "consumer";

int main() {
  // The error is set first so that the first check finds VLIBC_ERR_PARAM.
  VLIBCErrSet(VLIBC_ERR_PARAM, kModule, __LINE__);
  syslog(LOG_DEBUG, "%s:%d linked against the installed library " VLIBC_ERR_FMT, kModule, __LINE__,
         VLIBC_ERR_ARGS);
  VLIBC_LIST* list = VLIBCListAlloc(0);
  char text[] = " \"x\" ";
  long offset = -1, sample = 0, size = 0;
  VOLUME_ID volume{};
  // A braced initializer runs its entries left to right in C++, so the first check reads the error
  // before later calls can change it.
  const bool checks[] = {
      VLIBCErrGet() == VLIBC_ERR_PARAM,
      VORNConfSupportGet(nullptr) == 0,
      !ApplyCredentialsByName("", false) && !ApplyCredentialsByName(std::string(), false),
      VLIBCStrTrimSpace(text, nullptr) == 1,
      VORNFSGetFSAvailSize("/") > 0,
      VORNHwVersionGet(nullptr, 0) == -1,
      list != nullptr && VLIBCListPush(&list, "a") >= 0 && list->nItem == 1,
      VLIBCProcAlive(getpid()) == 1,
      VORNServiceCfgValidate(nullptr) == -1,
      VLIBCUtf8StrCaseCmp("vorn", "VORN") == 0,
      VORNVolumePathParse("/volume2", &volume) == 1 && volume.number == 2,
      VORNBootPartitionsExist() == 1,
      VORNCksumSample(nullptr, &offset, &sample, &size) == VLIBC_ERR_PARAM,
      VORNSystemPatchFileGet(nullptr, nullptr, 0, nullptr) == -1,
      RCPartitionConfigs(0, "sda", nullptr, nullptr) == -1,
      VORNExternalAutoPowerOnHwSet(nullptr) == -1,
  };
  VLIBCListFree(list);
  int failed = 0;
  // std::size gives the element count of the array.
  for (size_t i = 0; i < std::size(checks); ++i) {
    if (checks[i]) continue;
    std::printf("consumer: call %zu answered wrongly\n", i + 1);
    ++failed;
  }
  // Prints the total number of checks and how many failed.
  std::printf("consumer: %zu calls, %d answered wrongly\n", std::size(checks), failed);
  return failed == 0 ? 0 : 1;
}
