#include "kestova/platform/utf8.hpp"

namespace kestova::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string decodeUtf8Lenient(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The length of the sequence the lead byte starts and the range its second byte must lie in;
    // the narrower ranges after E0, ED, F0 and F4 exclude overlong forms, surrogates and values
    // above U+10FFFF, so that a sequence is accepted only when it is well-formed.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      out += kReplacement;  // C0, C1, F5..FF or a continuation byte without a lead
      ++i;
      continue;
    }
    // Count the bytes that still fit a well-formed sequence; a shorter run is one maximal
    // ill-formed part and becomes a single U+FFFD, and decoding resumes at the byte that broke it.
    std::size_t good = 1;
    if (i + 1 < bytes.size()) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (second >= low && second <= high) {
        good = 2;
        while (good < length && i + good < bytes.size() &&
               isContinuation(static_cast<unsigned char>(bytes[i + good]))) {
          ++good;
        }
      }
    }
    if (good == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

}  // namespace kestova::platform
