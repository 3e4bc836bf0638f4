#pragma once
// Finding the presenter's window the way any other X client would: by its title in the display's
// listing of top-level windows.

#include <optional>
#include <string>

#include "kestova/platform/x11_window.hpp"

namespace media_poc::testing {

// The first top-level window on `display` titled `title` (UTF-8); none when there is none yet.
inline std::optional<kestova::platform::TopLevelWindow> findWindow(const std::string& display,
                                                                   const std::string& title) {
  for (const auto& window : kestova::platform::listTopLevelWindows(display).windows) {
    if (window.title == title) {
      return window;
    }
  }
  return std::nullopt;
}

}  // namespace media_poc::testing
