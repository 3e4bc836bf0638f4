// The sideband server in-process on a real local pipe: the pipe thread runs `pipeThreadMain`
// against a shared state whose events the test owns, and the test is the client.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestova/operator_monitor_osd/sideband.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::osd {
namespace {

namespace kp = kestova::platform;
using namespace std::chrono_literals;

// Generous: CI may run on two loaded cores. Every wait ends as soon as its state is reached.
constexpr auto kGenerous = 10s;

std::string uniqueSuffix() {
  static std::atomic<int> next{0};
  return std::to_string(kp::currentProcessId()) + "-" + std::to_string(next.fetch_add(1));
}

std::string revisionState(std::uint64_t revision, bool enabled = true) {
  return "{\"schemaVersion\":1,\"type\":\"operator-monitor.state\",\"revision\":" +
         std::to_string(revision) + ",\"enabled\":" + (enabled ? "true" : "false") +
         ",\"remain\":\"00:10\",\"duration\":\"01:00\",\"startMode\":\"AUTO\","
         "\"endMode\":\"STOP\",\"remainColor\":\"green\"}\n";
}

bool waitUntil(const std::function<bool()>& reached) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool writeAll(kp::PipeConnection& connection, std::string_view text) {
  return connection.write(std::as_bytes(std::span(text.data(), text.size())), -1, 5000).ok();
}

// Everything the client reads until the server closes (or `limit` bytes).
std::string readUntilEnd(kp::PipeConnection& connection, std::size_t limit = 1 << 20) {
  std::string text;
  std::array<std::byte, 512> buffer{};
  while (text.size() < limit) {
    const kp::PipeIoResult got = connection.read(buffer, -1, 10000);
    if (!got.ok()) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), got.bytes);
  }
  return text;
}

class SidebandServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint32_t error = 0;
    auto shutdown = kp::LocalEvent::create(kp::EventReset::manual, false, &error);
    ASSERT_TRUE(shutdown) << error;
    shared.shutdownEvent = std::move(*shutdown);
    stopName = "Local\\osd-sideband-test-stop-" + uniqueSuffix();
    auto stop = kp::NamedEvent::create(stopName, kp::EventReset::manual, false, &error);
    ASSERT_TRUE(stop) << error;
    shared.stopEvent = std::move(*stop);
    shared.notifyStateChanged = [this] { stateChanges.fetch_add(1); };
    shared.requestClose = [this] { closeRequested.fetch_add(1); };
  }

  void TearDown() override {
    shared.shutdownEvent.set();
    if (thread.joinable()) thread.join();
  }

  void start(std::string name = {}) {
    pipeName = name.empty() ? "\\\\.\\pipe\\osd-sideband-test-" + uniqueSuffix() : name;
    thread = std::thread([this] { pipeThreadMain(shared, pipeName); });
  }

  // A client once the pipe thread serves the name (it creates its server on its own thread) and
  // has let go of the previous client (the slot frees only when the connection is closed, after
  // the state the tests wait for has changed).
  kp::PipeConnection connect() {
    std::optional<kp::PipeConnection> client;
    std::uint32_t error = 0;
    waitUntil([&] {
      client = kp::connectPipe(pipeName, &error);
      return client.has_value() || (error != 2 && error != 231);
    });
    EXPECT_TRUE(client.has_value()) << "connect failed with " << error;
    return client ? std::move(*client) : kp::PipeConnection{};
  }

  bool clientPublished() {
    std::lock_guard<std::mutex> lock(shared.clientMutex);
    return shared.clientPipe != nullptr;
  }

  // Ends the pipe thread through `event` and tells whether it ended within the generous bound.
  bool endsThrough(const std::function<void()>& event) {
    auto joined = std::async(std::launch::async, [this] { thread.join(); });
    event();
    return joined.wait_for(kGenerous) == std::future_status::ready;
  }

  OsdSharedState shared;
  std::string stopName;
  std::string pipeName;
  std::thread thread;
  std::atomic<int> stateChanges{0};
  std::atomic<int> closeRequested{0};
};

