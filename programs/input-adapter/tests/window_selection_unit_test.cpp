/*
 * Checks which window is picked from a desktop list and how such a list is printed, using made-up
 * windows and a fake process probe. Candidates come from a small builder; selection gets them with
 * the options and the probe, and answers with a window or an exception. The probe comes last, so
 * its list of questions shows whether a refusal came before the process check. The listing tests
 * compare single lines first and then the whole output built from them.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/common/hresult.hpp"
#include "kestova/input_adapter/window_selection.hpp"

namespace {

// The defaults describe a window that passes the size and HDR checks, so a caller names only what
// should differ. The client area starts at 0,0, which makes its right and bottom edges equal to
// width and height.
poc::WindowCandidate window(std::uint64_t hwnd, std::uint32_t pid, std::u16string title,
                            std::int32_t width = 1920, std::int32_t height = 1080,
                            bool hdr = false) {
  poc::WindowCandidate c;
  c.hwnd = hwnd;
  c.processId = pid;
  c.title = std::move(title);
  c.clientRect = {0, 0, width, height};
  c.displayRefresh = {60, 1};
  c.advancedColorEnabled = hdr;
  return c;
}

// The windows of a desktop, in top-most-first order.
std::vector<poc::WindowCandidate> desktop() {
  // The first two windows share a title prefix to make a selector ambiguous. The others each have
  // one flaw: too small, HDR, no known owner, or one row too tall.
  return {
      window(0x100, 10, u"TALOVIN2 Fullscreen"),
      window(0x200, 20, u"TALOVIN2 Fullscreen (second)"),
      window(0x300, 30, u"Bordered window", 1904, 1041),
      window(0x400, 40, u"HDR window", 1920, 1080, true),
      window(0x500, 0, u"Owner unknown"),
      window(0x600, 60, u"Taller window", 1920, 1081),
  };
}

// A process probe that knows a few processes and records what it was asked.
struct FakeProbe {
  // The process ids in the order they were asked for; an empty list means that selection ended
  // before the process check.
  std::vector<std::uint32_t> asked;
  std::uint32_t operator()(std::uint32_t pid) {
    asked.push_back(pid);
    // The answers are Win32 error codes, with 0 for a process that can be opened.
    switch (pid) {
      case 10:
      case 20:
      case 60:
      case 77: return 0;
      case 66: return 5;   // exists, but may not be opened
      default: return 87;  // no such process (also pid 0)
    }
  }
};

TEST(WindowSelection, SelectorsSizeHdrAndProcessChecksInOrder) {
  struct Row {
    std::optional<std::uint64_t> hwnd;
    std::optional<std::uint32_t> windowPid;
    // Unset and empty differ: an unset title does not filter, while an empty one is a selector
    // that fits each of the six windows.
    std::optional<std::u16string> title;
    std::uint32_t audioPid;
    std::uint64_t selected;  // 0: an error
    std::vector<std::uint32_t> probed;
    const char* error;
  };
  // Selectors narrow each other: "TALOVIN2" alone fits two windows, with process 20 only 0x200,
  // and 0x100 with process 20 fits none. Titles are compared with case. Probe codes turn into
  // HRESULTs, 87 (0x57) into 0x80070057 and 5 into 0x80070005.
  const Row rows[] = {
      {0x100, {}, {}, 0, 0x100, {10}, ""},
      {{}, {}, u"TALOVIN2", 0, 0, {},
       "window selector is ambiguous (2 matches); pass --hwnd"},
      {{}, 20, u"TALOVIN2", 0, 0x200, {20}, ""},
      {{}, {}, u"(second)", 0, 0x200, {20}, ""},
      // An empty selector text matches every title.
      {{}, {}, u"", 0, 0, {}, "window selector is ambiguous (6 matches); pass --hwnd"},
      {{}, {}, u"talovin2", 0, 0, {}, "Fullscreen window was not found"},
      {0x999, {}, {}, 0, 0, {}, "Fullscreen window was not found"},
      {0x100, 20, {}, 0, 0, {}, "Fullscreen window was not found"},
      {0x100, {}, u"second", 0, 0, {}, "Fullscreen window was not found"},
      // The audio process replaces the window's own for sampling and for the check.
      {0x100, {}, {}, 77, 0x100, {77}, ""},
      {0x300, {}, {}, 0, 0, {},
       "Fullscreen client area must be exactly 1920x1080, got 1904x1041"},
      {0x600, {}, {}, 0, 0, {},
       "Fullscreen client area must be exactly 1920x1080, got 1920x1081"},
      {0x400, {}, {}, 0, 0, {},
       "Windows Advanced Color/HDR is enabled on the target display; the SDR Rec.709 Input "
       "Adapter refuses this input"},
      // A window whose owner is unknown can be selected only with an audio process.
      {0x500, {}, {}, 0, 0, {0},
       "OpenProcess(audio PID) failed (HRESULT 0x80070057): The parameter is incorrect."},
      {0x500, {}, {}, 77, 0x500, {77}, ""},
      {0x100, {}, {}, 12345, 0, {12345},
       "OpenProcess(audio PID) failed (HRESULT 0x80070057): The parameter is incorrect."},
      {0x100, {}, {}, 66, 0, {66},
       "OpenProcess(audio PID) failed (HRESULT 0x80070005): Access is denied."},
  };
  for (const Row& row : rows) {
    poc::InputAdapterOptions options;
    options.hwnd = row.hwnd;
    options.windowPid = row.windowPid;
    options.titleContains = row.title;
    options.audioPid = row.audioPid;
    // A fresh probe for each row, so the recorded questions belong to this row alone.
    FakeProbe probe;
    std::string error;
    poc::WindowCandidate selected;
    try {
      // Passed by reference, because a copied probe would keep its questions to itself and the
      // list checked below would stay empty.
      selected = poc::selectTargetWindow(options, desktop(), std::ref(probe));
    } catch (const std::exception& caught) {
      error = caught.what();
    }
    const std::string label = "hwnd " + std::to_string(row.hwnd.value_or(0)) + " audio " +
                              std::to_string(row.audioPid);
    EXPECT_EQ(error, row.error) << label;
    EXPECT_EQ(probe.asked, row.probed) << label;
    if (row.selected != 0) {
      EXPECT_EQ(selected.hwnd, row.selected) << label;
      // The process to sample is the audio process if one was given, otherwise the window's own.
      EXPECT_EQ(selected.loadSampleProcessId, row.audioPid != 0 ? row.audioPid : selected.processId)
          << label;
    }
  }
}

TEST(WindowSelection, FailuresKeepTheirTypesAndCodes) {
  poc::InputAdapterOptions options;
  // This window has process id 0 and no audio process replaces it, so the probe is asked about 0
  // and answers 87.
  options.hwnd = 0x500;
  FakeProbe probe;
  try {
    poc::selectTargetWindow(options, desktop(), std::ref(probe));
    FAIL() << "selected a window whose process cannot be opened";
  } catch (const poc::HResultError& error) {
    EXPECT_EQ(error.hr, static_cast<poc::HResult>(0x80070057u));
  }
  // An empty desktop is an ordinary "not found" error, not a crash or an empty result.
  EXPECT_THROW(poc::selectTargetWindow(options, {}, std::ref(probe)), std::runtime_error);
}

TEST(WindowSelection, ClientSizeIsComputedWithoutWrapping) {
  poc::InputAdapterOptions options;
  options.hwnd = 1;
  poc::WindowCandidate wide = window(1, 10, u"Wide");
  // In 32 bits this width would wrap to -1 or pass as 1920.
  wide.clientRect = {std::numeric_limits<std::int32_t>::min(), 0,
                     std::numeric_limits<std::int32_t>::max(), 1080};
  FakeProbe probe;
  try {
    poc::selectTargetWindow(options, {wide}, std::ref(probe));
    FAIL() << "accepted";
  } catch (const std::runtime_error& error) {
    // 2147483647 - (-2147483648) = 4294967295, so the size must be computed in more than 32 bits
    // to be refused with its true width.
    EXPECT_STREQ(error.what(),
                 "Fullscreen client area must be exactly 1920x1080, got 4294967295x1080");
  }
  wide.clientRect = {std::numeric_limits<std::int32_t>::min(), 0,
                     std::numeric_limits<std::int32_t>::min() + 1920, 1080};
  // The left edge is still at the lowest value, but the width is exactly 1920. Extreme positions
  // alone are no reason to refuse a window.
  EXPECT_EQ(poc::selectTargetWindow(options, {wide}, std::ref(probe)).hwnd, 1u);
}

TEST(WindowList, OneLinePerCandidateInOrder) {
  struct Row {
    poc::WindowCandidate candidate;
    std::string line;
  };
  // A refresh rate of 0/1 is printed as it stands, and the handle appears in lower-case hex
  // without padding.
  poc::WindowCandidate unknownRefresh = window(0x1a2b3c, 4242, u"TALOVIN2 Fullscreen");
  unknownRefresh.displayRefresh = {0, 1};
  poc::WindowCandidate ntsc = window(0xffffffffffffffff, 0, u"\u00E9t\u00E9 \"quoted\"", 1904, 1041);
  ntsc.displayRefresh = {60000, 1001};
  // A broken title must not end the listing of the other windows.
  const poc::WindowCandidate broken = window(0x5, 5, u"bad \xD800 title", 0, 0);
  // Titles come out as UTF-8 and their inner quotes are not escaped. The lone surrogate 0xD800 has
  // no UTF-8 form and becomes U+FFFD, the bytes EF BF BD.
  const Row rows[] = {
      {unknownRefresh,
       "HWND=0x1a2b3c PID=4242 CLIENT=1920x1080 REFRESH=0/1 TITLE=\"TALOVIN2 Fullscreen\""},
      {ntsc,
       "HWND=0xffffffffffffffff PID=0 CLIENT=1904x1041 REFRESH=60000/1001 "
       "TITLE=\"\xC3\xA9t\xC3\xA9 \"quoted\"\""},
      {broken, "HWND=0x5 PID=5 CLIENT=0x0 REFRESH=60/1 TITLE=\"bad \xEF\xBF\xBD title\""},
  };
  std::string expected;
  std::vector<poc::WindowCandidate> candidates;
  for (const Row& row : rows) {
    EXPECT_EQ(poc::formatWindowListLine(row.candidate), row.line);
    // The line break is added by the list writer; the formatted line itself has none.
    expected += row.line + "\n";
    candidates.push_back(row.candidate);
  }
  std::ostringstream out;
  poc::writeWindowList(out, candidates);
  EXPECT_EQ(out.str(), expected);
  std::ostringstream none;
  // No candidates give no output at all, not even a heading or an empty line.
  poc::writeWindowList(none, {});
  EXPECT_EQ(none.str(), "");
}

}  // namespace
