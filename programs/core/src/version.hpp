/*
 * Holds the version text as one constant for every includer.
 */
#pragma once

namespace kestova::core {

inline constexpr const char* kCoreVersion = "1.1.0-dev";

}  // namespace kestova::core
