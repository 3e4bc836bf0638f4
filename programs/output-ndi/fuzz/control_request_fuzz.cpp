// Feeds arbitrary request lines to the control protocol of a host whose adapter is stopped and
// which has no file to save to (so "configure" changes the settings in memory only).
//
// Whatever the line holds, the answer must be one valid JSON object (strict UTF-8 included) whose
// first member is "ok", without white space outside strings; a status answer fits a client's line
// reader (refusals may echo a long request back, and only a raw client sends one); a refusal
// leaves the settings in force unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestova/output_ndi/control_pipe.hpp"
#include "kestova/output_ndi/control_protocol.hpp"
#include "kestova/output_ndi/host_controller.hpp"
#include "kestova/platform/process.hpp"

namespace {

using kestova::output_ndi::AdapterConfiguration;
using kestova::output_ndi::HostController;

[[noreturn]] void fault(const char* what, std::string_view response) {
  std::fprintf(stderr, "control request fuzz: %s\n%.*s\n", what,
               static_cast<int>(response.size() > 2000 ? 2000 : response.size()),
               response.data());
  std::abort();
}

AdapterConfiguration initialSettings() {
  AdapterConfiguration settings;
  settings.sourceName = "Fuzz";
  settings.profile = "live";
  settings.endpointOverride = "5000";
  return settings;
}

bool sameSettings(const AdapterConfiguration& a, const AdapterConfiguration& b) {
  return a.sourceName == b.sourceName && a.profile == b.profile &&
         a.runtimeDirectory == b.runtimeDirectory && a.endpointOverride == b.endpointOverride &&
         a.autoStart == b.autoStart && a.verbose == b.verbose;
}

// True when no byte outside a JSON string is white space.
bool compact(std::string_view text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No runtime can be found, so a "start" fails quickly and the adapter stays stopped.
  static const bool environmentSet = [] {
    kestova::platform::setEnvironmentVariable("NDI_RUNTIME_DIR_V6",
                                              "/nonexistent-ndi-runtime-for-fuzzing");
    return true;
  }();
  (void)environmentSet;
  static HostController controller(initialSettings(), {});
  controller.configuration = initialSettings();
  controller.lastError.clear();

  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string response = kestova::output_ndi::handleControlRequest(controller, line);

  if (!nlohmann::json::accept(response)) {
    fault("the response is not valid JSON", response);
  }
  const auto document = nlohmann::ordered_json::parse(response);
  if (!document.is_object() || document.empty() || document.begin().key() != "ok" ||
      !document.begin().value().is_boolean()) {
    fault("the response does not start with a boolean \"ok\"", response);
  }
  if (!compact(response)) {
    fault("the response holds white space", response);
  }
  if (document["ok"].get<bool>() && document["command"] == "status" &&
      response.size() > kestova::output_ndi::kMaxControlLineBytes) {
    fault("the status is longer than a client reads", response);
  }
  if (!document["ok"].get<bool>() && !sameSettings(controller.configuration, initialSettings())) {
    fault("a refused request changed the settings", response);
  }
  if (controller.runtime.isRunning()) {
    controller.runtime.stop();
  }
  return 0;
}
