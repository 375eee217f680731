/*
 * Quotes words for /bin/sh and runs commands through system(), reporting as a shell does: the exit
 * code, or 128 plus the killing signal.
 */
#include "updater/shell.h"

#include <sys/wait.h>

#include <cstdlib>

namespace vorn::updater {

std::string ShellQuote(std::string_view word) {
  std::string quoted;
  quoted.reserve(word.size() + 2);
  quoted.push_back('\'');
  for (const char c : word) {
    if (c == '\'') {
      // Single quotes cannot hold a quote: close, escape it, reopen, so it's becomes 'it'\''s'.
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

int ShellRun(const char* szCommand) {
  // system(nullptr) asks whether a shell exists; that is no command.
  if (szCommand == nullptr) return -1;
  const int status = std::system(szCommand);
  if (status < 0) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace vorn::updater
