// Owner of one json-c reference, so that every return path drops the
// reference it holds and none drops one it does not.
#pragma once

#include <json-c/json.h>

#include <memory>

namespace vorn {

struct JsonPut {
  void operator()(json_object* obj) const noexcept { json_object_put(obj); }
};

// Holds one reference; release() hands it to the caller. JSON null is a null
// pointer in json-c, so an empty owner may stand for a parsed null.
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

}  // namespace vorn