TEST_F(SidebandServer, RevisionsFiveFiveFourSix) {
  start();
  kp::PipeConnection client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      writeAll(client, revisionState(5) + revisionState(5) + revisionState(4) + revisionState(6)));
  ASSERT_TRUE(waitUntil([&] {
    const OsdCounterValues c = shared.counters.snapshot();
    return c.receivedStates + c.staleStates == 4;
  }));
  const OsdCounterValues counters = shared.counters.snapshot();
  EXPECT_EQ(counters.receivedStates, 2u);
  EXPECT_EQ(counters.staleStates, 2u);
  EXPECT_EQ(counters.connections, 1u);
  EXPECT_EQ(shared.copyDisplayState().revision, 6u);
  EXPECT_TRUE(shared.copyDisplayState().enabled);
}

TEST_F(SidebandServer, BadLinesCostOneCounterEachAndTheSessionGoesOn) {
  start();
  kp::PipeConnection client = connect();
  ASSERT_TRUE(client);
  // A line cut over two writes, CR LF, empty lines and two bad lines between good ones.
  const std::string first = revisionState(1);
  ASSERT_TRUE(writeAll(client, first.substr(0, 20)));
  ASSERT_TRUE(writeAll(client, first.substr(20, first.size() - 21) + "\r\n\n\r\n"));
  ASSERT_TRUE(writeAll(client, "not json\n{\"schemaVersion\":3}\n" + revisionState(2)));
  ASSERT_TRUE(waitUntil([&] { return shared.counters.snapshot().receivedStates == 2; }));
  const OsdCounterValues counters = shared.counters.snapshot();
  EXPECT_EQ(counters.invalidStates, 2u);
  EXPECT_EQ(counters.staleStates, 0u);
  EXPECT_EQ(counters.connections, 1u);
  EXPECT_TRUE(clientPublished());
}

TEST_F(SidebandServer, DisconnectHidesAndTheRevisionCarriesOver) {
  start();
  {
    kp::PipeConnection client = connect();
    ASSERT_TRUE(writeAll(client, revisionState(5)));
    ASSERT_TRUE(waitUntil([&] { return shared.counters.snapshot().receivedStates == 1; }));
  }
  ASSERT_TRUE(waitUntil([&] { return !shared.copyDisplayState().enabled; }));
  const DisplayState afterDisconnect = shared.copyDisplayState();
  EXPECT_EQ(afterDisconnect.revision, 5u);
  EXPECT_EQ(afterDisconnect.remain, "00:10");
  // One notification for the state, one for the disconnect.
  EXPECT_TRUE(waitUntil([&] { return stateChanges.load() == 2; }));

  kp::PipeConnection again = connect();
  ASSERT_TRUE(writeAll(again, revisionState(1)));
  ASSERT_TRUE(waitUntil([&] { return shared.counters.snapshot().staleStates == 1; }));
  EXPECT_FALSE(shared.copyDisplayState().enabled);
  EXPECT_EQ(shared.counters.snapshot().connections, 2u);
}

TEST_F(SidebandServer, SeventyThousandBytesWithoutALineFeedDropTheClient) {
  start();
  kp::PipeConnection client = connect();
  ASSERT_TRUE(client);
  // The server may close while this is still being written; what went out is enough.
  const std::string flood(70000, 'x');
  client.write(std::as_bytes(std::span(flood.data(), flood.size())), -1, 5000);
  EXPECT_EQ(readUntilEnd(client), "");
  EXPECT_TRUE(waitUntil([&] { return shared.counters.snapshot().invalidStates == 1; }));
  // The server goes on with the next client.
  client.close();
  kp::PipeConnection next = connect();
  ASSERT_TRUE(writeAll(next, revisionState(1)));
  EXPECT_TRUE(waitUntil([&] { return shared.counters.snapshot().receivedStates == 1; }));
  EXPECT_EQ(shared.counters.snapshot().invalidStates, 1u);
}

TEST_F(SidebandServer, ASecondClientIsBusyWhileTheFirstIsConnected) {
  start();
  kp::PipeConnection first = connect();
  ASSERT_TRUE(waitUntil([&] { return shared.counters.snapshot().connections == 1; }));
  std::uint32_t error = 0;
  EXPECT_FALSE(kp::connectPipe(pipeName, &error).has_value());
  EXPECT_EQ(error, 231u);
  // The first client is still served.
  ASSERT_TRUE(writeAll(first, revisionState(1)));
  EXPECT_TRUE(waitUntil([&] { return shared.counters.snapshot().receivedStates == 1; }));
  EXPECT_EQ(shared.counters.snapshot().connections, 1u);
}

