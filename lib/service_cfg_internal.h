// What the units of the service configuration store share: the layers, the
// formatting of their paths and the reading of a JSON file.
#pragma once

#include <cstddef>
#include <string>

#include "lib/base/json_ptr.h"

namespace vorn::service_cfg {

inline constexpr int kBase = 0;
inline constexpr int kOverride = 1;
inline constexpr int kRuntime = 2;

inline constexpr char kBaseDir[] = "/usr/vorn/etc/vornservice.d";
inline constexpr char kErrorDir[] = "/usr/vorn/etc/vornservice.d/error";

// Room for the layer paths the store reads and writes itself.
inline constexpr size_t kPathMax = 4096;

// Formats the path of service's file in layer kind into buf (cb bytes, cut
// and terminated as snprintf does). The length of the whole path, which is
// cb or more when it was cut; -1 for another kind. Sets no error record.
int FormatLayerPath(int kind, const char* service, char* buf, size_t cb);

// Parses text as exactly one JSON value, white space around it allowed.
// True with *out holding the value (empty for JSON null); false for anything
// else, trailing text and nesting deeper than json-c's default included.
bool ParseJson(const std::string& text, JsonPtr* out);

enum class ReadStatus {
  kOk,          // *out holds the value
  kMissing,     // no such file
  kUnreadable,  // cannot be opened or read (a directory, no permission, ...)
  kNotJson,     // read, but not exactly one JSON value
};

// Reads the whole file at path and parses it (ParseJson). Sets no error
// record; errno tells why for kMissing and kUnreadable.
ReadStatus ReadJsonFile(const char* path, JsonPtr* out);

}  // namespace vorn::service_cfg
