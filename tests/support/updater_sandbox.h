// Running the updater in a throwaway appliance and reading what it reported:
// the system-log lines taken apart into module and text (line numbers are
// left out: they move with every edit), the status files, the exit status.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tools/sandbox/sandbox.h"

namespace vorn::test {

// The updater program of this build.
inline std::string UpdaterPath() { return std::string(sandbox::BuildDir()) + "/bin/updater"; }

// The text of a "module:line text" message logged by module at priority,
// in the order received; messages of other modules or priorities are left
// out.
inline std::vector<std::string> LogTexts(const std::vector<sandbox::SyslogLine>& lines,
                                         const std::string& module, int priority = LOG_ERR) {
  std::vector<std::string> texts;
  const std::string prefix = module + ":";
  for (const sandbox::SyslogLine& line : lines) {
    if (line.priority != priority || line.text.rfind(prefix, 0) != 0) continue;
    size_t pos = prefix.size();
    const size_t digits = pos;
    while (pos < line.text.size() && std::isdigit(static_cast<unsigned char>(line.text[pos])) != 0) ++pos;
    if (pos == digits || pos >= line.text.size() || line.text[pos] != ' ') continue;
    texts.push_back(line.text.substr(pos + 1));
  }
  return texts;
}

// A sandbox started for one test, with the appliance description the test
// prepared in desc_ (by default a typical installed appliance).
class UpdaterSandboxTest : public testing::Test {
 protected:
  void StartSandbox() { ASSERT_TRUE(sb_.Start(desc_)) << sb_.Error(); }

  // Runs the updater with args; the program is reached through argv0 when
  // given (a path or a name looked up in PATH, which then holds the build's
  // bin folder).
  sandbox::RunResult RunUpdater(std::vector<std::string> args, const std::string& argv0 = "",
                                const std::string& cwd = "/") {
    sandbox::Command command;
    command.argv.push_back(argv0.empty() ? UpdaterPath() : argv0);
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = {"PATH=" + std::string(sandbox::BuildDir()) + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    command.cwd = cwd;
    return sb_.Run(command);
  }

  std::vector<std::string> UpdaterLog(int priority = LOG_ERR) {
    return LogTexts(sb_.SyslogLines(), "updater", priority);
  }

  std::string Progress() { return sb_.ReadFile("/tmp/update.progress").value_or("<none>"); }

  // The texts of the update log, without their time stamps.
  std::vector<std::string> UpdateLogTexts() {
    std::vector<std::string> texts;
    const std::string log = sb_.ReadFile("/var/log/vornupdate.log").value_or("");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      const size_t tab = line.find('\t');
      texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
      start = end + 1;
    }
    return texts;
  }

  sandbox::Description desc_ = sandbox::Description::Appliance();
  sandbox::Sandbox sb_;
};

}  // namespace vorn::test
