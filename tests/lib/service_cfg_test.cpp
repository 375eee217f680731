// The parts of the service configuration store that take their paths or
// objects from the caller: layer paths, the base schema, the atomic writer
// and array reading, on temporary directories and objects in memory.
#include "lib/service_cfg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/list.h"
#include "tests/support/files.h"
#include "tests/support/owners.h"

namespace {

using vorn::test::JsonOwner;
using vorn::test::ListOwner;
using vorn::test::ReadFile;
using vorn::test::TempDir;
using vorn::test::WriteFile;

namespace fs = std::filesystem;

// Names are sorted so that comparisons do not depend on directory order. The tests use it to show
// that no temporary file is left beside the target.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The texts the given module logged while fn ran, read back through the C
// library's copy of each system-log message on standard error.
template <typename F>
std::vector<std::string> LoggedTexts(const std::string& module, F fn) {
  // LOG_PERROR makes syslog copy each message to standard error, where gtest captures it. For each
  // line containing "module:", the text after the first space following that prefix is kept.
  openlog("service-cfg-test", LOG_PERROR, LOG_USER);
  testing::internal::CaptureStderr();
  fn();
  const std::string out = testing::internal::GetCapturedStderr();
  closelog();
  std::vector<std::string> texts;
  const std::string prefix = module + ":";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    const size_t space = line.find(' ', at);
    if (space != std::string::npos) texts.push_back(line.substr(space + 1));
  }
  return texts;
}

TEST(ServiceCfgPath, FormatsEachLayerAndRefusesOthers) {
  const std::pair<int, const char*> layers[] = {
      {0, "/usr/vorn/etc/vornservice.d/nfsd.cfg"},
      {1, "/usr/vorn/etc/vornservice.override/nfsd.cfg"},
      {2, "/run/vornservice/service/nfsd.cfg"},
  };
  for (const auto& [kind, expected] : layers) {
    char path[256] = {};
    // Kinds 0, 1 and 2 map to the base, override and runtime directories, each with ".cfg" added
    // to the service name.
    ASSERT_EQ(VORNServiceCfgConfigPathGet(kind, "nfsd", path, sizeof path), 0);
    EXPECT_STREQ(path, expected);
  }
  char small[10];
  // A 10-byte buffer still gives 0. The 33-character path is cut to 9 characters plus the
  // terminator.
  ASSERT_EQ(VORNServiceCfgConfigPathGet(2, "nfsd", small, sizeof small), 0);
  EXPECT_STREQ(small, "/run/vorn");

  char untouched[16] = "keep";
  struct Case {
    int kind;
    const char* service;
    char* buffer;
    int size;
  } const refused[] = {
      {3, "nfsd", untouched, sizeof untouched},
      {-1, "nfsd", untouched, sizeof untouched},
      {0, nullptr, untouched, sizeof untouched},
      {0, "nfsd", nullptr, 16},
      {0, "nfsd", untouched, 0},
  };
  // Kinds 3 and -1, a null service, a null buffer and size 0 are each refused with VLIBC_ERR_PARAM
  // before anything is written to the buffer.
  for (const Case& c : refused) {
    EXPECT_EQ(VORNServiceCfgConfigPathGet(c.kind, c.service, c.buffer, c.size), -1) << c.kind;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
    EXPECT_STREQ(untouched, "keep");
  }
}

// Every row of the schema is filled correctly here, including the optional sysv and
// required_resource, so it must validate.
constexpr char kValidBase[] =
    R"({"service_name":"nfsd","auto_start":"yes","required_resource":{"volume":["v"],"custom":["c"]},
        "init_job_map":{"upstart":["nfsd"],"sysv":["S83nfsd.sh"]},"request_service":["x"]})";

