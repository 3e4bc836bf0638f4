#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
  kp::ReplaceStage stage = kp::ReplaceStage::Done;
  EXPECT_FALSE(kp::replaceFileAtomically(target, dir_ / "doc.tmp.1", "text", nullptr, &stage));
  EXPECT_EQ(stage, kp::ReplaceStage::Rename);
}

TEST_F(FileIoTest, TemporaryThatCannotBeCreatedIsLeftAloneAndReportedAsSuch) {
  // Something else holds the temporary name: the target must stay, and so must that thing.
  const fs::path target = dir_ / "c.json";
  ASSERT_TRUE(kp::writeWholeFile(target, "old"));
  fs::create_directories(dir_ / "c.json.tmp" / "inner");
  kp::ReplaceStage stage = kp::ReplaceStage::Done;
  std::uint32_t error = 0;
  EXPECT_FALSE(kp::replaceFileAtomically(target, kp::temporaryPathFor(target), "new", &error,
                                         &stage));
  EXPECT_EQ(stage, kp::ReplaceStage::CreateTemporary);
  EXPECT_NE(error, 0u);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(fs::is_directory(dir_ / "c.json.tmp" / "inner"));

  ASSERT_TRUE(kp::replaceFileAtomically(target, dir_ / "other.tmp", "new", &error, &stage));
  EXPECT_EQ(stage, kp::ReplaceStage::Done);
}

// Runs in a forked child: replaces `target` under a 4096-byte file-size limit and exits with 10 +
// the failed stage (100 on success).
[[noreturn]] void replaceUnderFileSizeLimit(const fs::path& target, const std::string& bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  limit.rlim_cur = 4096;
  limit.rlim_max = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  kp::ReplaceStage stage = kp::ReplaceStage::Done;
  const bool ok =
      kp::replaceFileAtomically(target, kp::temporaryPathFor(target), bytes, nullptr, &stage);
  ::_exit(ok ? 100 : 10 + static_cast<int>(stage));
}

TEST_F(FileIoTest, FailedWriteOfTheTemporaryKeepsTheTargetAndIsReportedAsAWriteFailure) {
  // A file-size limit makes the write fail part way, as a full disk would. It is set in a child
  // process so that the test process keeps its own limit.
  const fs::path target = dir_ / "c.json";
  ASSERT_TRUE(kp::writeWholeFile(target, "old"));
  const std::string big(20000, 'x');
  EXPECT_EXIT(replaceUnderFileSizeLimit(target, big),
              ::testing::ExitedWithCode(10 + static_cast<int>(kp::ReplaceStage::WriteTemporary)),
              "");
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(fs::exists(kp::temporaryPathFor(target)));
}

TEST_F(FileIoTest, ReplacingASymbolicLinkReplacesTheLinkItself) {
  // Callers that want to keep a link resolve it first; the module itself replaces what it is
  // given.
  ASSERT_TRUE(kp::writeWholeFile(dir_ / "real", "old"));
  fs::create_symlink(dir_ / "real", dir_ / "link");
  ASSERT_TRUE(kp::replaceFileAtomically(dir_ / "link", "new"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(slurp(dir_ / "real"), "old");
}

TEST_F(FileIoTest, ReadRegularFileRefusesWhatIsNoFileAndWhatIsTooLong) {
  ASSERT_TRUE(kp::writeWholeFile(dir_ / "exact", std::string(100, 'a')));
  ASSERT_TRUE(kp::writeWholeFile(dir_ / "over", std::string(101, 'a')));
  ASSERT_TRUE(kp::writeWholeFile(dir_ / "empty", ""));
  fs::create_symlink(dir_ / "exact", dir_ / "link");
  // Opening a FIFO for reading would wait for a writer for ever: it must be refused at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    kp::RegularFileRead result;
    std::size_t size;
  };
  const Case cases[] = {
      {"exactly the limit", dir_ / "exact", kp::RegularFileRead::Read, 100},
      {"one byte over", dir_ / "over", kp::RegularFileRead::TooLarge, 0},
      {"empty", dir_ / "empty", kp::RegularFileRead::Read, 0},
      {"link to a file", dir_ / "link", kp::RegularFileRead::Read, 100},
      {"missing", dir_ / "missing", kp::RegularFileRead::Unavailable, 0},
      {"directory", dir_, kp::RegularFileRead::Unavailable, 0},
      {"fifo", dir_ / "fifo", kp::RegularFileRead::Unavailable, 0},
      {"endless device", "/dev/zero", kp::RegularFileRead::Unavailable, 0},
  };
  for (const auto& c : cases) {
    std::string bytes = "kept";
    std::uint32_t error = 99;
    EXPECT_EQ(kp::readRegularFile(c.path, 100, bytes, &error), c.result) << c.name;
    if (c.result == kp::RegularFileRead::Read) {
      EXPECT_EQ(bytes, std::string(c.size, 'a')) << c.name;
      EXPECT_EQ(error, 0u) << c.name;
    } else {
      EXPECT_EQ(bytes, "kept") << c.name;
      EXPECT_NE(error, 0u) << c.name;
    }
  }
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
