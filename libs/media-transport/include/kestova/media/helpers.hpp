#pragma once
// Small helpers that the media programs' documents share: the diagnostic payload checksum, the
// JSON string escaper of the hand-written documents, and the summary copy writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestova::media {

// Standard reflected CRC-32 (polynomial 0xEDB88320, initial 0xFFFFFFFF, final complement).
// An empty input gives 0.
std::uint32_t crc32(const void* bytes, std::size_t length);

// The body of a JSON string (without the enclosing quotes) that is valid JSON whatever bytes it is
// given: `"` and `\` get a backslash, a line feed becomes \n, every other byte below 0x20 becomes
// \u00XX (lower-case hex), and each invalid UTF-8 sequence becomes U+FFFD. 0x7F and valid UTF-8
// pass unchanged.
std::string escapeJsonString(std::string_view text);

// Writes `text` to `path`, replacing the file atomically ("<path>.tmp", flush, rename), so a
// reader sees the old or the new document, never a part. Does nothing for an empty path; reports
// no error.
void writeTextFile(const std::string& path, std::string_view text);

}  // namespace kestova::media
