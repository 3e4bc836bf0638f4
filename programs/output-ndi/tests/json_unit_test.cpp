// The adapter's strict JSON reader and its string writer: what is refused, with which message and
// offset, what is accepted and the tree it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestova/output_ndi/json.hpp"
#include "kestova/output_ndi/json_writer.hpp"

namespace kestova::output_ndi {
namespace {

// Builds nested inputs without writing them out. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

// Folds both outcomes into one string, so a table row needs a single comparison: the marker
// "(accepted)" when the parser returns true, otherwise the parser's message. The parsed tree is
// dropped, so tests that care about values call parseDocument themselves.
std::string parseError(std::string_view input) {
  JsonValue value;
  std::string error;
  if (JsonParser::parseDocument(input, value, error)) {
    return "(accepted)";
  }
  return error;
}

// The input is a std::string rather than a C string because one row holds a NUL byte and has to be
// built with an explicit length.
struct RefusedCase {
  std::string input;
  std::string error;
};

TEST(JsonParser, RefusesWithTheFirstFaultAndTheByteWhereParsingStopped) {
  const RefusedCase cases[] = {
      // Numbers.
      {"01", "JSON number has a leading zero at byte 1"},
      {"-01", "JSON number has a leading zero at byte 2"},
      {"-", "invalid JSON number at byte 1"},
      {"-x", "invalid JSON number at byte 1"},
      {"1.", "invalid JSON fraction at byte 2"},
      {"1.e5", "invalid JSON fraction at byte 2"},
      {"1e", "invalid JSON exponent at byte 2"},
      {"1e+", "invalid JSON exponent at byte 3"},
      {"+1", "unexpected JSON token at byte 0"},
      {".5", "unexpected JSON token at byte 0"},
      // Literals and tokens.
      {"tru", "invalid JSON literal at byte 0"},
      {"nul", "invalid JSON literal at byte 0"},
      {" fals", "invalid JSON literal at byte 1"},
      {"TRUE", "unexpected JSON token at byte 0"},
      {"'a'", "unexpected JSON token at byte 0"},
      {"truex", "unexpected trailing JSON content at byte 4"},
      // Empty documents and trailing content.
      {"", "unexpected end of JSON at byte 0"},
      {" \t\r\n", "unexpected end of JSON at byte 4"},
      {"{}{}", "unexpected trailing JSON content at byte 2"},
      {"[] x", "unexpected trailing JSON content at byte 3"},
      {"\f1", "unexpected JSON token at byte 0"},  // form feed is no white space
      {"1\v", "unexpected trailing JSON content at byte 1"},
      // Strings.
      {"\"a\tb\"", "JSON string contains a control character at byte 3"},
      {"\"\t\"", "JSON string contains a control character at byte 2"},
      {std::string("\"\0\"", 3), "JSON string contains a control character at byte 2"},
      {"\"abc", "unterminated JSON string at byte 4"},
      {"\"\\", "incomplete JSON escape at byte 2"},
      {"\"\\q\"", "unsupported JSON escape at byte 3"},
      {"\"\\U0041\"", "unsupported JSON escape at byte 3"},
      {"\"\\u12G4\"", "invalid Unicode escape at byte 6"},
      {"\"\\u12\"}", "invalid Unicode escape at byte 6"},
      {"\"\\u12", "incomplete Unicode escape at byte 3"},
      {"\"\\ude00\"", "unexpected low surrogate at byte 7"},
      {"\"\\ud83dx\"", "high surrogate is missing a low surrogate at byte 7"},
      {"\"\\ud83d\"", "high surrogate is missing a low surrogate at byte 7"},
      {"\"\\ud83d\\u00", "high surrogate is missing a low surrogate at byte 7"},
      {"\"\\ud83d\\u0041\"", "invalid low surrogate at byte 13"},
      {"\"\\ud83d\\ud83d\"", "invalid low surrogate at byte 13"},
      {"\"\\ud83d\\uZZZZ\"", "invalid Unicode escape at byte 10"},
      // Raw bytes are judged at the closing quote, after the escapes are decoded.
      {"\"\xC0\x80\"", "JSON string is not valid UTF-8 at byte 4"},
      {"\"\xED\xA0\x80\"", "JSON string is not valid UTF-8 at byte 5"},
      {"\"\xF4\x90\x80\x80\"", "JSON string is not valid UTF-8 at byte 6"},
      {"\"\xFF\"", "JSON string is not valid UTF-8 at byte 3"},
      {"\"\xE2\x82\\u0041\"", "JSON string is not valid UTF-8 at byte 10"},
      {"{\"\xC3\":1}", "JSON string is not valid UTF-8 at byte 4"},
      // Objects.
      {"{\"a\":1,}", "JSON object key must be a string at byte 7"},
      {"{a:1}", "JSON object key must be a string at byte 1"},
      {"{1:1}", "JSON object key must be a string at byte 1"},
      {"{", "JSON object key must be a string at byte 1"},
      {"{\"a\" 1}", "JSON object key is missing ':' at byte 5"},
      {"{\"a\"", "JSON object key is missing ':' at byte 4"},
      {"{\"a\":1 \"b\":2}", "JSON object is missing ',' or '}' at byte 7"},
      {"{\"a\":1", "JSON object is missing ',' or '}' at byte 6"},
      {"{\"a\":}", "unexpected JSON token at byte 5"},
      {"{\"a\":", "unexpected end of JSON at byte 5"},
      {"{\"a\":1,\"a\":1}", "duplicate JSON object key at byte 10"},
      {"{\"a\":\"\\u0061\",\"\\u0061\":1}", "duplicate JSON object key at byte 22"},
      {"{\"command\":\"status\",\"command\":\"x\"}", "duplicate JSON object key at byte 29"},
      // Arrays.
      {"[1,]", "unexpected JSON token at byte 3"},
      {"[1 2]", "JSON array is missing ',' or ']' at byte 3"},
      {"[1", "JSON array is missing ',' or ']' at byte 2"},
      {"[", "unexpected end of JSON at byte 1"},
      {"[,1]", "unexpected JSON token at byte 1"},
      // Depth: a value at depth 17 is refused where it would begin, before white space.
      {repeat("[", 18) + repeat("]", 18), "JSON nesting is too deep at byte 17"},
      {repeat("[", 17) + "1" + repeat("]", 17), "JSON nesting is too deep at byte 17"},
      {repeat("{\"a\":", 17) + " {}" + repeat("}", 17), "JSON nesting is too deep at byte 85"},
      {repeat("[", 100000), "JSON exceeds the 64 KiB limit"},
      // The first fault wins even when later text is also wrong.
      {"[01, tru]", "JSON number has a leading zero at byte 2"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, offset included, so rewording an error or consuming one byte
    // more before failing breaks rows here. EXPECT keeps the loop going, so one run shows each row
    // that changed.
    EXPECT_EQ(parseError(c.input), c.error) << "input: " << c.input;
  }
}

// Only acceptance is tested here, not the resulting tree. The two nested rows sit exactly on the
// depth limit: the outermost value has depth 0, so 17 arrays put the innermost at depth 16, and 16
// object prefixes around "{}" reach the same depth. The 30-digit number shows that size alone does
// not make a number invalid.
TEST(JsonParser, AcceptsStrictDocumentsUpToTheLimits) {
  const std::string accepted[] = {
      "0", "-0", "0.5", "1E-7", "1e+2", "-12.25e10", "123456789012345678901234567890",
      "true", "false", "null", "\"\"", "\"text\"", "[]", "{}", " \t\r\n{ } \t\r\n",
      "[1,\"a\",true,null,{},[]]", "{\"a\" : [ 1 , 2 ] , \"b\" : { } }",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      repeat("[", 17) + repeat("]", 17),
      repeat("{\"a\":", 16) + "{}" + repeat("}", 16),
  };
  for (const auto& input : accepted) {
    EXPECT_EQ(parseError(input), "(accepted)") << "input: " << input;
  }
}

TEST(JsonParser, SizeLimitIsCheckedBeforeParsingAndCarriesNoOffset) {
  // 65536 bytes of a valid document parse; one byte more fails whatever the text is.
  std::string exact = "\"" + std::string(65534, 'a') + "\"";
  // Two quotes and 65534 letters make 65536. The check guards the test's own arithmetic, since a
  // shorter text would pass without touching the limit.
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(parseError(exact), "(accepted)");
  // White space counts towards the limit just as content does: 2 bytes of braces and 65534 spaces
  // fill it exactly.
  std::string padded = "{}" + std::string(65534, ' ');
  EXPECT_EQ(parseError(padded), "(accepted)");
  // The extra space would be harmless to the grammar, so the refusal can only come from the size.
  // The expected message has no "at byte" part.
  padded.push_back(' ');
  EXPECT_EQ(parseError(padded), "JSON exceeds the 64 KiB limit");
}

TEST(JsonParser, BuildsTheTreeWithDecodedStringsAndSortedKeys) {
  JsonValue root;
  // Starts non-empty so that the check after the call proves that a successful parse clears an old
  // message.
  std::string error = "stale";
  ASSERT_TRUE(JsonParser::parseDocument(
      "{\"b\":[true,false,null,-1.5e3,\"x\"],\"a\":\"\\ud83d\\ude00 \\u00e9\\u0000\\/\","
      "\"ab\":{},\"\xC3\xA9\":\"\xE3\x81\x82\"}",
      root, error));
  EXPECT_EQ(error, "");
  ASSERT_EQ(root.kind, JsonKind::Object);
  // Byte-wise key order: a prefix sorts first, and non-ASCII after ASCII.
  std::vector<std::string> keys;
  // Iteration follows the container's order, not the document's, where the keys come as b, a, ab
  // and é.
  for (const auto& [key, value] : root.members) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "\xC3\xA9"}));

