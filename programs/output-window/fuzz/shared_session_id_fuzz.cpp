// The shared session id parser against a plain reference: 1 to 20 ASCII digits, a value that
// fits in 64 bits, not 0; a refused text leaves the value untouched.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestova/output_window/program_thru.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool digitsOnly = !text.empty() && text.size() <= 20;
  for (const char c : text) {
    digitsOnly = digitsOnly && c >= '0' && c <= '9';
  }
  std::uint64_t reference = 0;
  bool expected = false;
  if (digitsOnly) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), reference);
    expected = error == std::errc() && end == text.data() + text.size() && reference != 0;
  }
  std::uint64_t value = 0xA5A5A5A5A5A5A5A5u;
  const bool accepted = media_poc::parseSharedSessionId(text, value);
  if (accepted != expected || (accepted && value != reference) ||
      (!accepted && value != 0xA5A5A5A5A5A5A5A5u)) {
    std::abort();
  }
  return 0;
}
