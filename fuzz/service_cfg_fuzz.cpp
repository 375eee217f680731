// The service configuration store on its real layer paths, inside a
// throwaway appliance.
//
// The input is four parts separated by lines "====": the base, override and
// runtime files of one service (an empty part writes no file), and a last
// part whose first line picks an item code and whose other lines are the
// strings to write into it. Validation must agree with the schema written
// out here; the effective configuration must be the base with the layers'
// members put in place (a layer of JSON that is no object removed, one that
// is no JSON at all ignored); every item and string value must read as that
// configuration holds it; a write must change only the item in its layer
// and read back; an object written atomically must read back equal; and the
// enumeration must list the service exactly when its base file is valid,
// moving it aside otherwise.
#include <json-c/json.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/list.h"
#include "lib/service_cfg.h"

namespace {

using vorn::fuzz::Cstr;

constexpr char kService[] = "svc";
const std::string kLayers[] = {"/usr/vorn/etc/vornservice.d/svc.cfg",
                               "/usr/vorn/etc/vornservice.override/svc.cfg",
                               "/run/vornservice/service/svc.cfg"};
constexpr char kErrorCopy[] = "/usr/vorn/etc/vornservice.d/error/svc.cfg";

struct JsonDeleter {
  void operator()(json_object* obj) const { json_object_put(obj); }
};
using Json = std::unique_ptr<json_object, JsonDeleter>;

struct ListDeleter {
  void operator()(VLIBC_LIST* list) const { VLIBCListFree(list); }
};
using List = std::unique_ptr<VLIBC_LIST, ListDeleter>;

// Exactly one JSON value with white space around it: the value (null for
// JSON null) or nullopt.
std::optional<Json> Parse(std::string_view text) {
  const std::string copy(text);
  json_tokener* tok = json_tokener_new();
  FUZZ_CHECK(tok != nullptr, "tokener");
  Json value(json_tokener_parse_ex(tok, copy.c_str(), static_cast<int>(copy.size()) + 1));
  const bool ok = json_tokener_get_error(tok) == json_tokener_success;
  const size_t end = json_tokener_get_parse_end(tok);
  json_tokener_free(tok);
  if (!ok) return std::nullopt;
  for (size_t i = end; i < copy.size(); ++i) {
    if (copy[i] != ' ' && copy[i] != '\t' && copy[i] != '\n' && copy[i] != '\r') return std::nullopt;
  }
  return value;
}

bool IsObject(const json_object* obj) { return json_object_is_type(obj, json_type_object); }

json_object* Member(json_object* obj, const char* name) {
  json_object* member = nullptr;
  return IsObject(obj) && json_object_object_get_ex(obj, name, &member) ? member : nullptr;
}

bool Has(json_object* obj, const char* name) {
  return IsObject(obj) && json_object_object_get_ex(obj, name, nullptr);
}

// The base file's schema: member, container (null for the top level), type,
// required.
struct Rule {
  const char* member;
  const char* inside;
  json_type type;
  bool required;
};
constexpr Rule kSchema[] = {
    {"service_name", nullptr, json_type_string, false},
    {"ip_sensitive", nullptr, json_type_string, false},
    {"mtu_sensitive", nullptr, json_type_string, false},
    {"link_sensitive", nullptr, json_type_string, false},
    {"hostname_sensitive", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_vornservice", nullptr, json_type_array, false},
    {"conflict_vornservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

bool ModelValid(std::string_view text) {
  const std::optional<Json> root = Parse(text);
  if (!root || !IsObject(root->get())) return false;
  for (const Rule& rule : kSchema) {
    json_object* container = root->get();
    if (rule.inside != nullptr) {
      if (!Has(root->get(), rule.inside)) {
        if (rule.required) return false;
        continue;
      }
      container = Member(root->get(), rule.inside);
      if (!IsObject(container)) return false;
    }
    if (!Has(container, rule.member)) {
      if (rule.required) return false;
      continue;
    }
    json_object* member = Member(container, rule.member);
    if (!json_object_is_type(member, rule.type)) return false;
    if (rule.type == json_type_array && json_object_array_length(member) == 0) return false;
  }
  return true;
}

struct Item {
  int code;
  const char* member;
  const char* inside;
  int layer;
};
constexpr Item kItems[] = {
    {VORN_SERVICE_CFG_VOLUME, "volume", "required_resource", 1},
    {VORN_SERVICE_CFG_SHARE, "share", "required_resource", 1},
    {VORN_SERVICE_CFG_UPSTART, "upstart", "init_job_map", 1},
    {VORN_SERVICE_CFG_SYSV, "sysv", "init_job_map", 1},
    {VORN_SERVICE_CFG_REQUIRED, "required_vornservice", nullptr, 1},
    {VORN_SERVICE_CFG_CONFLICT, "conflict_vornservice", nullptr, 1},
    {VORN_SERVICE_CFG_FIREWALL, "firewall_section_map", nullptr, 1},
    {VORN_SERVICE_CFG_CUSTOM, "custom", nullptr, 2},
    {VORN_SERVICE_CFG_REQUEST, "request_service", nullptr, 1},
};

// The strings of the item's array in the configuration, each once, in order;
// nullopt when its container is there but no object.
std::optional<std::vector<std::string>> ModelItem(json_object* config, const Item& item) {
  json_object* container = config;
  if (item.inside != nullptr) {
    if (!Has(config, item.inside)) return std::vector<std::string>{};
    container = Member(config, item.inside);
    if (!IsObject(container)) return std::nullopt;
  }
  std::vector<std::string> out;
  json_object* array = Member(container, item.member);
  if (!json_object_is_type(array, json_type_array)) return out;
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    json_object* element = json_object_array_get_idx(array, i);
    if (!json_object_is_type(element, json_type_string)) continue;
    const std::string text = json_object_get_string(element);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

std::optional<std::vector<std::string>> ReadItem(const Item& item) {
  List list(VLIBCListAlloc(0));
  VLIBC_LIST* raw = list.release();
  const int rc = VORNServiceCfgConfigInfoGet(kService, item.code, &raw);
  list.reset(raw);
  if (rc != 0) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < list->nItem; ++i) out.emplace_back(list->items[i]);
  return out;
}

std::string Text(json_object* obj) {
  return obj == nullptr ? "<none>" : json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

// Whether two values are equal, counting a number that is no number (NaN)
// as equal to itself, which json-c's comparison does not.
bool Same(json_object* a, json_object* b) { return json_object_equal(a, b) || Text(a) == Text(b); }

// The effective configuration as the layers make it, removing the layer
// files that hold JSON of another kind than an object.
Json ModelMerged(const std::vector<std::string_view>& texts, bool baseValid) {
  if (!baseValid) return nullptr;
  Json merged = std::move(*Parse(texts[0]));
  for (int kind = 1; kind <= 2; ++kind) {
    if (texts[static_cast<size_t>(kind)].empty()) continue;
    std::optional<Json> layer = Parse(texts[static_cast<size_t>(kind)]);
    if (!layer || !IsObject(layer->get())) continue;
    json_object_object_foreach(layer->get(), key, value) {
      json_object_object_del(merged.get(), key);
      json_object_object_add(merged.get(), key, json_object_get(value));
    }
  }
  return merged;
}

void CheckWrite(const Item& item, const std::vector<std::string>& strings, std::string_view base,
                bool baseValid) {
  const std::string& path = kLayers[item.layer];
  const std::optional<std::string> before = vorn::test::TryReadFile(path);
  std::optional<Json> layerBefore = before ? Parse(*before) : std::nullopt;
  List list(VLIBCListAlloc(0));
  VLIBC_LIST* raw = list.release();
  for (const std::string& s : strings) FUZZ_CHECK(VLIBCListPush(&raw, s.c_str()) >= 0, "push");
  list.reset(raw);

  const int rc = VORNServiceCfgConfigInfoSet(kService, item.code, strings.empty() ? nullptr : list.get());
  // A layer of JSON that is no object is removed, and nothing written.
  if (layerBefore && !IsObject(layerBefore->get())) {
    FUZZ_CHECK(rc == -1 && !vorn::test::TryReadFile(path).has_value(),
               "writing into a layer that is no object");
    return;
  }
  FUZZ_CHECK(rc == 0, "writing an item");
  Json expected(layerBefore ? layerBefore->release() : json_object_new_object());

  // The layer afterwards: the item replaced (or gone), the rest as it was.
  json_object* container = expected.get();
  if (item.inside != nullptr) {
    if (!IsObject(Member(expected.get(), item.inside))) {
      json_object_object_add(expected.get(), item.inside, json_object_new_object());
    }
    container = Member(expected.get(), item.inside);
  }
  json_object_object_del(container, item.member);
  if (!strings.empty()) {
    json_object* array = json_object_new_array();
    for (const std::string& s : strings) json_object_array_add(array, json_object_new_string(s.c_str()));
    json_object_object_add(container, item.member, array);
  }
  const std::optional<std::string> after = vorn::test::TryReadFile(path);
  FUZZ_CHECK(after.has_value(), "the layer file is written");
  std::optional<Json> written = Parse(*after);
  FUZZ_CHECK(
      written && Same(written->get(), expected.get()),
      "layer " + (written ? Text(written->get()) : "<not json>") + ", expected " + Text(expected.get()));
  struct stat st;
  FUZZ_CHECK(stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0644, "layer file mode");

  // Read back through the effective configuration as the layers make it
  // now: the written strings where no later layer stands over them, and an
  // item removed from its layer shows what an earlier layer holds.
  if (!baseValid) return;
  const std::string override = vorn::test::TryReadFile(kLayers[1]).value_or("");
  const std::string runtime = vorn::test::TryReadFile(kLayers[2]).value_or("");
  const Json now = ModelMerged({base, override, runtime}, true);
  FUZZ_CHECK(ReadItem(item) == ModelItem(now.get(), item), "an item reads back as written");
}

void CheckObjectWrite(json_object* obj) {
  const std::string path = "/tmp/svc-copy/a/b.cfg";
  vorn::test::RemoveAll("/tmp/svc-copy");
  FUZZ_CHECK(VORNServiceCfgObjectWrite(path.c_str(), obj) == 0, "atomic write");
  std::optional<Json> back = Parse(vorn::test::TryReadFile(path).value_or(""));
  FUZZ_CHECK(back && Same(back->get(), obj), "an object written reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorn::sandbox::Description desc = vorn::fuzz::MinimalAppliance();
  desc.dirs = {"/usr/vorn/etc/vornservice.d"};
  vorn::fuzz::StartHarness(argc, argv, desc);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::BeginInput(data, size);
  const std::vector<std::string_view> parts = vorn::fuzz::Split(data, size, 4);
  for (const std::string& path : kLayers) vorn::test::RemoveAll(path);
  vorn::test::RemoveAll("/usr/vorn/etc/vornservice.d/error");
  for (size_t kind = 0; kind < 3; ++kind) {
    if (parts[kind].empty()) continue;
    const std::string& path = kLayers[kind];
    FUZZ_CHECK(
        vorn::test::MakeDirs(path.substr(0, path.rfind('/'))) && vorn::test::TryWriteFile(path, parts[kind]),
        "layer file");
  }

  const bool valid = !parts[0].empty() && ModelValid(parts[0]);
  FUZZ_CHECK((VORNServiceCfgValidate(kLayers[0].c_str()) == 0) == valid, "validation");

  Json expected = ModelMerged(parts, valid);
  Json merged(VORNServiceCfgMergedObjectGet(kService));
  FUZZ_CHECK((merged == nullptr) == (expected == nullptr) &&
                 (merged == nullptr || Same(merged.get(), expected.get())),
             "effective configuration " + Text(merged.get()) + ", expected " + Text(expected.get()));
  for (size_t kind = 1; kind < 3; ++kind) {
    if (parts[kind].empty() || !valid) continue;
    std::optional<Json> layer = Parse(parts[kind]);
    const bool removed = layer && !IsObject(layer->get());
    FUZZ_CHECK(vorn::test::TryReadFile(kLayers[kind]).has_value() != removed,
               "a layer of JSON but no object goes");
  }

  for (const Item& item : kItems) {
    const std::optional<std::vector<std::string>> got = ReadItem(item);
    FUZZ_CHECK(got == (merged ? ModelItem(merged.get(), item) : std::nullopt),
               std::string("item ") + item.member);
  }
  if (merged) {
    char value[16];
    const char* keys[] = {"auto_start", "is_package", "display_name", "init_job_map"};
    for (const char* key : keys) {
      json_object* member = Member(merged.get(), key);
      const int rc = VORNServiceCfgStringValueGet(kService, key, value, sizeof value);
      if (!Has(merged.get(), key)) {
        FUZZ_CHECK(rc == 0, std::string("absent ") + key);
      } else if (!json_object_is_type(member, json_type_string)) {
        FUZZ_CHECK(rc == -1, std::string("not a string: ") + key);
      } else {
        FUZZ_CHECK(rc == 1 && std::string(value) == std::string(json_object_get_string(member)).substr(0, 15),
                   std::string("string value of ") + key);
      }
    }
    json_object* flag = Member(merged.get(), "is_package");
    const bool isPackage =
        json_object_is_type(flag, json_type_string) && std::strcmp(json_object_get_string(flag), "yes") == 0;
    FUZZ_CHECK(VORNServiceIsPackage(kService) == (isPackage ? 1 : 0), "package flag");
    CheckObjectWrite(merged.get());
  }

  // A write of the item the last part picks, with the strings of its lines.
  std::string_view control = parts[3];
  const size_t lf = control.find('\n');
  const Item& item =
      kItems[std::strtoul(Cstr(control.substr(0, lf)).c_str(), nullptr, 10) % std::size(kItems)];
  std::vector<std::string> strings;
  if (lf != std::string_view::npos) {
    control.remove_prefix(lf + 1);
    while (!control.empty() && strings.size() < 16) {
      const size_t end = control.find('\n');
      strings.push_back(Cstr(control.substr(0, end)));
      control.remove_prefix(end == std::string_view::npos ? control.size() : end + 1);
    }
  }
  CheckWrite(item, strings, parts[0], valid);

  // Enumeration lists the service when its base file is valid and moves it
  // aside otherwise.
  List list(VLIBCListAlloc(0));
  VLIBC_LIST* raw = list.release();
  FUZZ_CHECK(VORNServiceEnum(&raw) == 0, "enumeration");
  list.reset(raw);
  const bool listed = list->nItem == 1 && std::string(list->items[0]) == kService;
  FUZZ_CHECK(listed == valid && list->nItem == (valid ? 1 : 0), "the service is listed when valid");
  if (!parts[0].empty()) {
    FUZZ_CHECK(vorn::test::TryReadFile(kErrorCopy).has_value() == !valid &&
                   vorn::test::TryReadFile(kLayers[0]).has_value() == valid,
               "an invalid base file is moved aside");
  }
  return 0;
}
