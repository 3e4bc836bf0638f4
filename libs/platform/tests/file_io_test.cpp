#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

// Runs in a forked child: appends `line` under a file-size limit of `limit` bytes and exits with
// 100 when it was written, 10 when it failed and was undone, 11 when the undo failed too, 12
// when a failure carried no code or no cause.
[[noreturn]] void appendLineUnderFileSizeLimit(const fs::path& target, const std::string& line,
                                               rlim_t limit) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl {};
  rl.rlim_cur = limit;
  rl.rlim_max = limit;
  ::setrlimit(RLIMIT_FSIZE, &rl);
  const kp::LineAppend result = kp::appendWholeLine(target, line);
  if (result.written) {
    ::_exit(100);
  }
  if (result.error == 0 || result.cause.empty()) {
    ::_exit(12);
  }
  ::_exit(result.undoFailed ? 11 : 10);
}

TEST_F(FileIoTest, ALineThatDoesNotFitWholeIsTakenBackAndTheFileKeepsOnlyWholeLines) {
  // The limit lets part of the second line in, as a nearly full disk would: that part must go.
  const fs::path target = dir_ / "events";
  ASSERT_TRUE(kp::appendWholeLine(target, "first\n").written);
  EXPECT_EXIT(appendLineUnderFileSizeLimit(target, "second line, far too long\n", 10),
              ::testing::ExitedWithCode(10), "");
  EXPECT_EQ(slurp(target), "first\n");
  // Within the limit the next line lands whole, right after the last whole one.
  EXPECT_EXIT(appendLineUnderFileSizeLimit(target, "third\n", 12), ::testing::ExitedWithCode(100),
              "");
  EXPECT_EQ(slurp(target), "first\nthird\n");
}

TEST_F(FileIoTest, AppendingCutsOffATornLastLineFirst) {
  // What a writer that was killed in the middle of a line (or whose undo failed) leaves behind.
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::uint64_t cut;
  };
  const std::string longTail(10000, 't');  // longer than one block read from the end
  const Case cases[] = {
      {"missing", "", "new\n", 0},
      {"empty", "", "new\n", 0},
      {"whole", "a\nb\n", "a\nb\nnew\n", 0},
      {"torn", "a\nb\n{\"half", "a\nb\nnew\n", 6},
      {"only torn", "{\"half", "new\n", 6},
      {"long torn", "a\n" + longTail, "a\nnew\n", longTail.size()},
  };
  for (const Case& c : cases) {
    const fs::path target = dir_ / c.name;
    if (std::string(c.name) != "missing") {
      ASSERT_TRUE(kp::writeWholeFile(target, c.before));
    }
    const kp::LineAppend result = kp::appendWholeLine(target, "new\n");
    EXPECT_TRUE(result.written) << c.name;
    EXPECT_EQ(result.cutBytes, c.cut) << c.name;
    EXPECT_EQ(slurp(target), c.after) << c.name;
  }
}

// Runs in a forked child: writes `target` as `writer` would and exits 0 when the write failed
// with `code`, 1 when it failed with another code, 2 when it succeeded.
template <typename Writer>
[[noreturn]] void exitWithCodeCheck(Writer writer, std::uint32_t code) {
  std::uint32_t error = 0;
  if (writer(&error)) {
    ::_exit(2);
  }
  ::_exit(error == code ? 0 : 1);
}

TEST_F(FileIoTest, WriteFailuresNameTheirCause) {
  // Each cause keeps its own code (and so its own text in a message), never a general failure.
  ASSERT_TRUE(kp::writeWholeFile(dir_ / "file", "a file where a folder belongs"));
  fs::create_directories(dir_ / "folder");
  fs::create_symlink("loop", dir_ / "loop");
  struct Case {
    const char* name;
    fs::path target;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"a file where a folder should be", dir_ / "file" / "doc.json", 267},
      {"a folder where the document should be", dir_ / "folder", 336},
      {"a name longer than the file system takes", dir_ / std::string(300, 'n'), 206},
      {"a loop of symbolic links", dir_ / "loop" / "doc.json", 1921},
  };
  for (const Case& c : cases) {
    std::uint32_t error = 0;
    EXPECT_FALSE(kp::replaceFileAtomically(c.target, "text", &error)) << c.name;
    EXPECT_EQ(error, c.code) << c.name;
  }
  std::uint32_t error = 0;
  EXPECT_FALSE(kp::writeWholeFile("/dev/full", "text", &error));  // a full disk
  EXPECT_EQ(error, 112u);

  // A file beyond the size the process may write, in a child so that this one keeps its limit.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        exitWithCodeCheck(
            [&](std::uint32_t* code) {
              return kp::writeWholeFile(dir_ / "big", std::string(20000, 'x'), code);
            },
            223);
      },
      ::testing::ExitedWithCode(0), "");

  // A folder this user may not write stays "access denied". Root may write anywhere, so under
  // root the child takes another user's identity first.
  fs::create_directories(dir_ / "locked");
  fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
          ::_exit(3);
        }
        exitWithCodeCheck(
            [&](std::uint32_t* code) {
              return kp::replaceFileAtomically(dir_ / "locked" / "doc.json", "text", code);
            },
            5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FileIoTest, AppendingToWhatCannotBeOpenedReportsTheCause) {
  const kp::LineAppend result = kp::appendWholeLine(dir_ / "no-folder" / "events", "x\n");
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.error, 2u);
  EXPECT_FALSE(result.cause.empty());
}

