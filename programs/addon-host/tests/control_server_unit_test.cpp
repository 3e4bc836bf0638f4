// The control pipe's framing and accept loop, with the test as controller over a real local pipe
// and a message handler that echoes what it was given.
#include "kestova/addon_host/control_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestova/platform/process.hpp"

namespace ah = kestova::addon_host;
namespace kp = kestova::platform;

namespace {

// One row: the chunks go one by one into the same framer, lines collects what all pushes
// delivered, and lastResult is the answer of the final push only.
struct FramerCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  ah::ControlLineFramer::Result lastResult;
  std::size_t pendingAfter;
};

std::vector<FramerCase> framerCases() {
  // The longest unfinished tail that is accepted. The limit is on bytes still waiting for an LF,
  // not on line length: full plus "b" overflows, while full plus "bb\n" in one chunk passes as a
  // line two bytes over the limit. In the row "line over chunks" the CR and LF arrive apart, and
  // the CR must still be dropped, leaving "tw" as 2 pending bytes.
  const std::string full(ah::kControlMaxPendingBytes, 'a');
  return {
      {"two lines in one chunk", {"one\ntwo\n"}, {"one", "two"}, ah::ControlLineFramer::Result::more, 0},
      {"CR LF is LF", {"one\r\n"}, {"one"}, ah::ControlLineFramer::Result::more, 0},
      {"only one CR is dropped", {"one\r\r\n"}, {"one\r"}, ah::ControlLineFramer::Result::more, 0},
      {"a CR alone ends nothing", {"a\rb\n"}, {"a\rb"}, ah::ControlLineFramer::Result::more, 0},
      {"empty lines are lines", {"\n\r\n"}, {"", ""}, ah::ControlLineFramer::Result::more, 0},
      {"line over chunks", {"o", "n", "e\r", "\ntw"}, {"one"}, ah::ControlLineFramer::Result::more, 2},
      {"full pending tail is accepted", {full}, {}, ah::ControlLineFramer::Result::more, full.size()},
      {"one byte more overflows", {full, "b"}, {}, ah::ControlLineFramer::Result::overflow, full.size() + 1},
      {"long complete line passes whole", {full + "bb\n"}, {full + "bb"}, ah::ControlLineFramer::Result::more, 0},
      {"LF after a full tail", {full, "\n"}, {full}, ah::ControlLineFramer::Result::more, 0},
  };
}

TEST(ControlLineFramer, SplitsLinesAsTheTableSays) {
  for (const FramerCase& c : framerCases()) {
    SCOPED_TRACE(c.name);
    // Pending bytes survive between pushes, so each row needs its own framer.
    ah::ControlLineFramer framer;
    std::vector<std::string> lines;
    ah::ControlLineFramer::Result result = ah::ControlLineFramer::Result::more;
    for (const std::string& chunk : c.chunks) {
      result = framer.push(chunk, [&](std::string_view line) {
        // Copied into a string, because a view does not own its bytes.
        lines.emplace_back(line);
        return true;
      });
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(result, c.lastResult);
    EXPECT_EQ(framer.pendingBytes(), c.pendingAfter);
  }
}

TEST(ControlLineFramer, StopKeepsTheLaterLinesPending) {
  ah::ControlLineFramer framer;
  std::vector<std::string> lines;
  // Returning false stops the framer, but the line that caused it has already been delivered, so
  // "stop" itself is in the list.
  const auto sink = [&](std::string_view line) {
    lines.emplace_back(line);
    return line != "stop";
  };
  EXPECT_EQ(framer.push("a\nstop\nb\nc", sink), ah::ControlLineFramer::Result::stopped);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "stop"}));
  EXPECT_EQ(framer.pendingBytes(), 3u);  // "b\nc"
  // The held "b" is a complete line, yet it is delivered only by the next push. The added LF
  // completes "c" too, so both come out of this one call.
  EXPECT_EQ(framer.push("\n", sink), ah::ControlLineFramer::Result::more);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "stop", "b", "c"}));
}

// The replacement line is longer than the limit by design, so whoever handles it sees a line that
// is too long. The session test below receives it as 65537 bytes of 'x'.
TEST(ControlLineFramer, OverflowLineIsOneByteTooLong) {
  EXPECT_EQ(ah::ControlLineFramer::overflowLine(),
            std::string(ah::kControlMaxPendingBytes + 1, 'x'));
}

std::string uniquePipeName() {
  // The process id keeps test processes that run side by side apart, and the counter keeps the
  // servers within one process apart.
  static std::atomic<int> counter{0};
  return std::string(kp::kPipeNamePrefix) + "kestova-test-addon-control-" +
         std::to_string(kp::currentProcessId()) + "-" + std::to_string(counter++);
}

