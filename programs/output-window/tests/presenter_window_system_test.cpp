// The presenter's thread, window and listener on a real X server: what a user and a producer see
// before any pool is open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/common/shared_texture_link.hpp"
#include "kestova/output_window/program_shared_presenter.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/socket.hpp"
#include "kestova/platform/x11_window.hpp"
#include "media_peers.hpp"
#include "presenter_window_lookup.hpp"

namespace {

namespace platform = kestova::platform;
using kestova::testing::eventually;
using media_poc::PresenterStatus;
using media_poc::ProgramSharedPresenter;
using media_poc::ProgramSharedPresenterConfig;
using media_poc::testing::findWindow;

// A run that never started, or did not exit within the wait, keeps exitCode at -1, so a check for
// 0 fails in both cases.
struct ToolRun {
  int exitCode = -1;
  std::string output;
};

// Runs an X tool (xprop, xwininfo) on `display` and keeps its standard output.
ToolRun runTool(const std::string& executable, const std::vector<std::string>& arguments,
                const std::string& display) {
  namespace fs = std::filesystem;
  // Process id plus counter gives each call its own folder, also when several test processes share
  // the temp directory. The counter is atomic, so calls from different threads get different
  // numbers too.
  static std::atomic<int> counter{0};
  const fs::path folder = fs::temp_directory_path() /
                          ("kestova-presenter-tool-" + std::to_string(platform::currentProcessId()) +
                           "-" + std::to_string(counter++));
  fs::create_directories(folder);
  platform::ProcessOptions options;
  options.executable = executable;
  options.arguments = arguments;
  options.standardInput = platform::ChildStdio::null();
  // Output goes to a file, not a pipe, so a tool that prints a lot cannot block while this
  // function waits for its exit. Standard error has its own file, which keeps warnings out of the
  // text the tests compare.
  options.standardOutput = platform::ChildStdio::file((folder / "out").string());
  options.standardError = platform::ChildStdio::file((folder / "err").string());
  options.environment = {{"DISPLAY", display}};
  ToolRun run;
  if (auto process = platform::Process::start(options, nullptr, nullptr)) {
    // The file is read only after this wait, so a tool that has exited has written all its output
    // by then.
    run.exitCode = process->waitForExit(20'000).value_or(-1);
    std::ifstream in(folder / "out");
    std::stringstream buffer;
    buffer << in.rdbuf();
    run.output = buffer.str();
  }
  // With an error_code, remove_all reports a failed cleanup there instead of throwing, and the
  // result of the tool stands.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return run;
}

// Gives each test a port and a window title on one shared X server. The tests construct and start
// the presenter themselves, so they can still change config_ before the start.
class PresenterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& xvfb = kestova::testing::sharedXvfb();
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs without a display.
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    display_ = xvfb.display();
    port_ = kestova::testing::freePort();
    config_.endpoint = std::to_string(port_);
    config_.display = display_;
    // The title holds a non-ASCII letter, so finding the window also proves the conversion from
    // UTF-16 to UTF-8. The last character is one digit: with counter_ at 12 it is '2', and
    // counter_ becomes 13.
    config_.title = u"Presenter window test " + std::u16string(1, u'\u00e9') + u" " +
                    std::u16string(1, static_cast<char16_t>(u'0' + counter_++ % 10));
    // The same title in UTF-8, where c3 a9 is U+00E9. counter_ has already moved on, hence the
    // minus 1: (13 - 1) % 10 is again 2. Both lines must change together, or no lookup by title
    // finds the window.
    titleUtf8_ = "Presenter window test \xc3\xa9 " + std::to_string((counter_ - 1) % 10);
  }

  std::string display_;
  std::uint16_t port_ = 0;
  ProgramSharedPresenterConfig config_;
  std::string titleUtf8_;
  // Static because gtest builds a new fixture object for each test. Consecutive tests get
  // different titles, so a lookup cannot match the window of the test before.
  static inline int counter_ = 0;
};