TEST_F(FileIoTest, FileIdentityChangesWithEveryNewVersionOfTheFile) {
  const fs::path target = dir_ / "doc.json";
  EXPECT_FALSE(kp::fileIdentity(target).has_value());
  ASSERT_TRUE(kp::replaceFileAtomically(target, "{\"a\":1}"));
  const auto first = kp::fileIdentity(target);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(kp::fileIdentity(target), first);  // unchanged: the same identity
  EXPECT_EQ(first->size, 7u);
  // The same size and content, replaced by rename: a new inode.
  ASSERT_TRUE(kp::replaceFileAtomically(target, "{\"a\":1}"));
  const auto replaced = kp::fileIdentity(target);
  EXPECT_NE(replaced, first);
  // Rewritten in place with as many bytes: the modification time tells.
  const struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
  const auto aged = kp::fileIdentity(target);
  ASSERT_TRUE(kp::writeWholeFile(target, "{\"a\":2}"));
  EXPECT_NE(kp::fileIdentity(target), aged);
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

// Runs in a forked child under a file-size limit of `limit` bytes: a recording of three appends
// of `chunk` bytes, the second of which no longer fits, then the first bytes overwritten and the
// file closed. Exits 100 when the file behaved as a recording must, else with the failed check.
[[noreturn]] void recordUnderFileSizeLimit(const fs::path& target, std::size_t chunk,
                                           rlim_t limit) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl {};
  rl.rlim_cur = limit;
  rl.rlim_max = limit;
  ::setrlimit(RLIMIT_FSIZE, &rl);
  std::optional<kp::RecordingFile> file = kp::RecordingFile::create(target);
  if (!file) {
    ::_exit(1);
  }
  if (!file->append(std::string(chunk, 'a')).ok) {
    ::_exit(2);
  }
  const kp::FileWrite refused = file->append(std::string(chunk, 'b'));
  // Cut short by the limit (part of it fitted): taken back whole, with the system's words.
  if (refused.ok || refused.error == 0 || refused.cause != "File too large" ||
      file->size() != chunk) {
    ::_exit(3);
  }
  // Nothing lands behind the refused append, even when a later one fits.
  if (!file->append("c").ok || file->size() != chunk + 1) {
    ::_exit(4);
  }
  // Completing a header in place needs no room.
  if (!file->overwrite(0, "HEAD").ok || file->overwrite(chunk, "xy").ok) {
    ::_exit(5);
  }
  if (!file->close().ok || file->close().ok || file->append("late").ok) {
    ::_exit(6);
  }
  ::_exit(100);
}

TEST_F(FileIoTest, ARecordingKeepsOnlyWholeAppendsAndSaysWhyOneFailed) {
  const fs::path target = dir_ / "audio.wav";
  EXPECT_EXIT(recordUnderFileSizeLimit(target, 3000, 4096), ::testing::ExitedWithCode(100), "");
  EXPECT_EQ(slurp(target), "HEAD" + std::string(2996, 'a') + "c");

  kp::FileWrite failure;
  EXPECT_FALSE(kp::RecordingFile::create(dir_ / "missing" / "audio.wav", &failure));
  EXPECT_FALSE(failure.ok);
  EXPECT_EQ(failure.error, 2u);
  EXPECT_EQ(failure.cause, "No such file or directory");
}

// Runs in a forked child: `replaceFileWhole` under a 4096-byte file-size limit; exits 100 when
// the failure came back as a write failure in the system's words.
[[noreturn]] void replaceWholeUnderFileSizeLimit(const fs::path& target) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  limit.rlim_cur = 4096;
  limit.rlim_max = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const kp::FileReplace result =
      kp::replaceFileWhole(target, kp::temporaryPathFor(target), std::string(20000, 'x'));
  ::_exit(!result.written && result.stage == kp::ReplaceStage::WriteTemporary &&
                  result.error != 0 && result.cause == "File too large"
              ? 100
              : 1);
}

TEST_F(FileIoTest, AWholeReplaceTellsTheStepAndTheCauseOfItsFailure) {
  const fs::path target = dir_ / "sample.raw";
  ASSERT_TRUE(kp::writeWholeFile(target, "old"));
  EXPECT_EXIT(replaceWholeUnderFileSizeLimit(target), ::testing::ExitedWithCode(100), "");
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(fs::exists(kp::temporaryPathFor(target)));

  const kp::FileReplace missing =
      kp::replaceFileWhole(dir_ / "missing" / "x", dir_ / "missing" / "x.tmp", "x");
  EXPECT_FALSE(missing.written);
  EXPECT_EQ(missing.stage, kp::ReplaceStage::CreateTemporary);
  EXPECT_EQ(missing.cause, "No such file or directory");

  const kp::FileReplace done = kp::replaceFileWhole(target, kp::temporaryPathFor(target), "new");
  EXPECT_TRUE(done.written);
  EXPECT_EQ(done.error, 0u);
  EXPECT_EQ(done.cause, "");
  EXPECT_EQ(slurp(target), "new");
}

}  // namespace

TEST(CloseDescriptor, ClosesOnceAndReportsWhatWasNotOpen) {
  const int fd = kp::listenTcpLoopback(0, 1).release();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kp::closeDescriptor(fd), 0u);
  EXPECT_EQ(kp::closeDescriptor(fd), 6u);
  EXPECT_EQ(kp::closeDescriptor(-1), 6u);
}
