#pragma once
// Internal to the platform layer: the one reading of a UTF-8 sequence that both the strict check
// (`isValidUtf8`) and the repair (`decodeUtf8Lenient`) use, so that they can never disagree on
// what is well-formed.

#include <cstddef>
#include <string_view>

namespace kestova::platform::utf8 {

// How the bytes at `at` (not ASCII) start a sequence: `length` is the length the lead byte asks
// for (0 when it starts none: C0, C1, F5..FF or a continuation byte without a lead), `good` how
// many of them, lead included, fit a well-formed sequence. The sequence is well-formed exactly
// when good == length; otherwise the first `good` bytes are one maximal ill-formed part.
struct SequenceStart {
  std::size_t length = 0;
  std::size_t good = 1;
};

inline SequenceStart readSequenceStart(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  // The second byte's range after E0, ED, F0 and F4 is narrower than 80..BF: that is what
  // excludes overlong three- and four-byte forms, surrogates and values above U+10FFFF.
  // C0 and C1 could only start overlong two-byte forms, and F5..FF nothing at all.
  SequenceStart start;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    start.length = 2;
  } else if (lead == 0xE0) {
    start.length = 3;
    low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    start.length = 3;
  } else if (lead == 0xED) {
    start.length = 3;
    high = 0x9F;
  } else if (lead == 0xF0) {
    start.length = 4;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    start.length = 4;
  } else if (lead == 0xF4) {
    start.length = 4;
    high = 0x8F;
  } else {
    return start;
  }
  if (at + 1 < bytes.size()) {
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    if (second >= low && second <= high) {
      start.good = 2;
      while (start.good < start.length && at + start.good < bytes.size() &&
             (static_cast<unsigned char>(bytes[at + start.good]) & 0xC0) == 0x80) {
        ++start.good;
      }
    }
  }
  return start;
}

}  // namespace kestova::platform::utf8