// Each schema fault, with the first message the validation must give; every
// schema fault also ends in "CheckFromat failed".
TEST(ServiceCfgValidate, NamesTheFirstBrokenRule) {
  TempDir dir;
  const std::string path = dir.path() + "/svc.cfg";
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // null: valid
  } const cases[] = {
      {"valid", kValidBase, nullptr},
      {"only the required members", R"({"auto_start":"no","init_job_map":{"upstart":["a"]}})", nullptr},
      {"unknown members are allowed",
       R"({"auto_start":"no","init_job_map":{"upstart":["a"]},"is_package":"yes"})", nullptr},
      {"no auto_start", R"({"init_job_map":{"upstart":["a"]}})", "required key [auto_start] not exist"},
      {"no init_job_map", R"({"auto_start":"yes"})", "required key [init_job_map] not exist"},
      {"no upstart", R"({"auto_start":"yes","init_job_map":{}})", "required key [upstart] not exist"},
      {"empty optional sysv", R"({"auto_start":"yes","init_job_map":{"upstart":["a"],"sysv":[]}})",
       "[sysv] json array is empty"},
      {"required_resource a string",
       R"({"auto_start":"yes","required_resource":"v","init_job_map":{"upstart":["a"]}})",
       "[required_resource] is not a json type object"},
      {"init_job_map an array", R"({"auto_start":"yes","init_job_map":["a"]})",
       "[init_job_map] json type is not correct"},
      {"auto_start a number", R"({"auto_start":1,"init_job_map":{"upstart":["a"]}})",
       "[auto_start] json type is not correct"},
      {"auto_start null", R"({"auto_start":null,"init_job_map":{"upstart":["a"]}})",
       "[auto_start] json type is not correct"},
      {"rows in order: service_name before auto_start", R"({"service_name":[]})",
       "[service_name] json type is not correct"},
      {"late row checked too",
       R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"set_stop_on_bootup":2})",
       "[set_stop_on_bootup] json type is not correct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file. A failing case must give exactly its rule's message
    // followed by "CheckFromat failed", which shows that checking stops at the first broken rule.
    // The service_name case is reported although auto_start is also missing, because rows are
    // checked in their order.
    WriteFile(path, c.text);
    int rc = 0;
    const auto texts =
        LoggedTexts("service_cfg_validate", [&] { rc = VORNServiceCfgValidate(path.c_str()); });
    if (c.message == nullptr) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(texts.empty()) << texts.front();
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_JSON);
    EXPECT_EQ(texts, (std::vector<std::string>{c.message, "[" + path + "] CheckFromat failed"}));
  }
}

