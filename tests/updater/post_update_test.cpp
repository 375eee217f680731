// Maintenance at the end of an update, inside the appliance sandbox: the
// PostgreSQL dump script of old releases, and the upgrade reason taken back
// from the package services after a failed update on build 7135.
#include "updater/post_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/list.h"
#include "lib/service_cfg.h"
#include "tests/support/files.h"
#include "tests/support/owners.h"
#include "tests/support/updater_sandbox.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::test::ExpectNoLeaks;
using vorn::test::Lines;
using vorn::test::ListOwner;

namespace vs = vorn::sandbox;

// Tests the post-update PostgreSQL dump (UPDTDumpPgsql) and the upgrade-reason reset
// (UPDTResetUpgradeReason), each called inside a sandbox built from desc_. The constructor and
// SetBuild fill desc_, Start boots the sandbox and adds the fake pg_dumpall and the
// /var/services/pgsql link, and Run calls the function under test there, so every change to desc_
// must come before Start. The fake programs append to kCalls, which makes Calls show what ran and
// in which order; Logged shows the function's own syslog lines. Loops call sb_.Stop at the end of
// each pass so that the next Start uses the changed description.
constexpr char kScript[] = "/tmp/.@DDPGDUMP.sh";
// Shared by the fake start scripts and the fake pg_dumpall, so one file holds every call in the
// order the calls were made.
constexpr char kCalls[] = "/tmp/pg-calls";
// The dump script is gone once the function returns, so the fake start script copies it here while
// it is running.
constexpr char kScriptCopy[] = "/tmp/script-copy";
constexpr char kPgData[] = "/volume1/@database/pgsql";
constexpr char kStartScript[] = "/usr/vorn/etc.defaults/rc.sysv/S20pgsql.sh";
constexpr char kOldStartScript[] = "/usr/vorn/etc.defaults/rc.sysv/pgsql.sh";

// The script text the appliance's PostgreSQL upgrade expects, line by line:
// each ends with a space, the two assignments start with a tab.
const std::vector<std::string> kScriptLines = {
    "#!/bin/sh ",
    "_PGDATA=/var/services/pgsql ",
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" ",
    "if [ -f /usr/vorn/etc.defaults/rc.sysv/S20pgsql.sh ]; then ",
    "\tPGSQL_SCRIPT=\"/usr/vorn/etc.defaults/rc.sysv/S20pgsql.sh\" ",
    "else ",
    "\tPGSQL_SCRIPT=\"/usr/vorn/etc.defaults/rc.sysv/pgsql.sh\" ",
    "fi ",
    "${PGSQL_SCRIPT} start ",
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 ",
    "${PGSQL_SCRIPT} stop ",
};

// Each line gets its own newline, the last one too, so the result is the exact file text the copy
// is compared with.
std::string ScriptText() {
  std::string text;
  for (const std::string& line : kScriptLines) text += line + "\n";
  return text;
}

// A start script that records its calls, keeps a copy of the dump script
// that runs it, and ends with stop_status on "stop".
std::string StartScript(const std::string& name, int stop_status = 0) {
  // For "start" it copies the running dump script to kScriptCopy. With stop_status 3, "stop" exits
  // 3; stop is the dump script's last command, so that status decides whether the dump counts as
  // failed.
  return "#!/bin/sh\necho \"" + name + " $*\" >> " + kCalls + "\n[ \"$1\" = start ] && /bin/cp " + kScript +
         " " + kScriptCopy + "\n[ \"$1\" = stop ] && exit " + std::to_string(stop_status) + "\nexit 0\n";
}

class PostUpdateTest : public testing::Test {
 protected:
  // Defaults every test starts from: the data directory and the current start script. Single tests
  // erase or replace them before Start.
  PostUpdateTest() {
    desc_.dirs.push_back(kPgData);
    desc_.files[kStartScript] = vs::File{StartScript("S20pgsql.sh"), 0755};
  }

  // An empty build leaves the key out.
  void SetBuild(const std::string& build) {
    // Assigning the whole list drops the build of an earlier loop pass, so keys never pile up.
    desc_.version = {{"majorversion", "7"}};
    if (!build.empty()) desc_.version.emplace_back("buildnumber", build);
  }

