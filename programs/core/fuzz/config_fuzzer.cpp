// Arbitrary bytes as a configuration file: loading and validation must always give a result
// (never crash, hang or throw), the error list stays within its cap, and a configuration that
// validates has the model the checks promise.

#include <cstddef>
#include <cstdint>
#include <string>

#include "configuration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result =
      kestova::core::validateConfigurationText(std::string(reinterpret_cast<const char*>(data), size));
  if (result.errors.size() > kestova::core::kMaxValidationErrors) {
    __builtin_trap();
  }
  if (result.errors.empty()) {
    const auto& cfg = result.configuration;
    if (cfg.schemaVersion != 1 || cfg.profiles.size() != 2 || cfg.consumers.empty() ||
        cfg.statePath.empty() || cfg.statePath == cfg.diagnosticsPath) {
      __builtin_trap();
    }
  }
  return 0;
}
