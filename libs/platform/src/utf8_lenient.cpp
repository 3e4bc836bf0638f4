#include "kestova/platform/utf8.hpp"
#include "utf8_sequence.hpp"

namespace kestova::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
    // A shorter run than the lead asks for is one maximal ill-formed part and becomes a single
    // U+FFFD, and decoding resumes at the byte that broke it; a lead that starts no sequence
    // is a part of its own.
    const utf8::SequenceStart start = utf8::readSequenceStart(bytes, i);
    if (start.good == start.length) {
      out.append(bytes.substr(i, start.length));
    } else {
      out += kReplacement;
    }
    i += start.good;
  }
  return out;
}

}  // namespace kestova::platform
