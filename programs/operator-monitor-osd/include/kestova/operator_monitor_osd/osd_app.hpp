#pragma once
// The OSD application: the run sequence from the command line to the summary.
//
// Rules every user can rely on:
// - A start failure throws std::runtime_error with one of the messages below before the ready
//   event is set; `osdMain` turns every standard exception into its message and "\n" on the
//   error stream and exit code 2. Nothing else is ever written to either standard stream.
// - The ready event is set once, after the window, the placement tick and the pipe thread exist.
// - Two threads: the UI thread runs `run()` (window, placement, paint, close request, summary);
//   the pipe thread reaches it only through posted tasks. The pipe thread is started by `run()`
//   and joined before `run()` returns or throws, and before the object is destroyed.
// - Placement runs on a 50 ms tick, the message loop's wait deadline, so a stream of X events
//   cannot postpone it; the stop event therefore ends the program within one tick.
// - Paints follow new states and exposes; while FTB or DSK is set, the tick also repaints at every
//   change of their 500 ms blink phase, so a steady flag keeps blinking.
// - The program ends when its window is destroyed: by placement (stop or shutdown event set, or
//   the target gone after a close request), by the pipe thread's close, or by the display going
//   away. The summary is written at every such end, then run() returns 0.

#include <atomic>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "kestova/operator_monitor_osd/osd_options.hpp"
#include "kestova/operator_monitor_osd/osd_state.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova::osd {

inline constexpr std::string_view kTargetMissing = "Vuzovera Zavudoz target window does not exist";
inline constexpr std::string_view kEventsFailed = "failed to open OSD lifecycle events";
inline constexpr std::string_view kWindowFailed = "failed to create OSD window";

class OperatorMonitorOsd {
 public:
  // `displayName` empty: DISPLAY.
  explicit OperatorMonitorOsd(OsdOptions options, std::string displayName = {});
  ~OperatorMonitorOsd();
  OperatorMonitorOsd(const OperatorMonitorOsd&) = delete;
  OperatorMonitorOsd& operator=(const OperatorMonitorOsd&) = delete;

  // The whole run; 0 after an orderly end. Throws std::runtime_error for start failures.
  int run();

  const OsdSharedState& shared() const { return shared_; }

 private:
  void messageLoop();
  // Places, shows or hides the panel; paints it when it is shown and the state changed or the
  // blink phase of a set flag turned.
  void updatePlacement(bool stateChanged = false);
  void onStateChanged();
  void paint();
  // WM_DESTROY: the window goes, the shutdown event is set and the message loop ends.
  void destroyWindow();
  void joinPipeThread();

  OsdOptions options_;
  std::string displayName_;
  std::unique_ptr<platform::WindowLoop> loop_;
  std::unique_ptr<platform::OwnWindow> window_;
  platform::NamedEvent readyEvent_;
  std::thread pipeThread_;
  OsdSharedState shared_;
  int fontAscent_ = 0;
  bool shown_ = false;
  bool ended_ = false;
  // An update task is queued on the loop and has not started yet.
  std::atomic<bool> stateChangePosted_{false};
  bool paintedBlinkOn_ = false;  // the FTB/DSK phase of the last paint
};

// The program: parses `arguments` (arguments[0] the program), runs the OSD and returns its exit
// code; a standard exception writes its message and "\n" to `errors` and gives 2.
int osdMain(std::span<const std::string> arguments, std::ostream& errors);

}  // namespace kestova::osd
