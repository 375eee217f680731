#include "updater/post_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "lib/base/io.h"
#include "lib/base/parse_decimal.h"
#include "lib/base/scope_exit.h"
#include "lib/base/unique_fd.h"
#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/list.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/service_cfg.h"
#include "updater/updater_util.h"

namespace {

constexpr char kModule[] = "post_update";

constexpr char kScriptPath[] = "/tmp/.@DDPGDUMP.sh";
constexpr char kUpgradeReason[] = "quenda-upgrade";

// The last release whose databases need the dump before PostgreSQL is
// upgraded, and the one release whose failed updates leave the reason behind.
constexpr long kLastDumpBuild = 5873;
constexpr char kResetBuild[] = "7135";

// Every line ends with a space; the two assignments are indented by a tab.
constexpr std::string_view kDumpScript =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/vorn/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/vorn/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/vorn/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(kDumpScript.size() == 431);

void RemoveScript() { (void)unlink(kScriptPath); }

// Writes the dump script as a new file of our own. "/tmp" is writable by
// everyone: whatever stands at the name is removed first and the file is
// created exclusively without following links, so a planted link or file can
// neither receive the text nor be run as root in its place.
bool WriteScript() {
  RemoveScript();
  vorn::UniqueFd fd(open(kScriptPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return false;
  // A script cut short would run only part of the dump; it counts as not
  // created.
  return vorn::WriteAll(fd.get(), kDumpScript) && fd.close() == 0;
}

}  // namespace

void UPDTDumpPgsql() {
  const std::optional<std::string> build = vorn::updater::InstalledBuild(256);
  if (!build) {
    VLOG_ERR("Failed to get build number");
  } else if (vorn::ParseDecimal<long>(build->c_str()) > kLastDumpBuild) {
    RemoveScript();
    return;
  } else if (!WriteScript()) {
    VLOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
  } else {
    if (access(kScriptPath, F_OK) == 0 && VLIBCExec("/bin/sh", kScriptPath, nullptr, nullptr, nullptr) == 0) {
      RemoveScript();
      return;
    }
    VLOG_ERR("failed to dump database" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
  }
  RemoveScript();
  VLOG_ERR("Failed to dump pgsql database.");
}

void UPDTResetUpgradeReason() {
  const std::optional<std::string> build = vorn::updater::InstalledBuild(16);
  if (!build) {
    VLOG_ERR("Failed to get build number " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return;
  }
  if (*build != kResetBuild) {
    VLOG_ERR("No need to reset reason for v.%s ", build->c_str());
    return;
  }
  VLOG_ERR("Start reset reason for v.%s ", build->c_str());

  VLIBC_LIST* pServices = VLIBCListAlloc(1024);
  VLIBC_LIST* pValues = VLIBCListAlloc(1024);
  // Both lists may move when they grow: freed through the variables, not
  // through the pointers first handed out.
  const vorn::ScopeExit free_lists([&] {
    VLIBCListFree(pServices);
    VLIBCListFree(pValues);
  });
  if (pServices == nullptr || pValues == nullptr) {
    VLOG_ERR("Failed to alloc list " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return;
  }
  if (VORNServiceEnum(&pServices) != 0) {
    VLOG_ERR("Failed to enum service " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return;
  }
  for (int i = 0; i < pServices->nItem; ++i) {
    const char* service = VLIBCListGet(pServices, i);
    if (service == nullptr || VORNServiceIsPackage(service) != 1) continue;
    VLIBCListClear(pValues);
    if (VORNServiceCfgConfigInfoGet(service, VORN_SERVICE_CFG_CUSTOM, &pValues) != 0) {
      VLOG_ERR("Failed to get info of %s " VLIBC_ERR_FMT, service, VLIBC_ERR_ARGS);
      continue;
    }
    const int idx = VLIBCListFind(pValues, kUpgradeReason);
    if (idx < 0) continue;
    if (VLIBCListRemove(pValues, idx) == nullptr ||
        VORNServiceCfgConfigInfoSet(service, VORN_SERVICE_CFG_CUSTOM, pValues) != 0) {
      VLOG_ERR("Failed to reset %s " VLIBC_ERR_FMT, service, VLIBC_ERR_ARGS);
    }
  }
}
