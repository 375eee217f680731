/*
 * Reads and writes the list-valued and string items of one service's configuration. Reads go
 * through the merged object, where the override and runtime layers replace the base file's
 * top-level members. Each write goes to the single layer the item table names: it loads that layer
 * alone, replaces or removes the item's member, and writes the whole layer back. FindItem turns a
 * caller's code into the member, its container and its layer; an unknown code is a parameter
 * error.
 */
#include <json-c/json.h>

#include <algorithm>
#include <cstring>

#include "lib/base/json_ptr.h"
#include "lib/error.h"
#include "lib/log.h"
#include "lib/service_cfg.h"
#include "lib/service_cfg_internal.h"

namespace {

constexpr char kModule[] = "service_cfg_info";

namespace sc = vorn::service_cfg;

// Where an item lives: its member, the top-level member holding it (null:
// the top level) and the layer it is written to.
struct Item {
  int code;
  const char* member;
  const char* inside;
  int layer;
};

// The runtime "custom" item sits at the top level of its file, unlike the
// "custom" array a base file may hold inside required_resource.
constexpr Item kItems[] = {
    {VORN_SERVICE_CFG_VOLUME, "volume", "required_resource", sc::kOverride},
    {VORN_SERVICE_CFG_SHARE, "share", "required_resource", sc::kOverride},
    {VORN_SERVICE_CFG_UPSTART, "upstart", "init_job_map", sc::kOverride},
    {VORN_SERVICE_CFG_SYSV, "sysv", "init_job_map", sc::kOverride},
    {VORN_SERVICE_CFG_REQUIRED, "required_vornservice", nullptr, sc::kOverride},
    {VORN_SERVICE_CFG_CONFLICT, "conflict_vornservice", nullptr, sc::kOverride},
    {VORN_SERVICE_CFG_FIREWALL, "firewall_section_map", nullptr, sc::kOverride},
    {VORN_SERVICE_CFG_CUSTOM, "custom", nullptr, sc::kRuntime},
    {VORN_SERVICE_CFG_REQUEST, "request_service", nullptr, sc::kOverride},
};

// Linear search of kItems; null for a code not in the table.
const Item* FindItem(int code) {
  for (const Item& item : kItems) {
    if (item.code == code) return &item;
  }
  return nullptr;
}

// A new array of new strings holding the list's texts in order.
vorn::JsonPtr NewStringArray(const VLIBC_LIST* pList) {
  // Null texts become empty strings. On any failure the partly built array is released through the
  // returned-empty JsonPtr.
  vorn::JsonPtr array(json_object_new_array());
  if (!array) return array;
  for (int i = 0; i < pList->nItem; ++i) {
    const char* text = VLIBCListGet(pList, i);
    json_object* string = json_object_new_string(text != nullptr ? text : "");
    // A string the array did not take is still owned here and is put; a null one is not touched.
    if (string == nullptr || json_object_array_add(array.get(), string) != 0) {
      json_object_put(string);
      return vorn::JsonPtr();
    }
  }
  return array;
}

}  // namespace

int VORNServiceCfgStringValueGet(const char* szServ, const char* szKey, char* szBuf, int cbBuf) {
  if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf < 1) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  // The merged view of all layers, so a later layer's value wins.
  const vorn::JsonPtr merged(VORNServiceCfgMergedObjectGet(szServ));
  if (!merged) return -1;
  json_object* value = nullptr;
  // An absent key gives 0 and leaves szBuf unchanged.
  if (!json_object_object_get_ex(merged.get(), szKey, &value)) return 0;
  if (!json_object_is_type(value, json_type_string)) {
    VLIBC_ERR_SET(VLIBC_ERR_JSON);
    return -1;
  }
  const char* text = json_object_get_string(value);
  // The value is cut to fit, never failing: cbBuf 4 and "hello" store "hel" and a zero, and still
  // return 1.
  const size_t len = std::min(std::strlen(text), static_cast<size_t>(cbBuf) - 1);
  std::memcpy(szBuf, text, len);
  szBuf[len] = '\0';
  return 1;
}

