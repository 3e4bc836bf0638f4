#include "kestova/output_ndi/adapter_program.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "kestova/output_ndi/configuration.hpp"
#include "kestova/output_ndi/console_output.hpp"
#include "kestova/output_ndi/control_pipe.hpp"
#include "kestova/output_ndi/host_controller.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/stop_signal.hpp"

namespace kestova::output_ndi {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitPipe = 3;
constexpr int kExitRefused = 4;

void writeCodeLine(const std::string& code, const std::string& message) {
  writeErrorLine(code + ": " + message);
}

// Waits for a stop signal or the end of the run, without polling: the stop handlers wake the wait.
void waitForEndOfRun(std::uint32_t runSeconds) {
  if (runSeconds == 0) {
    while (!platform::waitForStopSignal(-1)) {
    }
    return;
  }
  const std::int64_t endNs =
      platform::nowNs() + static_cast<std::int64_t>(runSeconds) * 1'000'000'000;
  for (;;) {
    const std::int64_t leftNs = endNs - platform::nowNs();
    if (leftNs <= 0 || platform::waitForStopSignal((leftNs + 999'999) / 1'000'000)) {
      return;
    }
  }
}

// Loads the file that --config names; `use` names what needs it in the line written when there
// is none. False, with the error line written, when there is none or it does not load.
bool loadNamedConfiguration(const CommandLineOptions& options, std::string_view use,
                            AdapterConfiguration& configuration) {
  if (options.configPath.empty()) {
    writeErrorLine("MISSING_CONFIG: " + std::string(use) + " requires --config <path>");
    return false;
  }
  std::string code;
  std::string message;
  if (!loadConfigurationFile(options.configPath, configuration, code, message)) {
    writeCodeLine(code, message);
    return false;
  }
  return true;
}

}  // namespace

int runHost(const CommandLineOptions& options) {
  // Only the host takes the stop signals: a client keeps the default action, so Ctrl+C ends one
  // that waits for an answer.
  platform::installStopSignalHandlers(platform::StopEvents::all);
  // Before any thread runs: frame buffers are made by the input thread and freed by the sender.
  platform::keepLargeBuffersResident(kResidentHeapBytes);
  AdapterConfiguration configuration;
  if (!loadNamedConfiguration(options, "normal startup", configuration)) {
    return kExitUsage;
  }
  HostController controller(configuration, options.configPath);
  ControlServer server(controller);
  std::string error;
  if (!server.start(error)) {
    writeErrorLine("CONTROL_PIPE_START_FAILED: " + error);
    return kExitPipe;
  }
  if (configuration.autoStart) {
    // Threads the runtime starts here leave the stop signals to this thread.
    platform::StopSignalBlock block;
    std::string code;
    std::string message;
    if (!controller.start(code, message)) {
      // The host keeps serving with the adapter stopped; "status" shows the reason.
      writeCodeLine(code, message);
    }
  }
  if (!platform::stopSignalled()) {
    waitForEndOfRun(options.runSeconds);
  }
  // No request can arrive while the adapter is being stopped.
  server.stop();
  controller.stop();
  return kExitOk;
}

int runClientCommand(const CommandLineOptions& options) {
  std::string request;
  const std::string& command = options.command;
  if (command == "status" || command == "start" || command == "stop") {
    if (!options.configPath.empty()) {
      writeErrorLine("CONFIG_NOT_ALLOWED: --config is only used with configure");
      return kExitUsage;
    }
    // The word is one of the three above, so it needs no escaping.
    request = "{\"command\":\"" + command + "\"}";
  } else if (command == "configure") {
    AdapterConfiguration configuration;
    if (!loadNamedConfiguration(options, "configure", configuration)) {
      return kExitUsage;
    }
    request = buildConfigureRequest(configuration);
  } else {
    writeErrorLine("INVALID_COMMAND: command must be status, start, stop, or configure");
    return kExitUsage;
  }
  std::string response;
  std::string error;
  if (!sendControlRequest(request, response, error)) {
    writeErrorLine("CONTROL_PIPE_UNAVAILABLE: " + error);
    return kExitPipe;
  }
  writeOutputLine(response);
  return response.find("\"ok\":true") != std::string::npos ? kExitOk : kExitRefused;
}

int runAdapterProgram(std::span<const std::string> arguments) {
  const CommandLineOptions options = parseArguments(arguments);
  // Help first: an error found after "--help" does not hide the usage text.
  if (options.help) {
    writeOutputLine(usageText());
    return kExitOk;
  }
  if (!options.error.empty()) {
    writeErrorLine("INVALID_ARGUMENT: " + options.error);
    return kExitUsage;
  }
  if (!options.command.empty()) {
    if (options.runSeconds != 0) {
      writeErrorLine("INVALID_ARGUMENT: --run-seconds is only valid in host mode");
      return kExitUsage;
    }
    return runClientCommand(options);
  }
  return runHost(options);
}

}  // namespace kestova::output_ndi
