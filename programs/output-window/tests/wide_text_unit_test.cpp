// Window titles to UTF-16 and back: valid UTF-8 converts exactly; anything a strict decoder
// refuses falls back to one unit per byte, the byte sign-extended.

#include <gtest/gtest.h>

#include <string>

#include "kestova/output_window/wide_text.hpp"

namespace media_poc {
namespace {

// The fallback form of `bytes`: each byte as a signed 8-bit value widened to 16 bits.
std::u16string byteWise(const std::string& bytes) {
  std::u16string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(static_cast<char16_t>(byte < 0x80 ? byte : 0xFF00 | byte));
  }
  return out;
}

TEST(WideText, Utf8ToUtf16) {
  struct Case {
    const char* label;
    std::string bytes;
    std::u16string expected;
  };
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "Program 1", u"Program 1"},
      {"control bytes stay", std::string("a\0b\x7f", 4), std::u16string(u"a\0b\x7f", 4)},
      {"two bytes", "\xc3\xa9", u"\u00e9"},
      {"smallest two bytes", "\xc2\x80", u"\u0080"},
      {"three bytes", "\xe2\x82\xac", u"\u20ac"},
      {"last before surrogates", "\xed\x9f\xbf", u"\ud7ff"},
      {"first after surrogates", "\xee\x80\x80", u"\ue000"},
      {"four bytes, surrogate pair", "\xf0\x9f\x98\x80", u"\U0001F600"},
      {"largest code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"overlong slash (2)", "\xc0\xaf", byteWise("\xc0\xaf")},
      {"overlong slash (3)", "\xe0\x80\xaf", byteWise("\xe0\x80\xaf")},
      {"overlong (4)", "\xf0\x8f\xbf\xbf", byteWise("\xf0\x8f\xbf\xbf")},
      {"encoded high surrogate", "\xed\xa0\x80", byteWise("\xed\xa0\x80")},
      {"encoded low surrogate", "\xed\xbf\xbf", byteWise("\xed\xbf\xbf")},
      {"above U+10FFFF", "\xf4\x90\x80\x80", byteWise("\xf4\x90\x80\x80")},
      {"lead F5", "\xf5\x80\x80\x80", byteWise("\xf5\x80\x80\x80")},
      {"truncated at the end", "ab\xe2\x82", byteWise("ab\xe2\x82")},
      {"lead without continuation", "\xc3(", byteWise("\xc3(")},
      {"stray continuation", "\x80", u"\xff80"},
      {"every high byte alone", "\xff", u"\xffff"},
      // One bad byte anywhere turns the whole text to the fallback, valid parts too.
      {"valid then invalid", "\xc3\xa9-\xff", byteWise("\xc3\xa9-\xff")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.bytes), c.expected) << c.label;
  }
  // The fallback covers 0x80..0xFF as 0xFF80..0xFFFF.
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    EXPECT_EQ(utf8ToUtf16(text), std::u16string(1, static_cast<char16_t>(0xFF00 | byte))) << byte;
  }
}

TEST(WideText, Utf16ToUtf8RoundTripsAndReplacesLoneSurrogates) {
  for (const std::string text :
       {"", "Vovud w1", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(text)), text);
  }
  EXPECT_EQ(utf16ToUtf8(u"a\xd800"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(utf16ToUtf8(u"\xdc00"), "\xef\xbf\xbd");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, u'\xd83d')), "\xef\xbf\xbd");  // pair cut short
  // The fallback's units are plain BMP characters: the title of a text that was not UTF-8 is
  // still valid UTF-8 (U+FF80..U+FFFF).
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16("\xff")), "\xef\xbf\xbf");
}

}  // namespace
}  // namespace media_poc