// Files that are not one JSON object: refused without a crash (these run
// under the sanitizers too), each with the message its kind calls for.
TEST(ServiceCfgValidate, RefusesFilesThatAreNotOneJsonObject) {
  TempDir dir;
  const std::string path = dir.path() + "/svc.cfg";
  const std::string not_json = "[" + path + "] is not a json format file.";
  const std::string not_object = "[" + path + "] is not a json type object";
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string deep_object = R"({"auto_start":"yes","init_job_map":{"upstart":)" + deep + "}}";
  // 8 << 20 is 8388608 bytes, a string far larger than any real configuration file.
  const std::string huge(8 << 20, 'x');
  // Text that does not parse gives the single "not a json format" message. Parsed JSON that is not
  // an object also gives "CheckFromat failed".
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
  } const cases[] = {
      {"empty", "", {not_json}},
      {"white space only", " \n", {not_json}},
      {"malformed", R"({"auto_start": yes})", {not_json}},
      {"truncated", std::string(kValidBase).substr(0, 60), {not_json}},
      {"trailing text", std::string(kValidBase) + " x", {not_json}},
      {"two objects", std::string(kValidBase) + kValidBase, {not_json}},
      {"zero byte after the object", std::string(kValidBase) + std::string(1, '\0') + "}", {not_json}},
      {"nested 100 levels", deep_object, {not_json}},
      {"unterminated huge string", R"({"auto_start":")" + huge, {not_json}},
      {"an array", R"([{"auto_start":"yes"}])", {not_object, "[" + path + "] CheckFromat failed"}},
      {"null", "null", {not_object, "[" + path + "] CheckFromat failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text);
    int rc = 0;
    const auto texts =
        LoggedTexts("service_cfg_validate", [&] { rc = VORNServiceCfgValidate(path.c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_JSON);
    EXPECT_EQ(texts, c.messages);
  }

  // A huge but complete string is just a long value.
  WriteFile(path,
            R"({"display_name":")" + huge + R"(","auto_start":"yes","init_job_map":{"upstart":["a"]}})");
  // The same 8 MiB, once closed and followed by the required members, is accepted, so size alone
  // is not refused.
  EXPECT_EQ(VORNServiceCfgValidate(path.c_str()), 0);
  // White space after the object is no trailing text.
  WriteFile(path, std::string(kValidBase) + "\n\t \n");
  EXPECT_EQ(VORNServiceCfgValidate(path.c_str()), 0);
}

TEST(ServiceCfgValidate, TellsMissingFromUnreadable) {
  TempDir dir;
  const std::pair<std::string, int> cases[] = {
      {dir.path() + "/none.cfg", VLIBC_ERR_NOT_EXIST},
      {dir.path(), VLIBC_ERR_SYSCALL},  // a directory opens but cannot be read
  };
  for (const auto& [path, code] : cases) {
    // A missing file gives VLIBC_ERR_NOT_EXIST. A directory gives VLIBC_ERR_SYSCALL because
    // reading it fails after the open succeeds.
    EXPECT_EQ(VORNServiceCfgValidate(path.c_str()), -1) << path;
    EXPECT_EQ(VLIBCErrGet(), code) << path;
  }
  const auto texts =
      LoggedTexts("service_cfg_validate", [] { EXPECT_EQ(VORNServiceCfgValidate(nullptr), -1); });
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  EXPECT_EQ(texts, std::vector<std::string>{"Bad Parameters."});
}

TEST(ServiceCfgListGetFromArray, AppendsNewStringsOnly) {
  // Returns the list's item count after appending when the key holds an array, and 0 otherwise.
  // Traced: custom into {"b","z"} skips 1, null, the object, the second "a" and "b", so it appends
  // "a" and returns 3. "absent", "text" and "map" return 0 and leave the list as it was.
  JsonOwner obj(json_tokener_parse(
      R"({"custom":["a",1,"a","b",null,{"x":"c"}],"blanks":["","a",""],"text":"a","map":{"a":1}})"));
  ASSERT_NE(obj.obj, nullptr);
  struct Case {
    const char* key;
    std::vector<std::string> before;
    int count;
    std::vector<std::string> after;
  } const cases[] = {
      {"custom", {}, 2, {"a", "b"}},
      {"custom", {"b", "z"}, 3, {"b", "z", "a"}},
      // An empty string is a string like any other, also as the list's first.
      {"blanks", {}, 2, {"", "a"}},
      {"blanks", {"a", ""}, 2, {"a", ""}},
      {"absent", {"z"}, 0, {"z"}},
      {"text", {"z"}, 0, {"z"}},
      {"map", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ListOwner list;
    for (const std::string& item : c.before) ASSERT_GE(VLIBCListPush(&list.list, item.c_str()), 0);
    EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.obj, c.key, &list.list), c.count);
    EXPECT_EQ(list.Items(), c.after);
  }

  ListOwner list;
  VLIBC_LIST* none = nullptr;
  // A null object, key or list pointer, or a list pointer that points at null, are each refused.
  // Only the last call's code is checked.
  EXPECT_EQ(VORNServiceCfgListGetFromArray(nullptr, "custom", &list.list), -1);
  EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.obj, nullptr, &list.list), -1);
  EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.obj, "custom", nullptr), -1);
  EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.obj, "custom", &none), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
}

// Many strings make the list move to bigger blocks while it is filled.
TEST(ServiceCfgListGetFromArray, FollowsTheListWhenItGrows) {
  JsonOwner array(json_object_new_array());
  for (int i = 0; i < 300; ++i) {
    json_object_array_add(array.obj, json_object_new_string(("item-" + std::to_string(i)).c_str()));
  }
  JsonOwner obj(json_object_new_object());
  // json_object_object_add takes over one reference, so json_object_get adds another, and both
  // owners can release the array.
  json_object_object_add(obj.obj, "request_service", json_object_get(array.obj));
  ListOwner list;
  // 300 items force the list to grow several times; a count of 300 ending in "item-299" shows no
  // item was lost while it moved.
  EXPECT_EQ(VORNServiceCfgListGetFromArray(obj.obj, "request_service", &list.list), 300);
  EXPECT_EQ(list.Items().back(), "item-299");
}

