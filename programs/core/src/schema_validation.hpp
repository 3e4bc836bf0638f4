#pragma once
// The schema checks of configuration version 1, run once the file parsed into a JSON object.

#include <string>
#include <vector>

#include "configuration.hpp"

namespace kestova::core {

// Fills `configuration` from the root object and appends every problem to `errors`, in the
// fixed order of the checks.
void runSchemaChecks(const Json& root, CoreConfiguration& configuration,
                     std::vector<std::string>& errors);

}  // namespace kestova::core
