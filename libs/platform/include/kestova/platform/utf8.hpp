#pragma once
// Text that comes from outside the program (window titles, peer texts, arguments, file names)
// may hold any bytes. Everything the system writes into documents, lines and titles is valid
// UTF-8, and this is the one place that decides how broken text is repaired.

#include <string>
#include <string_view>

namespace kestova::platform {

// `bytes` as valid UTF-8: every well-formed sequence is kept, and each maximal ill-formed part
// (a stray continuation byte, a truncated sequence, an overlong form, a surrogate, a value above
// U+10FFFF, the bytes C0, C1, F5..FF) becomes one U+FFFD. Pure; safe on any input.
std::string decodeUtf8Lenient(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 as a strict decoder judges it: no overlong form, no
// encoded surrogate (U+D800..U+DFFF), nothing above U+10FFFF, no C0, C1 or F5..FF byte, no stray
// continuation and no sequence cut short. The empty text is valid; NUL bytes are text. This is
// the one strict check of the system: whatever passes it, `decodeUtf8Lenient` returns unchanged.
bool isValidUtf8(std::string_view bytes);

}  // namespace kestova::platform