TEST(ServiceCfgObjectWrite, CreatesDirectoriesAndAPrettyFileAtomically) {
  TempDir dir;
  // A regular file stands where a directory is needed: it is replaced.
  WriteFile(dir.path() + "/a", "in the way");
  const std::string path = dir.path() + "/a/b/svc.cfg";
  JsonOwner obj(json_tokener_parse(R"({"custom":["a","b"],"x":{"y":"z"}})"));
  // A 077 umask would strip group and other bits. Seeing 0755 and 0644 despite it shows that the
  // writer sets the modes itself, and the umask is restored at once.
  const mode_t old_umask = umask(077);
  const int rc = VORNServiceCfgObjectWrite(path.c_str(), obj.obj);
  umask(old_umask);
  ASSERT_EQ(rc, 0);

  struct stat st;
  // The regular file "a" has become a directory. Both directories are owned by root with mode
  // 0755.
  for (const std::string& d : {dir.path() + "/a", dir.path() + "/a/b"}) {
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed: " << text;
  JsonOwner back(json_tokener_parse(text.c_str()));
  EXPECT_TRUE(json_object_equal(back.obj, obj.obj)) << text;
  // Only svc.cfg remains in the directory, so the temporary file used for the write was renamed
  // into place.
  EXPECT_EQ(DirEntries(dir.path() + "/a/b"), std::vector<std::string>{"svc.cfg"});

  // Rewriting replaces the file by a new one (readers keep the old inode).
  ino_t old_inode = st.st_ino;
  json_object_object_add(obj.obj, "more", json_object_new_string("m"));
  ASSERT_EQ(VORNServiceCfgObjectWrite(path.c_str(), obj.obj), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // A new inode shows that the file was replaced through a rename rather than overwritten in
  // place.
  EXPECT_NE(st.st_ino, old_inode);
  EXPECT_NE(ReadFile(path).find("\"more\""), std::string::npos);
}

TEST(ServiceCfgObjectWrite, FailureLeavesThePreviousFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.path() + "/svc.cfg";
  WriteFile(path, "previous");
  JsonOwner big(json_object_new_object());
  json_object_object_add(big.obj, "display_name", json_object_new_string(std::string(64 << 10, 'x').c_str()));

  // In a child whose files may not grow beyond 4 KiB, the text cannot be
  // written out.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignoring SIGXFSZ makes the oversized write fail with an error instead of killing the child.
    // The child exits 10 when the limit cannot be set, and 0 only on -1 with VLIBC_ERR_WRITE.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    const int rc = VORNServiceCfgObjectWrite(path.c_str(), big.obj);
    _exit(rc == -1 && VLIBCErrGet() == VLIBC_ERR_WRITE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The 64 KiB text never replaced the old file, and no temporary file was left behind.
  EXPECT_EQ(ReadFile(path), "previous");
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"svc.cfg"});

  // A directory at the path cannot be replaced by the rename.
  const std::string taken = dir.path() + "/taken.cfg";
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  // The directory is given an entry, so renaming a file onto it cannot succeed. The failure is
  // reported as VLIBC_ERR_RENAME, and again no temporary file stays.
  ASSERT_EQ(mkdir((taken + "/keep").c_str(), 0755), 0);
  EXPECT_EQ(VORNServiceCfgObjectWrite(taken.c_str(), big.obj), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_RENAME);
  EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"svc.cfg", "taken.cfg"}));

  // A null path or a null object is refused before anything is written, so the previous file is
  // unchanged.
  EXPECT_EQ(VORNServiceCfgObjectWrite(nullptr, big.obj), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  EXPECT_EQ(VORNServiceCfgObjectWrite(path.c_str(), nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  EXPECT_EQ(ReadFile(path), "previous");
}

}  // namespace