  void Start() {
    ASSERT_TRUE(sb_.Start(desc_)) << sb_.Error();
    // Put in place of whatever the host's /usr holds there (perhaps a link,
    // which the description's files do not replace).
    (void)sb_.Remove("/usr/bin/pg_dumpall");
    ASSERT_TRUE(sb_.WriteFile(
        "/usr/bin/pg_dumpall",
        std::string("#!/bin/sh\necho \"pg_dumpall $*\" >> ") + kCalls + "\necho dumped\n", 0755));
    ASSERT_EQ(sb_.Run([] {
      ASSERT_EQ(mkdir("/var/services", 0755), 0);
      // The dump script resolves this link with readlink, which is how the
      // /volume1/@database/pgsql paths in kDumpCalls and in the log file come about.
      ASSERT_EQ(symlink(kPgData, "/var/services/pgsql"), 0);
    }),
              0);
  }

  void Run(void (*job)()) {
    // The job and ExpectNoLeaks run in the same sandboxed process, and that process must end with
    // status 0.
    ASSERT_EQ(sb_.Run([job] {
      job();
      ExpectNoLeaks();
    }),
              0);
  }

  // A missing calls file gives an empty list, which is what the no-call expectations compare
  // against.
  std::vector<std::string> Calls() { return Lines(sb_.ReadFile(kCalls).value_or("")); }
  std::vector<std::string> Logged() { return vorn::test::LogTexts(sb_.SyslogLines(), "post_update"); }

  vs::Description desc_;
  vs::Sandbox sb_;
};

// The dump script's text, run in order: start, dump into the resolved data directory, stop.
const std::vector<std::string> kDumpCalls = {
    "S20pgsql.sh start",
    "pg_dumpall -U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql",
    "S20pgsql.sh stop",
};

TEST_F(PostUpdateTest, DumpScriptIsWrittenRunAndRemovedUpToBuild5873) {
  // No key, or no number, reads as build 0.
  const char* const builds[] = {"5873", "", "abc", "600"};
  for (const char* build : builds) {
    SCOPED_TRACE(build);
    SetBuild(build);
    Start();
    Run(UPDTDumpPgsql);
    EXPECT_EQ(Calls(), kDumpCalls);
    const std::string copy = sb_.ReadFile(kScriptCopy).value_or("");
    // The size, the line list and the full text are all checked, so a missing trailing space, tab
    // or newline fails the test.
    EXPECT_EQ(copy.size(), 431u);
    EXPECT_EQ(Lines(copy), kScriptLines);
    EXPECT_EQ(copy, ScriptText());
    EXPECT_FALSE(sb_.Exists(kScript));
    // Shows that the dump's output went through the redirection into the data directory.
    EXPECT_EQ(sb_.ReadFile(std::string(kPgData) + "/pg_upgrade_dump.log").value_or(""), "dumped\n");
    EXPECT_EQ(Logged(), std::vector<std::string>{});
    sb_.Stop();
  }
}

TEST_F(PostUpdateTest, DumpFallsBackToTheOldStartScript) {
  SetBuild("5000");
  // Without S20pgsql.sh the script's "-f" test fails, so the else branch picks pgsql.sh.
  desc_.files.erase(kStartScript);
  desc_.files[kOldStartScript] = vs::File{StartScript("pgsql.sh"), 0755};
  Start();
  Run(UPDTDumpPgsql);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"pgsql.sh start", kDumpCalls[1], "pgsql.sh stop"}));
}

TEST_F(PostUpdateTest, LaterReleasesOnlyRemoveALeftoverScript) {
  for (const char* build : {"5874", "7135"}) {
    SCOPED_TRACE(build);
    SetBuild(build);
    // A script already present must be removed even though nothing is run.
    desc_.files[kScript] = vs::File{"leftover", 0755};
    Start();
    Run(UPDTDumpPgsql);
    EXPECT_FALSE(sb_.Exists(kScript));
    EXPECT_EQ(Calls(), std::vector<std::string>{});
    EXPECT_EQ(Logged(), std::vector<std::string>{});
    sb_.Stop();
  }
}

