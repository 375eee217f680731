// Key-value files as tests write them: ordered (key, value) pairs, as the
// appliance sandbox takes them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// pairs with key set to value: in its place when key is there, at the end
// otherwise.
[[nodiscard]] KeyValues With(KeyValues pairs, const std::string& key, const std::string& value);

// pairs without key.
[[nodiscard]] KeyValues Without(KeyValues pairs, const std::string& key);

}  // namespace vorn::test
