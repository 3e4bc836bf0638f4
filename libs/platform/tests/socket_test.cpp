/*
 * Exercises the TCP loopback wrappers in kp against real kernel sockets, covering ownership,
 * connecting, accepting, sending, receiving and waiting. Connects and waits take an absolute
 * deadline on the nowNs() clock, with -1 for none, while receiveExact takes a duration counted
 * from the start of the message. A failing call leaves its reason in a per-thread slot, so a test
 * reads that slot on the thread that made the call, before a later call there can replace it.
 * Tests that need an established connection build it with connectedPair, and SignalStorm supplies
 * the interruptions for the signal test.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/socket.hpp"

namespace kp = kestova::platform;

namespace {

// Nanoseconds in a millisecond; deadlines and durations are written as a count times this, so 300
// * kMs is 300 ms.
constexpr std::int64_t kMs = 1'000'000;

// Hang guard for waits that end as soon as their event comes: generous for a loaded machine.
constexpr std::int64_t kGuardNs = 30'000 * kMs;

// The division drops the fraction, so 299.9 ms reads as 299; lower bounds in the tests have to
// allow for that.
std::int64_t elapsedMsSince(std::int64_t startNs) { return (kp::nowNs() - startNs) / kMs; }

// Both ends of one connection plus the listener it came from. Each member owns its descriptor, so
// a test can reset one end to play a peer that went away.
struct Pair {
  kp::Socket listener;
  kp::Socket client;
  kp::Socket server;
};

// One thread can do both halves because the kernel finishes the handshake from the listen queue,
// before accept is called. The checks are EXPECT because ASSERT needs a function that returns
// void, so a failure here does not stop the calling test.
Pair connectedPair() {
  Pair pair;
  pair.listener = kp::listenTcpLoopback(0, 4);
  EXPECT_TRUE(pair.listener.valid());
  pair.client = kp::newTcpSocket();
  EXPECT_TRUE(kp::connectTcpLoopback(pair.client.get(), kp::localPort(pair.listener.get()),
                                     kp::nowNs() + kGuardNs));
  pair.server = kp::acceptTcp(pair.listener.get());
  EXPECT_TRUE(pair.server.valid());
  return pair;
}

// F_GETFD fails on a descriptor that is not open. The answer concerns the number alone: if another
// open has reused it, it counts as open again.
bool isOpen(int handle) { return ::fcntl(handle, F_GETFD) != -1; }

// Pass only an open handle: a failed fcntl gives -1, which has the FD_CLOEXEC bit set and would
// read as true.
bool isCloseOnExec(int handle) { return (::fcntl(handle, F_GETFD) & FD_CLOEXEC) != 0; }

// The empty body matters: the default action of SIGUSR1 ends the process, and an ignored signal
// would interrupt nothing.
void onInterrupt(int) {}

// Sends SIGUSR1, whose handler does not ask for restarted calls, to `target` every few
// milliseconds while it lives: every blocking call in that thread keeps being interrupted.
class SignalStorm {
 public:
  // The handler goes in before the thread starts, so the first signal already finds it.
  explicit SignalStorm(pthread_t target) : target_(target) {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        kp::sleepForMs(3);
      }
    });
  }
  // Join first, then restore. A signal sent after the old action is back could end the process.
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    ::sigaction(SIGUSR1, &previous_, nullptr);
  }

 private:
  // Must still be running when the destructor joins. Building the storm on the target thread's own
  // stack ensures that.
  pthread_t target_;
  struct sigaction previous_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(Socket, OwnerClosesMovesAndReleases) {
  int handle = -1;
  {
    kp::Socket socket = kp::newTcpSocket();
    ASSERT_TRUE(socket.valid());
    handle = socket.get();
    EXPECT_TRUE(isCloseOnExec(handle));
    // The move empties the source, so just one of the two owners closes the descriptor when the
    // block ends.
    kp::Socket moved = std::move(socket);
    EXPECT_FALSE(socket.valid());
    EXPECT_EQ(moved.get(), handle);
  }
  EXPECT_FALSE(isOpen(handle));

  kp::Socket socket = kp::newTcpSocket();
  const int released = socket.release();
  EXPECT_FALSE(socket.valid());
  EXPECT_TRUE(isOpen(released));
  // Hands the released descriptor back to the owner, so that the plain reset() below has something
  // to close.
  socket.reset(released);
  socket.reset();
  EXPECT_FALSE(isOpen(released));
}

TEST(Socket, AcceptedSocketsAreCloseOnExecAndNonBlockingOnlyWhenAsked) {
  kp::Socket listener = kp::listenTcpLoopback(0, 4);
  ASSERT_TRUE(listener.valid());
  EXPECT_TRUE(isCloseOnExec(listener.get()));
  const std::uint16_t port = kp::localPort(listener.get());
  // Keeps the client ends open until the test is over.
  std::vector<kp::Socket> clients;
  for (const bool nonBlocking : {false, true}) {
    clients.push_back(kp::newTcpSocket());
    ASSERT_TRUE(kp::connectTcpLoopback(clients.back().get(), port, kp::nowNs() + kGuardNs));
    EXPECT_EQ(::fcntl(clients.back().get(), F_GETFL) & O_NONBLOCK, 0) << "connect leaves it blocking";
    kp::Socket accepted = kp::acceptTcp(listener.get(), nonBlocking);
    ASSERT_TRUE(accepted.valid());
    EXPECT_TRUE(isCloseOnExec(accepted.get()));
    EXPECT_EQ((::fcntl(accepted.get(), F_GETFL) & O_NONBLOCK) != 0, nonBlocking);
  }
}

TEST(Socket, SecondListenerOnAPortFailsWithTheBindErrorAfterCleanup) {
  kp::Socket first = kp::listenTcpLoopback(0, 4);
  ASSERT_TRUE(first.valid());
  // Cleared so that the error seen below can only come from the second listen.
  kp::setLastSocketErrno(0);
  kp::Socket second = kp::listenTcpLoopback(kp::localPort(first.get()), 4);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(kp::lastSocketErrno(), EADDRINUSE);
  // The same failure through the other accessor, which reports EADDRINUSE as 10048.
  EXPECT_EQ(kp::lastSocketError(), 10048);
}

TEST(Socket, LastErrorSlotBelongsToEachThread) {
  kp::setLastSocketErrno(0);
  std::thread other([] {
    kp::Socket socket = kp::newTcpSocket();
    kp::setNonBlocking(socket.get(), true);
    std::uint8_t byte = 0;
    EXPECT_EQ(kp::receiveSome(socket.get(), &byte, 1), -1);  // not connected
    EXPECT_EQ(kp::lastSocketErrno(), ENOTCONN);
  });
  // After the join the other thread has certainly recorded its ENOTCONN, so a 0 here shows that
  // the slots are separate.
  other.join();
  EXPECT_EQ(kp::lastSocketErrno(), 0);
  kp::shutdownSocket(12345);  // clean-up calls never write the slot
  EXPECT_EQ(kp::lastSocketErrno(), 0);
}

TEST(Socket, SelfConnectedAttemptCountsAsRefused) {
  // Connecting from the very port one connects to is what happens by chance when the kernel picks
  // the target port as the local one; binding it first makes the case certain.
  kp::Socket probe = kp::listenTcpLoopback(0, 1);
  // The short-lived listener only serves to find a free port; it is closed before the bind below,
  // so nothing is listening when the connect runs.
  const std::uint16_t port = kp::localPort(probe.get());
  probe.reset();

  kp::Socket socket = kp::newTcpSocket();
  const int one = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

  // At the kernel level this connect can succeed, with the socket as its own peer. The wrapper
  // still has to return false, and the next check shows that the self-connection really took
  // place.
  EXPECT_FALSE(kp::connectTcpLoopback(socket.get(), port, kp::nowNs() + 500 * kMs));
  EXPECT_TRUE(kp::isSelfConnected(socket.get())) << "the kernel did not self-connect";
  EXPECT_EQ(kp::lastSocketErrno(), ECONNREFUSED);

  // Counter-examples: a client whose two ends have different ports, and a listener, which has no
  // peer.
  Pair pair = connectedPair();
  EXPECT_FALSE(kp::isSelfConnected(pair.client.get()));
  EXPECT_FALSE(kp::isSelfConnected(pair.listener.get()));
}

TEST(Socket, ConnectPastTheDeadlineMakesNoAttempt) {
  kp::Socket listener = kp::listenTcpLoopback(0, 4);
  kp::Socket socket = kp::newTcpSocket();
  // The deadline is the present moment, so it has passed by the time the call looks at it.
  EXPECT_FALSE(kp::connectTcpLoopback(socket.get(), kp::localPort(listener.get()), kp::nowNs()));
  EXPECT_EQ(kp::lastSocketErrno(), ETIMEDOUT);
  // A completed handshake would make the listener readable, so 30 ms of silence shows that no
  // connection arrived.
  EXPECT_EQ(kp::waitReadableUntil(listener.get(), kp::nowNs() + 30 * kMs), kp::WaitResult::timeout);
}

TEST(Socket, CancelEndsAConnectThatAFullAcceptQueueHolds) {
  // A listener that never accepts: once its queue is full the kernel drops further SYNs, and a
  // connect without a deadline would retry them for minutes.
  kp::Socket listener = kp::listenTcpLoopback(0, 0);
  ASSERT_TRUE(listener.valid());
  const std::uint16_t port = kp::localPort(listener.get());
  // Holds the connections open, so the queue stays full for the rest of the test.
  std::vector<kp::Socket> queued;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    queued.push_back(kp::newTcpSocket());
    // Connects succeed while the queue has room; the first to run out its 300 ms marks it as full.
    // The cap of 64 keeps the loop finite.
    full = !kp::connectTcpLoopback(queued.back().get(), port, kp::nowNs() + 300 * kMs);
  }
  ASSERT_TRUE(full) << "the accept queue never filled";
  // Tells a dropped SYN from a refusal, which would also have ended the loop.
  EXPECT_EQ(kp::lastSocketErrno(), ETIMEDOUT);

  std::uint32_t error = 0;
  // Manual reset keeps the event set once signalled, which the last part of the test relies on.
  auto cancel = kp::LocalEvent::create(kp::EventReset::manual, false, &error);
  ASSERT_TRUE(cancel) << error;
  kp::Socket socket = kp::newTcpSocket();
  std::atomic<bool> returned{false};
  bool connected = true;
  int err = 0;
  std::thread connector([&] {
    connected = kp::connectTcpLoopback(socket.get(), port, -1, cancel->handle());
    // Copied on the connecting thread, since the main thread cannot see that thread's error slot.
    err = kp::lastSocketErrno();
    returned = true;
  });
  // Gives the connector time to block, so the cancel lands on a waiting connect and not on one yet
  // to start.
  kp::sleepForMs(200);
  EXPECT_FALSE(returned) << "the attempt should still be waiting for the full queue";
  const auto cancelledAt = kp::nowNs();
  cancel->set();
  connector.join();
  EXPECT_LT(elapsedMsSince(cancelledAt), 5000);
  EXPECT_FALSE(connected);
  EXPECT_EQ(err, ECANCELED);
  EXPECT_TRUE(cancel->test()) << "the cancel is only watched, not consumed";

  // A cancel that is already set ends the next attempt before it starts.
  kp::Socket other = kp::listenTcpLoopback(0, 4);
  kp::Socket late = kp::newTcpSocket();
  EXPECT_FALSE(kp::connectTcpLoopback(late.get(), kp::localPort(other.get()), -1, cancel->handle()));
  EXPECT_EQ(kp::lastSocketErrno(), ECANCELED);
  EXPECT_EQ(kp::waitReadableUntil(other.get(), kp::nowNs() + 30 * kMs), kp::WaitResult::timeout);
}

TEST(Socket, ConnectWithoutDeadlineSucceedsOrIsRefusedAtOnce) {
  std::uint32_t error = 0;
  auto cancel = kp::LocalEvent::create(kp::EventReset::manual, false, &error);
  ASSERT_TRUE(cancel);
  kp::Socket listener = kp::listenTcpLoopback(0, 4);
  kp::Socket client = kp::newTcpSocket();
  ASSERT_TRUE(kp::connectTcpLoopback(client.get(), kp::localPort(listener.get()), -1,
                                     cancel->handle()));
  EXPECT_EQ(::fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0);
  // Cannot block, because the connect above has already put a connection in the queue.
  EXPECT_TRUE(kp::acceptTcp(listener.get()).valid());

  // A port with no listener refuses at once; no deadline is needed to get out.
  kp::Socket reserved = kp::reserveTcpLoopbackPort();
  ASSERT_TRUE(reserved.valid());
  kp::Socket refused = kp::newTcpSocket();
  EXPECT_FALSE(kp::connectTcpLoopback(refused.get(), kp::localPort(reserved.get()), -1,
                                      cancel->handle()));
  EXPECT_EQ(kp::lastSocketErrno(), ECONNREFUSED);
}

TEST(Socket, AReservedPortRefusesConnectionsAndKeepsListenersOff) {
  kp::Socket reserved = kp::reserveTcpLoopbackPort();
  ASSERT_TRUE(reserved.valid());
  EXPECT_TRUE(isCloseOnExec(reserved.get()));
  const std::uint16_t port = kp::localPort(reserved.get());
  ASSERT_NE(port, 0);
  // Every attempt is refused at once, however often: nothing ever queues on the port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A fresh socket for each attempt, so no state from a failed connect carries over.
    kp::Socket client = kp::newTcpSocket();
    const auto start = kp::nowNs();
    EXPECT_FALSE(kp::connectTcpLoopback(client.get(), port, kp::nowNs() + kGuardNs));
    EXPECT_EQ(kp::lastSocketErrno(), ECONNREFUSED);
    EXPECT_LT(elapsedMsSince(start), 5000);
  }
  // A listener that asks for the port, as another test's server would, is turned away.
  kp::setLastSocketErrno(0);
  EXPECT_FALSE(kp::listenTcpLoopback(port, 4).valid());
  EXPECT_EQ(kp::lastSocketErrno(), EADDRINUSE);
  // So is a plain bind of the port on the wildcard address.
  kp::Socket other = kp::newTcpSocket();
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_NE(::bind(other.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  // Read from errno itself, because the bind was a direct system call and not a kp wrapper.
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST(Socket, ShutdownFromAnotherThreadWakesAccept) {
  kp::Socket listener = kp::listenTcpLoopback(0, 4);
  // Starts as true, so the final check passes only if accept returned and gave an invalid socket.
  std::atomic<bool> accepted{true};
  std::thread acceptor([&] { accepted = kp::acceptTcp(listener.get()).valid(); });
  kp::sleepForMs(30);
  // Shuts down without closing: the descriptor stays open until after the join, so the acceptor
  // cannot end up on a reused number.
  kp::shutdownSocket(listener.get());
  acceptor.join();
  EXPECT_FALSE(accepted);
}

TEST(Socket, SendToAClosedPeerFailsWithoutSigpipe) {
  Pair pair = connectedPair();
  pair.server.reset();
  // The first send may succeed, as the kernel can buffer data before it learns that the peer is
  // gone. Repeating 1 MiB sends brings the error out, and an unsuppressed SIGPIPE would by default
  // end the test process.
  std::vector<std::uint8_t> data(1 << 20, 1);
  long result = 0;
  for (int i = 0; i < 8 && result >= 0; ++i) {
    result = kp::sendSome(pair.client.get(), data.data(), data.size());
  }
  EXPECT_EQ(result, -1);
  // Which of the two appears depends on whether the send meets the peer's reset itself or comes
  // after it was reported.
  EXPECT_TRUE(kp::lastSocketErrno() == EPIPE || kp::lastSocketErrno() == ECONNRESET);
}

TEST(Socket, VectoredSendKeepsThePartsInOrder) {
  Pair pair = connectedPair();
  const std::vector<std::uint8_t> a = {1, 2, 3};
  // An empty part in the middle must add nothing and not end the send early: 3 + 0 + 2 gives the 5
  // bytes expected.
  const std::vector<std::uint8_t> b;
  const std::vector<std::uint8_t> c = {4, 5};
  const std::span<const std::uint8_t> parts[] = {a, b, c};
  EXPECT_EQ(kp::sendSome(pair.client.get(), parts), 5);
  std::vector<std::uint8_t> received(5);
  // -1 says that no byte has come yet; receiveExact replaces it with a time on the nowNs() clock.
  std::int64_t started = -1;
  ASSERT_TRUE(kp::receiveExact(pair.server.get(), received.data(), 5, started, kGuardNs));
  EXPECT_EQ(received, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_GT(started, 0);
}

TEST(Socket, ReceiveExactBoundsTheWholeRemainderFromTheFirstByte) {
  Pair pair = connectedPair();
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::uint8_t byte = 7;
    for (int i = 0; i < 100 && !stop; ++i) {
      kp::sendSome(pair.client.get(), &byte, 1);
      kp::sleepForMs(50);
    }
  });
  // The trickle would fill the buffer after some 5 s; a bound that each byte renewed would let it.
  std::vector<std::uint8_t> buffer(100);
  std::int64_t started = -1;
  // At one byte per 50 ms, only about 6 of the 100 bytes arrive within the 300 ms.
  EXPECT_FALSE(kp::receiveExact(pair.server.get(), buffer.data(), buffer.size(), started, 300 * kMs));
  const auto sinceFirstByte = elapsedMsSince(started);
  stop = true;
  trickler.join();
  EXPECT_EQ(kp::lastSocketErrno(), ETIMEDOUT);
  // 5 ms of slack below the bound; the upper limit of 3000 stays clear of the 5 s that the whole
  // trickle would take.
  EXPECT_GE(sinceFirstByte, 295);
  EXPECT_LT(sinceFirstByte, 3000);

  // A message that started earlier only has what is left of its bound: 100 ms of 5 s here.
  Pair idle = connectedPair();
  started = kp::nowNs() - 4900 * kMs;
  const auto again = kp::nowNs();
  EXPECT_FALSE(kp::receiveExact(idle.server.get(), buffer.data(), 1, started, 5000 * kMs));
  EXPECT_LT(elapsedMsSince(again), 2500);
}

TEST(Socket, SignalsDoNotCutWaitsShortOrFailThem) {
  Pair pair = connectedPair();
  std::int64_t elapsed = 0;
  // Starts as ready, so a wait that never ran cannot pass for a timeout.
  kp::WaitResult waited = kp::WaitResult::ready;
  std::atomic<bool> waitOver{false};
  bool received = false;
  std::thread worker([&] {
    // Built inside the worker so that the signals hit this thread, and destroyed before it ends.
    SignalStorm storm(pthread_self());
    const auto start = kp::nowNs();
    // With a signal about every 3 ms, a wait that restarted its full 200 ms each time would not
    // finish, and one that gave up on EINTR would return early. Keeping to the absolute deadline
    // avoids both.
    waited = kp::waitReadableUntil(pair.server.get(), start + 200 * kMs);
    elapsed = elapsedMsSince(start);
    waitOver = true;
    // A receive interrupted again and again still completes when the bytes come.
    std::vector<std::uint8_t> buffer(4);
    std::int64_t started = -1;
    received = kp::receiveExact(pair.server.get(), buffer.data(), buffer.size(), started, kGuardNs);
  });
  // Nothing is sent before the first wait is over, so it can only time out.
  const auto guard = kp::nowNs() + kGuardNs;
  // The guard keeps a stuck worker from spinning this loop forever.
  while (!waitOver && kp::nowNs() < guard) {
    kp::sleepForMs(5);
  }
  const std::uint8_t data[4] = {1, 2, 3, 4};
  // Two halves 50 ms apart make the receiver go back to waiting after a partial read.
  kp::sendSome(pair.client.get(), data, 2);
  kp::sleepForMs(50);
  kp::sendSome(pair.client.get(), data + 2, 2);
  worker.join();
  EXPECT_EQ(waited, kp::WaitResult::timeout);
  EXPECT_GE(elapsed, 200);
  EXPECT_TRUE(received);
}

TEST(Socket, WaitsReportReadinessTimeoutAndBadHandles) {
  Pair pair = connectedPair();
  EXPECT_EQ(kp::waitWritableUntil(pair.client.get(), kp::nowNs() + kGuardNs), kp::WaitResult::ready);
  EXPECT_EQ(kp::waitReadableUntil(pair.server.get(), kp::nowNs()), kp::WaitResult::timeout);
  pair.client.reset();
  // A closed peer counts as readable, since a read would return end of stream at once; that is why
  // waiting without a deadline is fine here.
  EXPECT_EQ(kp::waitReadableUntil(pair.server.get(), -1), kp::WaitResult::ready);
  EXPECT_EQ(kp::waitReadableUntil(kp::kInvalidSocket, -1), kp::WaitResult::error);
  EXPECT_EQ(kp::lastSocketErrno(), EBADF);
  // 1500 ms has to be split for the kernel into 1 s and 500,000 µs, which is read back below.
  EXPECT_TRUE(kp::setSendTimeoutMs(pair.server.get(), 1500));
  timeval value{};
  socklen_t length = sizeof value;
  ::getsockopt(pair.server.get(), SOL_SOCKET, SO_SNDTIMEO, &value, &length);
  EXPECT_EQ(value.tv_sec, 1);
  EXPECT_EQ(value.tv_usec, 500'000);
}
