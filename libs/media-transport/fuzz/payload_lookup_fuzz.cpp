// The text payload readers on arbitrary bytes. The first byte picks the key length, the key comes
// next, and the rest is the payload. Both readers are compared with a plain model written
// independently of them: split at line feeds, take the first line whose text before its first "="
// is the key; a number is one to ten digits whose value fits in 32 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kestova/media/packet.hpp"

namespace km = kestova::media;

namespace {

std::optional<std::string> modelValue(std::string_view payload, std::string_view key) {
  std::size_t start = 0;
  while (start < payload.size()) {
    std::size_t end = payload.find('\n', start);
    if (end == std::string_view::npos) {
      end = payload.size();
    }
    const std::string_view line = payload.substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && line.substr(0, equals) == key) {
      return std::string(line.substr(equals + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> modelNumber(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::size_t firstNonZero = value->find_first_not_of('0');
  const std::string digits = firstNonZero == std::string::npos ? "0" : value->substr(firstNonZero);
  if (digits.size() > 10 || (digits.size() == 10 && digits > "4294967295")) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::stoull(digits));
}

}  // namespace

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

  const std::optional<std::string> expectedValue = modelValue(payload, key);
  std::string value = "untouched";
  const bool found = km::findPayloadValue(packet, key, value);
  if (found != expectedValue.has_value() || (found && value != *expectedValue)) {
    std::abort();
  }

  const std::optional<std::uint32_t> expectedNumber = modelNumber(expectedValue);
  std::uint32_t number = 77;
  const bool parsed = km::findPayloadU32(packet, key, number);
  if (parsed != expectedNumber.has_value() || (parsed && number != *expectedNumber) ||
      (!parsed && number != 77)) {
    std::abort();
  }
  return 0;
}
