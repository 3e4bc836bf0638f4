#pragma once
// How the Core writes JSON: documents with keys in ascending byte order, two-space indentation
// and one final line feed; events as compact single lines. Text that is not valid UTF-8 (paths
// on Linux may hold any bytes) is written with U+FFFD in place of each invalid sequence, so every
// document and line is valid JSON.

#include <string>

#include "configuration.hpp"

namespace kestova::core {

std::string serializeDocument(const Json& document);
std::string serializeEventLine(const Json& event);

}  // namespace kestova::core
