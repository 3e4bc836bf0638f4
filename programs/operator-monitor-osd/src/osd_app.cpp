#include "kestova/operator_monitor_osd/osd_app.hpp"

#include <stdexcept>
#include <utility>

#include "kestova/operator_monitor_osd/osd_icon.hpp"
#include "kestova/operator_monitor_osd/osd_summary.hpp"
#include "kestova/operator_monitor_osd/osd_window.hpp"
#include "kestova/operator_monitor_osd/sideband.hpp"
#include "kestova/platform/clock.hpp"

namespace kestova::osd {

namespace {
// Creating the pipe takes microseconds; this only bounds a pipe thread that cannot run.
constexpr std::int64_t kSidebandReadyWaitMs = 2000;
}  // namespace

OperatorMonitorOsd::OperatorMonitorOsd(OsdOptions options, std::string displayName)
    : options_(std::move(options)), displayName_(std::move(displayName)) {}

OperatorMonitorOsd::~OperatorMonitorOsd() {
  joinPipeThread();
  // The window goes before its loop.
  window_.reset();
}

void OperatorMonitorOsd::joinPipeThread() {
  if (pipeThread_.joinable()) {
    shared_.shutdownEvent.set();
    pipeThread_.join();
  }
}

int OperatorMonitorOsd::run() {
  loop_ = platform::WindowLoop::open(displayName_);
  // Without a display there is no window to overlay either.
  if (!loop_ || !platform::queryTargetWindow(*loop_, options_.targetHwnd).exists) {
    throw std::runtime_error(std::string(kTargetMissing));
  }

  std::uint32_t error = 0;
  auto stop = platform::NamedEvent::open(options_.stopEventName, &error);
  auto ready = platform::NamedEvent::open(options_.readyEventName, &error);
  auto shutdown = platform::LocalEvent::create(platform::EventReset::manual, false, &error);
  if (!stop || !ready || !shutdown) {
    throw std::runtime_error(std::string(kEventsFailed));
  }
  shared_.stopEvent = std::move(*stop);
  readyEvent_ = std::move(*ready);
  shared_.shutdownEvent = std::move(*shutdown);

  // The host's window shows the add-on's icon; a failure changes nothing else.
  const auto icons = osdWindowIcons();
  platform::setWindowIcons(*loop_, options_.targetHwnd, icons);

  platform::OverlaySpec spec;
  spec.title = std::string(kOsdWindowTitle);
  spec.className = std::string(kOsdWindowClass);
  spec.target = options_.targetHwnd;
  spec.x = 0;
  spec.y = 0;
  spec.width = kPanelWidth;
  spec.height = kPanelHeight;
  spec.opacity = kPanelOpacity;
  platform::WindowHandlers handlers;
  handlers.paint = [this] { paint(); };
  handlers.closeRequested = [this] { destroyWindow(); };
  handlers.destroyed = [this] {
    // Destroyed from outside: the same end as our own destroy.
    ended_ = true;
    shared_.shutdownEvent.set();
  };
  window_ = platform::createOverlayWindow(*loop_, spec, std::move(handlers));
  if (!window_) {
    throw std::runtime_error(std::string(kWindowFailed));
  }
  platform::setWindowIcons(*loop_, window_->id(), icons);
  // Opens the panel font once, for every paint of the run.
  fontAscent_ = loop_->measureText(kPanelFont, "REMAIN : ").ascent;

  const platform::LoopPoster poster = loop_->poster();
  // One posted update at a time: it reads the newest state when it runs, so states that arrive
  // meanwhile need no task of their own, and a fast client cannot grow the loop's queue.
  shared_.notifyStateChanged = [this, poster] {
    if (!stateChangePosted_.exchange(true)) {
      poster.post([this] { onStateChanged(); });
    }
  };
  shared_.requestClose = [this, poster] { poster.post([this] { destroyWindow(); }); };
  // std::thread reports a failed start as std::system_error (resource_unavailable_try_again).
  pipeThread_ = std::thread(pipeThreadMain, std::ref(shared_), options_.pipeName);

  // Ready once the sideband pipe exists (or has failed), so the starter's client can connect at
  // once; the bound keeps a stalled pipe thread from withholding ready for ever.
  shared_.waitSidebandTried(kSidebandReadyWaitMs);
  readyEvent_.set();
  messageLoop();

  joinPipeThread();
  writeOsdSummary(options_.summaryPath,
                  formatOsdSummary(shared_.counters.snapshot(), shared_.copyDisplayState()));
  return 0;
}

void OperatorMonitorOsd::messageLoop() {
  std::int64_t nextTick = platform::nowNs() + kPlacementPeriodNs;
  while (!ended_) {
    const auto result = loop_->dispatchUntil(nextTick);
    if (result == platform::WindowLoop::Dispatch::connectionLost) {
      destroyWindow();
      break;
    }
    const std::int64_t now = platform::nowNs();
    if (!ended_ && now >= nextTick) {
      // A late tick is not made up with a burst: the next one is a period after this one.
      nextTick += kPlacementPeriodNs;
      if (nextTick <= now) {
        nextTick = now + kPlacementPeriodNs;
      }
      updatePlacement();
    }
  }
}

void OperatorMonitorOsd::updatePlacement(bool stateChanged) {
  if (ended_) {
    return;
  }
  if (shared_.lifecycleEnded()) {
    destroyWindow();
    return;
  }
  const platform::TargetWindowState target =
      platform::queryTargetWindow(*loop_, options_.targetHwnd);
  if (!target.exists) {
    sendCloseRequest(shared_);
    destroyWindow();
    return;
  }
  const DisplayState state = shared_.copyDisplayState();
  const Placement placement = computePlacement(state.enabled, target);
  if (!placement.show) {
    if (shown_) {
      window_->hide();
      shown_ = false;
    }
    return;
  }
  // Raised at every showing placement: nothing else keeps the panel above a raised target.
  shown_ = platform::showOverlayAt(*loop_, *window_, placement.x, placement.y, placement.width,
                                   placement.height);
  // The FTB/DSK line blinks while a flag is set, also when no new state arrives: painted only on
  // new states, a steady flag would stay in whichever half of its phase the last paint caught,
  // hidden for good half of the time.
  const bool blinkDue = (state.ftbActive || state.dskActive) &&
                        blinkPhaseOn(platform::nowNs()) != paintedBlinkOn_;
  if (shown_ && (stateChanged || blinkDue)) {
    paint();
  }
}

void OperatorMonitorOsd::onStateChanged() {
  stateChangePosted_.store(false);
  // A hidden panel is painted by the expose that its next showing brings.
  updatePlacement(true);
}

void OperatorMonitorOsd::paint() {
  if (ended_ || !window_ || !window_->alive()) {
    return;
  }
  const DisplayState state = shared_.copyDisplayState();
  paintedBlinkOn_ = blinkPhaseOn(platform::nowNs());
  const auto runs =
      layoutPanelText(state, paintedBlinkOn_, fontAscent_,
                      [this](std::string_view text) {
                        return loop_->measureText(kPanelFont, text).width;
                      });
  // No picture: the panel is black under its text.
  window_->present(platform::BgraImageView{}, runs);
  shared_.counters.paintCount.fetch_add(1);
}

void OperatorMonitorOsd::destroyWindow() {
  if (ended_) {
    return;
  }
  ended_ = true;
  if (window_) {
    window_->destroy();
  }
  shared_.shutdownEvent.set();
}

int osdMain(std::span<const std::string> arguments, std::ostream& errors) {
  try {
    OperatorMonitorOsd osd(parseOsdOptions(arguments));
    return osd.run();
  } catch (const std::exception& failure) {
    errors << failure.what() << "\n";
    errors.flush();
    return 2;
  }
}

}  // namespace kestova::osd