TEST_F(PresenterWindowTest, StartShowsTheWindowWithItsClassAndStopRemovesIt) {
  ProgramSharedPresenter presenter;
  std::string error;
  ASSERT_TRUE(media_poc::startPresenter(presenter, config_, error)) << error;
  EXPECT_TRUE(error.empty());
  // Read once, without waiting: when the start returns true, the window must already be ready.
  const PresenterStatus started = media_poc::presenterSnapshot(presenter);
  EXPECT_TRUE(started.started);
  EXPECT_TRUE(started.windowReady);
  EXPECT_FALSE(started.connected);
  EXPECT_TRUE(media_poc::pollPresenter(presenter, error)) << error;

  std::optional<platform::TopLevelWindow> window;
  // The window may become viewable only after the start has returned, so this polls. The lambda
  // also leaves the match in `window`, which the checks below use.
  ASSERT_TRUE(eventually(
      [&] {
        window = findWindow(display_, titleUtf8_);
        return window && window->viewable;
      },
      10'000));
  // The presenter runs inside the test process, so the window's owner is the test itself.
  EXPECT_EQ(window->processId, static_cast<std::uint32_t>(platform::currentProcessId()));
  EXPECT_EQ(window->clientWidth, 960u);
  EXPECT_EQ(window->clientHeight, 540u);
  // WM_CLASS carries the class name: the process id and a number of this presenter.
  const ToolRun classes = runTool("/usr/bin/xprop", {"-id", std::to_string(window->id), "WM_CLASS"},
                                  display_);
  // The search stops at the second underscore because the number after it is not fixed here. The
  // opening quote pins the start of the class name.
  EXPECT_NE(classes.output.find("\"KestovaProgramSharedTexture_" +
                                std::to_string(platform::currentProcessId()) + "_"),
            std::string::npos)
      << classes.output;

  // Asking the window to close leaves it open: only the presenter's stop closes it. The request
  // has reached the presenter's connection when it returns, and the presenter handles what its
  // connection holds before it accepts a producer: the hello is the round trip.
  ASSERT_TRUE(platform::requestWindowClose(display_, window->id));
  platform::Socket producer = platform::newTcpSocket();
  ASSERT_TRUE(platform::connectTcpLoopback(producer.get(), port_, platform::nowNs() + 5'000'000'000));
  poc::SharedTextureMessage hello;
  ASSERT_EQ(poc::readSharedTextureMessage(producer.get(), platform::nowNs() + 5'000'000'000, hello),
            poc::SharedTextureReadResult::message);
  const auto stillThere = findWindow(display_, titleUtf8_);
  ASSERT_TRUE(stillThere.has_value());
  EXPECT_TRUE(stillThere->viewable);
  EXPECT_TRUE(media_poc::pollPresenter(presenter, error)) << error;

  // The stop must finish its work before it returns, since the next line looks for the window once
  // and does not wait.
  media_poc::stopPresenter(presenter);
  EXPECT_FALSE(findWindow(display_, titleUtf8_).has_value());
  // A second opinion that does not go through findWindow: xwininfo exits with an error when no
  // window has this name.
  EXPECT_NE(runTool("/usr/bin/xwininfo", {"-name", titleUtf8_}, display_).exitCode, 0);
  const PresenterStatus stopped = media_poc::presenterSnapshot(presenter);
  EXPECT_FALSE(stopped.started);
  EXPECT_FALSE(stopped.windowReady);
  EXPECT_FALSE(media_poc::pollPresenter(presenter, error));
  EXPECT_EQ(error, "Program shared-texture presenter thread is not running");
  media_poc::stopPresenter(presenter);  // a second stop is harmless
}

TEST_F(PresenterWindowTest, AProducerGetsAHelloWithThisProcessAndANonZeroNonce) {
  ProgramSharedPresenter presenter;
  std::string error;
  ASSERT_TRUE(media_poc::startPresenter(presenter, config_, error)) << error;

  platform::Socket producer = platform::newTcpSocket();
  ASSERT_TRUE(platform::connectTcpLoopback(producer.get(), port_, platform::nowNs() + 5'000'000'000));
  poc::SharedTextureMessage message;
  ASSERT_EQ(poc::readSharedTextureMessage(producer.get(), platform::nowNs() + 5'000'000'000, message),
            poc::SharedTextureReadResult::message);
  poc::ConsumerHello hello;
  // The validation returns a text that is empty for a valid message, and fills `hello` for the
  // checks below.
  ASSERT_TRUE(poc::validateConsumerHello(message.view(), hello).empty());
  EXPECT_EQ(hello.consumerPid, static_cast<std::uint32_t>(platform::currentProcessId()));
  EXPECT_EQ(hello.textureCount, 8u);
  EXPECT_NE(hello.sessionNonce, 0u);
  // The presenter updates its status on its own thread, so having read the hello does not mean the
  // snapshot already shows the connection.
  ASSERT_TRUE(eventually([&] { return media_poc::presenterSnapshot(presenter).connected; }, 5'000));
  EXPECT_EQ(media_poc::presenterSnapshot(presenter).connectionCount, 1u);

  // EndSession: a normal end, no protocol error.
  const auto end = poc::encodeEndSession();
  ASSERT_TRUE(poc::sendExact(producer.get(), end.data(), end.size()));
  // Waits for the counter first, then takes one snapshot, so the checks below all describe the
  // same moment after the disconnect.
  ASSERT_TRUE(eventually([&] { return media_poc::presenterSnapshot(presenter).disconnectCount == 1; },
                         5'000));
  const PresenterStatus status = media_poc::presenterSnapshot(presenter);
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.protocolErrors, 0u);
  EXPECT_TRUE(status.lastError.empty());
  media_poc::stopPresenter(presenter);
}

// Another user's connection (uid 65534, a shell's /dev/tcp holding it open) never gets the hello
// or the link: it is closed unread and reported once; the presenter goes on serving its own user.
TEST_F(PresenterWindowTest, AnotherUsersConnectionIsClosedUnreadAndReported) {
  // Only root can switch to another uid. `id` ends its output with a newline, hence "0\n"; if it
  // cannot run, the output is empty and the test is skipped as well.
  if (runTool("/usr/bin/id", {"-u"}, display_).output != "0\n") {
    GTEST_SKIP() << "running a peer as another user needs root";
  }
  // The callback captures both objects by reference and the presenter can call it while the test
  // reads, hence the lock. They are declared before the presenter so that they outlive it.
  std::mutex mutex;
  std::vector<std::string> reported;
  config_.report = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    reported.push_back(line);
  };
  ProgramSharedPresenter presenter;
  std::string error;
  ASSERT_TRUE(media_poc::startPresenter(presenter, config_, error)) << error;

  kestova::testing::TempDir dir;
  // setpriv drops uid, gid and extra groups, then becomes the shell. The shell opens the
  // connection as descriptor 3, and cat blocks on it until the presenter closes it; anything sent
  // would land in standardOutput.
  kestova::testing::ChildProcess other(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/bash", "-c",
       "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) + " && cat <&3"},
      dir.path(), "other");
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !reported.empty();
      },
      10'000));
  // Its connection was closed under it: the shell's read ends.
  EXPECT_TRUE(other.waitForExit(10'000).has_value()) << other.standardError();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(reported.size(), 1u);
    // The peer's port is chosen by the system, so only the text before and after it is compared.
    // rfind from position 0 is a "starts with" test.
    EXPECT_EQ(reported[0].rfind("Program shared-texture connection refused peer=127.0.0.1:", 0), 0u)
        << reported[0];
    const std::string tail = " reason=other_user uid=65534 refused=1";
    // The min keeps the start position from wrapping below zero. The tail has 38 characters; a
    // line of 10 gives 10 - 10 = 0 and is compared whole, where 10 - 38 would wrap and make substr
    // throw.
    EXPECT_EQ(reported[0].substr(reported[0].size() - std::min(reported[0].size(), tail.size())),
              tail);
  }
  EXPECT_EQ(other.standardOutput(), "");  // no hello reached it
  // A refused connection does not count as a connection, so the accepted one below is number 1.
  EXPECT_EQ(media_poc::presenterSnapshot(presenter).connectionCount, 0u);

  platform::Socket producer = platform::newTcpSocket();
  ASSERT_TRUE(
      platform::connectTcpLoopback(producer.get(), port_, platform::nowNs() + 5'000'000'000));
  poc::SharedTextureMessage hello;
  ASSERT_EQ(poc::readSharedTextureMessage(producer.get(), platform::nowNs() + 5'000'000'000, hello),
            poc::SharedTextureReadResult::message);
  EXPECT_TRUE(eventually(
      [&] { return media_poc::presenterSnapshot(presenter).connectionCount == 1; }, 5'000));
  media_poc::stopPresenter(presenter);
}

TEST_F(PresenterWindowTest, ATakenPortRefusesTheStart) {
  // Stays in scope to the end of the test, so the port is occupied during the start.
  platform::Socket taken = platform::listenTcpLoopback(port_, 1);
  ASSERT_TRUE(taken.valid());
  ProgramSharedPresenter presenter;
  std::string error;
  EXPECT_FALSE(media_poc::startPresenter(presenter, config_, error));
  EXPECT_EQ(error, "failed to create Program shared-texture loopback listener: WSA error 10048");
  EXPECT_FALSE(findWindow(display_, titleUtf8_).has_value());
}

TEST_F(PresenterWindowTest, NoDisplayRefusesTheStartWithTheWindowText) {
  // The port from SetUp is still free, so only the display can make this start fail.
  config_.display = ":32767";  // no server there
  ProgramSharedPresenter presenter;
  std::string error;
  EXPECT_FALSE(media_poc::startPresenter(presenter, config_, error));
  EXPECT_EQ(error, "CreateWindowExW failed (Win32=31)");
  EXPECT_EQ(media_poc::presenterSnapshot(presenter).lastError, error);
  // The listener went with the failed start: the port is free again.
  EXPECT_TRUE(platform::listenTcpLoopback(port_, 1).valid());
}

// A window destroyed by another client ends the presenter thread, as does a display connection
// the server closes; either way a producer's session ends and the poll reports it.
TEST_F(PresenterWindowTest, AWindowDestroyedFromOutsideOrALostDisplayEndsThePresenter) {
  // The two tools end the window differently: xdotool destroys the window alone, while xkill makes
  // the server drop the client's whole connection. The expected text tells the cases apart.
  const struct {
    const char* name;
    std::string tool;
    std::vector<std::string> arguments;  // the window id is appended
    std::string text;
  } cases[] = {
      {"destroyed", "/usr/bin/xdotool", {"windowclose"},
       "Program shared-texture presenter thread is not running"},
      {"connection killed", "/usr/bin/xkill", {"-id"},
       "Program shared-texture presenter lost its display connection"},
  };
  // Each round starts a new presenter on the same port and title, so the round before must have
  // released both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::filesystem::exists(c.tool)) {
      GTEST_SKIP() << c.tool << " is not installed";
    }
    ProgramSharedPresenter presenter;
    std::string error;
    ASSERT_TRUE(media_poc::startPresenter(presenter, config_, error)) << error;
    std::optional<platform::TopLevelWindow> window;
    ASSERT_TRUE(eventually(
        [&] {
          window = findWindow(display_, titleUtf8_);
          return window && window->viewable;
        },
        10'000));
    platform::Socket producer = platform::newTcpSocket();
    ASSERT_TRUE(
        platform::connectTcpLoopback(producer.get(), port_, platform::nowNs() + 5'000'000'000));
    poc::SharedTextureMessage hello;
    ASSERT_EQ(poc::readSharedTextureMessage(producer.get(), platform::nowNs() + 5'000'000'000, hello),
              poc::SharedTextureReadResult::message);

    std::vector<std::string> arguments = c.arguments;
    arguments.push_back(std::to_string(window->id));
    EXPECT_EQ(runTool(c.tool, arguments, display_).exitCode, 0);
    // `error` keeps the text of the poll that failed, which the next line compares.
    ASSERT_TRUE(eventually([&] { return !media_poc::pollPresenter(presenter, error); }, 10'000));
    EXPECT_EQ(error, c.text);
    // The producer's connection went with the thread.
    ASSERT_EQ(platform::waitReadableUntil(producer.get(), platform::nowNs() + 5'000'000'000),
              platform::WaitResult::ready);
    std::uint8_t byte = 0;
    // Readable with 0 bytes received is the end of the stream: the presenter closed its side and
    // no further message was waiting.
    EXPECT_EQ(platform::receiveSome(producer.get(), &byte, 1), 0);
    const PresenterStatus status = media_poc::presenterSnapshot(presenter);
    // These hold before stopPresenter is called: the thread brings its status up to date when it
    // ends by itself.
    EXPECT_FALSE(status.started);
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.disconnectCount, 1u);
    // Stopping must also work after the thread has already ended.
    media_poc::stopPresenter(presenter);
    EXPECT_FALSE(findWindow(display_, titleUtf8_).has_value());
  }
}

}  // namespace
