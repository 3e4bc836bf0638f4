#pragma once
// The member names of a JSON object in document order: what the key-order tests compare.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace media_poc::testing {

inline std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) {
    keys.push_back(item.key());
  }
  return keys;
}

}  // namespace media_poc::testing
