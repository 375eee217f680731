/*
 * Runs an outside program from an argument list and folds how it ended into one int. VLIBCExec
 * passes up to four arguments with fixed flags to VLIBCExecl, which gathers the variadic arguments
 * into a vector for Run, which calls vorn::proc::Run and maps its result.
 */
#include <cerrno>
#include <cstdarg>
#include <vector>

#include "lib/base/arg_vector.h"
#include "lib/error.h"
#include "lib/proc.h"
#include "lib/proc_run.h"

namespace {

constexpr char kModule[] = "proc_exec";

constexpr unsigned int kExecFlags = 0x0BB;
constexpr int kCannotExecute = 255;

int Run(const char* szPath, unsigned int flags, const std::vector<const char*>& argv) {
  using How = vorn::proc::Ended::How;
  const vorn::proc::Ended ended = vorn::proc::Run(szPath, argv.data(), flags, kCannotExecute);
  // A child ended by a signal, or no child at all, falls through to -1 with VLIBC_ERR_EXEC.
  switch (ended.how) {
    case How::kExited:
      return ended.value;
    case How::kNotExecuted:
      return kCannotExecute;
    case How::kNotWaited:
      // ECHILD means the end was collected elsewhere, so this counts as success.
      if (ended.value == ECHILD) return 0;
      break;
    default:
      break;
  }
  VLIBC_ERR_SET(VLIBC_ERR_EXEC);
  return -1;
}

}  // namespace

int VLIBCExecl(const char* szPath, unsigned int flags, ...) {
  // The vector is built before the fork so that the child does no more than
  // it must between fork and exec.
  std::vector<const char*> argv;
  va_list args;
  va_start(args, flags);
  const bool fCollected = vorn::CollectArgs(szPath, args, argv);
  va_end(args);
  if (!fCollected) {
    VLIBC_ERR_SET(VLIBC_ERR_EXEC);
    return -1;
  }
  return Run(szPath, flags, argv);
}

int VLIBCExec(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3,
              const char* szArg4) {
  return VLIBCExecl(szPath, kExecFlags, szArg1, szArg2, szArg3, szArg4, nullptr);
}
