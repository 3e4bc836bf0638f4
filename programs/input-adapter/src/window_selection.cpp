/*
 * Picks the one window that the options describe out of a candidate list and refuses it unless it
 * can be captured; it also prints candidates as text lines. Selection filters first, then demands
 * exactly one match, then checks client size, colour mode and finally the audio process. That
 * order decides which exception a caller sees when several things are wrong. The size helpers feed
 * both the check and the listing.
 */
#include "kestova/input_adapter/window_selection.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "kestova/common/hresult.hpp"
#include "kestova/common/text.hpp"

namespace poc {

namespace {

// An unset option accepts every window, and the options that are set must all hold. The title test
// is a case-sensitive substring search.
bool matches(const InputAdapterOptions& options, const WindowCandidate& candidate) {
  if (options.hwnd.has_value() && candidate.hwnd != *options.hwnd) {
    return false;
  }
  if (options.windowPid.has_value() && candidate.processId != *options.windowPid) {
    return false;
  }
  if (options.titleContains.has_value() &&
      candidate.title.find(*options.titleContains) == std::u16string::npos) {
    return false;
  }
  return true;
}

}  // namespace

std::int64_t clientWidth(const WindowCandidate& candidate) {
  // The left operand is widened before the subtraction, so the difference is computed in 64 bits.
  return std::int64_t{candidate.clientRect.right} - candidate.clientRect.left;
}

std::int64_t clientHeight(const WindowCandidate& candidate) {
  return std::int64_t{candidate.clientRect.bottom} - candidate.clientRect.top;
}

WindowCandidate selectTargetWindow(const InputAdapterOptions& options,
                                   std::vector<WindowCandidate> candidates,
                                   const ProcessProbe& probe) {
  std::vector<WindowCandidate> kept;
  for (WindowCandidate& candidate : candidates) {
    if (matches(options, candidate)) {
      // An audio PID of 0 stands for "not given", so the window's own process is probed instead.
      // This must be set before the candidate is moved into the kept list.
      candidate.loadSampleProcessId =
          options.audioPid != 0 ? options.audioPid : candidate.processId;
      kept.push_back(std::move(candidate));
    }
  }
  if (kept.empty()) {
    throw std::runtime_error("Fullscreen window was not found");
  }
  if (kept.size() > 1) {
    throw std::runtime_error("window selector is ambiguous (" + std::to_string(kept.size()) +
                             " matches); pass --hwnd");
  }
  WindowCandidate& target = kept.front();
  const std::int64_t width = clientWidth(target);
  const std::int64_t height = clientHeight(target);
  if (width != 1920 || height != 1080) {
    throw std::runtime_error("Fullscreen client area must be exactly 1920x1080, got " +
                             std::to_string(width) + "x" + std::to_string(height));
  }
  if (target.advancedColorEnabled) {
    throw std::runtime_error(
        "Windows Advanced Color/HDR is enabled on the target display; the SDR Rec.709 Input "
        "Adapter refuses this input");
  }
  const std::uint32_t code = probe(target.loadSampleProcessId);
  if (code != 0) {
    throw HResultError(hresultFromWin32(code), "OpenProcess(audio PID)");
  }
  // The target is a reference into the local vector, so without the explicit move the return would
  // copy it.
  return std::move(target);
}

std::string formatWindowListLine(const WindowCandidate& candidate) {
  char hwnd[32];
  std::snprintf(hwnd, sizeof hwnd, "%llx", static_cast<unsigned long long>(candidate.hwnd));
  return "HWND=0x" + std::string(hwnd) + " PID=" + std::to_string(candidate.processId) +
         " CLIENT=" + std::to_string(clientWidth(candidate)) + "x" +
         std::to_string(clientHeight(candidate)) +
         " REFRESH=" + formatFrameRate(candidate.displayRefresh) + " TITLE=\"" +
         toUtf8Lenient(candidate.title) + "\"";
}

void writeWindowList(std::ostream& out, const std::vector<WindowCandidate>& candidates) {
  for (const WindowCandidate& candidate : candidates) {
    out << formatWindowListLine(candidate) << '\n';
  }
}

}  // namespace poc
