#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kestova/platform/file_io.hpp"
#include "kestova/platform/socket.hpp"

namespace fs = std::filesystem;
namespace kp = kestova::platform;

namespace {

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestova-file-io-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(FileIoTest, WholeFileRoundTripKeepsEveryByte) {
  const std::string bytes("a\r\nb\0c\xff\n", 8);
  std::uint32_t error = 99;
  ASSERT_TRUE(kp::writeWholeFile(dir_ / "f", bytes, &error));
  EXPECT_EQ(error, 0u);
  std::string read;
  ASSERT_TRUE(kp::readWholeFile(dir_ / "f", read, &error));
  EXPECT_EQ(read, bytes);

  // A shorter second write truncates.
  ASSERT_TRUE(kp::writeWholeFile(dir_ / "f", "x"));
  ASSERT_TRUE(kp::readWholeFile(dir_ / "f", read));
  EXPECT_EQ(read, "x");

  ASSERT_TRUE(kp::writeWholeFile(dir_ / "empty", ""));
  read = "stale";
  ASSERT_TRUE(kp::readWholeFile(dir_ / "empty", read));
  EXPECT_EQ(read, "");
}

TEST_F(FileIoTest, ReadFailuresCarryTheirCode) {
  std::string read = "kept";
  std::uint32_t error = 0;
  EXPECT_FALSE(kp::readWholeFile(dir_ / "missing", read, &error));
  EXPECT_EQ(error, 2u);
  // A directory opens on Linux but is not a file: it must fail, not read as empty.
  EXPECT_FALSE(kp::readWholeFile(dir_, read, &error));
  EXPECT_NE(error, 0u);
  EXPECT_EQ(read, "kept");
  EXPECT_FALSE(kp::writeWholeFile(dir_ / "no" / "such" / "folder", "x", &error));
  EXPECT_EQ(error, 2u);
}

TEST_F(FileIoTest, AppendCreatesAndExtends) {
  ASSERT_TRUE(kp::appendToFile(dir_ / "log", "one\n"));
  ASSERT_TRUE(kp::appendToFile(dir_ / "log", "two\n"));
  EXPECT_EQ(slurp(dir_ / "log"), "one\ntwo\n");
  std::uint32_t error = 0;
  EXPECT_FALSE(kp::appendToFile(dir_, "x", &error));
  EXPECT_NE(error, 0u);
}

TEST_F(FileIoTest, AtomicReplaceUsesTheCallersTemporaryAndLeavesNoneBehind) {
  const fs::path target = dir_ / "state.json";
  const fs::path temporary = dir_ / "state.json.tmp.4180";
  ASSERT_TRUE(kp::writeWholeFile(target, "old"));
  // A stale temporary from an earlier crash is simply overwritten.
  ASSERT_TRUE(kp::writeWholeFile(temporary, "stale temporary that is longer"));
  ASSERT_TRUE(kp::replaceFileAtomically(target, temporary, "new"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(temporary));

  EXPECT_EQ(kp::temporaryPathFor(target), dir_ / "state.json.tmp");
  ASSERT_TRUE(kp::replaceFileAtomically(target, "newer"));
  EXPECT_EQ(slurp(target), "newer");
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));

  // A missing target folder is created by nobody here: the replace fails cleanly.
  std::uint32_t error = 0;
  EXPECT_FALSE(kp::replaceFileAtomically(dir_ / "missing" / "x.json", "x", &error));
  EXPECT_EQ(error, 2u);
}

TEST_F(FileIoTest, FailedRenameKeepsTheOldTargetAndRemovesTheTemporary) {
  // A non-empty directory cannot be replaced by a file: the rename fails after the temporary
  // was written completely.
  const fs::path target = dir_ / "doc";
  fs::create_directories(target / "inner");
  std::uint32_t error = 0;
  EXPECT_FALSE(kp::replaceFileAtomically(target, dir_ / "doc.tmp.1", "text", &error));
  EXPECT_NE(error, 0u);
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_FALSE(fs::exists(dir_ / "doc.tmp.1"));
}

TEST_F(FileIoTest, TemporaryThatIsASymbolicLinkIsNotFollowed) {
  const fs::path outside = dir_ / "outside";
  ASSERT_TRUE(kp::writeWholeFile(outside, "untouched"));
  fs::create_symlink(outside, dir_ / "doc.tmp");
  EXPECT_FALSE(kp::replaceFileAtomically(dir_ / "doc", "text"));
  EXPECT_EQ(slurp(outside), "untouched");
  EXPECT_FALSE(fs::exists(dir_ / "doc"));
}

}  // namespace

TEST(CloseDescriptor, ClosesOnceAndReportsWhatWasNotOpen) {
  const int fd = kp::listenTcpLoopback(0, 1).release();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kp::closeDescriptor(fd), 0u);
  EXPECT_EQ(kp::closeDescriptor(fd), 6u);
  EXPECT_EQ(kp::closeDescriptor(-1), 6u);
}