TEST_F(PostUpdateTest, FailedDumpIsLoggedAndLeavesNoScript) {
  struct Case {
    const char* name;
    // When false, /etc.defaults/VERSION is created as a directory, so the build number cannot be
    // read and no script is written or run.
    bool readable;  // VERSION a file rather than a directory
    int stop_status;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  } const cases[] = {
      {"unreadable build number",
       false,
       0,
       {},
       {"Failed to get build number", "Failed to dump pgsql database."}},
      {"script ends with a failure",
       true,
       3,
       kDumpCalls,
       {"failed to dump database[", "Failed to dump pgsql database."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous pass may have added the VERSION directory, so the version and the directory
    // list are reset before every case.
    desc_.version.clear();
    desc_.dirs = {kPgData};
    if (c.readable) {
      SetBuild("5873");
    } else {
      desc_.dirs.push_back("/etc.defaults/VERSION");
    }
    desc_.files[kStartScript] = vs::File{StartScript("S20pgsql.sh", c.stop_status), 0755};
    // A leftover script must be gone even after a failed dump.
    desc_.files[kScript] = vs::File{"leftover", 0755};
    Start();
    Run(UPDTDumpPgsql);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_FALSE(sb_.Exists(kScript));
    std::vector<std::string> log = Logged();
    // The error record of a script that ran but failed is whatever the last
    // library failure left: only the message's start is fixed.
    for (std::string& text : log) {
      if (text.starts_with("failed to dump database[")) text = "failed to dump database[";
    }
    EXPECT_EQ(log, c.log);
    sb_.Stop();
  }
}

// "/tmp" is everyone's: a link planted at the script's name must neither
// receive the script nor redirect what runs as root.
TEST_F(PostUpdateTest, PlantedLinkAtTheScriptPathIsNotFollowed) {
  SetBuild("5873");
  desc_.files["/etc/victim"] = vs::File{"victim", 0644};
  Start();
  // The link is planted after Start, inside the sandbox's own /tmp, where the function writes its
  // script.
  ASSERT_EQ(sb_.Run([] { ASSERT_EQ(symlink("/etc/victim", kScript), 0); }), 0);
  Run(UPDTDumpPgsql);
  EXPECT_EQ(sb_.ReadFile("/etc/victim").value_or(""), "victim");
  EXPECT_EQ(Calls(), kDumpCalls);
  // The text the shell actually ran is the real script, not something reached through the link.
  EXPECT_EQ(sb_.ReadFile(kScriptCopy).value_or(""), ScriptText());
  EXPECT_FALSE(sb_.Exists(kScript));
}

TEST_F(PostUpdateTest, ScriptPathTakenByADirectoryFailsTheDump) {
  SetBuild("5873");
  // A directory at the script's path makes creating the script fail with EEXIST, so nothing is run
  // and both error lines are logged.
  desc_.dirs.push_back(kScript);
  Start();
  Run(UPDTDumpPgsql);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  EXPECT_EQ(Logged(),
            (std::vector<std::string>{"failed to create script for upgrading PostgreSQL [File exists]",
                                      "Failed to dump pgsql database."}));
}

// Each service's base configuration; the runtime files below hold the mutable state the reset
// edits.
constexpr char kBaseDir[] = "/usr/vorn/etc/vornservice.d/";
constexpr char kRuntimeDir[] = "/run/vornservice/service/";

std::string BaseFile(bool is_package) {
  // Only package services get is_package=yes; sys.cfg ends right after init_job_map.
  return std::string(R"({"auto_start":"yes","init_job_map":{"upstart":["a"]})") +
         (is_package ? R"(,"is_package":"yes"})" : "}");
}

class ResetReasonTest : public PostUpdateTest {
 protected:
  ResetReasonTest() {
    // pkg: a package whose runtime custom carries the reason and another
    // entry; sys: a system service carrying the reason; pkg2: a package
    // without the reason; pkg3: a package without a runtime file.
    desc_.files[std::string(kBaseDir) + "pkg.cfg"] = vs::File{BaseFile(true), 0644};
    desc_.files[std::string(kBaseDir) + "sys.cfg"] = vs::File{BaseFile(false), 0644};
    desc_.files[std::string(kBaseDir) + "pkg2.cfg"] = vs::File{BaseFile(true), 0644};
    desc_.files[std::string(kBaseDir) + "pkg3.cfg"] = vs::File{BaseFile(true), 0644};
    desc_.files[std::string(kRuntimeDir) + "pkg.cfg"] = vs::File{kPkgRuntime, 0644};
    desc_.files[std::string(kRuntimeDir) + "sys.cfg"] = vs::File{kSysRuntime, 0644};
    desc_.files[std::string(kRuntimeDir) + "pkg2.cfg"] = vs::File{kPkg2Runtime, 0644};
  }

  // The runtime files as they stand, by service.
  std::vector<std::string> RuntimeFiles() {
    std::vector<std::string> texts;
    for (const char* service : {"pkg", "sys", "pkg2", "pkg3"}) {
      texts.push_back(sb_.ReadFile(std::string(kRuntimeDir) + service + ".cfg").value_or("<none>"));
    }
    return texts;
  }

  // Holds the reason next to another custom entry and an unrelated key, so the reset must remove
  // only that one entry.
  static constexpr char kPkgRuntime[] = R"({"custom":["quenda-upgrade","other"],"keep":"x"})";
  static constexpr char kSysRuntime[] = R"({"custom":["quenda-upgrade"]})";
  static constexpr char kPkg2Runtime[] = R"({"custom":["other2"]})";
};

TEST_F(ResetReasonTest, Build7135TakesTheReasonFromPackageServicesOnly) {
  SetBuild("7135");
  Start();
  Run(UPDTResetUpgradeReason);
  const std::vector<std::string> files = RuntimeFiles();
  // pkg is checked through the service config library rather than by its text, so only the
  // remaining custom entry and the keep value are fixed.
  ASSERT_EQ(sb_.Run([] {
    ListOwner custom;
    ASSERT_EQ(VORNServiceCfgConfigInfoGet("pkg", VORN_SERVICE_CFG_CUSTOM, &custom.list), 0);
    EXPECT_EQ(custom.Items(), std::vector<std::string>{"other"});
    char keep[8];
    // A return of 1 together with "x" shows that the untouched key survived the rewrite.
    EXPECT_EQ(VORNServiceCfgStringValueGet("pkg", "keep", keep, sizeof keep), 1);
    EXPECT_STREQ(keep, "x");
  }),
            0);
  // sys carries the reason too but is not a package, so its file must stay byte for byte.
  EXPECT_EQ(files[1], kSysRuntime);
  EXPECT_EQ(files[2], kPkg2Runtime);
  EXPECT_EQ(files[3], "<none>");
  // The logged text ends with a space.
  EXPECT_EQ(Logged(), std::vector<std::string>{"Start reset reason for v.7135 "});
}

TEST_F(ResetReasonTest, OtherBuildsLeaveEveryServiceAlone) {
  // "07135" equals 7135 as a number yet must be left alone, so the build has to match as text
  // exactly; "" gives an empty build in the message.
  for (const char* build : {"07135", "7136", "71350", ""}) {
    SCOPED_TRACE(build);
    SetBuild(build);
    Start();
    Run(UPDTResetUpgradeReason);
    EXPECT_EQ(RuntimeFiles(), (std::vector<std::string>{kPkgRuntime, kSysRuntime, kPkg2Runtime, "<none>"}));
    EXPECT_EQ(Logged(),
              std::vector<std::string>{std::string("No need to reset reason for v.") + build + " "});
    sb_.Stop();
  }
}

TEST_F(ResetReasonTest, UnreadableBuildOrServicesAreLogged) {
  struct Case {
    const char* name;
    bool version_readable;
    bool base_dir;
    std::string log_start;
  } const cases[] = {
      {"VERSION a directory", false, true, "Failed to get build number [0x0900 "},
      {"build number too long", true, true, "Failed to get build number [0x0100 "},
      {"no base directory", true, false, "Failed to enum service [0x0900 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desc_.version.clear();
    if (!c.version_readable) {
      desc_.dirs.push_back("/etc.defaults/VERSION");
    } else {
      // Only the second case wants the too-long build; the base-directory case uses a valid 7135
      // so that it reaches the service enumeration.
      SetBuild(c.base_dir ? "7135-and-more-than-15-characters" : "7135");
    }
    if (!c.base_dir) {
      // Removes only the base configurations; the runtime files stay, so the check below shows
      // they were not touched.
      for (auto it = desc_.files.begin(); it != desc_.files.end();) {
        it = it->first.starts_with(kBaseDir) ? desc_.files.erase(it) : std::next(it);
      }
    }
    Start();
    Run(UPDTResetUpgradeReason);
    const std::vector<std::string> log = Logged();
    ASSERT_FALSE(log.empty());
    // rfind with position 0 is a starts-with test, applied to the last log line only.
    EXPECT_EQ(log.back().rfind(c.log_start, 0), 0u) << log.back();
    EXPECT_EQ(RuntimeFiles(), (std::vector<std::string>{kPkgRuntime, kSysRuntime, kPkg2Runtime, "<none>"}));
    sb_.Stop();
    // The first case added the VERSION directory to dirs, so the list goes back to its default for
    // the next pass.
    desc_.dirs = {kPgData};
  }
}

}  // namespace