  const JsonValue& a = root.members.at("a");
  ASSERT_EQ(a.kind, JsonKind::String);
  // The length must be given because the decoded text contains a NUL, where a plain literal would
  // end. The 9 bytes are 4 for the emoji, 1 space, 2 for é, the NUL and the slash.
  EXPECT_EQ(a.text, std::string("\xF0\x9F\x98\x80 \xC3\xA9\0/", 9));
  EXPECT_EQ(root.members.at("ab").kind, JsonKind::Object);
  EXPECT_TRUE(root.members.at("ab").members.empty());
  EXPECT_EQ(root.members.at("\xC3\xA9").text, "\xE3\x81\x82");

  const JsonValue& b = root.members.at("b");
  ASSERT_EQ(b.kind, JsonKind::Array);
  // Must stop the test on failure, because the lines below index the elements directly.
  ASSERT_EQ(b.elements.size(), 5u);
  EXPECT_EQ(b.elements[0].kind, JsonKind::Bool);
  EXPECT_TRUE(b.elements[0].flag);
  EXPECT_EQ(b.elements[1].kind, JsonKind::Bool);
  EXPECT_FALSE(b.elements[1].flag);
  EXPECT_EQ(b.elements[2].kind, JsonKind::Null);
  // Only the kind of the number is checked; nothing here pins how its value is stored.
  EXPECT_EQ(b.elements[3].kind, JsonKind::Number);
  EXPECT_EQ(b.elements[4].text, "x");
}

