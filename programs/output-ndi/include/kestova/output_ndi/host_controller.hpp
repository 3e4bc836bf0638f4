#pragma once
// The host's owner of the settings in force and of the adapter runtime, shared by the main thread
// and the control server's thread.
//
// Rules every user can rely on:
// - `mutex` guards every member. The control server holds it for the whole handling of one
//   request; `start` and `stop` take it themselves. It is not recursive: code that holds it calls
//   `startLocked` and the runtime directly, never `start` or `stop`.
// - Runtime start and stop therefore never overlap, whichever thread asks.
// - `lastError` holds the last start or save failure until a successful start or configure.
// - Destruction stops the runtime under the mutex; the control server must be gone by then.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "kestova/output_ndi/adapter_runtime.hpp"
#include "kestova/output_ndi/configuration.hpp"

namespace kestova::output_ndi {

class HostController {
 public:
  // An empty `configPath` means that "configure" changes the settings in memory only.
  HostController(AdapterConfiguration configuration, std::filesystem::path configPath);
  ~HostController();
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  // Locks and calls startLocked.
  bool start(std::string& code, std::string& message);
  // The caller holds `mutex`. True when the adapter runs afterwards; an adapter that already ran
  // gives true with an empty code and the message "adapter is already running". A failure sets
  // `code` (classifyStartError), `message` and `lastError` to the runtime's reason.
  bool startLocked(std::string& code, std::string& message);
  // Locks and stops the runtime.
  void stop();

  std::mutex mutex;
  AdapterConfiguration configuration;
  std::filesystem::path configPath;
  AdapterRuntime runtime;
  std::string lastError;
};

// The code of a start failure from its text: NDI_SENDER_CREATE_FAILED, NDI_RUNTIME_LOAD_FAILED
// or START_FAILED.
std::string classifyStartError(std::string_view error);

}  // namespace kestova::output_ndi
