/*
 * Checks a JSON text and builds a tree of values by recursive descent. One parser object holds the
 * input, the read position and the first error; parseValue looks at one character and hands over
 * to the method for that kind, and objects and arrays call it again one level deeper. Each method
 * leaves the position just past what it accepted, which lets the next one carry on and gives the
 * error its byte offset.
 */
#include "kestova/output_ndi/json.hpp"

#include <string>
#include <utility>

#include "kestova/common/text.hpp"
#include "kestova/platform/utf8.hpp"

namespace kestova::output_ndi {

namespace {

// Plain comparisons, because the standard isdigit is undefined for the negative values a signed
// char can hold.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// On failure value may hold a partly built tree, so callers must use it only after a true result.
bool JsonParser::parseDocument(std::string_view input, JsonValue& value, std::string& error) {
  // Checked before anything is read, so an oversized request costs nothing; the message has no
  // offset because no parsing took place.
  if (input.size() > kMaxInputBytes) {
    error = "JSON exceeds the 64 KiB limit";
    return false;
  }
  JsonParser parser(input);
  parser.skipWhitespace();
  if (!parser.parseValue(value, 0)) {
    error = parser.error_ + " at byte " + std::to_string(parser.position_);
    return false;
  }
  parser.skipWhitespace();
  // One document holds one value: "1 2" fails here at byte 2, while white space at the end is
  // accepted.
  if (parser.position_ < input.size()) {
    error = "unexpected trailing JSON content at byte " + std::to_string(parser.position_);
    return false;
  }
  error.clear();
  return true;
}

bool JsonParser::fail(const char* message) {
  // The first failure is the one a person must fix; the callers that unwind after it add
  // nothing and never move the position.
  if (error_.empty()) {
    error_ = message;
  }
  return false;
}

void JsonParser::skipWhitespace() {
  while (position_ < input_.size()) {
    const char c = input_[position_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return;
    }
    ++position_;
  }
}

// The outermost value has depth 0 and each container adds one, which bounds the recursion and so
// the stack. An empty container never asks for a deeper value: with a limit of 2, [[]] would pass
// and [[1]] would fail.
bool JsonParser::parseValue(JsonValue& value, int depth) {
  // Tested before the white space is skipped, so the offset names the end of the container's
  // punctuation, where the too-deep value is introduced.
  if (depth >= kMaxDepth) {
    return fail("JSON nesting is too deep");
  }
  skipWhitespace();
  if (position_ >= input_.size()) {
    return fail("unexpected end of JSON");
  }
  // Clears whatever the caller's value held, so no members, elements or text of an earlier value
  // remain.
  value = JsonValue{};
  const char c = input_[position_];
  switch (c) {
    case '{':
      return parseObject(value, depth);
    case '[':
      return parseArray(value, depth);
    case '"':
      value.kind = JsonKind::String;
      return parseString(value.text);
    case 't':
      value.kind = JsonKind::Bool;
      value.flag = true;
      return parseLiteral("true");
    case 'f':
      value.kind = JsonKind::Bool;
      value.flag = false;
      return parseLiteral("false");
    case 'n':
      value.kind = JsonKind::Null;
      return parseLiteral("null");
    default:
      if (c == '-' || isDigit(c)) {
        value.kind = JsonKind::Number;
        // Only the kind is recorded: parseNumber checks the grammar and moves past the digits
        // without storing a numeric value.
        return parseNumber();
      }
      return fail("unexpected JSON token");
  }
}

bool JsonParser::parseLiteral(std::string_view word) {
  // substr shortens itself at the end of the input, so a cut-off "tru" simply compares unequal.
  // Extra letters, as in "truex", are left for the caller, which refuses them as trailing content
  // or a missing separator.
  if (input_.substr(position_, word.size()) != word) {
    return fail("invalid JSON literal");
  }
  position_ += word.size();
  return true;
}

bool JsonParser::parseNumber() {
  const auto peekDigit = [this] {
    return position_ < input_.size() && isDigit(input_[position_]);
  };
  const auto skipDigits = [this, &peekDigit] {
    const std::size_t start = position_;
    while (peekDigit()) {
      ++position_;
    }
    return position_ > start;
  };
  if (position_ < input_.size() && input_[position_] == '-') {
    ++position_;
  }
  // A leading 0 must be the whole integer part: "0.5" and "-0" pass, "01" fails. A lone "-"
  // reaches skipDigits, which finds no digit and fails.
  if (position_ < input_.size() && input_[position_] == '0') {
    ++position_;
    if (peekDigit()) {
      return fail("JSON number has a leading zero");
    }
  } else if (!skipDigits()) {
    return fail("invalid JSON number");
  }
  if (position_ < input_.size() && input_[position_] == '.') {
    ++position_;
    // At least one digit must follow the point, so "1." is refused; the exponent below has the
    // same rule after its optional sign.
    if (!skipDigits()) {
      return fail("invalid JSON fraction");
    }
  }
  if (position_ < input_.size() && (input_[position_] == 'e' || input_[position_] == 'E')) {
    ++position_;
    if (position_ < input_.size() && (input_[position_] == '+' || input_[position_] == '-')) {
      ++position_;
    }
    if (!skipDigits()) {
      return fail("invalid JSON exponent");
    }
  }
  return true;
}

bool JsonParser::parseHex4(unsigned& codeUnit) {
  // The position never passes the end of the input, so this subtraction cannot wrap.
  if (input_.size() - position_ < 4) {
    return fail("incomplete Unicode escape");
  }
  codeUnit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = poc::hexDigitValue(input_[position_++]);
    if (digit < 0) {
      return fail("invalid Unicode escape");
    }
    // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 0xE, then 0xE9.
    codeUnit = (codeUnit << 4) | static_cast<unsigned>(digit);
  }
  return true;
}

bool JsonParser::parseString(std::string& text) {
  if (position_ >= input_.size() || input_[position_] != '"') {
    return fail("JSON string is missing opening quote");
  }
  ++position_;
  text.clear();
  for (;;) {
    if (position_ >= input_.size()) {
      return fail("unterminated JSON string");
    }
    const char c = input_[position_++];
    if (c == '"') {
      // Raw bytes and decoded escapes are judged together, once, so that a surrogate written
      // as raw bytes is refused exactly like a lone escaped one.
      if (!text.empty() && !platform::isValidUtf8(text)) {
        return fail("JSON string is not valid UTF-8");
      }
      return true;
    }
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      return fail("JSON string contains a control character");
    }
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    if (position_ >= input_.size()) {
      return fail("incomplete JSON escape");
    }
    const char letter = input_[position_++];
    switch (letter) {
      case '"':
      case '\\':
      case '/':
        text.push_back(letter);
        continue;
      case 'b':
        text.push_back('\b');
        continue;
      case 'f':
        text.push_back('\f');
        continue;
      case 'n':
        text.push_back('\n');
        continue;
      case 'r':
        text.push_back('\r');
        continue;
      case 't':
        text.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        return fail("unsupported JSON escape");
    }
    unsigned unit = 0;
    if (!parseHex4(unit)) {
      return false;
    }
    unsigned codePoint = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A low surrogate needs six more bytes, a backslash, 'u' and four digits. Testing the length
      // first keeps both index reads inside the input.
      if (input_.size() - position_ < 6 || input_[position_] != '\\' ||
          input_[position_ + 1] != 'u') {
        return fail("high surrogate is missing a low surrogate");
      }
      position_ += 2;
      unsigned low = 0;
      if (!parseHex4(low)) {
        return false;
      }
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail("invalid low surrogate");
      }
      codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return fail("unexpected low surrogate");
    }
    poc::appendUtf8(text, codePoint);
  }
}

