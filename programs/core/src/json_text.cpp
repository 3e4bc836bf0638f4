/*
 * Fixes the two JSON layouts; both replace invalid UTF-8, because a strict dump would throw on it.
 */
#include "json_text.hpp"

namespace kestova::core {

std::string serializeDocument(const Json& document) {
  return document.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace) + "\n";
}

std::string serializeEventLine(const Json& event) {
  return event.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace) + "\n";
}

}  // namespace kestova::core
