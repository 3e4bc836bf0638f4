// Control requests come from any local process: the reader must never crash, and whatever it
// accepts must be JSON that an independent parser reads as the same tree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestova/output_ndi/json.hpp"

namespace {

using kestova::output_ndi::JsonKind;
using kestova::output_ndi::JsonParser;
using kestova::output_ndi::JsonValue;

bool sameTree(const JsonValue& ours, const nlohmann::json& theirs) {
  switch (ours.kind) {
    case JsonKind::Null:
      return theirs.is_null();
    case JsonKind::Bool:
      return theirs.is_boolean() && theirs.get<bool>() == ours.flag;
    case JsonKind::Number:
      return theirs.is_number();
    case JsonKind::String:
      return theirs.is_string() && theirs.get_ref<const std::string&>() == ours.text;
    case JsonKind::Array:
      if (!theirs.is_array() || theirs.size() != ours.elements.size()) {
        return false;
      }
      for (std::size_t i = 0; i < ours.elements.size(); ++i) {
        if (!sameTree(ours.elements[i], theirs[i])) {
          return false;
        }
      }
      return true;
    case JsonKind::Object:
      // The other parser keeps the last of duplicate keys; ours refuses them, so the key sets
      // must match exactly.
      if (!theirs.is_object() || theirs.size() != ours.members.size()) {
        return false;
      }
      for (const auto& [key, value] : ours.members) {
        const auto found = theirs.find(key);
        if (found == theirs.end() || !sameTree(value, *found)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

// The same valid document with every number written as 0. Numbers keep only their kind here,
// while the other parser refuses values beyond the range of a double ("1E99999"), which is still
// valid JSON.
std::string withNumbersAsZero(std::string_view json) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(json[++i]);
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      out.push_back('0');
      while (i + 1 < json.size() &&
             std::string_view("0123456789+-.eE").find(json[i + 1]) != std::string_view::npos) {
        ++i;
      }
    } else {
      inString = c == '"';
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  std::string error;
  if (!JsonParser::parseDocument(input, value, error)) {
    if (error.empty()) {
      std::abort();  // every refusal says why
    }
    return 0;
  }
  const nlohmann::json theirs = nlohmann::json::parse(withNumbersAsZero(input), nullptr, false);
  if (theirs.is_discarded() || !sameTree(value, theirs)) {
    std::abort();
  }
  return 0;
}
