/*
 * Opens the main window and up to two extra ones, then redraws the main one on a fixed grid of
 * ticks. After start() has set the time of tick 0, nextDeadlineNs() says when something is due
 * next, and tick() polls the schedule, runs due window actions and draws at most one picture.
 * Window events mostly just set flags that tick() reads later. Pictures are drawn into one reused
 * canvas and presented with the frame number as text; those that were shown go to the optional
 * log.
 */
#include "window_role.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kestova/platform/clock.hpp"

namespace kestova::host_stand_in {

namespace {

// Left open at the end: draw() appends the pixel size for the current window size.
constexpr const char* kDigitsFont = "DejaVu Sans Mono:bold:pixelsize=";
constexpr const char* kCaptionFont = "DejaVu Sans:pixelsize=22";

}  // namespace

WindowRole::WindowRole(WindowRoleOptions options, Schedule& schedule, std::FILE* out)
    : options_(std::move(options)), schedule_(schedule), out_(out) {}

WindowRole::~WindowRole() {
  if (log_ != nullptr) {
    std::fclose(log_);
  }
}

void WindowRole::announce(const platform::OwnWindow& window, const char* kind) {
  std::fprintf(out_, "window=0x%llx kind=%s\n", static_cast<unsigned long long>(window.id()),
               kind);
  std::fflush(out_);
}

std::uint64_t WindowRole::mainWindowId() const {
  return main_ ? main_->id() : 0;
}

bool WindowRole::start(platform::WindowLoop& loop, std::string& error) {
  if (!options_.logPath.empty()) {
    log_ = std::fopen(options_.logPath.c_str(), "w");
    if (log_ == nullptr) {
      error = "cannot write the frame log " + options_.logPath;
      return false;
    }
  }
  platform::WindowSpec spec;
  spec.title = options_.title;
  spec.className = "talovin2-host-stand-in";
  spec.x = options_.x;
  spec.y = options_.y;
  spec.width = static_cast<std::uint32_t>(options_.width);
  spec.height = static_cast<std::uint32_t>(options_.height);
  spec.visible = !options_.hidden;
  platform::WindowHandlers handlers;
  handlers.closeRequested = [this] { closeRequested_ = true; };
  handlers.mapped = [this](bool mapped) {
    // Announced at the first mapping only; a later hide and show must not print the window again.
    if (mapped && !mainAnnounced_) {
      mainAnnounced_ = true;
      announce(*main_, "main");
    }
    // The "or" keeps a redraw that is already pending when the window is unmapped.
    redraw_ = redraw_ || mapped;
  };
  handlers.resized = [this](std::uint32_t, std::uint32_t) { redraw_ = true; };
  handlers.destroyed = [this] { mainGone_ = true; };
  main_ = loop.createWindow(spec, handlers);
  if (!main_) {
    error = "cannot create the window";
    return false;
  }
  // A hidden window may never be mapped, so it is announced here. Setting the flag first keeps a
  // later map action from announcing it twice.
  if (options_.hidden) {
    mainAnnounced_ = true;
    announce(*main_, "main");
  }
  canvas_.resize(options_.width, options_.height);

  // The extra windows show a plain picture with their title; the window itself repaints it.
  const auto makeExtra = [&](const platform::WindowSpec& extra, const char* kind,
                             Extra& slot) {
    platform::WindowHandlers extraHandlers;
    // Events arrive only while the loop dispatches, after `slot.window` is set.
    extraHandlers.mapped = [this, &slot, kind](bool mapped) {
      if (mapped && !slot.announced && slot.window) {
        slot.announced = true;
        announce(*slot.window, kind);
      }
    };
    slot.window = loop.createWindow(extra, extraHandlers);
    if (!slot.window) {
      return false;
    }
    Canvas picture;
    picture.resize(static_cast<int>(extra.width), static_cast<int>(extra.height));
    drawSolid(picture, {64, 64, 96});
    platform::TextRun caption;
    caption.text = extra.title;
    caption.font = kCaptionFont;
    caption.x = 12;
    caption.y = 36;
    slot.window->present({picture.pixels.data(), static_cast<std::uint32_t>(picture.width),
                          static_cast<std::uint32_t>(picture.height),
                          static_cast<std::uint32_t>(picture.stride)},
                         {&caption, 1});
    return true;
  };
  if (options_.secondTitle) {
    platform::WindowSpec extra = spec;
    extra.title = *options_.secondTitle;
    extra.visible = true;
    if (!makeExtra(extra, "second", second_)) {
      error = "cannot create the second window";
      return false;
    }
  }
  if (options_.transientChild) {
    platform::WindowSpec extra;
    extra.title = options_.title + " (child)";
    extra.className = spec.className;
    // Top right, clear of the frame number's digits and code.
    extra.x = options_.x + std::max(0, options_.width - 384);
    extra.y = options_.y + 64;
    // Together with the 384 above, this leaves 64 pixels free at the right: in a window 1920 wide,
    // the child covers 1536 to 1856.
    extra.width = 320;
    extra.height = 240;
    extra.transientFor = main_->id();
    if (!makeExtra(extra, "child", child_)) {
      error = "cannot create the transient child window";
      return false;
    }
  }
  // The main window stays above the second one, and the child above the main one, as a host
  // application's dialog would.
  if (!options_.hidden && second_.window) {
    main_->show();
  }
  if (child_.window && !options_.hidden) {
    child_.window->show();
  }
  // Taken last, so the time spent creating windows uses up no ticks.
  startNs_ = platform::nowNs();
  return true;
}

// Counts from the start and multiplies before dividing, so rounding does not build up: at
// 60000/1001, tick 1 falls at 16683333 ns and tick 60000 at exactly 1001 s. The numerator must not
// be zero.
std::int64_t WindowRole::tickTimeNs(std::uint64_t tick) const {
  // 128-bit: tick x 1e9 x denominator outgrows 64 bits after a few weeks at 60000/1001.
  const unsigned __int128 offset = static_cast<unsigned __int128>(tick) * 1'000'000'000u *
                                   options_.rateDenominator / options_.rateNumerator;
  return startNs_ + static_cast<std::int64_t>(offset);
}

std::int64_t WindowRole::nextDeadlineNs() const {
  std::int64_t deadline = tickTimeNs(nextTick_);
  const std::optional<std::int64_t> scheduleStart = schedule_.startNs();
  // An action between two ticks brings the deadline forward. Until the schedule has begun, only
  // the ticks count, and they also keep the poll for its file going.
  if (scheduleStart && nextAction_ < options_.actions.size()) {
    deadline = std::min(deadline, *scheduleStart + options_.actions[nextAction_].atNs);
  }
  return deadline;
}

void WindowRole::runActions(std::int64_t nowNs) {
  const std::optional<std::int64_t> scheduleStart = schedule_.startNs();
  if (!scheduleStart) {
    return;
  }
  // Runs everything that is due, in list order. The list has to be sorted by time, because an
  // early action placed behind a later one waits for it.
  while (nextAction_ < options_.actions.size() &&
         *scheduleStart + options_.actions[nextAction_].atNs <= nowNs) {
    const WindowAction& action = options_.actions[nextAction_++];
    // Actions are used up even when the window is gone; otherwise the overdue one would hold
    // nextDeadlineNs() in the past.
    if (!main_ || mainGone_) {
      continue;
    }
    switch (action.kind) {
      case WindowAction::Kind::resize:
        main_->resize(static_cast<std::uint32_t>(action.width),
                      static_cast<std::uint32_t>(action.height));
        break;
      case WindowAction::Kind::unmap:
        main_->hide();
        break;
      case WindowAction::Kind::map:
        main_->show();
        break;
      case WindowAction::Kind::destroy:
        main_->destroy();
        // Set here without waiting for the destroyed event, so the rest of this loop and the tick
        // around it leave the window alone.
        mainGone_ = true;
        break;
    }
  }
}

void WindowRole::draw(std::uint64_t tick, bool flash) {
  const int width = static_cast<int>(main_->width());
  const int height = static_cast<int>(main_->height());
  if (canvas_.width != width || canvas_.height != height) {
    canvas_.resize(width, height);
  }
  // The frame number is the tick number, so skipped ticks show up as gaps in the digits and the
  // log. It wraps after 2^32 ticks.
  const auto frame = static_cast<std::uint32_t>(tick);
  std::vector<platform::TextRun> texts;
  switch (options_.picture) {
    case WindowRoleOptions::Picture::pattern:
    case WindowRoleOptions::Picture::still: {
      const std::uint32_t shown =
          options_.picture == WindowRoleOptions::Picture::still ? 0 : frame;
      drawPattern(canvas_, shown);
      const DigitsPlace place = digitsPlace(width, height);
      platform::TextRun digits;
      digits.text = std::to_string(shown);
      digits.font = kDigitsFont + std::to_string(place.pixelSize);
      digits.x = place.x;
      digits.y = place.y;
      texts.push_back(std::move(digits));
      break;
    }
    case WindowRoleOptions::Picture::solid:
      drawSolid(canvas_, options_.solid);
      break;
  }
  if (flash) {
    // The area is present here, because tick() reports a flash only when one is set.
    drawFlash(canvas_, *options_.flashArea);
  }
  const bool shown = main_->present({canvas_.pixels.data(), static_cast<std::uint32_t>(width),
                                     static_cast<std::uint32_t>(height),
                                     static_cast<std::uint32_t>(canvas_.stride)},
                                    texts);
  // Read after present() returned, so the logged time includes drawing and handing over the
  // picture.
  const std::int64_t drawnNs = platform::nowNs();
  if (shown && log_ != nullptr) {
    std::fprintf(log_, "frame=%u drawn_ns=%lld%s\n", frame, static_cast<long long>(drawnNs),
                 flash ? " flash=1" : "");
    std::fflush(log_);
  }
}

void WindowRole::tick(std::int64_t nowNs) {
  // Polled before the actions, so a schedule that begins now can run its actions at time 0 in the
  // same call.
  schedule_.poll(nowNs);
  runActions(nowNs);
  if (nowNs < tickTimeNs(nextTick_)) {
    return;
  }
  const std::uint64_t tick = nextTick_;
  // The next tick is the first one still ahead: a late wake-up skips ticks instead of drawing a
  // burst to catch up.
  do {
    // At 50 ticks a second, waking at 70 ms with tick 1 (20 ms) due draws tick 1 and moves on to
    // tick 4 (80 ms).
    ++nextTick_;
  } while (tickTimeNs(nextTick_) <= nowNs);
  // Checked after the counter has moved, so the grid keeps running while the window is unmapped. A
  // pending redraw stays set.
  if (!main_ || mainGone_ || !main_->mapped()) {
    return;
  }
  // Judged at the tick's planned time, not at the wake-up, so a late wake-up doesn't change which
  // frame numbers carry the flash.
  const bool flash = options_.flashArea.has_value() && schedule_.flashAt(tickTimeNs(tick));
  // The pattern changes with each tick; the other pictures are drawn again only when a flash
  // starts or ends, or a redraw is pending.
  const bool changes = options_.picture == WindowRoleOptions::Picture::pattern ||
                       flash != lastFlash_ || redraw_;
  if (!changes) {
    return;
  }
  redraw_ = false;
  lastFlash_ = flash;
  draw(tick, flash);
}

}  // namespace kestova::host_stand_in
