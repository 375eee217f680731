// The service configuration store on its real layer paths, inside the
// appliance sandbox: layering, items, enumeration and its quarantine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/list.h"
#include "lib/service_cfg.h"
#include "tests/support/owners.h"
#include "tests/support/updater_sandbox.h"
#include "tools/sandbox/sandbox.h"

namespace {

using vorn::test::ExpectNoLeaks;
using vorn::test::JsonOwner;
using vorn::test::ListOwner;

namespace vs = vorn::sandbox;

// The three layer directories in the order they are merged; VORNServiceCfgRootObjectGet takes 0, 1
// and 2 for base, override and runtime, and a later layer's top-level member replaces the same
// member of an earlier one whole.
constexpr char kBaseDir[] = "/usr/vorn/etc/vornservice.d/";
constexpr char kOverrideDir[] = "/usr/vorn/etc/vornservice.override/";
constexpr char kRuntimeDir[] = "/run/vornservice/service/";

// A base object that passes validation, since it has auto_start and init_job_map.upstart. Its
// required_resource holds both volume and share, so a test can show that an override's
// required_resource drops the volume.
constexpr char kNfsdBase[] = R"({
  "service_name": "nfsd",
  "auto_start": "yes",
  "is_package": "no",
  "required_resource": {"volume": ["/volume1"], "share": ["homes"]},
  "init_job_map": {"upstart": ["nfsd"]},
  "custom": ["from-base"]
})";

