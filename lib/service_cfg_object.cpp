#include <json-c/json.h>
#include <unistd.h>

#include "lib/base/json_ptr.h"
#include "lib/error.h"
#include "lib/file_key_value.h"
#include "lib/log.h"
#include "lib/service_cfg.h"
#include "lib/service_cfg_internal.h"

namespace {

constexpr char kModule[] = "service_cfg_object";

namespace sc = vorn::service_cfg;

// Puts every top-level member of layer in place of base's member of the same
// name. The values are shared, each holding one more reference, so base
// stays valid once the layer is released. False when memory runs out.
bool Overlay(json_object* base, json_object* layer) {
  json_object_iterator it = json_object_iter_begin(layer);
  const json_object_iterator end = json_object_iter_end(layer);
  for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
    const char* name = json_object_iter_peek_name(&it);
    json_object* value = json_object_iter_peek_value(&it);
    json_object_object_del(base, name);
    if (json_object_object_add(base, name, json_object_get(value)) != 0) {
      json_object_put(value);
      return false;
    }
  }
  return true;
}

}  // namespace

json_object* VORNServiceCfgRootObjectGet(const char* szServ, int kind) {
  if (szServ == nullptr) {
    VLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  // A path cut to fit would name some other file: refused like a bad kind.
  char path[sc::kPathMax];
  const int n = sc::FormatLayerPath(kind, szServ, path, sizeof path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    VLOG_ERR("Fail to get config for service [%s]", szServ);
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  if (kind == sc::kBase && VLIBCFileIsRegular(path) != 1) {
    VLOG_ERR("service config for service [%s] is not exist", szServ);
    VLIBC_ERR_SET(VLIBC_ERR_NOT_EXIST);
    return nullptr;
  }

  // A layer file that is missing or cannot be parsed counts as empty; the
  // base file's own faults are reported by its validation below.
  vorn::JsonPtr root;
  if (sc::ReadJsonFile(path, &root) != sc::ReadStatus::kOk) {
    root.reset(json_object_new_object());
    if (!root) {
      VLOG_ERR("Failed to create json object for service [%s]", szServ);
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      return nullptr;
    }
  }

  if (kind == sc::kBase) {
    if (!json_object_is_type(root.get(), json_type_object)) {
      VLOG_ERR("Incorrect object format on service [%s]", szServ);
      VLIBC_ERR_SET(VLIBC_ERR_JSON);
      return nullptr;
    }
    if (VORNServiceCfgValidate(path) != 0) {
      VLOG_ERR("Failed to validate service file [%s]", path);
      return nullptr;
    }
    return root.release();
  }

  // Valid JSON of another type is no configuration anyone can amend: it goes,
  // so that the next write starts the layer afresh.
  if (!json_object_is_type(root.get(), json_type_object)) {
    VLOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ, kind,
             path);
    (void)unlink(path);
    VLIBC_ERR_SET(VLIBC_ERR_JSON);
    return nullptr;
  }
  return root.release();
}

json_object* VORNServiceCfgMergedObjectGet(const char* szServ) {
  if (szServ == nullptr) {
    VLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return nullptr;
  }
  vorn::JsonPtr merged(VORNServiceCfgRootObjectGet(szServ, sc::kBase));
  if (!merged) return nullptr;
  for (const int kind : {sc::kOverride, sc::kRuntime}) {
    const vorn::JsonPtr layer(VORNServiceCfgRootObjectGet(szServ, kind));
    if (!json_object_is_type(merged.get(), json_type_object) ||
        !json_object_is_type(layer.get(), json_type_object))
      continue;
    if (!Overlay(merged.get(), layer.get())) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      return nullptr;
    }
  }
  return merged.release();
}
