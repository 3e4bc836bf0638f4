// Decodes arbitrary bytes as a foreign text (argv, a window title) and encodes the result again.
//
// The lenient decoder must turn any bytes into valid UTF-16, so the strict encoder after it can
// never fail; re-decoding its output must give the same text back. The same bytes read as UTF-16
// units exercise the encoders directly: the strict one either agrees with the lenient one or
// refuses with the one documented code. The JSON escaper must leave no control byte behind.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestova/common/hresult.hpp"
#include "kestova/common/text.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "text conversion fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::u16string decoded = poc::toUtf16Lenient(bytes);
  if (decoded.size() > bytes.size()) {
    fault("decoding produced more units than bytes");
  }
  std::string encoded;
  try {
    encoded = poc::toUtf8(decoded);
  } catch (...) {
    fault("the decoder produced text the strict encoder refuses");
  }
  if (poc::toUtf16Lenient(encoded) != decoded) {
    fault("re-decoding valid output changed the text");
  }
  if (poc::toUtf8Lenient(decoded) != encoded) {
    fault("lenient and strict encoders disagree on valid text");
  }
  if (encoded.size() < bytes.size() && encoded == bytes.substr(0, encoded.size())) {
    fault("bytes were dropped without a replacement");
  }

  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const std::string lenient = poc::toUtf8Lenient(units);
  try {
    if (poc::toUtf8(units) != lenient) {
      fault("strict and lenient encoders disagree");
    }
  } catch (const poc::HResultError& error) {
    if (error.hr != static_cast<poc::HResult>(0x80070459u)) {
      fault("strict encoder failed with another code");
    }
  }
  if (poc::toUtf16Lenient(lenient).size() != units.size()) {
    fault("each UTF-16 unit or pair must come back as one character");
  }

  for (const char c : poc::escapeJsonText(bytes)) {
    if (static_cast<unsigned char>(c) < 0x20) {
      fault("a control byte survived JSON escaping");
    }
  }
  return 0;
}
