// The standard descriptors as a console: terminal detection, one-piece writes that report their
// failures, and closed descriptors 0-2 reopened before the program opens anything of its own.
// Cases that change descriptors 0-2 run in a forked child, which reports through its exit code.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestova/platform/console.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;

namespace {

using kestova::platform::test::inChild;

bool isDevNull(int fd) {
  struct stat of {};
  struct stat null {};
  return ::fstat(fd, &of) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(of.st_mode) &&
         of.st_rdev == null.st_rdev;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

TEST(Console, TerminalIsToldFromPipesFilesAndClosedDescriptors) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_FALSE(kp::isTerminal(pipeFds[0]));
  EXPECT_FALSE(kp::isTerminal(pipeFds[1]));
  const int file = ::open("/dev/null", O_WRONLY);
  EXPECT_FALSE(kp::isTerminal(file));
  ::close(file);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_FALSE(kp::isTerminal(pipeFds[0])) << "closed";
  EXPECT_FALSE(kp::isTerminal(-1));

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_TRUE(kp::isTerminal(terminal));
  // The stream form looks at the process's own descriptor.
  EXPECT_EQ(inChild([terminal] {
              ::dup2(terminal, 1);
              return kp::isTerminal(kp::StandardStream::output) ? 0 : 1;
            }),
            0);
  ::close(terminal);
  ::close(master);
}

// Without the reopen, the first file the program opens takes number 1, and its output lines go
// into that file.
TEST(Console, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  struct Case {
    const char* label;
    bool close0, close1, close2;
  };
  const Case cases[] = {
      {"stdout and stderr", false, true, true},
      {"all three", true, true, true},
      {"stdin only", true, false, false},
      {"stderr only", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int code = inChild([&c] {
      const int keep = ::dup(1);  // where the real stdout was, to tell it from /dev/null
      if (c.close0) ::close(0);
      if (c.close1) ::close(1);
      if (c.close2) ::close(2);
      if (!kp::reopenClosedStandardDescriptors()) return 10;
      for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) return 20 + fd;
      }
      if (c.close0 && !isDevNull(0)) return 30;
      if (c.close1 && !isDevNull(1)) return 31;
      if (c.close2 && !isDevNull(2)) return 32;
      if (!c.close1) {
        struct stat now {};
        struct stat before {};
        ::fstat(1, &now);
        ::fstat(keep, &before);
        if (now.st_ino != before.st_ino || now.st_dev != before.st_dev) return 40;
      }
      if ((::fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY && c.close0) return 41;
      if ((::fcntl(1, F_GETFL) & O_ACCMODE) != O_WRONLY && c.close1) return 42;
      const int next = ::open("/dev/null", O_RDONLY);
      return next > 2 ? 0 : 50;
    });
    EXPECT_EQ(code, 0);
  }
}

TEST(Console, WriteDeliversTheWholeMessageOrReportsFailure) {
  // A message far above the pipe's buffer arrives whole and in order while the reader drains.
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 23);
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::string received;
  std::thread reader([&] { received = readAll(pipeFds[0]); });
  const int code = inChild([&] {
    ::close(pipeFds[0]);
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[1]);
    if (!kp::writeStandardStream(kp::StandardStream::output, big)) return 1;
    return kp::writeStandardStream(kp::StandardStream::output, "") ? 0 : 2;
  });
  ::close(pipeFds[1]);
  reader.join();
  ::close(pipeFds[0]);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(received == big) << received.size() << " bytes";

  // Failures: a closed descriptor, a pipe whose reader has gone, a file that may not grow, and
  // standard input, which is not written.
  EXPECT_EQ(inChild([] {
              ::close(2);
              return kp::writeStandardStream(kp::StandardStream::error, "x\n") ? 1 : 0;
            }),
            0);
  EXPECT_EQ(inChild([] {
              ::signal(SIGPIPE, SIG_IGN);
              int fds[2];
              if (::pipe(fds) != 0) return 3;
              ::close(fds[0]);
              ::dup2(fds[1], 2);
              return kp::writeStandardStream(kp::StandardStream::error, "x\n") ? 1 : 0;
            }),
            0);
  char path[] = "/tmp/kestova-console-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  EXPECT_EQ(inChild([file] {
              ::signal(SIGXFSZ, SIG_IGN);
              rlimit limit{16, 16};
              if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
              ::dup2(file, 1);
              return kp::writeStandardStream(kp::StandardStream::output, std::string(64, 'z'))
                         ? 1
                         : 0;
            }),
            0);
  struct stat written {};
  ::fstat(file, &written);
  EXPECT_EQ(written.st_size, 16) << "the part the limit let through";
  ::close(file);
  ::unlink(path);
  EXPECT_FALSE(kp::writeStandardStream(kp::StandardStream::input, "x"));
}
