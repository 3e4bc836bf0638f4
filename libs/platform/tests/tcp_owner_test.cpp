// The owner of a TCP peer: the kernel's table read right, and the processes that hold a real
// loopback connection (this one, a child program, both after a fork).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/socket.hpp"
#include "kestova/platform/tcp_owner.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;
using Status = kp::TcpOwnerLookup::Status;

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

// A listener on a free loopback port.
struct Listener {
  kp::Socket socket = kp::listenTcpLoopback(0, 4);
  std::uint16_t port() const { return kp::localPort(socket.get()); }
};

kp::Socket connectTo(std::uint16_t port) {
  kp::Socket client = kp::newTcpSocket();
  EXPECT_TRUE(kp::connectTcpLoopback(client.get(), port, kp::nowNs() + kp::test::kGuardMs * 1000000));
  return client;
}

// The owner of the other end of `socket`, as a peer check asks for it.
kp::TcpOwnerLookup ownerOfPeer(const kp::Socket& socket) {
  const auto ends = kp::tcpConnectionEnds(socket.get());
  EXPECT_TRUE(ends);
  return kp::findTcpOwner(ends->peer, ends->local);
}

TEST(TcpOwner, TheKernelTableIsReadInHostOrder) {
  // As the kernel prints it: addresses are the network-order word in hex, ports in host order.
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "0 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0A01A8C0:0016 6401A8C0:D431 01 00000000:00000000 02:0009A1C6 00000000     0        0 "
      "18446744073709551615 2 0000000000000000 20 4 1 10 -1\n";
  const auto rows = kp::parseTcpTable(text);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].local, (kp::TcpEndpoint{kLoopback, 8080}));
  EXPECT_EQ((*rows)[0].remote, (kp::TcpEndpoint{0, 0}));
  EXPECT_EQ((*rows)[0].state, 10u);
  EXPECT_EQ((*rows)[0].inode, 4242u);
  EXPECT_EQ((*rows)[1].local, (kp::TcpEndpoint{kLoopback, 50000}));
  EXPECT_EQ((*rows)[1].remote, (kp::TcpEndpoint{kLoopback, 8080}));
  EXPECT_EQ((*rows)[1].state, kp::kTcpStateEstablished);
  EXPECT_EQ((*rows)[1].inode, 0u);
  EXPECT_EQ((*rows)[2].local, (kp::TcpEndpoint{0xC0A8010A, 22}));
  EXPECT_EQ((*rows)[2].remote, (kp::TcpEndpoint{0xC0A80164, 54321}));
  EXPECT_EQ((*rows)[2].inode, 18446744073709551615u);

  EXPECT_TRUE(kp::parseTcpTable("heading only\n"));
  const char* malformed[] = {
      "h\n   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0\n",        // no inode
      "h\n   0: 100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 12\n",      // short address
      "h\n   0: 0100007F:1F90 00000000:0000 XY 0:0 0:0 0 1000 0 12\n",     // state
      "h\n   0 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 12\n",      // no "sl:"
      "h\n   0: 0100007F:11F90 00000000:0000 0A 0:0 0:0 0 1000 0 12\n",    // port above 16 bits
  };
  for (const char* text : malformed) {
    EXPECT_FALSE(kp::parseTcpTable(text)) << text;
  }
}

TEST(TcpOwner, BothEndsOfAConnectionInThisProcess) {
  Listener listener;
  ASSERT_TRUE(listener.socket);
  kp::Socket client = connectTo(listener.port());
  kp::Socket accepted = kp::acceptTcp(listener.socket.get());
  ASSERT_TRUE(accepted);
  const auto ends = kp::tcpConnectionEnds(client.get());
  ASSERT_TRUE(ends);
  EXPECT_EQ(ends->local.address, kLoopback);
  EXPECT_EQ(ends->peer, (kp::TcpEndpoint{kLoopback, listener.port()}));

  for (const kp::Socket* socket : {&client, &accepted}) {
    const kp::TcpOwnerLookup owner = ownerOfPeer(*socket);
    EXPECT_EQ(owner.status, Status::found);
    EXPECT_EQ(owner.pid, ::getpid());
  }
  // The ends reversed name a socket that does not exist: no owner, no failure.
  EXPECT_EQ(kp::findTcpOwner(ends->local, ends->local).status, Status::notFound);
  // An unconnected socket has no peer to name.
  int code = 0;
  EXPECT_FALSE(kp::tcpConnectionEnds(listener.socket.get(), &code));
  EXPECT_NE(code, 0);
}

TEST(TcpOwner, APeerInAChildProgram) {
  Listener listener;
  ASSERT_TRUE(listener.socket);
  const std::string eventName = kp::test::uniqueEventName("tcp-hold");
  std::uint32_t code = 0;
  auto release = kp::NamedEvent::create(eventName, kp::EventReset::manual, false, &code);
  ASSERT_TRUE(release);
  auto child = kp::test::startPeer({"tcp-hold", std::to_string(listener.port()), eventName});
  ASSERT_TRUE(child);
  kp::Socket accepted = kp::acceptTcp(listener.socket.get());
  ASSERT_TRUE(accepted);

  const kp::TcpOwnerLookup owner = ownerOfPeer(accepted);
  EXPECT_EQ(owner.status, Status::found);
  EXPECT_EQ(owner.pid, child->pid());

  ASSERT_TRUE(release->set());
  EXPECT_EQ(child->waitForExit(kp::test::kGuardMs), 0);
  // The child's end is closed: its row is no longer established, and no process holds it.
  EXPECT_EQ(ownerOfPeer(accepted).status, Status::notFound);
}

TEST(TcpOwner, ASocketKeptAcrossAForkIsAmbiguousUntilOneSideLetsGo) {
  Listener listener;
  ASSERT_TRUE(listener.socket);
  kp::Socket client = connectTo(listener.port());
  kp::Socket accepted = kp::acceptTcp(listener.socket.get());
  ASSERT_TRUE(accepted);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the inherited descriptors until the test closes its end of the pipe.
    ::close(hold[1]);
    char byte;
    while (::read(hold[0], &byte, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  EXPECT_EQ(ownerOfPeer(accepted).status, Status::ambiguous);
  client.reset();  // only the child holds the client end now
  const kp::TcpOwnerLookup owner = ownerOfPeer(accepted);
  EXPECT_EQ(owner.status, Status::found);
  EXPECT_EQ(owner.pid, child);
  ::close(hold[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
