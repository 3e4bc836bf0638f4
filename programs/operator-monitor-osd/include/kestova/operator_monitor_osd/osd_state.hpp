#pragma once
// What the OSD shows, its counters, and the state its two threads share.
//
// Rules every user can rely on:
// - Two threads meet here: the UI thread (window, placement, paint, close request, summary) and
//   the sideband pipe thread. `displayMutex` guards `displayState`; `clientMutex` guards
//   `clientPipe` and `clientSerial` and every write to the client. The two are never held
//   together, and neither is held across a call back into the UI loop.
// - The pipe thread reaches the UI only through the two notifications (`notifyStateChanged`,
//   `requestClose`), which post to the UI loop and return at once; they are set before the pipe
//   thread starts and never changed while it runs.
// - `clientPipe` points at the connection the pipe thread owns, and only while that connection is
//   open: the pipe thread clears it under `clientMutex` before it closes the connection, so a
//   late write from the UI thread can never reach a later client or an unrelated descriptor that
//   took the same number.
// - `stopEvent` and `shutdownEvent` are owned here and opened by the application before the pipe
//   thread starts; either one set ends the pipe thread promptly. An event that is not valid (in
//   tests that run without one) is simply not waited on.
// - Counters only ever rise, by atomic increments; the revision of `displayState` is never reset
//   while the program runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"

namespace kestova::osd {

// The remain text's colour. The numeric values are those the summary and tests speak of.
enum class RemainColor : std::uint8_t { green = 0, orange = 1, red = 2, white = 3 };

// The colour word of the sideband ("green", ...); "orange" for a value outside the four.
std::string_view remainColorName(RemainColor color);

struct DisplayState {
  std::uint64_t revision = 0;
  bool enabled = false;
  std::string remain;
  std::string duration;
  std::string startMode;
  std::string endMode;
  RemainColor remainColor = RemainColor::orange;
  bool ftbActive = false;
  bool dskActive = false;

  bool operator==(const DisplayState&) const = default;
};

// A plain copy of the counters, in their summary order.
struct OsdCounterValues {
  std::uint64_t receivedStates = 0;
  std::uint64_t invalidStates = 0;
  std::uint64_t staleStates = 0;
  std::uint64_t connections = 0;
  std::uint64_t pipeErrors = 0;
  std::uint64_t closeRequests = 0;
  std::uint64_t closeRequestsSent = 0;
  std::uint64_t closeRequestsFailed = 0;
  std::uint64_t paintCount = 0;
  std::uint64_t ftbActiveStates = 0;
  std::uint64_t dskActiveStates = 0;
  // Clients dropped because they stopped in the middle of a line for 2 s.
  std::uint64_t stalledConnections = 0;

  bool operator==(const OsdCounterValues&) const = default;
};

struct OsdCounters {
  std::atomic<std::uint64_t> receivedStates{0};
  std::atomic<std::uint64_t> invalidStates{0};
  std::atomic<std::uint64_t> staleStates{0};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> pipeErrors{0};
  std::atomic<std::uint64_t> closeRequests{0};
  std::atomic<std::uint64_t> closeRequestsSent{0};
  std::atomic<std::uint64_t> closeRequestsFailed{0};
  std::atomic<std::uint64_t> paintCount{0};
  std::atomic<std::uint64_t> ftbActiveStates{0};
  std::atomic<std::uint64_t> dskActiveStates{0};
  std::atomic<std::uint64_t> stalledConnections{0};

  // Each counter read once; counters that move meanwhile may be seen at different moments.
  OsdCounterValues snapshot() const;
};

struct OsdSharedState {
  // Set by the host that started the OSD; opened, never created, by the application.
  platform::NamedEvent stopEvent;
  // The OSD's own end: set when the window is destroyed. Its descriptor is also the cancel
  // descriptor of every blocking pipe call of the pipe thread and of the close request.
  platform::LocalEvent shutdownEvent;

  mutable std::mutex displayMutex;
  DisplayState displayState;

  std::mutex clientMutex;
  // The connected client, or null. Written only by the pipe thread, under clientMutex.
  platform::PipeConnection* clientPipe = nullptr;
  // Rises with every accepted client (under clientMutex), so a writer can tell whether the
  // client it wrote to earlier is still the one connected.
  std::uint64_t clientSerial = 0;

  OsdCounters counters;

  // WM_APP_STATE_CHANGED: the pipe thread changed displayState. Posts to the UI loop.
  std::function<void()> notifyStateChanged;
  // WM_CLOSE: the pipe thread failed; the OSD ends. Posts to the UI loop.
  std::function<void()> requestClose;

  // displayState, copied under displayMutex.
  DisplayState copyDisplayState() const;

  // True when stopEvent or shutdownEvent is set (without waiting). Both are manual-reset events,
  // so looking does not consume them.
  bool lifecycleEnded();

  // The pipe thread has made its first attempt at the sideband server (or has ended). The OSD
  // announces itself ready only then, so a client that connects at once finds the pipe.
  void markSidebandTried();
  // Waits for markSidebandTried, at most `timeoutMs`; true when it happened.
  bool waitSidebandTried(std::int64_t timeoutMs);

 private:
  std::mutex sidebandTriedMutex_;
  std::condition_variable sidebandTriedChanged_;
  bool sidebandTried_ = false;
};

}  // namespace kestova::osd
