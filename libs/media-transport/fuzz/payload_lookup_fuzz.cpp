// The text payload readers on arbitrary bytes. The first byte picks the key length, the key comes
// next, and the rest is the payload. A found value must be a part of its line, and a number found
// by the strict parser must print back as the value without its leading zeros.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestova/media/packet.hpp"

namespace km = kestova::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::size_t keyLength = data[0] % 16;
  if (keyLength > size - 1) {
    keyLength = size - 1;
  }
  const std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
  km::MediaPacket packet;
  packet.payload.assign(data + 1 + keyLength, data + size);
  const std::string_view payload(reinterpret_cast<const char*>(packet.payload.data()),
                                 packet.payload.size());

  std::string value;
  if (km::findPayloadValue(packet, key, value)) {
    if (value.find('\n') != std::string::npos) {
      std::abort();
    }
    const std::string line = key + "=" + value;
    const bool atStart = payload.substr(0, line.size()) == line;
    if (!atStart && payload.find("\n" + line) == std::string_view::npos) {
      std::abort();
    }
  }
  std::uint32_t number = 0;
  if (km::findPayloadU32(packet, key, number)) {
    std::string digits = value;
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    digits = firstNonZero == std::string::npos ? "0" : digits.substr(firstNonZero);
    if (digits != std::to_string(number)) {
      std::abort();
    }
  }
  return 0;
}
