// A configuration file may hold anything: reading it must never crash, and the file the program
// writes from what it read must read back as the same settings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestova/output_ndi/configuration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::output_ndi;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  AdapterConfiguration configuration;
  std::string code;
  std::string message;
  if (!parseConfigurationText(input, configuration, code, message)) {
    if (code.empty() || message.empty()) {
      std::abort();
    }
    return 0;
  }
  const std::string written = serializeConfiguration(configuration);
  AdapterConfiguration again;
  if (!parseConfigurationText(written, again, code, message) ||
      again.sourceName != configuration.sourceName || again.profile != configuration.profile ||
      again.runtimeDirectory != configuration.runtimeDirectory ||
      again.endpointOverride != configuration.endpointOverride ||
      again.autoStart != configuration.autoStart || again.verbose != configuration.verbose ||
      serializeConfiguration(again) != written) {
    std::abort();
  }
  // The configure request built from it is a request the host's reader accepts.
  JsonValue request;
  if (!JsonParser::parseDocument(buildConfigureRequest(configuration), request, message) ||
      !request.isObject()) {
    std::abort();
  }
  return 0;
}