bool sendText(kp::PipeConnection& pipe, std::string_view text) {
  const kp::PipeIoResult r = pipe.write(std::as_bytes(std::span<const char>(text.data(), text.size())));
  // A write that took only part of the text counts as a failure.
  return r.ok() && r.bytes == text.size();
}

// Reads until `lines` complete lines arrived or the stream ended; the bound only keeps a broken
// server from hanging the test.
std::vector<std::string> readLines(kp::PipeConnection& pipe, std::size_t lines, bool* ended = nullptr) {
  std::vector<std::string> out;
  std::string pending;
  std::byte buffer[8192];
  while (out.size() < lines) {
    const kp::PipeIoResult r = pipe.read(std::span<std::byte>(buffer, sizeof buffer), -1, 20000);
    if (!r.ok()) {
      // Written only when a read fails, so the caller must initialise its flag. It becomes true
      // for an end of stream and false for any other failure, such as a read that ran out of time.
      if (ended != nullptr) {
        *ended = r.status == kp::PipeIoResult::Status::ended;
      }
      break;
    }
    pending.append(reinterpret_cast<const char*>(buffer), r.bytes);
    // Takes every complete line out of the bytes read so far, so more lines than asked for may
    // come back. An unfinished tail is dropped on return, so callers should stop where the server
    // has nothing half sent.
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      out.push_back(pending.substr(0, lf));
      pending.erase(0, lf + 1);
    }
  }
  return out;
}

bool readsEndOfStream(kp::PipeConnection& pipe) {
  std::byte buffer[64];
  const kp::PipeIoResult r = pipe.read(std::span<std::byte>(buffer, sizeof buffer), -1, 20000);
  // Data that arrives, or another kind of failure, gives false: the stream must end without one
  // more byte.
  return r.status == kp::PipeIoResult::Status::ended;
}

// A server over a handler that answers "got:<line length>:<first 16 bytes>", and "bye" with
// closeSession for the line "shutdown".
class ControlServerTest : public ::testing::Test {
 protected:
  // Sets up the server, the cancel event and the hooks first and starts the thread last, because
  // the thread uses all of them at once. Anything a hook reads without an atomic, such as
  // bigAnswerBytes_, must be set before this call.
  void startServer(std::uint32_t controllerPid, bool exitOnDisconnect,
                   std::int64_t flushTimeoutMs = ah::kControlFlushTimeoutMs) {
    config_.pipeName = uniquePipeName();
    config_.controllerPid = controllerPid;
    config_.exitOnDisconnect = exitOnDisconnect;
    config_.flushTimeoutMs = flushTimeoutMs;
    std::optional<ah::ControlServer> server = ah::ControlServer::create(config_, errors_);
    ASSERT_TRUE(server) << errors_.str();
    server_.emplace(std::move(*server));
    std::uint32_t error = 0;
    // Manual reset: once set, the event stays set, so it does not matter whether the server is
    // already waiting on it.
    auto cancel = kp::LocalEvent::create(kp::EventReset::manual, false, &error);
    ASSERT_TRUE(cancel);
    cancel_.emplace(std::move(*cancel));
    // The hooks run on the server thread while the test reads the counters, hence the atomics.
    hooks_.beginSession = [this](std::uint32_t pid) { begunPid_ = pid; ++sessions_; };
    hooks_.endSession = [this] { ++endedSessions_; };
    hooks_.handleMessage = [this](std::string_view line) {
      ah::SessionAnswer answer;
      if (line == "shutdown") {
        answer.lines.push_back("bye");
        answer.closeSession = true;
      } else if (line == "big") {
        answer.lines.push_back(std::string(bigAnswerBytes_, 'y'));
      } else {
        // The full length but only the first 16 bytes, so a 65536-byte line can be checked with a
        // short answer.
        answer.lines.push_back("got:" + std::to_string(line.size()) + ":" +
                               std::string(line.substr(0, 16)));
      }
      return answer;
    };
    runner_ = std::thread([this] {
      end_ = server_->run(hooks_, stop_, cancel_->handle(), errors_);
      done_.store(true);
    });
  }

  void TearDown() override {
    // Not joinable if the test has already called join() or if the start failed before the thread
    // was made. In the second case cancel_ may be empty, so it must not be touched.
    if (runner_.joinable()) {
      cancel_->set();
      runner_.join();
    }
  }

  // Waits without cancelling, so the caller must already have given the loop a reason to end: a
  // shutdown line, a disconnect with exitOnDisconnect, or cancel_. end_ and errors_ may be read
  // only after this.
  ah::ControlServer::End join() {
    runner_.join();
    return end_;
  }

