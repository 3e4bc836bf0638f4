#pragma once
// The window role: the host application's Fullscreen output window, drawing a test picture at a
// steady rate on absolute deadlines (start + n x period), so the rate does not drift.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "kestova/platform/x11_window.hpp"
#include "options.hpp"
#include "picture.hpp"
#include "schedule.hpp"

namespace kestova::host_stand_in {

class WindowRole {
 public:
  // `out` receives the "window=0x..." lines. The flashes and the actions follow `schedule`, which
  // must outlive the role.
  WindowRole(WindowRoleOptions options, Schedule& schedule, std::FILE* out);
  ~WindowRole();
  WindowRole(const WindowRole&) = delete;
  WindowRole& operator=(const WindowRole&) = delete;

  // Creates the windows on `loop`; false with `error` set when it cannot.
  bool start(platform::WindowLoop& loop, std::string& error);

  // The monotonic time at which tick() has work next.
  std::int64_t nextDeadlineNs() const;
  // Carries out the window actions that are due and draws the picture of the current tick.
  void tick(std::int64_t nowNs);

  // The main window was asked to close (the program then ends, as the host application would).
  bool closeRequested() const { return closeRequested_; }
  // The main window's X id (0 before start), as the host application hands it to the add-on.
  std::uint64_t mainWindowId() const;

 private:
  void announce(const platform::OwnWindow& window, const char* kind);
  void runActions(std::int64_t nowNs);
  std::int64_t tickTimeNs(std::uint64_t tick) const;
  void draw(std::uint64_t tick, bool flash);

  WindowRoleOptions options_;
  Schedule& schedule_;
  std::FILE* out_;
  std::FILE* log_ = nullptr;
  std::unique_ptr<platform::OwnWindow> main_;
  // The second window and the transient child: a plain picture with their title.
  struct Extra {
    std::unique_ptr<platform::OwnWindow> window;
    bool announced = false;
  };
  Extra second_;
  Extra child_;
  Canvas canvas_;
  std::int64_t startNs_ = 0;
  std::uint64_t nextTick_ = 0;
  std::size_t nextAction_ = 0;
  bool mainAnnounced_ = false;
  bool mainGone_ = false;
  bool closeRequested_ = false;
  bool redraw_ = true;  // the picture must be drawn at the next tick even if it did not change
  bool lastFlash_ = false;
};

}  // namespace kestova::host_stand_in
