/* Another appliance program, written in C11 and built against the installed
   library alone (pkg-config vorn): one call into each public header, each with
   an answer that does not depend on the machine it runs on. */
#include <stdio.h>
#include <string.h>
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

/* Used as the module in the log line; the first check expects VLIBCErrFileGet to give back this
   same text after VLIBC_ERR_SET. */
static const char kModule[] = "consumer";

int main(void) {
  /* The error is set before anything else so that the first check can read its code back and
     VLIBC_ERR_ARGS has a recorded error to format. */
  VLIBC_ERR_SET(VLIBC_ERR_PARAM);
  syslog(LOG_DEBUG, "%s:%d linked against the installed library " VLIBC_ERR_FMT, kModule, __LINE__,
         VLIBC_ERR_ARGS);
  VLIBC_LIST* list = VLIBCListAlloc(0);
  char text[] = " \"x\" ";
  /* Two slots; sizeof slots passes the capacity of both. */
  char slots[2][VORN_PATCH_FILE_NAME_SLOT];
  /* Output places for VORNCksumSample, which must refuse a null first argument with
     VLIBC_ERR_PARAM. */
  long offset = -1, sample = 0, size = 0;
  VOLUME_ID volume = {0, 0};
  FS_INFO* info = NULL;
  /* Each entry is 1 when the installed library answers as expected; the last one also pins
     sizeof(POWER_ON_SCHEDULE) to 308 bytes. */
  const int checks[] = {
      VLIBCErrGet() == VLIBC_ERR_PARAM && strcmp(VLIBCErrFileGet(), kModule) == 0,
      VORNConfSupportGet(NULL) == 0,
      !ApplyCredentialsByName("", false),
      VLIBCStrTrimSpace(text, NULL) == 1 && strcmp(text, "x") == 0,
      VORNFSGetFSAvailSize("/") > 0 && FSInfoGet(NULL, &info) == -1,
      VORNHwVersionGet(NULL, 0) == -1,
      list != NULL && VLIBCListPush(&list, "a") == 0 && list->nItem == 1 && list->type == VLIBC_LIST_PLAIN,
      VLIBCProcAlive(getpid()) == 1,
      VORNServiceCfgValidate(NULL) == -1,
      VLIBCUtf8StrCaseCmp("vorn", "VORN") == 0,
      VORNVolumePathParse("/volume2", &volume) == 1 && volume.number == 2 &&
          volume.type == VOLUME_TYPE_INTERNAL,
      VORNBootPartitionsExist() == 1 && strcmp(VORN_BOOT_MOUNT_POINT, "/tmp/bootmnt") == 0,
      VORNCksumSample(NULL, &offset, &sample, &size) == VLIBC_ERR_PARAM,
      VORNSystemPatchFileGet(NULL, slots, sizeof slots, NULL) == -1,
      RCPartitionConfigs(0, "sda", NULL, NULL) == -1,
      VORNExternalAutoPowerOnHwSet(NULL) == -1 && sizeof(POWER_ON_SCHEDULE) == 308,
  };
  /* The list is freed only after the checks, since one of them pushes into it. */
  VLIBCListFree(list);
  int failed = 0;
  for (size_t i = 0; i < sizeof checks / sizeof checks[0]; ++i) {
    if (checks[i]) continue;
    /* Checks are numbered from 1 in table order. */
    printf("consumer (C): call %zu answered wrongly\n", i + 1);
    ++failed;
  }
  printf("consumer (C): %zu calls, %d answered wrongly\n", sizeof checks / sizeof checks[0], failed);
  /* Any wrong answer makes the exit status 1. */
  return failed == 0 ? 0 : 1;
}