  kp::PipeConnection connect() {
    // The server frees its slot a moment after the previous client left: wait, as a client would.
    std::uint32_t error = 0;
    std::optional<kp::PipeConnection> c = kp::connectPipe(config_.pipeName, &error);
    // Only 231, the busy error, is worth another try; any other error leaves the loop at once.
    for (int attempt = 0; !c && error == 231 && attempt < 100; ++attempt) {
      kp::waitForPipe(config_.pipeName, 20000);
      c = kp::connectPipe(config_.pipeName, &error);
    }
    EXPECT_TRUE(c) << error;
    // After the recorded failure an empty connection is returned, so the calling test can go on
    // and report its own checks.
    return c ? std::move(*c) : kp::PipeConnection();
  }

  ah::ControlServerConfig config_;
  std::optional<ah::ControlServer> server_;
  std::optional<kp::LocalEvent> cancel_;
  ah::ControlSessionHooks hooks_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::ostringstream errors_;  // written by the server thread; read after join
  // Destroying a thread that is still joinable would terminate the process, so TearDown has to
  // join it.
  std::thread runner_;
  // Starts as failed, so a normal end can only come from what run() returned.
  ah::ControlServer::End end_ = ah::ControlServer::End::failed;
  std::atomic<std::uint32_t> begunPid_{0};
  std::atomic<int> sessions_{0};
  std::atomic<int> endedSessions_{0};
  std::size_t bigAnswerBytes_ = 0;
};

// Server and client live in this one process, so its own id is the one that a server must expect
// to let the test in.
const std::uint32_t kSelf = static_cast<std::uint32_t>(kp::currentProcessId());