TEST_F(SidebandServer, EitherLifecycleEventEndsTheThreadWhateverItWaitsFor) {
  struct Case {
    const char* what;
    bool withClient;
    bool byStop;
  };
  for (const Case c : {Case{"waiting for a client, stop", false, true},
                       Case{"waiting for a client, shutdown", false, false},
                       Case{"idle client, stop", true, true},
                       Case{"idle client, shutdown", true, false}}) {
    SCOPED_TRACE(c.what);
    shared.stopEvent.reset();
    shared.shutdownEvent.reset();
    start();
    kp::PipeConnection client;
    if (c.withClient) {
      client = connect();
      ASSERT_TRUE(waitUntil([&] { return clientPublished(); }));
    } else {
      // The server exists: a wait probe answers once it holds the name.
      ASSERT_TRUE(waitUntil([&] { return kp::waitForPipe(pipeName, 0).ok(); }));
    }
    EXPECT_TRUE(endsThrough([&] {
      if (c.byStop) {
        shared.stopEvent.set();
      } else {
        shared.shutdownEvent.set();
      }
    }));
    EXPECT_EQ(closeRequested.load(), 0);
    if (c.withClient) {
      EXPECT_EQ(readUntilEnd(client), "");
      std::lock_guard<std::mutex> lock(shared.clientMutex);
      EXPECT_EQ(shared.clientPipe, nullptr);
    }
  }
}

TEST_F(SidebandServer, AServerThatCannotBeCreatedEndsOnlyTheSideband) {
  struct Case {
    const char* what;
    bool nameTaken;
    std::string name;
  };
  const std::string taken = "\\\\.\\pipe\\osd-sideband-test-taken-" + uniqueSuffix();
  std::uint32_t error = 0;
  std::optional<kp::PipeServer> holder = kp::PipeServer::create(taken, &error);
  ASSERT_TRUE(holder) << error;
  for (const Case& c : {Case{"no name after the prefix", false, "\\\\.\\pipe\\"},
                        Case{"name held by another server", true, taken}}) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = shared.counters.snapshot().pipeErrors;
    start(c.name);
    thread.join();  // ends on its own
    EXPECT_EQ(shared.counters.snapshot().pipeErrors, before + 1);
    EXPECT_EQ(shared.counters.snapshot().connections, 0u);
    EXPECT_EQ(closeRequested.load(), 0);  // the OSD runs on
  }
}

TEST_F(SidebandServer, CloseRequestReachesTheConnectedClientOnceThenEndOfFile) {
  start();
  kp::PipeConnection client = connect();
  ASSERT_TRUE(waitUntil([&] { return clientPublished(); }));
  EXPECT_EQ(sendCloseRequest(shared), CloseRequestOutcome::sent);
  // The window goes away after the request: the OSD shuts down and the pipe closes.
  shared.shutdownEvent.set();
  EXPECT_EQ(readUntilEnd(client), kCloseRequestLine);
  const OsdCounterValues counters = shared.counters.snapshot();
  EXPECT_EQ(counters.closeRequests, 1u);
  EXPECT_EQ(counters.closeRequestsSent, 1u);
  EXPECT_EQ(counters.closeRequestsFailed, 0u);
}

