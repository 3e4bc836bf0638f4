#pragma once
// The external stop event of the add-on host's worker contract: a named event that ends the run
// when it is set. A thread waits on it and on a private event of its own, so `stop` can end the
// wait at any moment without the thread ever polling.

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "kestova/platform/named_event.hpp"

namespace poc {

class StopEventWatcher {
 public:
  StopEventWatcher() = default;
  ~StopEventWatcher();
  StopEventWatcher(const StopEventWatcher&) = delete;
  StopEventWatcher& operator=(const StopEventWatcher&) = delete;

  // Does nothing for an empty name. Opens the existing event (it is only waited on, never set)
  // and starts the thread that sets `stopFlag` once the event is set. Throws
  // std::invalid_argument "external stop watcher requires a signal" without a flag, and
  // HResultError "OpenEventW(Input Adapter stop event)" when the event cannot be opened. A watch
  // that is still running ends first, so a second start replaces it.
  void start(const std::u16string& eventName, std::atomic<bool>* stopFlag);
  // Ends the thread and closes the events. Idempotent.
  void stop();

 private:
  std::optional<kestova::platform::NamedEvent> external_;
  std::optional<kestova::platform::LocalEvent> private_;
  std::thread thread_;
};

}  // namespace poc
