#pragma once
// The `run` command: own the runtime directory, start and supervise the children, publish the
// state, shut down within the deadlines.

#include <filesystem>

#include "commands.hpp"
#include "configuration.hpp"

namespace kestova::core {

// Called only with a valid configuration and a runtime directory; `programPath` is the Core's
// own absolute path, beside which the managed executables lie. Returns the exit code.
int runCoreCommand(const CommandLine& commandLine, ConfigurationValidationResult& configuration,
                   const std::filesystem::path& programPath);

}  // namespace kestova::core
