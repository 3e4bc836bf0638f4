#pragma once
// Text conversions between UTF-16 and UTF-8, and the JSON string body of a text.
//
// Texts in this system are UTF-8 in narrow strings; UTF-16 (char16_t, since wchar_t is 32-bit on
// Linux) is kept only where a record is defined as UTF-16: window titles, pipe and event names,
// the decoded command line. Two families of conversion exist on purpose:
// - strict (`toUtf8`): a text that cannot be represented is an error the caller must report;
// - lenient (`toUtf8Lenient`, `toUtf16Lenient`): every invalid unit or sequence becomes U+FFFD, so
//   a text from outside (argv, a foreign window's title) can never make a listing or a document
//   fail halfway. Use these for what goes into documents and console lines.
//
// Every function may be called from any thread; none keeps state.

#include <string>
#include <string_view>

namespace poc {

// UTF-8 of a UTF-16 text, of exactly its length (embedded NULs are converted). An empty text gives
// an empty string. An unpaired surrogate throws HResultError with HRESULT 0x80070459 (no mapping
// for the Unicode character) and the operation "WideCharToMultiByte(size)".
std::string toUtf8(std::u16string_view text);

// UTF-8 of a UTF-16 text; every unpaired surrogate becomes U+FFFD (EF BF BD). Never throws on
// content.
std::string toUtf8Lenient(std::u16string_view text);

// UTF-16 of UTF-8 bytes; every maximal invalid subpart (an ill-formed byte, or the longest start of
// a valid sequence that is cut short) becomes one U+FFFD, as Unicode recommends, so the same bytes
// always decode to the same text whatever follows them. Overlong forms, encoded surrogates and
// values above U+10FFFF are invalid. Never throws on content.
std::u16string toUtf16Lenient(std::string_view bytes);

// Appends the UTF-8 form of one code point (at most U+10FFFF; a surrogate is the caller's to
// refuse or replace first) to `out`.
void appendUtf8(std::string& out, char32_t cp);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
int hexDigitValue(char c);

// The body of a JSON string (no surrounding quotes) for a UTF-8 text, byte by byte: \b \t \n \f \r,
// \" and \\ for their bytes, \u00xx (lower-case hex) for every other byte below 0x20; every other
// byte, 0x7F and bytes from 0x80 included, is copied unchanged.
std::string escapeJsonText(std::string_view text);

}  // namespace poc
