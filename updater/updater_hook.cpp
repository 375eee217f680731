#include "updater/updater_hook.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/base/parse_decimal.h"
#include "lib/file_key_value.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "updater/ccc.h"
#include "updater/updater_hook_internal.h"
#include "updater/updater_util.h"

namespace {

constexpr char kModule[] = "updater_hook";

constexpr char kVersionFile[] = "/etc.defaults/VERSION";

// New hooks go into these tables; each ends with an entry without action.
constexpr UPDT_HOOK_ENTRY kPreHooks[] = {
    {0, UPDTCCCPreHook, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

constexpr UPDT_HOOK_ENTRY kPostHooks[] = {
    {0, nullptr, 0},
};

// The installed build: the number at the start of `buildnumber`, 0 when
// there is none or the file cannot be read.
uint32_t InstalledBuild() {
  const std::optional<std::string> text = vorn::updater::InstalledBuild(16);
  if (!text) {
    VLOG_ERR("Failed to get buildnum from %s", kVersionFile);
    return 0;
  }
  return vorn::ParseDecimal<uint32_t>(text->c_str());
}

}  // namespace

namespace vorn::updater::hook {

int RunTable(const UPDT_HOOK_ENTRY* pTable, bool isPre, uint32_t build) {
  for (const UPDT_HOOK_ENTRY* entry = pTable; entry->action != nullptr; ++entry) {
    const int result = UPDTHookEntryRun(entry, build);
    if (result == 0) continue;
    if (!isPre) {
      VLOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(entry->version), result);
    } else if (entry->type == UPDT_HOOK_HARD) {
      VLOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
      return result;
    }
  }
  return 0;
}

}  // namespace vorn::updater::hook

int UPDTHookActionExec(UPDT_HOOK_ACTION action) {
  const int pid = VLIBCProcForkCloseIO();
  if (pid < 0) {
    VLOG_ERR("fork failed");
    return -1;
  }
  if (pid == 0) {
    // The child must not run the parent's exit handlers or flush its
    // buffered output a second time.
    _exit(action != nullptr ? action() : -1);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int UPDTHookEntryRun(const UPDT_HOOK_ENTRY* pEntry, uint32_t build) {
  if (pEntry == nullptr) {
    VLOG_ERR("bad parameter");
    return -1;
  }
  const int version = static_cast<int>(pEntry->version);
  if (pEntry->version != 0) {
    // The installed system is newer than the release the hook is for.
    if (pEntry->version < build) return 0;
    VLOG_ERR("execute hook action for version: %d", version);
  }
  const int result = UPDTHookActionExec(pEntry->action);
  if (result != 0) VLOG_ERR("failed to execute action: %d", version);
  return result;
}

int UPDTHookRun(int phase) {
  const uint32_t build = InstalledBuild();
  const bool isPre = phase == 1;
  return vorn::updater::hook::RunTable(isPre ? kPreHooks : kPostHooks, isPre, build);
}
