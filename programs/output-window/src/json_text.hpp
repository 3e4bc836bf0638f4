#pragma once
// Small builders for the JSON text of the output window's summary documents.
//
// Both run modes write their summary by hand so the member order and the layout stay fixed byte
// for byte from run to run. These helpers are the one place that layout is decided: a nested
// object on one line with ", " between members, the top-level document with one member a line
// and a two-space indent.

#include <cstdint>
#include <string>
#include <string_view>

#include "kestova/media/helpers.hpp"

namespace media_poc::json_text {

// A JSON string literal, quotes included.
inline std::string jsonText(std::string_view text) {
  return "\"" + kestova::media::escapeJsonString(text) + "\"";
}
inline std::string number(std::uint64_t value) { return std::to_string(value); }
inline std::string number(std::uint32_t value) { return std::to_string(value); }
inline std::string number(std::int32_t value) { return std::to_string(value); }
inline std::string number(std::int64_t value) { return std::to_string(value); }
inline std::string boolean(bool value) { return value ? "true" : "false"; }

// Members of one nested object on one line, joined by ", " inside braces. Values are already
// JSON text (from the helpers above or another builder).
class Inline {
 public:
  Inline& add(std::string_view key, const std::string& value) {
    text_ += first_ ? "" : ", ";
    first_ = false;
    text_ += "\"";
    text_ += key;
    text_ += "\": ";
    text_ += value;
    return *this;
  }
  std::string str() const { return "{" + text_ + "}"; }

 private:
  std::string text_;
  bool first_ = true;
};

// A JSON array on one line; writer turns one item into JSON text.
template <class List, class Writer>
std::string array(const List& list, Writer writer) {
  std::string text = "[";
  bool first = true;
  for (const auto& item : list) {
    text += first ? "" : ", ";
    first = false;
    text += writer(item);
  }
  return text + "]";
}

// The top-level object: every member on its own line, the document ending in a newline.
class Document {
 public:
  void add(std::string_view key, const std::string& value) {
    if (!first_) {
      text_ += ",\n";
    }
    first_ = false;
    text_ += "  \"";
    text_ += key;
    text_ += "\": ";
    text_ += value;
  }
  std::string finish() { return text_ + "\n}\n"; }

 private:
  std::string text_ = "{\n";
  bool first_ = true;
};

}  // namespace media_poc::json_text
