// Parts of `x11_window` that need no X server: title decoding, mode timing and the failures of a
// missing display.
#include "kestova/platform/x11_window.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace kestova::platform {
namespace {

// Checks, from fixed inputs alone, how bytes become valid UTF-8, how mode timing becomes a refresh
// fraction, and how opening a missing display fails. The first two groups run tables through a
// loop and stream the case name or byte value on a mismatch, so a new case is normally just a new
// row. The last group runs twice, changing the process environment on its second pass. The
// constant here is U+FFFD in UTF-8, which the decoding tables expect once per ill-formed part.
const std::string kFffd = "\xEF\xBF\xBD";

struct DecodeCase {
  const char* name;
  // A std::string, since a row may hold a NUL: the explicit length 3 keeps all of "a\0b", where a
  // plain literal would stop after the "a".
  std::string bytes;
  std::string expected;
};

TEST(DecodeUtf8Lenient, KeepsValidTextAndReplacesEachMaximalIllFormedPart) {
  const DecodeCase cases[] = {
      {"ascii", "TALOVIN2 Fullscreen", "TALOVIN2 Fullscreen"},
      {"empty", "", ""},
      {"two three four byte forms", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
      {"edges of the code space", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"nul is text", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"stray continuation", "a\x80z", "a" + kFffd + "z"},
      {"two stray continuations", "\x80\xBF", kFffd + kFffd},
      {"lead bytes that never start text", "\xC0\xC1\xF5\xFF", kFffd + kFffd + kFffd + kFffd},
      {"overlong slash", "\xC0\xAF", kFffd + kFffd},
      {"overlong three byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      // A sequence cut short is one part: its lead and the continuations that fit.
      {"truncated three byte then ascii", "\xE2\x82z", kFffd + "z"},
      {"truncated four byte at end", "ok\xF0\x9F\x8E", "ok" + kFffd},
      {"lead followed by lead", "\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
      {"replacement character itself", kFffd, kFffd},
  };
  for (const auto& c : cases) {
    // The number of replacements matters too. In E0 80 AF the 80 cannot follow E0, so each byte is
    // its own part and gives three, while E2 82 is a valid start cut short and gives one.
    EXPECT_EQ(decodeUtf8Lenient(c.bytes), c.expected) << c.name;
  }
}

TEST(DecodeUtf8Lenient, EveryByteValueAloneGivesValidText) {
  for (int value = 0; value < 256; ++value) {
    const std::string one(1, static_cast<char>(value));
    // From 0x80 up, a lone byte is a stray continuation, an unfinished lead or never valid, so
    // exactly one replacement is due.
    EXPECT_EQ(decodeUtf8Lenient(one), value < 0x80 ? one : kFffd) << value;
  }
}

struct TimingCase {
  const char* name;
  std::uint64_t clock;
  std::uint32_t hTotal;
  std::uint32_t vTotal;
  bool interlaced;
  bool doubleScan;
  // Numerator, then denominator: 2200 x 1125 = 2'475'000, and 148'500'000 over that is 60 Hz.
  // Interlace doubles the numerator, double scan the denominator (800 x 525 x 2 = 840'000). 0/1
  // stands for no usable rate, including a pair that still exceeds 32 bits after reduction.
  RefreshRate expected;
};

TEST(RefreshFromModeTiming, KeepsThePairUnreducedAndAppliesScanFlags) {
  const TimingCase cases[] = {
      {"1080p60", 148'500'000, 2200, 1125, false, false, {148'500'000, 2'475'000}},
      {"1080p59.94", 148'352'000, 2200, 1125, false, false, {148'352'000, 2'475'000}},
      {"interlaced counts fields", 74'250'000, 2200, 1125, true, false, {148'500'000, 2'475'000}},
      {"double scan halves", 25'175'000, 800, 525, false, true, {25'175'000, 840'000}},
      {"no clock", 0, 2200, 1125, false, false, {0, 1}},
      {"no totals", 148'500'000, 0, 1125, false, false, {0, 1}},
      // Beyond 32 bits the pair is reduced rather than cut: 2 x 3e9 / 3e6 = 2000/1.
      {"clock too large for 32 bits", 3'000'000'000, 2000, 1500, true, false, {2000, 1}},
      {"irreducible and too large", 0xFFFFFFFFFFull, 1, 1, false, false, {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refreshFromModeTiming(c.clock, c.hTotal, c.vTotal, c.interlaced, c.doubleScan),
              c.expected)
        << c.name;
  }
}

TEST(X11WindowWithoutDisplay, ListingAndLoopFailWithCode31) {
  // A display number nobody serves, and then no DISPLAY at all.
  for (const bool unsetDisplay : {false, true}) {
    std::string name = ":4987";
    if (unsetDisplay) {
      ::unsetenv("DISPLAY");
      name.clear();
    }
    const WindowListing listing = listTopLevelWindows(name);
    EXPECT_FALSE(listing.ok);
    EXPECT_EQ(listing.errorCode, 31u);
    EXPECT_TRUE(listing.windows.empty());
    // Starts at 0 so that the 31 checked below can only have been written by open().
    std::uint32_t code = 0;
    EXPECT_EQ(WindowLoop::open(name, &code), nullptr);
    EXPECT_EQ(code, 31u);
    EXPECT_FALSE(readWindowPixels(name, 1).has_value());
  }
}

}  // namespace
}  // namespace kestova::platform
