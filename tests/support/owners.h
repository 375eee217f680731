// Owners of what the library hands out (lists, JSON objects) and the leak
// check of children that end without the exit-time one.
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "lib/list.h"

// Present when LeakSanitizer is linked in.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace vorn::test {

// A child run inside the sandbox ends without the exit-time leak check: what
// the code under test left unreleased is looked for before the child goes.
inline void ExpectNoLeaks() {
  if (__lsan_do_recoverable_leak_check != nullptr) {
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  }
}

struct ListOwner {
  VLIBC_LIST* list = VLIBCListAlloc(512);
  ListOwner() = default;
  ListOwner(const ListOwner&) = delete;
  ListOwner& operator=(const ListOwner&) = delete;
  ~ListOwner() { VLIBCListFree(list); }
  std::vector<std::string> Items() const {
    std::vector<std::string> items;
    for (int i = 0; i < list->nItem; ++i) items.push_back(VLIBCListGet(list, i));
    return items;
  }
};

struct JsonOwner {
  explicit JsonOwner(json_object* o) : obj(o) {}
  JsonOwner(const JsonOwner&) = delete;
  JsonOwner& operator=(const JsonOwner&) = delete;
  ~JsonOwner() { json_object_put(obj); }
  json_object* obj;
};

}  // namespace vorn::test
