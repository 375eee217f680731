// Credential switches, each in a forked child so the test keeps root. The
// child reports its ids and the "ERROR: " lines it logged (the C library's
// copy of each system-log message on standard error).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/io.h"
#include "lib/base/unique_fd.h"
#include "lib/credentials.h"
#include "tests/support/files.h"

namespace {

// Reads all three user ids and all three group ids, then up to 64 supplementary groups, for
// example "uid 0 1 0 gid 0 1 0 groups 1". If getgroups fails, for instance because there are more
// than 64 groups, count is -1, so the loop adds no group after the word "groups".
std::string Ids() {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  getresuid(&ruid, &euid, &suid);
  getresgid(&rgid, &egid, &sgid);
  gid_t groups[64];
  const int count = getgroups(64, groups);
  std::string text = "uid " + std::to_string(ruid) + " " + std::to_string(euid) + " " + std::to_string(suid) +
                     " gid " + std::to_string(rgid) + " " + std::to_string(egid) + " " +
                     std::to_string(sgid) + " groups";
  for (int i = 0; i < count; ++i) text += " " + std::to_string(groups[i]);
  return text;
}

// The child's output, split at its last "\n@" marker.
struct ChildReport {
  std::string log;     // what the child logged
  std::string result;  // "true"/"false" and the ids afterwards
};

// Runs steps in a child; the result of the last step and the ids are reported.
ChildReport InChild(const std::function<bool()>& steps) {
  // If the pipe cannot be made, an empty report comes back, and no expected result matches an
  // empty string.
  int fds[2];
  if (pipe(fds) != 0) return {};
  vorn::UniqueFd readEnd(fds[0]);
  vorn::UniqueFd writeEnd(fds[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    readEnd.reset();
    // Standard error goes into the pipe. The LOG_PERROR copy of each syslog message then arrives
    // in the same stream as the final report.
    dup2(writeEnd.get(), 2);
    openlog("proc-test", LOG_PERROR, LOG_USER);
    const bool ok = steps();
    // The leading "\n@" separates the report from the log text written before it.
    const std::string line = std::string("\n@") + (ok ? "true " : "false ") + Ids();
    // _exit skips the atexit handlers and static destructors that the child inherited from the
    // test process.
    _exit(vorn::WriteAll(writeEnd.get(), line) ? 0 : 1);
  }
  // The parent must drop its own write end. Otherwise ReadToEnd never sees end of input after the
  // child exits.
  writeEnd.reset();
  std::string out;
  (void)vorn::ReadToEnd(readEnd.get(), out);
  int status = 0;
  waitpid(pid, &status, 0);
  // rfind takes the last marker, which is the report, because the report is always written after
  // the steps.
  const size_t at = out.rfind("\n@");
  // With no marker, the child died before reporting. The whole output counts as log, and "child
  // failed" matches no expected prefix.
  if (at == std::string::npos) return {out, "child failed"};
  // For "ERROR: x\n\n@true uid 0 ...", the log is "ERROR: x\n" and the result is "true uid 0 ...".
  // The log keeps its own newline, which ExpectReports relies on.
  return {out.substr(0, at), out.substr(at + 2)};
}

struct SwitchCase {
  const char* name;
  std::function<bool()> steps;
  std::string result;  // prefix of the reported result
  std::string log;     // expected log line, or empty for none
};

// Runs each case in a fresh child, so every case starts as root whatever an earlier case switched
// to. An empty expected log means no "ERROR: " line may appear. Otherwise the expected line must
// appear followed by a newline, so a message with extra trailing text does not match.
void ExpectReports(const std::vector<SwitchCase>& cases) {
  for (const auto& c : cases) {
    const ChildReport report = InChild(c.steps);
    // Only the first c.result.size() characters are compared, so a prefix such as "false uid 65534
    // 65534 65534" ignores the group ids.
    EXPECT_EQ(report.result.substr(0, c.result.size()), c.result) << c.name << ": " << report.result;
    if (c.log.empty()) {
      EXPECT_EQ(report.log.find("ERROR: "), std::string::npos) << c.name << ": " << report.log;
    } else {
      EXPECT_NE(report.log.find(c.log + "\n"), std::string::npos) << c.name << ": " << report.log;
    }
  }
}

// No "groups" part, so the group list is never compared when this is used as a prefix.
constexpr char kRoot[] = "uid 0 0 0 gid 0 0 0";
constexpr char kNobody[] = "true uid 65534 65534 65534 gid 65534 65534 65534 groups 65534";
// Real and saved ids stay 0 while only the effective ids become 1.
constexpr char kDaemonEffective[] = "true uid 0 1 0 gid 0 1 0 groups 1";

class CredentialsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Switching to other accounts and chowning files both need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    nobodyFile_ = MakeFile("nobody-file", 65534, 65534);
    group1File_ = MakeFile("group1-file", 1, 1);
    // The test expects no account to exist for user id 54321, so looking up the owner fails.
    orphanFile_ = MakeFile("orphan-file", 54321, 0);
    // The symlink itself is created by root and owned by root. Only the file it points to belongs
    // to 65534, which is why following the link and not following it give different results.
    link_ = dir_ + "/link-to-nobody";
    ASSERT_EQ(symlink(nobodyFile_.c_str(), link_.c_str()), 0);
  }
  std::string MakeFile(const char* name, uid_t uid, gid_t gid) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "x";
    // EXPECT rather than ASSERT, so a failed chown is reported but the path is still returned.
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    return path;
  }
  // Declared before dir_, so tmp_ is constructed first and dir_ can be initialized from its path.
  vorn::test::TempDir tmp_{"vorn-proc-cred"};
  const std::string dir_ = tmp_.path();
  std::string nobodyFile_, group1File_, orphanFile_, link_;
};

