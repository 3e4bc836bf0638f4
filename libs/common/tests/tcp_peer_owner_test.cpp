// The peer check of the shared-texture link, on real loopback connections.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kestova/common/tcp_peer_owner.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/socket.hpp"

namespace kp = kestova::platform;

namespace {

// Holds both ends of one connection inside the test process, so the owner of either peer is known:
// it is this process.
struct Connection {
  // Set up before the constructor body runs, which needs its port. Port 0 lets the system choose a
  // free one.
  kp::Socket listener = kp::listenTcpLoopback(0, 4);
  kp::Socket client;
  kp::Socket accepted;

  Connection() {
    client = kp::newTcpSocket();
    EXPECT_TRUE(kp::connectTcpLoopback(client.get(), kp::localPort(listener.get()),
                                       kp::nowNs() + 30'000'000'000));
    accepted = kp::acceptTcp(listener.get());
    // EXPECT, since a constructor cannot use the fatal ASSERT form.
    EXPECT_TRUE(accepted);
  }
};

struct Outcome {
  bool ok;
  std::uint32_t pid;
  std::string error;
};

// Fills the outputs with 99 and "stale" before the call, so the tests can tell that both are
// rewritten: success must clear the error, and refusal must reset the pid to 0.
Outcome verify(kp::SocketHandle socket) {
  Outcome outcome{false, 99, "stale"};
  outcome.ok = poc::verifyTcpPeerOwner(socket, outcome.pid, outcome.error);
  return outcome;
}

TEST(TcpPeerOwner, NamesTheProcessAtTheOtherEnd) {
  Connection connection;
  // The check is asked from both ends, since client and accepted socket see the local and remote
  // ports the other way round.
  for (const kp::SocketHandle socket : {connection.client.get(), connection.accepted.get()}) {
    const Outcome outcome = verify(socket);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.pid, static_cast<std::uint32_t>(kp::currentProcessId()));
    EXPECT_EQ(outcome.error, "");
  }
}

TEST(TcpPeerOwner, RefusesWhatItCannotPinToOneProcess) {
  struct Case {
    const char* name;
    // Changes the connection as needed and returns the handle to check. The handle is only
    // borrowed, so the Connection must outlive the call to verify.
    std::function<kp::SocketHandle(Connection&)> setUp;
    const char* error;
  };
  // The first two cases have no IPv4 loopback peer address to look up. In the third the accepted
  // socket stays open, and it is the search for the owning process that fails.
  const Case cases[] = {
      {"not connected", [](Connection& c) { return c.listener.get(); },
       "Program shared-texture peer is not an IPv4 loopback process"},
      {"no socket", [](Connection&) { return kp::kInvalidSocket; },
       "Program shared-texture peer is not an IPv4 loopback process"},
      // The peer closed its end: its row is no longer an established connection of anyone.
      {"peer gone",
       [](Connection& c) {
         c.client.reset();
         return c.accepted.get();
       },
       "could not identify Program shared-texture TCP peer process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    const Outcome outcome = verify(c.setUp(connection));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.pid, 0u);
    EXPECT_EQ(outcome.error, c.error);
  }
}

TEST(TcpPeerOwner, NamesAPeerProgramAndRefusesOneThatForkedWithTheSocket) {
  // The platform tests' peer program, built beside this test.
  const std::string peer = kp::selfExecutableDirectory() + "/kestova_platform_peer";
  ASSERT_TRUE(std::filesystem::exists(peer)) << peer << " must be built with the tests";
  // The single round is the control: the same peer program must be named by its pid before the
  // forked refusal means anything.
  for (const bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "forked" : "single");
    kp::Socket listener = kp::listenTcpLoopback(0, 4);
    // The process id and the mode keep the name apart from parallel test runs and from the other
    // round.
    const std::string eventName = "Local\\kestova-test-" +
                                  std::to_string(kp::currentProcessId()) + "-peer-owner-" +
                                  (forked ? "forked" : "single");
    std::uint32_t code = 0;
    // The event starts unset and has to exist before the peer is started with its name.
    auto release = kp::NamedEvent::create(eventName, kp::EventReset::manual, false, &code);
    ASSERT_TRUE(release);
    kp::ProcessOptions options;
    options.executable = peer;
    options.arguments = {"tcp-hold", std::to_string(kp::localPort(listener.get())), eventName};
    if (forked) {
      options.arguments.push_back("forked");
    }
    auto child = kp::Process::start(options, nullptr, nullptr);
    ASSERT_TRUE(child);
    kp::Socket accepted = kp::acceptTcp(listener.get());
    ASSERT_TRUE(accepted);
    // The fork comes after the connect: wait until the peer shows no single owner any more.
    Outcome outcome = verify(accepted.get());
    const std::int64_t until = kp::nowNs() + 30'000'000'000;
    // Only the forked round polls. If the second owner never shows within 30 seconds, the last
    // outcome is still ok and the expectations below fail, so the test does not hang.
    while (forked && outcome.ok && kp::nowNs() < until) {
      kp::sleepForMs(5);
      outcome = verify(accepted.get());
    }
    if (forked) {
      // After the fork two processes hold the same socket, so no single pid would be right; the
      // check reports 0 and does not pick one.
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.pid, 0u);
      EXPECT_EQ(outcome.error, "ambiguous Program shared-texture TCP peer process");
    } else {
      EXPECT_TRUE(outcome.ok);
      EXPECT_EQ(outcome.pid, static_cast<std::uint32_t>(child->pid()));
      EXPECT_EQ(outcome.error, "");
    }
    // Set only after the checks, because a peer that exits earlier would end the connection being
    // examined. Exit code 0 then confirms that the peer finished normally.
    ASSERT_TRUE(release->set());
    EXPECT_EQ(child->waitForExit(30000), 0);
  }
}

}  // namespace
