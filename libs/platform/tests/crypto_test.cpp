/*
 * Checks SHA-256 digests against fixed answers, and the shape and distinctness of random GUID
 * texts.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kestova/platform/crypto.hpp"

namespace kp = kestova::platform;

namespace {

TEST(Crypto, Sha256KnownAnswers) {
  struct Row {
    std::string input;
    const char* digest;
  };
  // The empty input hashes padding alone, and the million bytes fill exactly 15625 blocks of 64,
  // so their padding needs a block of its own.
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(kp::sha256Hex(row.input), row.digest) << row.input.size() << " bytes";
  }
  // The raw bytes stand in the order of the hex text: byte 0 is its leading "ba", byte 31 its
  // closing "ad".
  const auto digest = kp::sha256("abc");
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ((*digest)[0], 0xba);
  EXPECT_EQ((*digest)[31], 0xad);
  // One changed byte changes the digest.
  EXPECT_NE(kp::sha256Hex("abc\n"), kp::sha256Hex("abc"));
}

TEST(Crypto, GuidTextsAreVersion4LowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string guid = kp::randomGuidText();
    ASSERT_EQ(guid.size(), 36u) << guid;
    for (std::size_t j = 0; j < guid.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(guid[j], '-') << guid;
      } else {
        ASSERT_TRUE((guid[j] >= '0' && guid[j] <= '9') || (guid[j] >= 'a' && guid[j] <= 'f')) << guid;
      }
    }
    EXPECT_EQ(guid[14], '4') << guid;
    // The digit after the third dash carries the variant: its top bits are 10, which leaves 8, 9,
    // a or b.
    EXPECT_NE(std::string("89ab").find(guid[19]), std::string::npos) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
