/*
 * Computes SHA-256 digests through OpenSSL and builds GUID text from kernel random bytes, with
 * appendHex writing both as lowercase hex. Failure appears as an empty optional or an empty
 * string, so callers must check before using a result.
 */
#include "kestova/platform/crypto.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace kestova::platform {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint8_t byte) {
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}
}  // namespace

std::optional<Sha256Digest> sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::string sha256Hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  if (!digest) {
    return {};
  }
  std::string out;
  out.reserve(64);
  for (const std::uint8_t b : *digest) {
    appendHex(out, b);
  }
  return out;
}

std::string randomGuidText() {
  std::array<std::uint8_t, 16> raw{};
  std::size_t filled = 0;
  // getrandom can be interrupted or return fewer bytes than asked for, so this continues until all
  // 16 are filled.
  while (filled < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {};
    }
    filled += static_cast<std::size_t>(n);
  }
  // Only the high four bits are replaced: 0xA7 becomes 0x47.
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping, 36 characters in total.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    appendHex(out, raw[i]);
  }
  return out;
}

}  // namespace kestova::platform
