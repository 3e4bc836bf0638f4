// The strict UTF-8 check and its agreement with the lenient repair.
#include "kestova/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kestova::platform {
namespace {

// The bytes are a std::string because a case may contain a nul; such a case passes its length,
// since construction from a plain literal would stop at the nul.
struct StrictCase {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(IsValidUtf8, AcceptsWellFormedTextAndRefusesEveryIllFormedShape) {
  // Many rows sit on both sides of a limit: ED 9F BF (U+D7FF) passes and ED A0 80 (U+D800) fails,
  // F4 8F BF BF passes and F4 90 80 80 fails. The last row splits its literal because a hex escape
  // takes every hex digit that follows, so the letter a would join \x9F.
  const StrictCase cases[] = {
      {"empty", "", true},
      {"ascii", "KESTOVA live", true},
      {"nul is text", std::string("a\0b", 3), true},
      {"two three four byte forms", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"japanese", "\xE3\x81\x82\xE3\x81\x84", true},
      {"lowest two byte", "\xC2\x80", true},
      {"lowest three byte", "\xE0\xA0\x80", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"lowest four byte", "\xF0\x90\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"overlong nul", "\xC0\x80", false},
      {"overlong slash", "\xC1\xAF", false},
      {"overlong three byte", "\xE0\x9F\xBF", false},
      {"overlong four byte", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF byte", "a\xFF", false},
      {"stray continuation", "a\x80z", false},
      {"two byte cut at end", "ok\xC3", false},
      {"four byte cut at end", "ok\xF0\x9F\x98", false},
      {"three byte cut before ascii", "\xE2\x82z", false},
      {"lead followed by lead", "\xC3\xC3\xA9", false},
      {"continuation replaced by ascii in third place", "\xF0\x9F" "a\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
  }
}

// From 0x80 up, a lone byte is a continuation without a lead, a lead without its continuation, or
// a value UTF-8 never uses.
TEST(IsValidUtf8, EveryByteValueAloneIsValidOnlyBelow0x80) {
  for (int value = 0; value < 256; ++value) {
    EXPECT_EQ(isValidUtf8(std::string(1, static_cast<char>(value))), value < 0x80) << value;
  }
}

// Every two-byte text and every three-byte text starting with E0..EF or F0..F4 plus one byte:
// the strict check must accept exactly what the lenient repair leaves unchanged, so the two
// never disagree about which text needs repair.
TEST(IsValidUtf8, AgreesWithTheLenientRepairOnEveryShortText) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(isValidUtf8(two), decodeUtf8Lenient(two) == two) << a << ' ' << b;
      // Longer texts are tried only for these 21 leads, with every second byte, because the
      // tighter limits after E0, ED, F0 and F4 fall on that byte.
      if (a >= 0xE0 && a <= 0xF4) {
        // A sample instead of all 256 values keeps the run near 300,000 texts; it includes both
        // edges of the continuation range, 7F with 80 and BF with C0.
        for (int c : {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF}) {
          // -1 means no fourth byte. F0 90 80 is then cut short and must need repair, while adding
          // 80 completes it; E0 A0 80 is whole without one, and adding 80 leaves a stray
          // continuation.
          for (int d : {-1, 0x41, 0x80, 0xBF, 0xC0}) {
            std::string text = two + static_cast<char>(c);
            if (d >= 0) {
              text += static_cast<char>(d);
            }
            ASSERT_EQ(isValidUtf8(text), decodeUtf8Lenient(text) == text)
                << a << ' ' << b << ' ' << c << ' ' << d;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestova::platform
