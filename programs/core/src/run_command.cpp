#include "run_command.hpp"

#include <iostream>

namespace kestova::core {

int runCoreCommand(const CommandLine& /*commandLine*/,
                   ConfigurationValidationResult& /*configuration*/,
                   const std::filesystem::path& /*programPath*/) {
  // The supervision of the managed processes is not part of this build yet.
  std::cerr << "kestova-core: run is not available in this build\n";
  return 3;
}

}  // namespace kestova::core
