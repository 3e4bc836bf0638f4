/*
 * Starts and stops the adapter runtime under one mutex, so a start, a stop and destruction cannot
 * overlap. A start turns the stored configuration into adapter options and hands them to the
 * runtime; if that fails, the runtime's error text becomes both the message and the source of the
 * error code.
 */
#include "kestova/output_ndi/host_controller.hpp"

#include <exception>
#include <utility>

namespace kestova::output_ndi {

HostController::HostController(AdapterConfiguration configuration_,
                               std::filesystem::path configPath_)
    : configuration(std::move(configuration_)), configPath(std::move(configPath_)) {}

HostController::~HostController() {
  std::lock_guard<std::mutex> lock(mutex);
  runtime.stop();
}

bool HostController::start(std::string& code, std::string& message) {
  std::lock_guard<std::mutex> lock(mutex);
  return startLocked(code, message);
}

// The caller must already hold the mutex: it is not recursive, so locking it again here would be
// undefined.
bool HostController::startLocked(std::string& code, std::string& message) {
  // Starting a running adapter counts as success, with an empty code; lastError keeps its value.
  if (runtime.isRunning()) {
    code.clear();
    message = "adapter is already running";
    return true;
  }
  std::string error;
  bool started = false;
  try {
    started = runtime.start(toAdapterOptions(configuration), error);
  } catch (const std::exception& failure) {
    // A start that throws (no thread could be made, no memory) is a failed start: the host goes
    // on serving with the adapter stopped instead of ending on an uncaught exception.
    runtime.stop();
    error = std::string("adapter could not be started: ") + failure.what();
    started = false;
  }
  if (!started) {
    code = classifyStartError(error);
    message = error;
    lastError = error;
    return false;
  }
  code.clear();
  message.clear();
  lastError.clear();
  return true;
}

void HostController::stop() {
  std::lock_guard<std::mutex> lock(mutex);
  runtime.stop();
}

std::string classifyStartError(std::string_view error) {
  const auto contains = [error](std::string_view part) {
    return error.find(part) != std::string_view::npos;
  };
  // Tested first, so a text naming both the sender and the runtime is reported as a sender
  // failure.
  if (contains("NDI sender")) {
    return "NDI_SENDER_CREATE_FAILED";
  }
  if (contains("NDI 6 Runtime") || contains("NDI Runtime") || contains("NDIlib_v6_load")) {
    return "NDI_RUNTIME_LOAD_FAILED";
  }
  return "START_FAILED";
}

}  // namespace kestova::output_ndi