TEST_F(CredentialsTest, SwitchesToTheAccount) {
  // Never created, so stat on this path fails.
  const std::string missing = dir_ + "/missing";
  ExpectReports({
      {"by name", [] { return ResetCredentialsByName("nobody", false); }, kNobody, ""},
      {"by name object", [] { return ResetCredentialsByName(std::string("daemon"), true); }, kDaemonEffective,
       ""},
      {"by name unknown", [] { return ResetCredentialsByName("no-such-user-vorn", false); },
       std::string("false ") + kRoot, "ERROR: getpwnam(no-such-user-vorn) [Name not found]"},
      {"by name null", [] { return ResetCredentialsByName(static_cast<const char*>(nullptr), false); },
       std::string("false ") + kRoot, "ERROR: getpwnam((null)) [Name not found]"},
      {"by account", [] { return ResetCredentials(false, getpwnam("nobody")); }, kNobody, ""},
      {"by account null", [] { return ResetCredentials(false, nullptr); }, std::string("false ") + kRoot, ""},
      {"by file", [&] { return ResetCredentialsByExecutable(nobodyFile_, true); }, kNobody, ""},
      // Group id 1 keeps the way back to root open.
      {"by file of group 1", [&] { return ResetCredentialsByExecutable(group1File_.c_str(), false); },
       kDaemonEffective, ""},
      {"by link followed", [&] { return ResetCredentialsByExecutable(link_.c_str(), true); }, kNobody, ""},
      {"by link itself", [&] { return ResetCredentialsByExecutable(link_.c_str(), false); },
       std::string("true ") + kRoot, ""},
      {"by missing file", [&] { return ResetCredentialsByExecutable(missing.c_str(), true); },
       std::string("false ") + kRoot, "ERROR: stat(" + missing + ") [No such file or directory]"},
      {"by null path", [] { return ResetCredentialsByExecutable(static_cast<const char*>(nullptr), true); },
       std::string("false ") + kRoot, "ERROR: path shall NOT be NULL"},
      {"by file without account", [&] { return ResetCredentialsByExecutable(orphanFile_.c_str(), true); },
       std::string("false ") + kRoot, "ERROR: getpwuid(54321) [UID not found]"},
      {"apply by name", [] { return ApplyCredentialsByName("nobody", false); }, kNobody, ""},
      {"apply by file", [&] { return ApplyCredentialsByExecutable(group1File_, true); }, kDaemonEffective,
       ""},
  });
}

// After an effective-only switch root comes back; after a full one it does
// not, and the switches say so.
TEST_F(CredentialsTest, RegainsRootOnlyAfterAnEffectiveSwitch) {
  // Each case chains its steps with &&, so the second switch runs only if the first one succeeded.
  ExpectReports({
      {"effective then full",
       [] { return ResetCredentialsByName("daemon", true) && ResetCredentialsByName("nobody", false); },
       kNobody, ""},
      {"effective then by file",
       [&] {
         // The second switch succeeds because the saved user id is still 0 after the
         // effective-only switch to daemon.
         return ResetCredentialsByName("daemon", true) && ResetCredentialsByExecutable(nobodyFile_, true);
       },
       kNobody, ""},
      {"full then account",
       [] { return ResetCredentialsByName("nobody", false) && ResetCredentials(false, getpwnam("daemon")); },
       "false uid 65534 65534 65534", "ERROR: You shall not pass by ResetCredentials!"},
      {"full then name",
       [] { return ResetCredentialsByName("nobody", false) && ResetCredentialsByName("daemon", false); },
       "false uid 65534 65534 65534", "ERROR: You shall not pass by ResetCredentialsByName!"},
      {"full then file",
       [&] {
         // After a full switch to nobody, the real, effective and saved ids are all 65534. Every
         // later switch is refused, and the ids stay those of nobody.
         return ResetCredentialsByName("nobody", false) && ResetCredentialsByExecutable(group1File_, true);
       },
       "false uid 65534 65534 65534", "ERROR: You shall not pass by ResetCredentialsByExecutable!"},
      {"full then apply",
       [] { return ResetCredentialsByName("nobody", false) && ApplyCredentialsByName("daemon", false); },
       "false uid 65534 65534 65534", "ERROR: initgroups(daemon, 1) [Operation not permitted]"},
  });
}

}  // namespace
