#include <json-c/json.h>

#include <cerrno>

#include "lib/error.h"
#include "lib/log.h"
#include "lib/service_cfg.h"
#include "lib/service_cfg_internal.h"

namespace {

constexpr char kModule[] = "service_cfg_validate";

enum class Presence { kOptional, kRequired };

// One rule of the base schema: member, the member of the top level it sits
// in (null: the top level itself), its type and whether it must be there.
struct Rule {
  const char* member;
  const char* inside;
  json_type type;
  Presence presence;
};

// Checked in this order: the first failing rule names the fault, so a
// missing container is reported by its own rule before the rules inside it.
constexpr Rule kRules[] = {
    {"service_name", nullptr, json_type_string, Presence::kOptional},
    {"ip_sensitive", nullptr, json_type_string, Presence::kOptional},
    {"mtu_sensitive", nullptr, json_type_string, Presence::kOptional},
    {"link_sensitive", nullptr, json_type_string, Presence::kOptional},
    {"hostname_sensitive", nullptr, json_type_string, Presence::kOptional},
    {"user_controllable", nullptr, json_type_string, Presence::kOptional},
    {"support_one_click_enable", nullptr, json_type_string, Presence::kOptional},
    {"auto_start", nullptr, json_type_string, Presence::kRequired},
    {"volume", "required_resource", json_type_array, Presence::kOptional},
    {"share", "required_resource", json_type_array, Presence::kOptional},
    {"custom", "required_resource", json_type_array, Presence::kOptional},
    {"init_job_map", nullptr, json_type_object, Presence::kRequired},
    {"upstart", "init_job_map", json_type_array, Presence::kRequired},
    {"sysv", "init_job_map", json_type_array, Presence::kOptional},
    {"required_vornservice", nullptr, json_type_array, Presence::kOptional},
    {"conflict_vornservice", nullptr, json_type_array, Presence::kOptional},
    {"firewall_section_map", nullptr, json_type_array, Presence::kOptional},
    {"status_hook", nullptr, json_type_string, Presence::kOptional},
    {"start_hook", nullptr, json_type_string, Presence::kOptional},
    {"stop_hook", nullptr, json_type_string, Presence::kOptional},
    {"restart_hook", nullptr, json_type_string, Presence::kOptional},
    {"reload_hook", nullptr, json_type_string, Presence::kOptional},
    {"display_name", nullptr, json_type_string, Presence::kOptional},
    {"skip_bootup_check", nullptr, json_type_string, Presence::kOptional},
    {"request_service", nullptr, json_type_array, Presence::kOptional},
    {"set_start_on_bootup", nullptr, json_type_string, Presence::kOptional},
    {"set_stop_on_bootup", nullptr, json_type_string, Presence::kOptional},
};

// Logs the first rule root breaks; true when it breaks none.
bool CheckRules(json_object* root, const char* szPath) {
  // The first rule's container is the top level, which has no member name:
  // a root that is not an object is named by its path.
  if (!json_object_is_type(root, json_type_object)) {
    VLOG_ERR("[%s] is not a json type object", szPath);
    return false;
  }
  for (const Rule& rule : kRules) {
    json_object* container = root;
    if (rule.inside != nullptr) {
      if (!json_object_object_get_ex(root, rule.inside, &container)) {
        if (rule.presence == Presence::kOptional) continue;
        VLOG_ERR("required object [%s] is not exist", rule.inside);
        return false;
      }
      if (!json_object_is_type(container, json_type_object)) {
        VLOG_ERR("[%s] is not a json type object", rule.inside);
        return false;
      }
    }
    json_object* value = nullptr;
    if (!json_object_object_get_ex(container, rule.member, &value)) {
      if (rule.presence == Presence::kOptional) continue;
      VLOG_ERR("required key [%s] not exist", rule.member);
      return false;
    }
    if (!json_object_is_type(value, rule.type)) {
      VLOG_ERR("[%s] json type is not correct", rule.member);
      return false;
    }
    if (rule.type == json_type_array && json_object_array_length(value) == 0) {
      VLOG_ERR("[%s] json array is empty", rule.member);
      return false;
    }
  }
  return true;
}

}  // namespace

int VORNServiceCfgValidate(const char* szPath) {
  using vorn::service_cfg::ReadStatus;
  if (szPath == nullptr) {
    VLOG_ERR("Bad Parameters.");
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  vorn::JsonPtr root;
  switch (vorn::service_cfg::ReadJsonFile(szPath, &root)) {
    case ReadStatus::kOk:
      break;
    case ReadStatus::kMissing:
      VLIBC_ERR_SET(VLIBC_ERR_NOT_EXIST);
      return -1;
    case ReadStatus::kUnreadable:
      VLIBC_ERR_SET(VLIBC_ERR_SYSCALL);
      return -1;
    case ReadStatus::kNotJson:
      VLOG_ERR("[%s] is not a json format file.", szPath);
      VLIBC_ERR_SET(VLIBC_ERR_JSON);
      return -1;
  }
  if (!CheckRules(root.get(), szPath)) {
    VLOG_ERR("[%s] CheckFromat failed", szPath);
    VLIBC_ERR_SET(VLIBC_ERR_JSON);
    return -1;
  }
  return 0;
}
