#pragma once
// SHA-256 digests and random GUID texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestova::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes; none when the cryptography library fails.
std::optional<Sha256Digest> sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits; empty when the library fails.
std::string sha256Hex(std::string_view bytes);

// A new random GUID (version 4, RFC 4122 variant) from the kernel's random source, as 36
// lower-case characters in the 8-4-4-4-12 grouping without braces, for example
// "0f3a9c2e-5b1d-4c7a-9e21-3b8d2f6a1c0e". Empty when the random source fails.
std::string randomGuidText();

}  // namespace kestova::platform