bool JsonParser::parseObject(JsonValue& value, int depth) {
  value.kind = JsonKind::Object;
  ++position_;  // '{'
  skipWhitespace();
  if (position_ < input_.size() && input_[position_] == '}') {
    ++position_;
    return true;
  }
  for (;;) {
    // Also reached after a comma, so a trailing comma as in {"a":1,} is refused because '}' is not
    // a quote.
    if (position_ >= input_.size() || input_[position_] != '"') {
      return fail("JSON object key must be a string");
    }
    std::string key;
    if (!parseString(key)) {
      return false;
    }
    // Keys compare as decoded bytes, so "a" and "\u0061" are the same key: a request cannot
    // smuggle a second value past a reader that keeps the first.
    if (value.members.count(key) != 0) {
      return fail("duplicate JSON object key");
    }
    skipWhitespace();
    if (position_ >= input_.size() || input_[position_] != ':') {
      return fail("JSON object key is missing ':'");
    }
    ++position_;
    JsonValue member;
    if (!parseValue(member, depth + 1)) {
      return false;
    }
    // Stored only once fully parsed; the duplicate test above ensures that emplace finds no
    // existing key.
    value.members.emplace(std::move(key), std::move(member));
    skipWhitespace();
    if (position_ < input_.size() && input_[position_] == '}') {
      ++position_;
      return true;
    }
    if (position_ < input_.size() && input_[position_] == ',') {
      ++position_;
      skipWhitespace();
      continue;
    }
    return fail("JSON object is missing ',' or '}'");
  }
}

bool JsonParser::parseArray(JsonValue& value, int depth) {
  value.kind = JsonKind::Array;
  ++position_;  // '['
  skipWhitespace();
  if (position_ < input_.size() && input_[position_] == ']') {
    ++position_;
    return true;
  }
  for (;;) {
    JsonValue element;
    if (!parseValue(element, depth + 1)) {
      return false;
    }
    value.elements.push_back(std::move(element));
    skipWhitespace();
    if (position_ < input_.size() && input_[position_] == ']') {
      ++position_;
      return true;
    }
    if (position_ < input_.size() && input_[position_] == ',') {
      // No white space is skipped here because parseValue does it. In [1,] it then meets ']' and
      // fails with an unexpected token.
      ++position_;
      continue;
    }
    return fail("JSON array is missing ',' or ']'");
  }
}

}  // namespace kestova::output_ndi
