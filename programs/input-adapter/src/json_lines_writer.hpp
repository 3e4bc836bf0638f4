#pragma once
// The adapter's JSON documents (the run summary and the Input Adapter summary) are written one
// member per line with two spaces of indentation per level, so a reader can diff two runs line by
// line. Every member but the first of an object starts with the comma that ends the one before
// it, so no line is ever taken back. Each document quotes its text values its own way (its own
// repair of invalid UTF-8 and escaping), given as the quoting function.
//
// Not thread-safe: one composer owns the writer until finish().

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace poc {

class JsonLinesWriter {
 public:
  // Returns `text` as a complete JSON string, quotes included.
  using Quote = std::string (*)(std::string_view text);

  // Starts the document: its outermost object is open.
  explicit JsonLinesWriter(Quote quote) : quote_(quote) { text_ = "{"; }

  void open(std::string_view key) {
    member(key);
    text_ += '{';
    ++depth_;
    first_ = true;
  }
  void close() {
    --depth_;
    text_ += '\n';
    indent();
    text_ += '}';
    first_ = false;
  }
  void text(std::string_view key, std::string_view value) {
    member(key);
    text_ += quote_(value);
  }
  // An empty text means "none" and is written as null.
  void textOrNull(std::string_view key, std::string_view value) {
    if (value.empty()) {
      raw(key, "null");
    } else {
      text(key, value);
    }
  }
  void count(std::string_view key, std::uint64_t value) {
    member(key);
    appendInteger(value);
  }
  void signedCount(std::string_view key, std::int64_t value) {
    member(key);
    appendInteger(value);
  }
  void boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }
  // A value the caller already wrote as JSON; lines inside it are indented by the caller
  // (see depth()).
  void raw(std::string_view key, std::string_view json) {
    member(key);
    text_ += json;
  }
  // The nesting level of the members being written; the outermost object's members are at 1.
  int depth() const { return depth_; }

  // Closes the outermost object and hands the document over, ending in a newline.
  std::string finish() {
    close();
    text_ += '\n';
    return std::move(text_);
  }

 private:
  void member(std::string_view key) {
    if (!first_) {
      text_ += ',';
    }
    first_ = false;
    text_ += '\n';
    indent();
    text_ += quote_(key);
    text_ += ": ";
  }
  void indent() { text_.append(2 * static_cast<std::size_t>(depth_), ' '); }
  template <typename Integer>
  void appendInteger(Integer value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text_.append(buffer, result.ptr);
  }

  Quote quote_;
  std::string text_;
  int depth_ = 1;
  bool first_ = true;
};

}  // namespace poc