int VORNServiceIsPackage(const char* szService) {
  if (szService == nullptr) {
    VLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return 0;
  }
  char value[32];
  // Only an exact "yes" counts; an absent key, another type or any failure gives 0.
  return VORNServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 &&
                 std::strcmp(value, "yes") == 0
             ? 1
             : 0;
}

// Adds the member's string elements to the list, skipping other element types. A missing or
// non-array member gives 0 with the list untouched; otherwise the count of the whole list, items
// already in it included.
int VORNServiceCfgListGetFromArray(json_object* pObj, const char* szKey, VLIBC_LIST** ppList) {
  if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  json_object* array = nullptr;
  if (!json_object_object_get_ex(pObj, szKey, &array) || !json_object_is_type(array, json_type_array))
    return 0;
  const size_t count = json_object_array_length(array);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(array, i);
    if (!json_object_is_type(element, json_type_string)) continue;
    const char* text = json_object_get_string(element);
    // Texts already in the list, from earlier calls or earlier elements, are not added twice.
    if (VLIBCListFind(*ppList, text) >= 0) continue;
    if (VLIBCListPush(ppList, text) < 0) return -1;
  }
  return (*ppList)->nItem;
}

// Returns 0 both when the item was found and when it is absent; only errors give -1.
int VORNServiceCfgConfigInfoGet(const char* szServ, int code, VLIBC_LIST** ppList) {
  const Item* item = FindItem(code);
  if (szServ == nullptr || ppList == nullptr || *ppList == nullptr || item == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  const vorn::JsonPtr merged(VORNServiceCfgMergedObjectGet(szServ));
  if (!merged) return -1;
  if (!json_object_is_type(merged.get(), json_type_object)) {
    VLIBC_ERR_SET(VLIBC_ERR_JSON);
    return -1;
  }
  json_object* container = merged.get();
  if (item->inside != nullptr) {
    // A missing container means no items: the list is left as it was.
    if (!json_object_object_get_ex(merged.get(), item->inside, &container)) return 0;
    if (!json_object_is_type(container, json_type_object)) {
      VLIBC_ERR_SET(VLIBC_ERR_JSON);
      return -1;
    }
  }
  // The count is dropped: callers read the list itself.
  return VORNServiceCfgListGetFromArray(container, item->member, ppList) < 0 ? -1 : 0;
}

int VORNServiceCfgConfigInfoSet(const char* szServ, int code, const VLIBC_LIST* pList) {
  const Item* item = FindItem(code);
  if (szServ == nullptr || item == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_PARAM);
    return -1;
  }
  // The item's own layer alone: the effective configuration would copy the
  // other layers' members into this file.
  const vorn::JsonPtr root(VORNServiceCfgRootObjectGet(szServ, item->layer));
  if (!root) {
    VLOG_ERR("Failed to get json object for set service config info");
    return -1;
  }
  if (!json_object_is_type(root.get(), json_type_object)) {
    VLIBC_ERR_SET(VLIBC_ERR_JSON);
    return -1;
  }

  json_object* container = root.get();
  if (item->inside != nullptr) {
    // A missing container, or a member of that name that is not an object, is replaced by a new
    // empty object.
    if (!json_object_object_get_ex(root.get(), item->inside, &container) ||
        !json_object_is_type(container, json_type_object)) {
      vorn::JsonPtr fresh(json_object_new_object());
      if (!fresh || json_object_object_add(root.get(), item->inside, fresh.get()) != 0) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
      }
      container = fresh.release();  // now held by root
    }
  }

  // Deleted first, so a null or empty list leaves the member absent rather than an empty array.
  json_object_object_del(container, item->member);
  if (pList != nullptr && pList->nItem > 0) {
    vorn::JsonPtr array = NewStringArray(pList);
    if (!array || json_object_object_add(container, item->member, array.get()) != 0) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    (void)array.release();  // now held by container
  }
  // The whole layer object is written back, not just the changed member.
  return VORNServiceCfgRootObjectSet(szServ, root.get(), item->layer) == 0 ? 0 : -1;
}
