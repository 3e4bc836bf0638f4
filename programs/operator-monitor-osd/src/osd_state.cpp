/*
 * Gives the OSD's threads their access to shared state: atomic counters, a display state guarded
 * by a mutex, the lifecycle events, and a flag saying that the sideband has been tried. The
 * sideband thread sets that flag whether or not it could listen, so a waiter is released in either
 * case.
 */
#include "kestova/operator_monitor_osd/osd_state.hpp"

#include <chrono>

namespace kestova::osd {

std::string_view remainColorName(RemainColor color) {
  switch (color) {
    case RemainColor::green: return "green";
    case RemainColor::orange: return "orange";
    case RemainColor::red: return "red";
    case RemainColor::white: return "white";
  }
  // Reached only by a value outside the enumerators; remainRgb falls back to orange too.
  return "orange";
}

// Each counter is loaded on its own, so while states still arrive the values may come from
// slightly different moments.
OsdCounterValues OsdCounters::snapshot() const {
  OsdCounterValues values;
  values.receivedStates = receivedStates.load();
  values.invalidStates = invalidStates.load();
  values.staleStates = staleStates.load();
  values.connections = connections.load();
  values.pipeErrors = pipeErrors.load();
  values.closeRequests = closeRequests.load();
  values.closeRequestsSent = closeRequestsSent.load();
  values.closeRequestsFailed = closeRequestsFailed.load();
  values.paintCount = paintCount.load();
  values.ftbActiveStates = ftbActiveStates.load();
  values.dskActiveStates = dskActiveStates.load();
  values.stalledConnections = stalledConnections.load();
  return values;
}

DisplayState OsdSharedState::copyDisplayState() const {
  std::lock_guard<std::mutex> lock(displayMutex);
  return displayState;
}

bool OsdSharedState::lifecycleEnded() {
  // Both sides are looked at every time: an error in one test must not hide the other event.
  const bool stopped = stopEvent.valid() && stopEvent.test();
  const bool shutDown = shutdownEvent.valid() && shutdownEvent.test();
  return stopped || shutDown;
}

void OsdSharedState::markSidebandTried() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard<std::mutex> lock(sidebandTriedMutex_);
    sidebandTried_ = true;
  }
  sidebandTriedChanged_.notify_all();
}

bool OsdSharedState::waitSidebandTried(std::int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(sidebandTriedMutex_);
  // The predicate covers both a flag set before the call and spurious wake-ups; false means the
  // flag was still unset at the timeout.
  return sidebandTriedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [this] { return sidebandTried_; });
}

}  // namespace kestova::osd
