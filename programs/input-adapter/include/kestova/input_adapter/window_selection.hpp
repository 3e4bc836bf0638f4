#pragma once
// Choosing the one window the Input Adapter captures, and the --list-windows lines.
//
// Both work on a list of candidates that the caller collects: the visible, unowned, titled
// top-level windows in top-most-first order, with their owner process, client size and the
// refresh rate and HDR state of their display (0/1 and false where a display query failed, so one
// odd display never hides the other windows). Collecting them is the job of the X11 window
// listing of the platform layer; this file holds only the rules, so that every case can be tested
// without a display:
//
//   candidates = <X listing, filtered and converted to WindowCandidate>;
//   target = selectTargetWindow(options, std::move(candidates), openProcessProbe);
//   writeWindowList(std::cout, candidates);
//
// A failed step throws std::runtime_error or HResultError with the texts the program prints after
// "Input Adapter error: ".

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kestova/common/frame_rate.hpp"
#include "kestova/input_adapter/options.hpp"

namespace poc {

struct ClientRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct WindowCandidate {
  std::uint64_t hwnd = 0;                  // the X window id
  std::uint32_t processId = 0;             // owner process; 0 when it cannot be found
  std::uint32_t loadSampleProcessId = 0;   // set on selection: audioPid, else processId
  std::u16string title;                    // never empty
  ClientRect clientRect;                   // client coordinates: left = top = 0
  FrameRate displayRefresh{0, 1};          // 0/1 when it could not be determined
  bool advancedColorEnabled = false;       // HDR on the window's display
};

// Client width and height; computed in 64 bits so that no rectangle can wrap.
std::int64_t clientWidth(const WindowCandidate& candidate);
std::int64_t clientHeight(const WindowCandidate& candidate);

// Opens the process with this id for a moment (limited query and wait access) and closes it
// again: 0 when that worked, otherwise the Win32-equivalent code of the failure (87 for a process
// that does not exist, 5 for one that may not be opened).
using ProcessProbe = std::function<std::uint32_t(std::uint32_t processId)>;

// Filters the candidates by --hwnd, --window-pid and --title-contains (an exact, case-sensitive
// part of the title; an empty text matches every title), requires exactly one match of exactly
// 1920x1080 on an SDR display, and opens its load-sample process through `probe`. Returns that
// candidate with loadSampleProcessId filled in.
WindowCandidate selectTargetWindow(const InputAdapterOptions& options,
                                   std::vector<WindowCandidate> candidates,
                                   const ProcessProbe& probe);

// One --list-windows line without its line feed:
// HWND=0x<lower-case hex> PID=<n> CLIENT=<w>x<h> REFRESH=<n>/<d> TITLE="<title in UTF-8>".
// A title that is not valid UTF-16 is written with U+FFFD in place of the broken units, so that one
// foreign window cannot end the listing of all the others.
std::string formatWindowListLine(const WindowCandidate& candidate);

// Every candidate's line, in order, each ended by a line feed; nothing for an empty list.
void writeWindowList(std::ostream& out, const std::vector<WindowCandidate>& candidates);

}  // namespace poc