// The compact text of obj, member order as stored, for exact comparisons.
std::string Text(json_object* obj) {
  // The plain flag prints no spaces, so exact texts such as "{}" can be compared. A null object
  // prints as "<null>" so that a failure message can still be built.
  return obj == nullptr ? "<null>" : json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

// Whether obj equals the JSON text, member order aside.
testing::AssertionResult Equals(json_object* obj, const char* text) {
  JsonOwner expected(json_tokener_parse(text));
  // A null obj fails here rather than being handed to json_object_equal, so a missing object reads
  // as a mismatch.
  if (obj != nullptr && json_object_equal(obj, expected.obj)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << Text(obj) << " is not " << text;
}

// desc_ collects the files and directories the sandbox starts with, so every AddFile or desc_
// change must come before Start. Logged reads the sandbox's system log, so it is called after
// Inside has run.
class ServiceCfgStoreTest : public testing::Test {
 protected:
  // ASSERT ends the test at once with the sandbox's own error text when the sandbox cannot be
  // built.
  void Start() { ASSERT_TRUE(sb_.Start(desc_)) << sb_.Error(); }

  // A later call with the same path overwrites the map entry, so only the last text for a path
  // reaches the sandbox.
  void AddFile(const std::string& path, const std::string& text) { desc_.files[path] = vs::File{text, 0644}; }

  // Runs fn inside the sandbox and expects it to pass.
  template <typename F>
  void Inside(F fn) {
    // An ASSERT inside fn returns only from fn, so ExpectNoLeaks still runs afterwards. A nonzero
    // result from Run fails the test here.
    ASSERT_EQ(sb_.Run([&fn] {
      fn();
      ExpectNoLeaks();
    }),
              0);
  }

  std::vector<std::string> Logged(const std::string& module) {
    return vorn::test::LogTexts(sb_.SyslogLines(), module);
  }

  vs::Description desc_;
  vs::Sandbox sb_;
};

TEST_F(ServiceCfgStoreTest, LayersReplaceWholeTopLevelMembers) {
  AddFile(std::string(kBaseDir) + "nfsd.cfg", kNfsdBase);
  AddFile(std::string(kBaseDir) + "smb.cfg", kNfsdBase);
  // The override's required_resource holds only share: the base's volume
  // goes with the member it sat in. The runtime layer comes last.
  AddFile(std::string(kOverrideDir) + "nfsd.cfg",
          R"({"required_resource": {"share": ["public"]}, "auto_start": "no", "extra": {"a": 1}})");
  AddFile(std::string(kRuntimeDir) + "nfsd.cfg", R"({"auto_start": "later", "custom": ["rt"]})");
  Start();
  Inside([] {
    // smb has only a base file, so its merged object must equal layer 0 member for member.
    JsonOwner base_only(VORNServiceCfgMergedObjectGet("smb"));
    JsonOwner base(VORNServiceCfgRootObjectGet("smb", 0));
    ASSERT_NE(base_only.obj, nullptr);
    EXPECT_TRUE(json_object_equal(base_only.obj, base.obj)) << Text(base_only.obj);

    // Traced from the layers: required_resource and extra come from the override, auto_start
    // "later" beats the override's "no" and the base's "yes", and custom ["rt"] replaces the
    // base's ["from-base"].
    JsonOwner merged(VORNServiceCfgMergedObjectGet("nfsd"));
    ASSERT_NE(merged.obj, nullptr);
    EXPECT_TRUE(Equals(merged.obj,
                       R"({"service_name":"nfsd","is_package":"no","init_job_map":{"upstart":["nfsd"]},)"
                       R"("required_resource":{"share":["public"]},"extra":{"a":1},"auto_start":"later",)"
                       R"("custom":["rt"]})"));

    ListOwner volumes;
    // The merged required_resource has no volume member, so the call still succeeds but the list
    // stays empty.
    EXPECT_EQ(VORNServiceCfgConfigInfoGet("nfsd", VORN_SERVICE_CFG_VOLUME, &volumes.list), 0);
    EXPECT_EQ(volumes.Items(), std::vector<std::string>{});
    ListOwner shares;
    EXPECT_EQ(VORNServiceCfgConfigInfoGet("nfsd", VORN_SERVICE_CFG_SHARE, &shares.list), 0);
    EXPECT_EQ(shares.Items(), std::vector<std::string>{"public"});

    // Result 1 means the member was found and copied. With size 3, only "nf" plus the terminator
    // fits. An absent member gives 0, and a member that is no string gives -1 with VLIBC_ERR_JSON;
    // neither changes the buffer. Size 0 is refused as a parameter error.
    char value[8] = "keep";
    EXPECT_EQ(VORNServiceCfgStringValueGet("nfsd", "auto_start", value, sizeof value), 1);
    EXPECT_STREQ(value, "later");
    EXPECT_EQ(VORNServiceCfgStringValueGet("nfsd", "service_name", value, 3), 1);
    EXPECT_STREQ(value, "nf");
    strcpy(value, "keep");
    EXPECT_EQ(VORNServiceCfgStringValueGet("nfsd", "absent", value, sizeof value), 0);
    EXPECT_STREQ(value, "keep");
    EXPECT_EQ(VORNServiceCfgStringValueGet("nfsd", "extra", value, sizeof value), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_JSON);
    EXPECT_STREQ(value, "keep");
    EXPECT_EQ(VORNServiceCfgStringValueGet("nfsd", "auto_start", value, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  });
}

TEST_F(ServiceCfgStoreTest, RuntimeCustomSkipsNonStringsAndRepeats) {
  AddFile(std::string(kBaseDir) + "nfsd.cfg", kNfsdBase);
  AddFile(std::string(kRuntimeDir) + "nfsd.cfg", R"({"custom": ["a", 1, "a", "b"]})");
  Start();
  Inside([] {
    ListOwner custom;
    // The list already holds "b". Of ["a", 1, "a", "b"], the number is skipped, "a" is added once,
    // and "b" is not added again, which gives {"b", "a"}. The base's "from-base" is absent because
    // the runtime custom replaced it.
    ASSERT_EQ(VLIBCListPush(&custom.list, "b"), 0);
    EXPECT_EQ(VORNServiceCfgConfigInfoGet("nfsd", VORN_SERVICE_CFG_CUSTOM, &custom.list), 0);
    EXPECT_EQ(custom.Items(), (std::vector<std::string>{"b", "a"}));
  });
}

TEST_F(ServiceCfgStoreTest, WritingAnItemTouchesOnlyItsLayerAndMember) {
  AddFile(std::string(kBaseDir) + "nfsd.cfg", kNfsdBase);
  AddFile(std::string(kOverrideDir) + "nfsd.cfg", R"({"required_resource": "broken", "keep": "me"})");
  Start();
  Inside([] {
    // custom goes to the runtime file, which is made with its directory;
    // an empty list leaves no member behind.
    ListOwner empty;
    // No runtime file existed before this call. Writing the custom item makes the runtime
    // directory with mode 0755 and the file with 0644. An empty list stores no custom member, so
    // the runtime object is {}.
    ASSERT_EQ(VORNServiceCfgConfigInfoSet("nfsd", VORN_SERVICE_CFG_CUSTOM, empty.list), 0);
    JsonOwner runtime(VORNServiceCfgRootObjectGet("nfsd", 2));
    EXPECT_EQ(Text(runtime.obj), "{}");
    struct stat st;
    ASSERT_EQ(stat("/run/vornservice/service", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat("/run/vornservice/service/nfsd.cfg", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ListOwner values;
    for (const char* v : {"x", "quenda-upgrade"}) ASSERT_GE(VLIBCListPush(&values.list, v), 0);
    // The list is written as an array in list order. Passing nullptr afterwards removes the member
    // again.
    ASSERT_EQ(VORNServiceCfgConfigInfoSet("nfsd", VORN_SERVICE_CFG_CUSTOM, values.list), 0);
    JsonOwner written(VORNServiceCfgRootObjectGet("nfsd", 2));
    EXPECT_EQ(Text(written.obj), R"({"custom":["x","quenda-upgrade"]})");
    ASSERT_EQ(VORNServiceCfgConfigInfoSet("nfsd", VORN_SERVICE_CFG_CUSTOM, nullptr), 0);
    JsonOwner removed(VORNServiceCfgRootObjectGet("nfsd", 2));
    EXPECT_EQ(Text(removed.obj), "{}");

    // An item inside a container that is not an object gets a new container;
    // the override's other members stay, the base file is never written.
    ASSERT_EQ(VORNServiceCfgConfigInfoSet("nfsd", VORN_SERVICE_CFG_VOLUME, values.list), 0);
    JsonOwner override_obj(VORNServiceCfgRootObjectGet("nfsd", 1));
    EXPECT_TRUE(
        Equals(override_obj.obj, R"({"keep":"me","required_resource":{"volume":["x","quenda-upgrade"]}})"));
    JsonOwner base(VORNServiceCfgRootObjectGet("nfsd", 0));
    EXPECT_NE(Text(base.obj).find(R"("volume":["\/volume1"])"), std::string::npos) << Text(base.obj);

    // Item codes outside the table are refused both ways.
    for (const int code : {0, 0x003, 0x200, -1}) {
      ListOwner list;
      // Get and Set are checked one after the other, with the error code read after each call, so
      // neither call can pass on the other's error.
      EXPECT_EQ(VORNServiceCfgConfigInfoGet("nfsd", code, &list.list), -1) << code;
      EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
      EXPECT_EQ(VORNServiceCfgConfigInfoSet("nfsd", code, values.list), -1) << code;
      EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
    }
  });
}

TEST_F(ServiceCfgStoreTest, LayerHoldingJsonThatIsNoObjectIsDeletedOnRead) {
  AddFile(std::string(kBaseDir) + "nfsd.cfg", kNfsdBase);
  AddFile(std::string(kOverrideDir) + "nfsd.cfg", R"(["auto_start", "no"])");
  // Not JSON at all: read as empty, and left for a writer to replace.
  AddFile(std::string(kRuntimeDir) + "nfsd.cfg", R"({"custom": ["a")");
  Start();
  Inside([] {
    // The override holds an array, so it is deleted and logged as type 1. The runtime text does
    // not parse, so it counts as empty and its file stays. Only the base remains, so the merged
    // object equals layer 0.
    JsonOwner merged(VORNServiceCfgMergedObjectGet("nfsd"));
    JsonOwner base(VORNServiceCfgRootObjectGet("nfsd", 0));
    ASSERT_NE(merged.obj, nullptr);
    EXPECT_TRUE(json_object_equal(merged.obj, base.obj)) << Text(merged.obj);
    EXPECT_NE(access("/usr/vorn/etc/vornservice.override/nfsd.cfg", F_OK), 0);
    EXPECT_EQ(access("/run/vornservice/service/nfsd.cfg", F_OK), 0);
  });
  // Exactly one line is expected, so the unparsable runtime file must log nothing under this
  // module.
  EXPECT_EQ(Logged("service_cfg_object"),
            std::vector<std::string>{"Incorrect object format on service [nfsd] type [1] config, remove file "
                                     "[/usr/vorn/etc/vornservice.override/nfsd.cfg]"});
}

TEST_F(ServiceCfgStoreTest, ReadingAServiceWithoutAValidBaseFails) {
  // There are four ways to lack a valid base: none has no file, bad lacks init_job_map, list holds
  // an array, and dir.cfg is a directory. For each of them the merged object is null, item reads
  // fail, and the package flag reads 0.
  AddFile(std::string(kBaseDir) + "bad.cfg", R"({"auto_start": "yes"})");
  AddFile(std::string(kBaseDir) + "list.cfg", R"(["a"])");
  desc_.dirs.push_back(std::string(kBaseDir) + "dir.cfg");
  Start();
  Inside([] {
    for (const char* service : {"none", "bad", "list", "dir"}) {
      EXPECT_EQ(VORNServiceCfgMergedObjectGet(service), nullptr) << service;
      ListOwner list;
      EXPECT_EQ(VORNServiceCfgConfigInfoGet(service, VORN_SERVICE_CFG_CUSTOM, &list.list), -1) << service;
      EXPECT_EQ(VORNServiceIsPackage(service), 0) << service;
    }
    EXPECT_EQ(VORNServiceCfgMergedObjectGet(nullptr), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
    EXPECT_EQ(VORNServiceCfgRootObjectGet(nullptr, 1), nullptr);
    // Layer 3 lies outside the three layers, so no object comes back even for an existing service.
    EXPECT_EQ(VORNServiceCfgRootObjectGet("bad", 3), nullptr);
  });
  // The loop reads each service three times, and the messages may repeat, so each one is only
  // searched for, not counted.
  const auto texts = Logged("service_cfg_object");
  for (const std::string expected :
       {"service config for service [none] is not exist", "service config for service [dir] is not exist",
        "Failed to validate service file [/usr/vorn/etc/vornservice.d/bad.cfg]",
        "Incorrect object format on service [list]"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
}

TEST_F(ServiceCfgStoreTest, PackageFlagIsTheExactStringYes) {
  const std::pair<const char*, const char*> services[] = {
      {"yes", R"("yes")"}, {"no", R"("no")"}, {"upper", R"("Yes")"}, {"number", "1"}, {"long", R"("yes!")"},
  };
  for (const auto& [name, value] : services) {
    // Each service differs only in its is_package value. Only the exact string "yes" counts:
    // "Yes", the number 1 and "yes!" do not.
    AddFile(
        std::string(kBaseDir) + name + ".cfg",
        std::string(R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"is_package":)") + value + "}");
  }
  AddFile(std::string(kBaseDir) + "absent.cfg", R"({"auto_start":"yes","init_job_map":{"upstart":["a"]}})");
  // The runtime layer decides over the base.
  AddFile(std::string(kRuntimeDir) + "no.cfg", R"({"is_package":"yes"})");
  Start();
  Inside([] {
    EXPECT_EQ(VORNServiceIsPackage("yes"), 1);
    EXPECT_EQ(VORNServiceIsPackage("no"), 1);
    for (const char* name : {"upper", "number", "long", "absent"})
      EXPECT_EQ(VORNServiceIsPackage(name), 0) << name;
    EXPECT_EQ(VORNServiceIsPackage(nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  });
}

// Enumeration lists the valid base files and moves every invalid "*.cfg"
// aside, so the next enumeration neither lists nor reports it again.
TEST_F(ServiceCfgStoreTest, EnumerationQuarantinesInvalidBaseFilesOnce) {
  // The text is 100 nested arrays. Validation refuses it as not JSON, like malformed.cfg, and it
  // is moved aside with the others.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  AddFile(std::string(kBaseDir) + "nfsd.cfg", kNfsdBase);
  AddFile(std::string(kBaseDir) + "smb.cfg", R"({"auto_start":"no","init_job_map":{"upstart":["smbd"]}})");
  AddFile(std::string(kBaseDir) + "emptysysv.cfg",
          R"({"auto_start":"no","init_job_map":{"upstart":["a"],"sysv":[]}})");
  AddFile(std::string(kBaseDir) + "malformed.cfg", R"({"auto_start": "no",)");
  AddFile(std::string(kBaseDir) + "deep.cfg",
          R"({"auto_start":"no","init_job_map":{"upstart":)" + deep + "}}");
  // notes.txt lacks the suffix, "cfg" is only the suffix with no name before it, and folder.cfg is
  // a directory. None of them is listed, reported or moved.
  AddFile(std::string(kBaseDir) + "notes.txt", "not a service");
  AddFile(std::string(kBaseDir) + "cfg", "too short to end in .cfg");
  desc_.dirs.push_back(std::string(kBaseDir) + "folder.cfg");
  Start();

  Inside([] {
    ListOwner services;
    // VORNServiceEnum gives bare service names while VORNServiceCfgEnum gives full base paths.
    // Neither order is relied on, so both lists are sorted before comparing.
    ASSERT_EQ(VORNServiceEnum(&services.list), 0);
    std::vector<std::string> names = services.Items();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"nfsd", "smb"}));
    ListOwner paths;
    ASSERT_EQ(VORNServiceCfgEnum(&paths.list), 0);
    std::vector<std::string> full = paths.Items();
    std::sort(full.begin(), full.end());
    EXPECT_EQ(full, (std::vector<std::string>{"/usr/vorn/etc/vornservice.d/nfsd.cfg",
                                              "/usr/vorn/etc/vornservice.d/smb.cfg"}));
    // Each invalid file is moved into error/ under the base directory under its own name, and that
    // directory gets mode 0755.
    for (const char* moved : {"emptysysv.cfg", "malformed.cfg", "deep.cfg"}) {
      EXPECT_NE(access((std::string("/usr/vorn/etc/vornservice.d/") + moved).c_str(), F_OK), 0) << moved;
      EXPECT_EQ(access((std::string("/usr/vorn/etc/vornservice.d/error/") + moved).c_str(), F_OK), 0)
          << moved;
    }
    for (const char* kept : {"notes.txt", "cfg", "folder.cfg"}) {
      EXPECT_EQ(access((std::string("/usr/vorn/etc/vornservice.d/") + kept).c_str(), F_OK), 0) << kept;
    }
    struct stat st;
    ASSERT_EQ(stat("/usr/vorn/etc/vornservice.d/error", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    EXPECT_EQ(VORNServiceEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
    EXPECT_EQ(VORNServiceCfgEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
  });
  const auto validate = Logged("service_cfg_validate");
  for (const std::string expected :
       {"[sysv] json array is empty", "[/usr/vorn/etc/vornservice.d/emptysysv.cfg] CheckFromat failed",
        "[/usr/vorn/etc/vornservice.d/malformed.cfg] is not a json format file.",
        "[/usr/vorn/etc/vornservice.d/deep.cfg] is not a json format file."}) {
    // Each message counts once in total, so the second enumeration, in VORNServiceCfgEnum, must
    // not validate the files the first one moved.
    EXPECT_EQ(std::count(validate.begin(), validate.end(), expected), 1) << expected;
  }
  // The first move makes the error directory; the second enumeration has
  // nothing left to move.
  EXPECT_EQ(
      Logged("service_cfg_enum"),
      (std::vector<std::string>{"Failed to mkdir [/usr/vorn/etc/vornservice.d/error] errno=17/File exists",
                                "Failed to mkdir [/usr/vorn/etc/vornservice.d/error] errno=17/File exists"}));
}

// Takes from this process root's right to read any file.
void DropReadOverride() {
  // Version 3 headers carry two 32-bit words, and pid 0 names the calling process. Both
  // capabilities lie below bit 32, so clearing them in data[0].effective is enough, and the
  // permitted set is left as it was.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

// A base file that cannot be read just now may be sound: it is not listed,
// and stays where it is.
TEST_F(ServiceCfgStoreTest, EnumerationLeavesUnreadableBaseFilesInPlace) {
  AddFile(std::string(kBaseDir) + "nfsd.cfg", kNfsdBase);
  // AddFile always uses 0644, so the mode 0000 file is placed in desc_ directly.
  desc_.files[std::string(kBaseDir) + "locked.cfg"] = vs::File{kNfsdBase, 0000};
  AddFile(std::string(kBaseDir) + "malformed.cfg", R"({"auto_start": "no",)");
  Start();
  Inside([] {
    ASSERT_NO_FATAL_FAILURE(DropReadOverride());
    // This confirms the file really cannot be opened now, so the enumeration below meets an
    // unreadable file rather than an unusual one.
    ASSERT_LT(open("/usr/vorn/etc/vornservice.d/locked.cfg", O_RDONLY | O_CLOEXEC), 0);
    ListOwner paths;
    ASSERT_EQ(VORNServiceCfgEnum(&paths.list), 0);
    // The locked file is neither listed nor moved into error/, while malformed.cfg in the same
    // pass is still moved.
    EXPECT_EQ(paths.Items(), (std::vector<std::string>{"/usr/vorn/etc/vornservice.d/nfsd.cfg"}));
    EXPECT_EQ(access("/usr/vorn/etc/vornservice.d/locked.cfg", F_OK), 0);
    EXPECT_NE(access("/usr/vorn/etc/vornservice.d/error/locked.cfg", F_OK), 0);
    EXPECT_EQ(access("/usr/vorn/etc/vornservice.d/error/malformed.cfg", F_OK), 0);
  });
  const std::string skipped =
      "Skip service config [/usr/vorn/etc/vornservice.d/locked.cfg]: cannot be read [0x8100 "
      "service_cfg_validate:";
  const auto logged = Logged("service_cfg_enum");
  // rfind at position 0 tests for a prefix, so the rest of the line after the module name is not
  // checked.
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                          [&](const std::string& line) { return line.rfind(skipped, 0) == 0; }));
}

TEST_F(ServiceCfgStoreTest, EnumerationWithoutTheBaseDirectoryFails) {
  // No base file is added, so the base directory is absent. Enumeration then fails with
  // VLIBC_ERR_OPEN and puts no name in the list.
  Start();
  Inside([] {
    ListOwner services;
    EXPECT_EQ(VORNServiceEnum(&services.list), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
    EXPECT_EQ(services.list->nItem, 0);
  });
}

}  // namespace