TEST_F(SidebandServer, CloseRequestWithoutAClientGivesUpAfterItsBudget) {
  start();
  ASSERT_TRUE(waitUntil([&] { return kp::waitForPipe(pipeName, 0).ok(); }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(sendCloseRequest(shared), CloseRequestOutcome::failed);
  // It kept trying for the whole budget (a lower bound only; how late it ends is the machine's).
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2500ms);
  const OsdCounterValues counters = shared.counters.snapshot();
  EXPECT_EQ(counters.closeRequests, 1u);
  EXPECT_EQ(counters.closeRequestsSent, 0u);
  EXPECT_EQ(counters.closeRequestsFailed, 1u);
}

TEST_F(SidebandServer, CloseRequestReachesAClientThatConnectsWhileItRetries) {
  start();
  ASSERT_TRUE(waitUntil([&] { return kp::waitForPipe(pipeName, 0).ok(); }));
  auto outcome = std::async(std::launch::async, [this] { return sendCloseRequest(shared); });
  ASSERT_TRUE(waitUntil([&] { return shared.counters.snapshot().closeRequests == 1; }));
  kp::PipeConnection client = connect();
  ASSERT_TRUE(client);
  std::string got;
  std::array<std::byte, 128> buffer{};
  while (got.size() < kCloseRequestLine.size()) {
    const kp::PipeIoResult read = client.read(buffer, -1, 10000);
    ASSERT_TRUE(read.ok());
    got.append(reinterpret_cast<const char*>(buffer.data()), read.bytes);
  }
  EXPECT_EQ(got, kCloseRequestLine);
  EXPECT_EQ(outcome.get(), CloseRequestOutcome::sent);
  EXPECT_EQ(shared.counters.snapshot().closeRequestsSent, 1u);
}

TEST_F(SidebandServer, CloseRequestGivesUpAtOnceWhenTheOsdIsEnding) {
  // No pipe thread: nobody could connect, and the shutdown is already set.
  shared.shutdownEvent.set();
  EXPECT_EQ(sendCloseRequest(shared), CloseRequestOutcome::failed);
  EXPECT_EQ(shared.counters.snapshot().closeRequestsFailed, 1u);
}

// A server whose accept always fails (a real local pipe absorbs its own accept failures), with
// the times at which the loop created it.
class FailingListener : public SidebandListener {
 public:
  explicit FailingListener(int readable) : readable_(readable) {}
  int pendingDescriptor() const override { return readable_; }
  kp::PipeAcceptResult accept(int) override {
    kp::PipeAcceptResult result;
    result.status = kp::PipeAcceptResult::Status::failed;
    result.error = 24;  // too many open files
    return result;
  }

 private:
  int readable_;
};

// The name is handed to the factory only; nothing is created under it.
constexpr std::string_view kUnusedPipe = "\\\\.\\pipe\\osd-sideband-test-unused";

struct FailingServers {
  explicit FailingServers(std::size_t creatable) : creatable(creatable) {
    std::uint32_t error = 0;
    readable = std::move(*kp::LocalEvent::create(kp::EventReset::manual, true, &error));
  }
  SidebandListenerFactory factory() {
    return [this](std::string_view, const kp::PipeServerOptions&,
                  std::uint32_t* error) -> std::unique_ptr<SidebandListener> {
      std::lock_guard<std::mutex> lock(mutex);
      if (created.size() >= creatable) {
        *error = 24;
        return nullptr;
      }
      created.push_back(std::chrono::steady_clock::now());
      return std::make_unique<FailingListener>(readable.handle());
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return created.size();
  }

  std::size_t creatable;
  kp::LocalEvent readable;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> created;
};

TEST_F(SidebandServer, AFailedAcceptIsCountedAndTheServerMadeAnewAfterAPause) {
  FailingServers servers(1000);
  thread = std::thread([&] { runSidebandServer(shared, kUnusedPipe, servers.factory()); });
  ASSERT_TRUE(waitUntil([&] { return servers.count() >= 4; }));
  EXPECT_TRUE(endsThrough([&] { shared.stopEvent.set(); }));
  // One count per failed accept, and a pause of at least 100 ms before each new server: a
  // failure that lasts never spins.
  EXPECT_EQ(shared.counters.snapshot().pipeErrors, servers.count());
  for (std::size_t i = 1; i < servers.created.size(); ++i) {
    EXPECT_GE(servers.created[i] - servers.created[i - 1], 100ms) << i;
  }
  EXPECT_EQ(closeRequested.load(), 0);
}

TEST_F(SidebandServer, AServerThatCannotBeMadeAnewEndsTheSideband) {
  FailingServers servers(1);
  thread = std::thread([&] { runSidebandServer(shared, kUnusedPipe, servers.factory()); });
  thread.join();  // ends on its own
  // The failed accept and the failed creation after it.
  EXPECT_EQ(shared.counters.snapshot().pipeErrors, 2u);
  EXPECT_EQ(servers.count(), 1u);
}

// A server and two client connections of the test's own, without the pipe thread: the test
// plays the pipe thread's part of publishing `clientPipe`.
struct Line {
  kp::PipeServer server;
  kp::PipeConnection serverEnd;
  kp::PipeConnection client;

  static Line open(const std::string& name) {
    Line line;
    std::uint32_t error = 0;
    line.server = std::move(*kp::PipeServer::create(name, &error));
    line.client = std::move(*kp::connectPipe(name, &error));
    line.serverEnd = std::move(line.server.accept(-1, 5000).connection);
    return line;
  }
};

TEST_F(SidebandServer, AShortWriteIsFollowedByTheRestOnTheSameConnection) {
  Line line = Line::open("\\\\.\\pipe\\osd-sideband-test-short-" + uniqueSuffix());
  ASSERT_TRUE(line.serverEnd && line.client);
  {
    std::lock_guard<std::mutex> lock(shared.clientMutex);
    shared.clientPipe = &line.serverEnd;
    shared.clientSerial = 1;
  }
  // A reader that stalls: the first attempt gets only 40 bytes out before its wait runs out.
  int attempts = 0;
  const CloseRequestWrite shortFirst = [&](kp::PipeConnection& connection,
                                           std::span<const std::byte> bytes, int cancelFd,
                                           std::int64_t timeoutMs) {
    ++attempts;
    if (attempts == 1) {
      kp::PipeIoResult result = connection.write(bytes.first(40), cancelFd, timeoutMs);
      result.status = kp::PipeIoResult::Status::timeout;
      return result;
    }
    return connection.write(bytes, cancelFd, timeoutMs);
  };
  EXPECT_EQ(sendCloseRequest(shared, shortFirst), CloseRequestOutcome::sent);
  EXPECT_EQ(attempts, 2);
  line.serverEnd.close();
  // One whole line: no fragment followed by a full line.
  EXPECT_EQ(readUntilEnd(line.client), kCloseRequestLine);
  EXPECT_EQ(shared.counters.snapshot().closeRequestsSent, 1u);
}

TEST_F(SidebandServer, AClientThatConnectedSinceAShortWriteGetsTheWholeLine) {
  Line first = Line::open("\\\\.\\pipe\\osd-sideband-test-first-" + uniqueSuffix());
  Line second = Line::open("\\\\.\\pipe\\osd-sideband-test-second-" + uniqueSuffix());
  ASSERT_TRUE(first.serverEnd && second.serverEnd);
  {
    std::lock_guard<std::mutex> lock(shared.clientMutex);
    shared.clientPipe = &first.serverEnd;
    shared.clientSerial = 1;
  }
  int attempts = 0;
  const CloseRequestWrite shortThenReconnect = [&](kp::PipeConnection& connection,
                                                   std::span<const std::byte> bytes, int cancelFd,
                                                   std::int64_t timeoutMs) {
    ++attempts;
    if (attempts == 1) {
      kp::PipeIoResult result = connection.write(bytes.first(30), cancelFd, timeoutMs);
      result.status = kp::PipeIoResult::Status::ended;
      // The first client leaves and another connects before the retry (the pipe thread would
      // do this under clientMutex, which the write holds now).
      shared.clientPipe = &second.serverEnd;
      shared.clientSerial = 2;
      return result;
    }
    return connection.write(bytes, cancelFd, timeoutMs);
  };
  EXPECT_EQ(sendCloseRequest(shared, shortThenReconnect), CloseRequestOutcome::sent);
  first.serverEnd.close();
  second.serverEnd.close();
  EXPECT_EQ(readUntilEnd(first.client), kCloseRequestLine.substr(0, 30));
  EXPECT_EQ(readUntilEnd(second.client), kCloseRequestLine);
}

TEST_F(SidebandServer, ABudgetThatEndsWithPartOfTheLineOutCountsAsFailed) {
  Line line = Line::open("\\\\.\\pipe\\osd-sideband-test-stall-" + uniqueSuffix());
  {
    std::lock_guard<std::mutex> lock(shared.clientMutex);
    shared.clientPipe = &line.serverEnd;
    shared.clientSerial = 1;
  }
  // Never more than 10 bytes per attempt, and nothing after the first 50.
  std::size_t out = 0;
  const CloseRequestWrite trickle = [&](kp::PipeConnection& connection,
                                        std::span<const std::byte> bytes, int cancelFd,
                                        std::int64_t timeoutMs) {
    const std::size_t take = out >= 50 ? 0 : std::min<std::size_t>(10, bytes.size());
    kp::PipeIoResult result{};
    if (take > 0) result = connection.write(bytes.first(take), cancelFd, timeoutMs);
    out += result.bytes;
    result.status = kp::PipeIoResult::Status::timeout;
    return result;
  };
  EXPECT_EQ(sendCloseRequest(shared, trickle), CloseRequestOutcome::failed);
  line.serverEnd.close();
  // What went out is the line's first 50 bytes, in order, never a restart.
  EXPECT_EQ(readUntilEnd(line.client), kCloseRequestLine.substr(0, 50));
  const OsdCounterValues counters = shared.counters.snapshot();
  EXPECT_EQ(counters.closeRequestsSent, 0u);
  EXPECT_EQ(counters.closeRequestsFailed, 1u);
}

}  // namespace
}  // namespace kestova::osd
