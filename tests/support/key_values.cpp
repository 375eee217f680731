/*
 * Builds edited copies of test key-value lists: With overwrites the first pair with the key in
 * place or appends one, and Without drops every pair with the key.
 */
#include "tests/support/key_values.h"

namespace vorn::test {

KeyValues With(KeyValues pairs, const std::string& key, const std::string& value) {
  for (auto& [k, v] : pairs) {
    if (k == key) {
      v = value;
      return pairs;
    }
  }
  pairs.emplace_back(key, value);
  return pairs;
}

KeyValues Without(KeyValues pairs, const std::string& key) {
  std::erase_if(pairs, [&](const auto& pair) { return pair.first == key; });
  return pairs;
}

}  // namespace vorn::test
