#pragma once
// Window titles travel as UTF-16, as the window system of the original target takes them; the X
// window gets them back as UTF-8.

#include <string>
#include <string_view>

namespace media_poc {

// The UTF-16 form of `text`. Valid UTF-8 is converted exactly; text that a strict decoder refuses
// anywhere (overlong forms, encoded surrogates, values above U+10FFFF, truncated or stray
// continuation bytes, the bytes C0, C1, F5 to FF) is taken byte by byte instead, each byte as a
// signed 8-bit value, so 0x80 to 0xFF become 0xFF80 to 0xFFFF. Empty gives empty.
std::u16string utf8ToUtf16(std::string_view text);

// The UTF-8 form of UTF-16 `text`; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace media_poc
