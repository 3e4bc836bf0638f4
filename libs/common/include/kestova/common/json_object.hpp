#pragma once
// Reading one JSON object from a line of a local protocol, with every member name in each object
// (at any depth) given once. The JSON library keeps one value per name, so a doubled member would
// let a second value slip past a check that counted or read the first; such text is refused.
//
// Header-only so that only the programs that read JSON depend on the JSON library (link
// kestova::common_json). The caller supplies its own failures: how a doubled name and a value
// that is no object are reported belongs to each protocol. The library's own parse errors
// (nlohmann::json::exception) pass through unchanged.

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestova::common {

// Parses `text` as one JSON object. `duplicateName()` is called when an object repeats a member
// name and `notObject()` when the top-level value is no object; both must throw (a return is
// answered with std::logic_error, so a caller's mistake can never let the text through). `Json`
// is the caller's document type (nlohmann::json or nlohmann::ordered_json).
template <typename Json, typename DuplicateName, typename NotObject>
Json parseJsonObjectUniqueNames(const std::string& text, DuplicateName&& duplicateName,
                                NotObject&& notObject) {
  std::vector<std::set<std::string>> names;  // one set per object being read, innermost last
  auto callback = [&names, &duplicateName](int, typename Json::parse_event_t event, Json& parsed) {
    using Event = typename Json::parse_event_t;
    if (event == Event::object_start) {
      names.emplace_back();
    } else if (event == Event::object_end) {
      if (!names.empty()) names.pop_back();
    } else if (event == Event::key && !names.empty()) {
      if (!names.back().insert(parsed.template get<std::string>()).second) {
        duplicateName();
        throw std::logic_error("duplicate member name not refused");
      }
    }
    return true;
  };
  Json value = Json::parse(text, callback, /*allow_exceptions=*/true);
  if (!value.is_object()) {
    notObject();
    throw std::logic_error("non-object JSON value not refused");
  }
  return value;
}

}  // namespace kestova::common
