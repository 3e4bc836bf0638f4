#pragma once
// The adapter's own strict JSON reader for control requests and its configuration file.
//
// It accepts only what RFC 8259 allows and less: no duplicate keys, only valid UTF-8 (after the
// escapes are decoded), no lone surrogates, no leading zeros, no raw control bytes in strings,
// nothing after the root value, at most 17 nested containers and at most 64 KiB of input. Each
// rejection is one fixed English message followed by " at byte " and the offset at which parsing
// stopped, so a person can find the fault in the text they sent.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::output_ndi {

enum class JsonKind { Null = 0, Bool = 1, Number = 2, String = 3, Object = 4, Array = 5 };

// A parsed value. Numbers keep only their kind: nothing in the adapter reads a numeric value.
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool flag = false;                         // Bool
  std::string text;                          // String: decoded UTF-8, may hold NUL bytes
  std::map<std::string, JsonValue> members;  // Object: keys in byte-wise order, unique
  std::vector<JsonValue> elements;           // Array: document order

  bool isObject() const { return kind == JsonKind::Object; }
  bool isString() const { return kind == JsonKind::String; }
  bool isBool() const { return kind == JsonKind::Bool; }
  bool isNull() const { return kind == JsonKind::Null; }
};

class JsonParser {
 public:
  static constexpr std::size_t kMaxInputBytes = 65536;
  static constexpr int kMaxDepth = 17;  // a value at this depth or deeper is refused

  // Parses one whole document. On failure `error` holds the message (with " at byte " and the
  // offset, except for the size limit) and `value` is not to be used.
  static bool parseDocument(std::string_view input, JsonValue& value, std::string& error);

 private:
  explicit JsonParser(std::string_view input) : input_(input) {}
  bool parseValue(JsonValue& value, int depth);
  bool parseObject(JsonValue& value, int depth);
  bool parseArray(JsonValue& value, int depth);
  bool parseString(std::string& text);
  bool parseHex4(unsigned& codeUnit);
  bool parseNumber();
  bool parseLiteral(std::string_view word);
  void skipWhitespace();
  bool fail(const char* message);  // keeps the first message; always false

  std::string_view input_;
  std::size_t position_ = 0;
  std::string error_;
};

}  // namespace kestova::output_ndi