// The rows sit on both sides of each change in UTF-8 length: U+007F and U+0080, U+07FF and U+0800,
// U+FFFF and U+10000, then the last code point, U+10FFFF. The last three rows are surrogate pairs.
// For d83d de00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes. Hex
// digits occur in both cases.
TEST(JsonParser, EscapesDecodeToTheirUtf8AtEveryLengthBoundary) {
  struct Case {
    const char* escaped;
    std::string bytes;
  };
  const Case cases[] = {
      {"\\u0041", "A"},
      {"\\u007f", "\x7F"},
      {"\\u0080", "\xC2\x80"},
      {"\\u07FF", "\xDF\xBF"},
      {"\\u0800", "\xE0\xA0\x80"},
      {"\\uFFFF", "\xEF\xBF\xBF"},
      {"\\ud800\\udc00", "\xF0\x90\x80\x80"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    JsonValue value;
    std::string error;
    ASSERT_TRUE(JsonParser::parseDocument(std::string("\"") + c.escaped + "\"", value, error))
        << c.escaped << ": " << error;
    EXPECT_EQ(value.text, c.bytes) << c.escaped;
  }
}

TEST(WriteJsonString, EscapesQuotesBackslashesAndEveryControlByteOnly) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x0b\x0e\x1f", 5), "\"\\u0000\\u0001\\u000b\\u000e\\u001f\""},
      {"\x20\x7f", "\"\x20\x7f\""},
      // Multi-byte UTF-8 passes unchanged; the writer does not judge it.
      {"\xE3\x81\x82\xF0\x9F\x98\x80", "\"\xE3\x81\x82\xF0\x9F\x98\x80\""},
      {"\xFF\xC0", "\"\xFF\xC0\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeJsonString(c.text), c.written);
  }
}

// Checks writer and parser against each other, so an escape that one side writes and the other
// refuses or decodes differently shows up here.
TEST(WriteJsonString, EveryByteReadsBackThroughTheParser) {
  std::string text;
  // Stops before 0x80 because a lone high byte is not valid UTF-8 and the parser would refuse the
  // whole string. The counter is an int since a signed char could never reach 0x80 and the loop
  // would not end.
  for (int byte = 0; byte < 0x80; ++byte) {
    text.push_back(static_cast<char>(byte));
  }
  // Adds one character each of two, three and four bytes, to cover what the loop has to leave out.
  text += "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80";
  JsonValue value;
  std::string error;
  ASSERT_TRUE(JsonParser::parseDocument(writeJsonString(text), value, error)) << error;
  EXPECT_EQ(value.text, text);
}

}  // namespace
}  // namespace kestova::output_ndi