TEST_F(ControlServerTest, AnswersInOrderAndShutdownEndsTheLoop) {
  // Nothing but the shutdown line may end this loop, as the test never sets cancel_.
  startServer(kSelf, false);
  kp::PipeConnection client = connect();
  ASSERT_TRUE(sendText(client, "first\nsecond\r\n\n"));
  EXPECT_EQ(readLines(client, 3),
            (std::vector<std::string>{"got:5:first", "got:6:second", "got:0:"}));
  ASSERT_TRUE(sendText(client, "shutdown\nafter\n"));
  // Two lines are asked for although one is expected. That makes readLines go on until the stream
  // ends, which is what sets this flag.
  bool ended = false;
  // "after" is never handled: the session ends with the shutdown answer.
  EXPECT_EQ(readLines(client, 2, &ended), (std::vector<std::string>{"bye"}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(join(), ah::ControlServer::End::normal);
  // No test code writes stop_, so a true value here was set by run() itself.
  EXPECT_TRUE(stop_.load());
  EXPECT_EQ(begunPid_.load(), kSelf);
  EXPECT_EQ(endedSessions_.load(), 1);
}

TEST_F(ControlServerTest, AFullTailStaysOpenAndOneByteMoreEndsTheSession) {
  startServer(kSelf, false);
  kp::PipeConnection client = connect();
  const std::string full(ah::kControlMaxPendingBytes, 'a');
  // 65536 bytes without an LF: the session has to stay open and silent until the LF in the next
  // write completes the line.
  ASSERT_TRUE(sendText(client, full));
  ASSERT_TRUE(sendText(client, "\n"));
  EXPECT_EQ(readLines(client, 1),
            (std::vector<std::string>{"got:65536:aaaaaaaaaaaaaaaa"}));
  // The handler is given the framer's replacement line, so the answer shows 65537 and 'x' although
  // the client sent 'a'. Only after that answer does the session close.
  ASSERT_TRUE(sendText(client, full + "b"));
  EXPECT_EQ(readLines(client, 1), (std::vector<std::string>{"got:65537:xxxxxxxxxxxxxxxx"}));
  EXPECT_TRUE(readsEndOfStream(client));
  // The host goes on: the controller may reconnect.
  client.close();
  kp::PipeConnection again = connect();
  ASSERT_TRUE(sendText(again, "x\n"));
  EXPECT_EQ(readLines(again, 1), (std::vector<std::string>{"got:1:x"}));
  EXPECT_FALSE(stop_.load());
}

TEST_F(ControlServerTest, AnotherProcessIdGetsNoByteAndTheLoopGoesOn) {
  // The test process is the only client here, so name another pid as the controller.
  startServer(kSelf + 1, false);
  // The second round shows that a rejection does not end the accept loop, and it gives the second
  // error line checked below.
  for (int client = 0; client < 2; ++client) {
    kp::PipeConnection stranger = connect();
    // The server may close before this write lands; either way nothing may come back.
    sendText(stranger, "hello\n");
    EXPECT_TRUE(readsEndOfStream(stranger));
  }
  // A rejection leaves the server waiting for the next client, so without this the join would
  // never return.
  cancel_->set();
  EXPECT_EQ(join(), ah::ControlServer::End::normal);
  const std::string line = "Rejected Named Pipe client PID " + std::to_string(kSelf) +
                           "; expected " + std::to_string(kSelf + 1) + "\n";
  EXPECT_EQ(errors_.str(), line + line);
  EXPECT_EQ(sessions_.load(), 0);
}

TEST_F(ControlServerTest, SecondClientIsBusyWhileASessionRuns) {
  startServer(kSelf, false);
  kp::PipeConnection client = connect();
  ASSERT_TRUE(sendText(client, "a\n"));
  ASSERT_EQ(readLines(client, 1).size(), 1u);  // the session is running
  std::uint32_t error = 0;
  // Calls connectPipe directly, because the fixture's connect() would keep retrying on this very
  // error.
  EXPECT_FALSE(kp::connectPipe(config_.pipeName, &error));
  EXPECT_EQ(error, 231u);
}

TEST_F(ControlServerTest, ExitOnDisconnectEndsTheLoopWhenTheControllerLeaves) {
  startServer(kSelf, true);
  kp::PipeConnection client = connect();
  ASSERT_TRUE(sendText(client, "a\n"));
  ASSERT_EQ(readLines(client, 1).size(), 1u);
  // Leaving is the only signal here: no shutdown line is sent and cancel_ is not set.
  client.close();
  EXPECT_EQ(join(), ah::ControlServer::End::normal);
  EXPECT_TRUE(stop_.load());
  EXPECT_EQ(endedSessions_.load(), 1);
}

TEST_F(ControlServerTest, WithoutExitOnDisconnectTheNextClientIsServed) {
  startServer(kSelf, false);
  for (int round = 0; round < 3; ++round) {
    // The connection goes out of scope at the end of each round. The next connect() may still find
    // the slot taken for a moment and then retries.
    kp::PipeConnection client = connect();
    ASSERT_TRUE(sendText(client, "r\n"));
    EXPECT_EQ(readLines(client, 1), (std::vector<std::string>{"got:1:r"}));
  }
  EXPECT_FALSE(stop_.load());
}

TEST_F(ControlServerTest, CancelEndsAWaitingAcceptAndAReadingSession) {
  startServer(kSelf, false);
  kp::PipeConnection client = connect();
  ASSERT_TRUE(sendText(client, "a\n"));
  ASSERT_EQ(readLines(client, 1).size(), 1u);
  cancel_->set();  // the server sits in its read now
  EXPECT_EQ(join(), ah::ControlServer::End::normal);
  // Cancelling has to close the session as well as end the loop, so the client sees the end and
  // not a hang.
  EXPECT_TRUE(readsEndOfStream(client));
}

TEST_F(ControlServerTest, AControllerThatStopsReadingCannotHoldTheEndOfTheSession) {
  // The answer fits in the socket's buffers, so the write completes; only the flush would wait.
  bigAnswerBytes_ = 1024;
  // A short flush limit of 200 ms, since the client reads nothing and the server would otherwise
  // wait for the default time.
  startServer(kSelf, false, 200);
  kp::PipeConnection client = connect();
  ASSERT_TRUE(sendText(client, "big\nshutdown\n"));
  // Nothing is read here until the loop has ended.
  EXPECT_EQ(join(), ah::ControlServer::End::normal);
  EXPECT_TRUE(stop_.load());
  // Giving up the flush must not lose what was already written: both answers can still be read
  // after the loop has ended.
  const std::vector<std::string> lines = readLines(client, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), bigAnswerBytes_);
  EXPECT_EQ(lines[1], "bye");
}

TEST(ControlServer, ASecondServerOnTheNameFailsWithBusy) {
  ah::ControlServerConfig config;
  config.pipeName = uniquePipeName();
  std::ostringstream errors;
  // Kept alive through the second create, because it is what holds the name.
  std::optional<ah::ControlServer> first = ah::ControlServer::create(config, errors);
  ASSERT_TRUE(first);
  std::optional<ah::ControlServer> second = ah::ControlServer::create(config, errors);
  EXPECT_FALSE(second);
  // The exact text also shows that the first create wrote no error.
  EXPECT_EQ(errors.str(), "CreateNamedPipeW failed: 231\n");
}

TEST(MonitorThread, PollsUntilStopped) {
  std::atomic<int> polls{0};
  {
    ah::MonitorThread monitor([&] { ++polls; }, nullptr);
    while (polls.load() < 3) {
      std::this_thread::yield();
    }
  }
  const int atStop = polls.load();
  EXPECT_GE(atStop, 3);
  // Time in which a thread that was still running would poll again and change the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(polls.load(), atStop);  // joined: no poll after the destructor
}

}  // namespace
