/*
 * Runs tables of text through the UTF-16 and UTF-8 converters and the JSON escaper and compares
 * the exact results. Valid text must survive both directions; broken UTF-16 makes the strict
 * converter throw, while the lenient converters put U+FFFD in place of what they cannot decode.
 */
#include <string>

#include <gtest/gtest.h>

#include "kestova/common/hresult.hpp"
#include "kestova/common/text.hpp"

namespace {

TEST(Utf16ToUtf8, ValidTextConvertsWithItsExactLength) {
  struct Row {
    std::u16string text;
    std::string utf8;
  };
  // The row with an embedded NUL gives its length explicitly, because a string built from the bare
  // literal would end after the a.
  const Row rows[] = {
      {u"", ""},
      {u"\u00E9", "\xC3\xA9"},
      {u"Fullscreen", "Fullscreen"},
      {u"\u6B63\u672C", "\xE6\xAD\xA3\xE6\x9C\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"\uFFFF\u0080\u07FF\u0800", "\xEF\xBF\xBF\xC2\x80\xDF\xBF\xE0\xA0\x80"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(poc::toUtf8(row.text), row.utf8);
    EXPECT_EQ(poc::toUtf8Lenient(row.text), row.utf8);
    EXPECT_EQ(poc::toUtf16Lenient(row.utf8), row.text);
  }
}

TEST(Utf16ToUtf8, UnpairedSurrogatesFailStrictlyAndBecomeReplacementsLeniently) {
  struct Row {
    std::u16string text;
    std::string lenient;
  };
  const Row rows[] = {
      {u"a\xD800", "a\xEF\xBF\xBD"},
      {u"\xDC00z", "\xEF\xBF\xBDz"},
      {u"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(poc::toUtf8Lenient(row.text), row.lenient);
    try {
      poc::toUtf8(row.text);
      // Reached only when the strict call returns; without it such a row would pass with its error
      // unchecked.
      ADD_FAILURE() << "no exception";
    } catch (const poc::HResultError& error) {
      EXPECT_EQ(error.hr, static_cast<poc::HResult>(0x80070459u));
      EXPECT_STREQ(error.what(),
                   "WideCharToMultiByte(size) failed (HRESULT 0x80070459): No mapping for the "
                   "Unicode character exists in the target multi-byte code page.");
    }
  }
}

TEST(Utf8ToUtf16, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::u16string r = u"\uFFFD";
  struct Row {
    std::string bytes;
    std::u16string text;
  };
  // A cut start that could still have become valid gives one U+FFFD, as E2 82 does. E0 must be
  // followed by A0 to BF, so in E0 80 AF each byte fails alone and gives three.
  const Row rows[] = {
      // The Unicode Standard's example: a cut 4-byte start, a cut 3-byte start, a lone lead, stray
      // continuation bytes.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       u"a" + r + r + r + u"b" + r + u"c" + r + r + u"d"},
      {"\xC0\xAF", r + r},              // overlong, never valid
      {"\xE0\x80\xAF", r + r + r},      // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},      // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xFF", r},
      {"\xE2\x82", r},                  // cut short by the end
      {"\xE2\x82\xE2\x82\xAC", r + u"\u20AC"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xED\x9F\xBF", u"\uD7FF"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {std::string("\0", 1), std::u16string(u"\0", 1)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(poc::toUtf16Lenient(row.bytes), row.text);
    // Whatever came in, the result is valid UTF-16.
    EXPECT_NO_THROW(poc::toUtf8(poc::toUtf16Lenient(row.bytes)));
  }
}

TEST(JsonText, ControlBytesAreEscapedAndEverythingElseIsCopied) {
  struct Row {
    std::string text;
    std::string escaped;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"\x01", "\\u0001"},
      {"\x1F", "\\u001f"},
      {"\x0B", "\\u000b"},
      {std::string("\0", 1), "\\u0000"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir", "C:\\\\dir"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x7F", "\x7F"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xFF"},  // invalid UTF-8 is the caller's business: copied as it is
  };
  for (const Row& row : rows) {
    EXPECT_EQ(poc::escapeJsonText(row.text), row.escaped);
  }
}

}  // namespace
