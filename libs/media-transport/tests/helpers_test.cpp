/*
 * Checks a checksum, JSON string escaping and text file writing against fixed results. The
 * checksum and escaping tests compare plain calls with literals, and one sweep feeds in all 256
 * byte values. The file tests share a fixture that gives each test an empty directory and removes
 * it afterwards. They judge a write by what is then on disk, not by anything the call reports.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/media/helpers.hpp"

namespace km = kestova::media;
namespace fs = std::filesystem;

namespace {

// The luma plane is filled with 16, then resize appends the half-size chroma area and fills just
// the new bytes with 128. For 1920x1080 that is 2,073,600 + 1,036,800 = 3,110,400 bytes.
std::vector<std::uint8_t> blackNv12(std::size_t width, std::size_t height) {
  std::vector<std::uint8_t> picture(width * height, 16);
  picture.resize(width * height * 3 / 2, 128);
  return picture;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(Crc32, KnownValues) {
  EXPECT_EQ(km::crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(km::crc32("", 0), 0u);
  // A null pointer is accepted when the length is 0, so nothing may be read through it.
  EXPECT_EQ(km::crc32(nullptr, 0), 0u);
  const auto black1080 = blackNv12(1920, 1080);
  EXPECT_EQ(km::crc32(black1080.data(), black1080.size()), 3595405998u);
  const auto black720 = blackNv12(1280, 720);
  EXPECT_EQ(km::crc32(black720.data(), black720.size()), 2612235422u);
  const std::vector<std::uint8_t> silence(8000, 0);
  EXPECT_EQ(km::crc32(silence.data(), silence.size()), 1246488676u);
}

TEST(EscapeJsonString, EveryByteClassGivesValidJson) {
  struct Row {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  };
  using namespace std::string_view_literals;
  // Invalid input is replaced per maximal valid prefix: E2 82 could still have become a character,
  // so the pair gives one U+FFFD, while ED cannot be followed by A0, so ED A0 80 gives three.
  // Literals are split after \xFF and \xBD because a following b would be read as another hex
  // digit.
  const Row rows[] = {
      {"plain", "abc", "abc"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"line feed", "a\nb", "a\\nb"},
      {"tab", "a\tb", "a\\u0009b"},
      {"carriage return", "a\rb", "a\\u000db"},
      {"nul", "a\0b"sv, "a\\u0000b"},
      {"0x01", "\x01", "\\u0001"},
      {"0x1F", "\x1F", "\\u001f"},
      {"0x7F unchanged", "\x7F", "\x7F"},
      {"e acute unchanged", "\xC3\xA9", "\xC3\xA9"},
      {"three-byte unchanged", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte unchanged", "\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},
      {"0xFF", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"lone continuation", "\x80", "\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at end", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"truncated before ascii", "\xE2\x82\"", "\xEF\xBF\xBD\\\""},
      {"endpoint name", "a\tb\"c\\d\xFF", "a\\u0009b\\\"c\\\\d\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(km::escapeJsonString(row.input), row.expected);
  }
}

TEST(EscapeJsonString, NoRawControlByteOrInvalidUtf8EverComesOut) {
  std::string allBytes;
  // Ascending order puts the continuation bytes 0x80..0xBF before the lead bytes, so no lead byte
  // is followed by one that could complete it.
  for (int i = 0; i < 256; ++i) {
    allBytes += static_cast<char>(i);
  }
  const std::string escaped = km::escapeJsonString(allBytes);
  for (const char c : escaped) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
  }
  // Every byte of 0x80..0xFF stands alone here, so each becomes one U+FFFD.
  std::size_t replacements = 0;
  for (std::size_t at = escaped.find("\xEF\xBF\xBD"); at != std::string::npos;
       at = escaped.find("\xEF\xBF\xBD", at + 1)) {
    ++replacements;
  }
  EXPECT_EQ(replacements, 128u);
}

class WriteTextFileTest : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() /
                 ("kestova-writetext-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                  "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier run under the same name, which could otherwise satisfy or
    // spoil the existence checks.
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }
  fs::path directory_;
};

TEST_F(WriteTextFileTest, WritesReplacesAndLeavesNoTemporary) {
  const fs::path target = directory_ / "summary.json";
  km::writeTextFile(target.string(), "{\"a\": 1}\n");
  EXPECT_EQ(readFile(target), "{\"a\": 1}\n");
  // The second text is shorter, 3 bytes after 9, so a write that did not truncate would leave a
  // visible tail.
  km::writeTextFile(target.string(), "{}\n");
  EXPECT_EQ(readFile(target), "{}\n");
  EXPECT_FALSE(fs::exists(directory_ / "summary.json.tmp"));
}

TEST_F(WriteTextFileTest, EmptyPathAndUnwritablePathDoNothing) {
  km::writeTextFile("", "ignored");
  // A target that is a directory cannot be replaced; the call reports nothing and leaves it.
  const fs::path folder = directory_ / "folder";
  fs::create_directories(folder);
  km::writeTextFile(folder.string(), "x");
  EXPECT_TRUE(fs::is_directory(folder));
  // Missing parent directories are not created.
  km::writeTextFile((directory_ / "missing" / "file.json").string(), "x");
  EXPECT_FALSE(fs::exists(directory_ / "missing"));
}
