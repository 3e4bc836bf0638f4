// The owner of a TCP peer: the kernel's table read right, and the processes that hold a real
// loopback connection (this one, a child program, both after a fork).

#include "kestova/platform/tcp_owner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/socket.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;
using Status = kp::TcpOwnerLookup::Status;
using UserStatus = kp::TcpSocketUserLookup::Status;
using Reason = kp::TcpPeerRefusal::Reason;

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
  EXPECT_EQ((*rows)[0].uid, 1000u);
  EXPECT_EQ((*rows)[2].uid, 0u);

  // The IPv6 table: four words per address. Only rows between IPv4-mapped addresses can be the
  // peer of an IPv4 listener; they come back as those IPv4 addresses.
  const std::string text6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000 00:00000000 00000000  1001        0 5151 1 0000000000000000 20 4 30 10 "
      "-1\n"
      "   1: 00000000000000000000000001000000:0016 00000000000000000000000001000000:D431 01 "
      "00000000:00000000 00:00000000 00000000     0        0 6161 1 0000000000000000 20 4 30 10 "
      "-1\n";
  const auto rows6 = kp::parseTcpTable(text6);
  ASSERT_TRUE(rows6);
  ASSERT_EQ(rows6->size(), 1u);
  EXPECT_EQ((*rows6)[0].local, (kp::TcpEndpoint{kLoopback, 40000}));
  EXPECT_EQ((*rows6)[0].remote, (kp::TcpEndpoint{kLoopback, 8080}));
  EXPECT_EQ((*rows6)[0].uid, 1001u);
  EXPECT_EQ((*rows6)[0].inode, 5151u);

  EXPECT_TRUE(kp::parseTcpTable("heading only\n"));
  const char* malformed[] = {
      "h\n   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0\n",      // no inode
      "h\n   0: 100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 12\n",    // short address
      "h\n   0: 0100007F:1F90 00000000:0000 XY 0:0 0:0 0 1000 0 12\n",   // state
      "h\n   0 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 12\n",    // no "sl:"
      "h\n   0: 0100007F:11F90 00000000:0000 0A 0:0 0:0 0 1000 0 12\n",  // port above 16 bits
      "h\n   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 -1 0 12\n",     // uid
      "h\n   0: 0000000000000000FFFF00000100007:1F90 00000000:0000 0A 0:0 0:0 0 0 0 12\n",  // 31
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

// --- Who may connect ---------------------------------------------------------------------------

constexpr std::uint32_t kOtherUser = 65534;

// A connected socket to 127.0.0.1:port as another program would make one: IPv4, or IPv6 to the
// IPv4-mapped address ::ffff:127.0.0.1 (how an IPv6 socket reaches an IPv4 listener). -1 when it
// fails.
int dialLoopback(std::uint16_t port, bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  int result = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr.s6_addr[10] = 0xFF;
    address.sin6_addr.s6_addr[11] = 0xFF;
    address.sin6_addr.s6_addr[12] = 127;
    address.sin6_addr.s6_addr[15] = 1;
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(kLoopback);
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TcpOwner, ASocketsUserIsItsCreatorAndAClosedSocketHasNone) {
  Listener listener;
  ASSERT_TRUE(listener.socket);
  kp::Socket client = connectTo(listener.port());
  kp::Socket accepted = kp::acceptTcp(listener.socket.get());
  ASSERT_TRUE(accepted);
  const auto ends = kp::tcpConnectionEnds(accepted.get());
  ASSERT_TRUE(ends);
  const kp::TcpSocketUserLookup user = kp::findTcpSocketUser(ends->peer, ends->local);
  EXPECT_EQ(user.status, UserStatus::found);
  EXPECT_EQ(user.uid, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_EQ(kp::findTcpSocketUser(ends->local, ends->local).status, UserStatus::notFound);
  // Once closed, the row lives on without a process (and as a time-wait row shows uid 0, which
  // must not pass for root): no owner.
  client.reset();
  EXPECT_EQ(kp::findTcpSocketUser(ends->peer, ends->local).status, UserStatus::closed);
}

// Each peer is a forked child: another user's (uid 65534) or this one's, over IPv4 or IPv6. It
// sends a few bytes, then either closes at once or holds the connection until the listener ends
// it. A refused peer is closed unread; the listener goes on serving its own user.
TEST(TcpOwner, AListenerAcceptsOnlyItsOwnUserOrRoot) {
  const bool root = ::geteuid() == 0;
  const bool ipv6 = std::filesystem::exists("/proc/net/tcp6");
  Listener listener;
  ASSERT_TRUE(listener.socket);
  struct Row {
    const char* label;
    bool otherUser;
    bool ipv6;
    bool closeAtOnce;
    std::optional<Reason> refused;  // none: accepted
  };
  const Row rows[] = {
      {"another user's peer", true, false, false, Reason::otherUser},
      {"another user's IPv6 peer", true, true, false, Reason::otherUser},
      {"another user's peer that closed at once", true, false, true, Reason::peerClosed},
      // A closed socket has no owner left to read, whoever made it.
      {"own peer that closed before the accept", false, false, true, Reason::peerClosed},
      {"own IPv6 peer", false, true, false, std::nullopt},
      {"own peer", false, false, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if ((row.otherUser && !root) || (row.ipv6 && !ipv6)) {
      std::printf("[ SKIPPED  ] %s: %s\n", row.label,
                  row.ipv6 && !ipv6 ? "this kernel has no IPv6" : "switching users needs root");
      continue;
    }
    std::optional<kp::TcpPeerRefusal> refusal;
    bool acceptedOne = false;
    auto acceptOne = [&] {
      if (kp::waitReadableUntil(listener.socket.get(),
                                kp::nowNs() + kp::test::kGuardMs * 1000000) ==
          kp::WaitResult::ready) {
        kp::Socket accepted = kp::acceptTcp(listener.socket.get(), false, &refusal);
        acceptedOne = accepted.valid();
        EXPECT_EQ(acceptedOne, !refusal.has_value());
        if (!acceptedOne) {
          EXPECT_EQ(kp::lastSocketErrno(), EACCES);
        }
      }  // an accepted connection is closed here, which ends the peer's wait
    };
    std::thread acceptor;
    if (!row.closeAtOnce) {
      acceptor = std::thread(acceptOne);
    }
    const std::uint16_t port = listener.port();
    const int peer = kp::test::inChild([&] {
      if (row.otherUser && (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)) {
        return 90;
      }
      const int fd = dialLoopback(port, row.ipv6);
      if (fd < 0) {
        return 91;
      }
      ::send(fd, "hello", 5, MSG_NOSIGNAL);
      if (row.closeAtOnce) {
        ::close(fd);
        return 0;
      }
      const timeval guard{kp::test::kGuardMs / 1000, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
      char byte = 0;
      const ssize_t got = ::recv(fd, &byte, 1, 0);
      // Ended without a word: end of stream, or a reset for the bytes nobody read.
      return got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 92;
    });
    if (row.closeAtOnce) {
      acceptOne();
    } else {
      acceptor.join();
    }
    EXPECT_EQ(peer, 0) << "the peer's exit code";
    if (!row.refused) {
      EXPECT_TRUE(acceptedOne);
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->reason, *row.refused);
    EXPECT_EQ(refusal->peer.address, kLoopback);
    const std::string peerText = "peer=127.0.0.1:" + std::to_string(refusal->peer.port);
    if (row.refused == Reason::otherUser) {
      EXPECT_EQ(refusal->peerUid, kOtherUser);
      EXPECT_EQ(kp::refusalText(*refusal), peerText + " reason=other_user uid=65534");
    } else {
      EXPECT_EQ(kp::refusalText(*refusal), peerText + " reason=peer_closed");
    }
  }
}

// A client that finishes gracefully (its end of stream out, its socket still held until the
// listener closes) is still its owner's when the listener takes the connection only then: the
// listener accepts it and reads everything up to the end of stream.
TEST(TcpOwner, AGracefullyFinishedConnectionIsStillItsOwnersWhenTakenLate) {
  Listener listener;
  ASSERT_TRUE(listener.socket);
  kp::Socket client = connectTo(listener.port());
  ASSERT_EQ(kp::sendSome(client.get(), "end", 3), 3);
  const auto ends = kp::tcpConnectionEnds(client.get());
  ASSERT_TRUE(ends);
  bool peerClosed = false;
  std::thread finisher([&] {
    peerClosed = kp::finishSending(client.get(), kp::nowNs() + kp::test::kGuardMs * 1000000);
  });
  // The client's end of stream is out and acknowledged (FIN_WAIT2) while it still holds the socket.
  auto finishedButHeld = [&] {
    std::ifstream in("/proc/net/tcp");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto rows = kp::parseTcpTable(text);
    return rows && std::any_of(rows->begin(), rows->end(), [&](const kp::TcpTableRow& row) {
             return row.local == ends->local && row.remote == ends->peer && row.state == 5 &&
                    row.inode != 0;
           });
  };
  EXPECT_TRUE(kp::test::eventually(finishedButHeld));
  std::optional<kp::TcpPeerRefusal> refusal;
  kp::Socket accepted = kp::acceptTcp(listener.socket.get(), false, &refusal);
  EXPECT_FALSE(refusal) << kp::refusalText(*refusal);
  if (accepted) {
    char bytes[4] = {};
    EXPECT_EQ(kp::receiveWaitAll(accepted.get(), bytes, 3), 3);
    EXPECT_EQ(std::string(bytes), "end");
    EXPECT_EQ(kp::receiveSome(accepted.get(), bytes, sizeof bytes), 0);  // the end of stream
    accepted.reset();
  }
  finisher.join();
  EXPECT_TRUE(peerClosed);
}

}  // namespace
