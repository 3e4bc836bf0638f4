// The transport over real loopback sockets: free ports only (bind port 0 and read it back), so the
// tests can run in parallel.

#include <algorithm>
#include <atomic>
#include <random>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/socket.hpp"

namespace km = kestova::media;
namespace kp = kestova::platform;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::int64_t kMs = 1'000'000;

std::int64_t elapsedMsSince(std::int64_t startNs) { return (km::nowNs() - startNs) / kMs; }

// A port on which nothing listens right now, from 20000-44999. `make test` keeps the kernel from
// handing that range out as the local ports of outgoing connections; where nobody did, another
// test's connection may take the port before this test listens on it again, and the test draws
// another.
std::uint16_t unusedPort() {
  std::mt19937 random(static_cast<unsigned>(km::nowNs()));
  for (;;) {
    const auto port = static_cast<std::uint16_t>(20000 + random() % 25000);
    km::Socket probe = km::listenLoopback(port);
    if (probe.valid()) {
      return port;
    }
  }
}

// A connected pair over loopback: `client` from connectLoopback, `server` from acceptConnection.
struct Link {
  km::Socket listener;
  km::Socket client;
  km::Socket server;
};

Link connectedPair() {
  Link link;
  link.listener = km::listenLoopback(0);
  EXPECT_TRUE(link.listener.valid()) << km::wsaErrorText();
  link.client = km::connectLoopback(kp::localPort(link.listener.get()), 30000);
  EXPECT_TRUE(link.client.valid()) << km::wsaErrorText();
  link.server = km::acceptConnection(link.listener.get());
  EXPECT_TRUE(link.server.valid()) << km::wsaErrorText();
  return link;
}

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11) + seed);
  }
  return bytes;
}

// Everything the peer has sent, until it closes or nothing more comes within quietMs.
std::size_t drainCount(km::SocketHandle socket, int quietMs) {
  std::size_t total = 0;
  std::vector<std::uint8_t> buffer(65536);
  while (km::waitSocketReadable(socket, quietMs) == 0) {
    const long got = kp::receiveSome(socket, buffer.data(), buffer.size(), true);
    if (got <= 0) {
      break;
    }
    total += static_cast<std::size_t>(got);
  }
  return total;
}

}  // namespace

TEST(EndpointPort, NameRows) {
  struct Row {
    const char* name;
    std::uint16_t port;
  };
  const Row rows[] = {
      {"5000", 5000}, {"65535", 65535}, {"1", 1}, {"0", 42063}, {"65536", 25706}, {"", 31261},
      {"abc", 40331}, {"000", 21319}, {"00005000", 5000},
      // Digit strings beyond 32 bits fall to the hash, never wrap to a small port.
      {"4294972296", 36269}, {"4294967297", 33956}, {"99999999999999999999", 33601},
      {"kestova-core-input", 44547}, {"kestova-live-ingress", 43577},
      {"kestova-high-quality-ingress", 35727}, {"kestova-egress", 28106},
      {"kestova-program-thru-video", 39733},
  };
  for (const Row& row : rows) {
    const km::EndpointName name = row.name;
    EXPECT_EQ(km::endpointPort(name), row.port) << "name \"" << name << "\"";
  }
}

TEST(ConnectLoopback, ZeroTimeoutMakesNoAttempt) {
  km::Socket listener = km::listenLoopback(0);
  ASSERT_TRUE(listener.valid());
  const auto start = km::nowNs();
  km::Socket socket = km::connectLoopback(kp::localPort(listener.get()), 0);
  EXPECT_FALSE(socket.valid());
  EXPECT_LT(elapsedMsSince(start), 5000);
  EXPECT_EQ(km::waitSocketReadable(listener.get(), 50), 1) << "the listener saw a connection";
  EXPECT_FALSE(km::connectLoopback(kp::localPort(listener.get()), -5).valid());
}

TEST(ConnectLoopback, NoListenerGivesUpAtTheDeadline) {
  // Held for the whole test, so no other test's listener can answer in its place.
  const km::Socket reserved = kp::reserveTcpLoopbackPort();
  ASSERT_TRUE(reserved.valid());
  const auto start = km::nowNs();
  km::Socket socket = km::connectLoopback(kp::localPort(reserved.get()), 100);
  const auto elapsed = elapsedMsSince(start);
  EXPECT_FALSE(socket.valid());
  EXPECT_GE(elapsed, 100);
  EXPECT_LT(elapsed, 3000);  // generous for a loaded machine; retries past the deadline never end
  // Refused, or timed out when the deadline fell inside the last attempt.
  const std::string error = km::wsaErrorText();
  EXPECT_TRUE(error == "WSA error 10061" || error == "WSA error 10060") << error;
}

TEST(ConnectLoopback, ReachesAListenerThatStartsLate) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t port = unusedPort();
    std::atomic<bool> listening{false};
    km::Socket listener;
    // Taken before the thread starts, so that its 60 ms sleep lies wholly after this time however
    // the threads are scheduled.
    const auto start = km::nowNs();
    std::thread late([&] {
      kp::sleepForMs(60);
      listener = km::listenLoopback(port);
      listening = true;
    });
    // The deadline is a hang guard: the connect keeps trying until the listener is there (and
    // is waited out in full only when the port was taken meanwhile).
    km::Socket socket = km::connectLoopback(port, 10000);
    const auto elapsed = elapsedMsSince(start);
    late.join();
    ASSERT_TRUE(listening);
    if (!listener.valid()) {
      continue;  // the port was taken meanwhile; that says nothing about the connect
    }
    EXPECT_TRUE(socket.valid()) << km::wsaErrorText();
    EXPECT_GE(elapsed, 60);
    return;
  }
  FAIL() << "every port drawn was taken before the late listener could use it";
}

TEST(ConnectLoopback, FullAcceptQueueCannotHoldTheCallerPastTheDeadline) {
  // Linux drops the SYN when the accept queue is full instead of refusing it; a blocking connect
  // would wait for retransmissions for seconds.
  km::Socket listener = kp::listenTcpLoopback(0, 1);
  ASSERT_TRUE(listener.valid());
  const std::uint16_t port = kp::localPort(listener.get());
  std::vector<km::Socket> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(km::connectLoopback(port, 1000));
  }
  const auto start = km::nowNs();
  km::Socket socket = km::connectLoopback(port, 100);
  const auto elapsed = elapsedMsSince(start);
  EXPECT_FALSE(socket.valid());
  EXPECT_LT(elapsed, 3000);  // a blocking connect would wait for the first retransmission and more
}

TEST(ListenLoopback, PortInUseReportsTheBindError) {
  km::Socket first = km::listenLoopback(0);
  ASSERT_TRUE(first.valid());
  km::Socket second = km::listenLoopback(kp::localPort(first.get()));
  EXPECT_FALSE(second.valid());
  // The failed bind's code survives the clean-up (a shutdown that fails with ENOTCONN).
  EXPECT_EQ(km::wsaErrorText(), "WSA error 10048");
}

TEST(ReadPacket, EveryPacketTypeRoundTripsOverASocket) {
  Link link = connectedPair();
  const std::vector<km::MediaPacket> packets = {
      km::buildHelloPayload("kestova-core:live", "42"),
      km::buildVideoFormatPacket(1920, 1080, 1920, 24, 1, "NV12"),
      km::buildAudioFormatPacket(48000, 2, "S16LE", 2000),
      km::makeMediaPacket(km::MediaPacketType::videoFrame, km::MediaStream::video, 7, 291'666'666,
                          41'666'667, pattern(3'110'400, 1)),
      km::makeMediaPacket(km::MediaPacketType::audioBlock, km::MediaStream::audio, 7, 291'666'666,
                          41'666'667, pattern(8000, 2)),
      km::buildEofPacket(8, 333'333'333),
      km::makeMediaPacket(km::MediaPacketType::error, km::MediaStream::control, 1, 2, 3,
                          pattern(100, 3)),
      km::buildSignalStatePacket("active", 2, 1, "input_ready", "42"),
      km::buildVideoReferencePacket(9, 10, 11),
      km::makeMediaPacket(km::MediaPacketType::videoFrameWithSharedReference,
                          km::MediaStream::video, 12, 13, 14, pattern(3'110'400, 4)),
      km::makeMediaPacket(
          km::MediaPacketType::programSharedVideoFormat, km::MediaStream::video, 0, 0, 0,
          km::buildVideoFormatPacket(3840, 2160, 3840, 60, 1, "NV12").payload),
      km::makeMediaPacket(km::MediaPacketType::videoFrame, km::MediaStream::video, 1, 1, 1,
                          pattern(km::kMaxMediaPayloadBytes, 5)),
  };
  std::atomic<bool> writerOk{true};
  std::thread writer([&] {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      // Alternate the two writers so that both are exercised with large payloads.
      const bool ok = (i % 2 == 0) ? km::writePacket(link.client.get(), packets[i])
                                   : km::writePacketWithDeadline(link.client.get(), packets[i], 30000);
      if (!ok) {
        writerOk = false;
      }
    }
  });
  km::MediaPacket received;
  received.payload = pattern(50, 9);  // a stale payload must be replaced, not appended to
  for (const km::MediaPacket& sent : packets) {
    SCOPED_TRACE(static_cast<int>(sent.header.type));
    ASSERT_TRUE(km::readPacket(link.server.get(), received));
    EXPECT_EQ(received.header.type, sent.header.type);
    EXPECT_EQ(received.header.stream, sent.header.stream);
    EXPECT_EQ(received.header.sequence, sent.header.sequence);
    EXPECT_EQ(received.header.ptsNs, sent.header.ptsNs);
    EXPECT_EQ(received.header.durationNs, sent.header.durationNs);
    EXPECT_EQ(received.header.payloadLength, sent.payload.size());
    EXPECT_TRUE(received.payload == sent.payload);
  }
  writer.join();
  EXPECT_TRUE(writerOk);
}

TEST(ReadPacket, PeerClosingMidPacketIsAFailureButAnEmptyPayloadIsNot) {
  const Bytes frame = km::encodePacket(km::makeMediaPacket(
      km::MediaPacketType::audioBlock, km::MediaStream::audio, 1, 2, 3, pattern(8000, 0)));
  struct Row {
    const char* name;
    std::size_t bytesBeforeClose;
    bool result;
  };
  const Row rows[] = {
      {"nothing", 0, false},
      {"mid header", 17, false},
      {"header only", 40, false},
      {"mid payload", 40 + 3000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link = connectedPair();
    ASSERT_TRUE(km::sendAllWithDeadline(link.client.get(), frame.data(), row.bytesBeforeClose, 1000));
    km::closeSocket(link.client);
    kp::setLastSocketErrno(0);
    km::MediaPacket packet;
    EXPECT_EQ(km::readPacket(link.server.get(), packet), row.result);
    // recv reports a closed peer without an errno; the reason printed after it must still be one.
    EXPECT_EQ(km::wsaErrorText(), "WSA error 10054");
  }

  Link link = connectedPair();
  ASSERT_TRUE(km::writePacket(link.client.get(), km::buildEofPacket(5, 6)));
  km::closeSocket(link.client);
  km::MediaPacket packet;
  ASSERT_TRUE(km::readPacket(link.server.get(), packet));
  EXPECT_EQ(packet.header.type, km::MediaPacketType::eof);
  EXPECT_TRUE(packet.payload.empty());
}

// Storage handed back is used again for a payload of exactly its size (received without being
// zero-filled, its old bytes all overwritten); a failed read keeps none of it; the waiting
// storage is bounded in count and bytes.
TEST(ReadPacket, RecycledStorageCarriesTheNextPayloadOfItsSize) {
  Link link = connectedPair();
  Bytes old = pattern(5000, 9);
  const std::uint8_t* storage = old.data();
  km::recyclePayload(std::move(old));
  const Bytes sent = pattern(5000, 1);
  ASSERT_TRUE(km::writePacket(link.client.get(),
                              km::makeMediaPacket(km::MediaPacketType::videoFrame,
                                                  km::MediaStream::video, 1, 2, 3, Bytes(sent))));
  km::MediaPacket packet;
  ASSERT_TRUE(km::readPacket(link.server.get(), packet));
  EXPECT_EQ(packet.payload.data(), storage);
  EXPECT_EQ(packet.payload, sent);

  // Another size takes fresh storage; the recycled buffer of 4000 bytes waits on.
  km::recyclePayload(pattern(4000, 3));
  ASSERT_TRUE(km::writePacket(
      link.client.get(), km::makeMediaPacket(km::MediaPacketType::audioBlock,
                                             km::MediaStream::audio, 2, 3, 4, pattern(3000, 2))));
  ASSERT_TRUE(km::readPacket(link.server.get(), packet));
  EXPECT_EQ(packet.payload, pattern(3000, 2));
  EXPECT_GE(km::recycledPayloadBytes(), 4000u);

  // A packet whose payload never completes leaves no bytes behind, recycled or not.
  const Bytes frame = km::encodePacket(km::makeMediaPacket(
      km::MediaPacketType::audioBlock, km::MediaStream::audio, 1, 2, 3, pattern(4000, 0)));
  ASSERT_TRUE(km::sendAllWithDeadline(link.client.get(), frame.data(), 40 + 1000, 1000));
  km::closeSocket(link.client);
  EXPECT_FALSE(km::readPacket(link.server.get(), packet));
  EXPECT_TRUE(packet.payload.empty());

  // Bounded: many large buffers leave at most the limits waiting.
  for (int i = 0; i < 20; ++i) {
    km::recyclePayload(Bytes(3'110'400, 0x10));
  }
  EXPECT_LE(km::recycledPayloadBytes(), km::kRecycledPayloadBytes);
  km::recyclePayload(Bytes(km::kRecycledPayloadBytes + 1, 0));  // too large to keep
  EXPECT_LE(km::recycledPayloadBytes(), km::kRecycledPayloadBytes);
}

TEST(ReadPacket, CorruptHeaderIsRejected) {
  Link link = connectedPair();
  Bytes bytes = km::encodePacket(km::buildEofPacket(0, 0));
  bytes[4] = 3;  // version 3
  ASSERT_TRUE(km::sendAllWithDeadline(link.client.get(), bytes.data(), bytes.size(), 1000));
  km::MediaPacket packet;
  EXPECT_FALSE(km::readPacket(link.server.get(), packet));
}

TEST(ReadPacket, PeerStallingMidPacketIsALostLinkAfterTwoSeconds) {
  Link link = connectedPair();
  const Bytes frame = km::encodePacket(km::makeMediaPacket(
      km::MediaPacketType::videoFrame, km::MediaStream::video, 1, 2, 3, pattern(1000, 0)));
  ASSERT_TRUE(km::sendAllWithDeadline(link.client.get(), frame.data(), 20, 1000));
  const auto start = km::nowNs();
  km::MediaPacket packet;
  EXPECT_FALSE(km::readPacket(link.server.get(), packet));
  const auto elapsed = elapsedMsSince(start);
  EXPECT_GE(elapsed, 1990);
  EXPECT_LT(elapsed, 3500);
}

TEST(ReadPacket, TricklingPeerCannotExtendTheBound) {
  // One byte every 100 ms keeps every single wait short; the bound covers the whole remainder.
  Link link = connectedPair();
  const Bytes frame = km::encodePacket(km::makeMediaPacket(
      km::MediaPacketType::audioBlock, km::MediaStream::audio, 1, 2, 3, pattern(4000, 0)));
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (std::size_t i = 0; i < frame.size() && !stop; ++i) {
      km::sendAllWithDeadline(link.client.get(), &frame[i], 1, 1000);
      kp::sleepForMs(100);
    }
  });
  const auto start = km::nowNs();
  km::MediaPacket packet;
  EXPECT_FALSE(km::readPacket(link.server.get(), packet));
  const auto elapsed = elapsedMsSince(start);
  stop = true;
  trickler.join();
  EXPECT_GE(elapsed, 1990);
  EXPECT_LT(elapsed, 3500);
}

TEST(ReadPacket, ShutdownFromAnotherThreadWakesABlockedReader) {
  Link link = connectedPair();
  std::atomic<bool> result{true};
  std::thread reader([&] {
    km::MediaPacket packet;
    result = km::readPacket(link.server.get(), packet);
  });
  kp::sleepForMs(50);
  const auto start = km::nowNs();
  kp::shutdownSocket(link.server.get());
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_LT(elapsedMsSince(start), 5000);  // an unwoken reader would wait for ever
  km::closeSocket(link.server);
}

TEST(RecvExact, ZeroBytesAndExactCounts) {
  Link link = connectedPair();
  EXPECT_TRUE(km::recvExact(link.server.get(), nullptr, 0));
  const Bytes sent = pattern(200'000, 3);
  std::thread writer([&] {
    km::sendAllWithDeadline(link.client.get(), sent.data(), sent.size(), 30000);
  });
  Bytes first(123);
  Bytes rest(sent.size() - first.size());
  EXPECT_TRUE(km::recvExact(link.server.get(), first.data(), first.size()));
  EXPECT_TRUE(km::recvExact(link.server.get(), rest.data(), rest.size()));
  writer.join();
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_TRUE(first == sent);
}

TEST(WaitSocketReadable, ClosedPeerIsReadableAndIdleTimesOut) {
  Link link = connectedPair();
  auto start = km::nowNs();
  EXPECT_EQ(km::waitSocketReadable(link.server.get(), 30), 1);
  EXPECT_GE(elapsedMsSince(start), 30);
  start = km::nowNs();
  EXPECT_EQ(km::waitSocketReadable(link.server.get(), -10), 1);
  EXPECT_LT(elapsedMsSince(start), 5000);

  km::closeSocket(link.client);
  EXPECT_EQ(km::waitSocketReadable(link.server.get(), 30000), 0);
  Bytes byte(1);
  EXPECT_EQ(kp::receiveSome(link.server.get(), byte.data(), 1), 0);
}

TEST(SendAllWithDeadline, ZeroTimeoutAndEmptyBuffer) {
  Link link = connectedPair();
  const Bytes data = pattern(1000, 1);
  EXPECT_FALSE(km::sendAllWithDeadline(link.client.get(), data.data(), data.size(), 0));
  EXPECT_FALSE(km::sendAllWithDeadline(link.client.get(), data.data(), data.size(), -1));
  EXPECT_TRUE(km::sendAllWithDeadline(link.client.get(), data.data(), 0, 0));
  EXPECT_EQ(drainCount(link.server.get(), 50), 0u) << "the peer received bytes";
}

TEST(SendAllWithDeadline, PeerThatNeverReadsEndsAtTheDeadline) {
  Link link = connectedPair();
  const Bytes data(16 * 1024 * 1024, 0x33);
  const auto start = km::nowNs();
  EXPECT_FALSE(km::sendAllWithDeadline(link.client.get(), data.data(), data.size(), 100));
  const auto elapsed = elapsedMsSince(start);
  EXPECT_GE(elapsed, 99);
  EXPECT_LT(elapsed, 3000);

  // The packet writer with a deadline behaves the same.
  const km::MediaPacket frame = km::makeMediaPacket(
      km::MediaPacketType::videoFrame, km::MediaStream::video, 1, 2, 3, Bytes(8 * 1024 * 1024));
  const auto again = km::nowNs();
  EXPECT_FALSE(km::writePacketWithDeadline(link.client.get(), frame, 100));
  EXPECT_LT(elapsedMsSince(again), 3000);
}

TEST(WritePacket, SendTimeoutEndsABlockedWrite) {
  Link link = connectedPair();
  ASSERT_TRUE(km::setSendTimeout(link.client.get(), 100));
  const km::MediaPacket frame = km::makeMediaPacket(
      km::MediaPacketType::videoFrame, km::MediaStream::video, 1, 2, 3, Bytes(8 * 1024 * 1024));
  bool ok = true;
  const auto start = km::nowNs();
  for (int i = 0; i < 8 && ok; ++i) {
    ok = km::writePacket(link.client.get(), frame);
  }
  EXPECT_FALSE(ok) << "64 MiB fitted into the socket buffers of a peer that never reads";
  EXPECT_LT(elapsedMsSince(start), 5000);
  EXPECT_TRUE(km::setSendTimeout(link.client.get(), -5));
}

TEST(WritePacket, ClosedPeerIsAFailureNotADeadProcess) {
  // SIGPIPE keeps its default action here: a send without MSG_NOSIGNAL would kill the test.
  Link link = connectedPair();
  km::closeSocket(link.server);
  const km::MediaPacket frame = km::makeMediaPacket(
      km::MediaPacketType::videoFrame, km::MediaStream::video, 1, 2, 3, pattern(3'110'400, 0));
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    ok = km::writePacket(link.client.get(), frame);
  }
  EXPECT_FALSE(ok);
  EXPECT_FALSE(km::writePacketWithDeadline(link.client.get(), frame, 200));
}

TEST(WritePacket, OversizedPayloadThrowsAndSendsNothing) {
  Link link = connectedPair();
  const km::MediaPacket tooLarge = km::makeMediaPacket(
      km::MediaPacketType::videoFrame, km::MediaStream::video, 1, 2, 3,
      Bytes(km::kMaxMediaPayloadBytes + 1));
  EXPECT_THROW(km::writePacket(link.client.get(), tooLarge), std::length_error);
  EXPECT_THROW(km::writePacketWithDeadline(link.client.get(), tooLarge, 100), std::length_error);
  EXPECT_EQ(drainCount(link.server.get(), 50), 0u);
}

TEST(WsaErrorText, FailuresWithoutAnErrnoStillLeaveTheirReason) {
  // The runtime prints wsaErrorText() after a failure; a failure that set no code would print a
  // stale one, or "WSA error 0" on a thread that never failed before.
  {
    Link link = connectedPair();
    km::closeSocket(link.client);
    kp::setLastSocketErrno(0);
    Bytes buffer(10);
    EXPECT_FALSE(km::recvExact(link.server.get(), buffer.data(), buffer.size()));
    EXPECT_EQ(km::wsaErrorText(), "WSA error 10054");
  }
  {
    // A full send buffer: the wait for writability is what runs out.
    Link link = connectedPair();
    const Bytes data(16 * 1024 * 1024, 0x44);
    EXPECT_FALSE(km::sendAllWithDeadline(link.client.get(), data.data(), data.size(), 100));
    kp::setLastSocketErrno(0);
    EXPECT_FALSE(km::sendAllWithDeadline(link.client.get(), data.data(), data.size(), 50));
    EXPECT_EQ(km::wsaErrorText(), "WSA error 10060");
  }
}

TEST(SocketModes, NonBlockingSwitchAndCloseOfInvalidSocket) {
  Link link = connectedPair();
  ASSERT_TRUE(km::setSocketNonBlocking(link.server.get(), true));
  Bytes byte(1);
  EXPECT_EQ(kp::receiveSome(link.server.get(), byte.data(), 1), -1);
  EXPECT_EQ(km::wsaErrorText(), "WSA error 10035");
  ASSERT_TRUE(km::setSocketNonBlocking(link.server.get(), false));
  km::Socket none;
  km::closeSocket(none);  // ignored
  EXPECT_FALSE(km::setSocketNonBlocking(km::kInvalidSocket, true));
  EXPECT_EQ(km::waitSocketReadable(km::kInvalidSocket, 10), 2);
  [[maybe_unused]] km::WinsockSession session;
}

// --- Shared packets -----------------------------------------------------------------------------

// A shared packet must be indistinguishable on the wire from the vector packet with the same header
// and bytes, in both directions: either reader reads what either writer wrote.
TEST(SharedPacket, SameBytesOnTheWireAsAVectorPacket) {
  struct Row {
    const char* name;
    km::MediaPacket packet;
  };
  const Row rows[] = {
      {"eof, empty payload", km::buildEofPacket(8, 333'333'333)},
      {"audio block", km::makeMediaPacket(km::MediaPacketType::audioBlock, km::MediaStream::audio,
                                          7, 291'666'666, 41'666'667, pattern(8000, 2))},
      {"canonical picture",
       km::makeMediaPacket(km::MediaPacketType::videoFrame, km::MediaStream::video, 9, 11, 13,
                           pattern(3'110'400, 1))},
      {"largest payload", km::makeMediaPacket(km::MediaPacketType::videoFrame,
                                              km::MediaStream::video, 1, 1, 1,
                                              pattern(km::kMaxMediaPayloadBytes, 5))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes expected = km::encodePacket(row.packet);
    km::SharedMediaPacket shared;
    shared.header = row.packet.header;
    shared.header.payloadLength = 12345;  // ignored by the writer, as for vector packets
    shared.payload = km::SharedPayload::copyOf(row.packet.payload);
    Link link = connectedPair();
    std::atomic<bool> writerOk{true};
    std::thread writer([&] {
      writerOk = km::writePacket(link.client.get(), shared) &&
                 km::writePacketWithDeadline(link.client.get(), shared, 30000) &&
                 km::writePacket(link.client.get(), row.packet);
    });
    // The raw bytes of the first shared write, then the second one through the vector reader.
    Bytes raw(expected.size());
    ASSERT_TRUE(km::recvExact(link.server.get(), raw.data(), raw.size()));
    EXPECT_TRUE(raw == expected);
    km::MediaPacket viaVector;
    ASSERT_TRUE(km::readPacket(link.server.get(), viaVector));
    EXPECT_TRUE(km::encodePacket(viaVector) == expected);
    // The vector packet through the shared reader, over a stale payload that must be replaced.
    km::SharedMediaPacket viaShared;
    viaShared.payload = km::SharedPayload::copyOf(pattern(50, 9));
    ASSERT_TRUE(km::readPacket(link.server.get(), viaShared));
    writer.join();
    EXPECT_TRUE(writerOk);
    EXPECT_EQ(viaShared.header.type, row.packet.header.type);
    EXPECT_EQ(viaShared.header.stream, row.packet.header.stream);
    EXPECT_EQ(viaShared.header.sequence, row.packet.header.sequence);
    EXPECT_EQ(viaShared.header.ptsNs, row.packet.header.ptsNs);
    EXPECT_EQ(viaShared.header.durationNs, row.packet.header.durationNs);
    EXPECT_EQ(viaShared.header.payloadLength, row.packet.payload.size());
    ASSERT_EQ(viaShared.payload.size(), row.packet.payload.size());
    EXPECT_TRUE(std::equal(viaShared.payload.bytes().begin(), viaShared.payload.bytes().end(),
                           row.packet.payload.begin()));
  }
}

// The shared reader fails exactly where the vector reader does: a peer closing at any point, a
// rejected header, and the whole-packet bound of readPacketWithin.
TEST(SharedPacket, ReaderFailsWhereTheVectorReaderFails) {
  const Bytes frame = km::encodePacket(km::makeMediaPacket(
      km::MediaPacketType::audioBlock, km::MediaStream::audio, 1, 2, 3, pattern(8000, 0)));
  Bytes badVersion = frame;
  badVersion[4] = 3;
  struct Row {
    const char* name;
    const Bytes* bytes;
    std::size_t count;
    bool closeAfter;
    bool bounded;  // readPacketWithin with a 200 ms bound, else readPacket
  };
  const Row rows[] = {
      {"closed before anything", &frame, 0, true, false},
      {"closed mid header", &frame, 17, true, false},
      {"closed after the header", &frame, 40, true, false},
      {"closed mid payload", &frame, 40 + 3000, true, false},
      {"version 3", &badVersion, badVersion.size(), false, false},
      {"stalled mid payload, bounded read", &frame, 40 + 10, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link = connectedPair();
    ASSERT_TRUE(km::sendAllWithDeadline(link.client.get(), row.bytes->data(), row.count, 1000));
    if (row.closeAfter) {
      km::closeSocket(link.client);
    }
    km::SharedMediaPacket shared;
    if (!row.bounded) {
      EXPECT_FALSE(km::readPacket(link.server.get(), shared));
    } else {
      EXPECT_FALSE(km::readPacketWithin(link.server.get(), shared, km::nowNs(), 200 * kMs));
      EXPECT_EQ(km::wsaErrorText(), "WSA error 10060");
    }
  }

  // A whole packet inside the bound is read, an empty payload included.
  Link link = connectedPair();
  ASSERT_TRUE(km::writePacket(link.client.get(), km::buildEofPacket(5, 6)));
  ASSERT_TRUE(km::sendAllWithDeadline(link.client.get(), frame.data(), frame.size(), 1000));
  km::SharedMediaPacket packet;
  ASSERT_TRUE(km::readPacketWithin(link.server.get(), packet, km::nowNs(), 5000 * kMs));
  EXPECT_EQ(packet.header.type, km::MediaPacketType::eof);
  EXPECT_TRUE(packet.payload.empty());
  ASSERT_TRUE(km::readPacket(link.server.get(), packet));
  EXPECT_EQ(packet.payload.size(), 8000u);
  EXPECT_TRUE(std::equal(packet.payload.bytes().begin(), packet.payload.bytes().end(),
                         frame.begin() + 40));
}

TEST(SharedPacket, OversizedPayloadThrowsAndSendsNothing) {
  Link link = connectedPair();
  km::PayloadStorage storage = km::allocateForOverwrite(km::kMaxMediaPayloadBytes + 1);
  const km::SharedMediaPacket tooLarge = km::makeSharedMediaPacket(
      km::MediaPacketType::videoFrame, km::MediaStream::video, 1, 2, 3, storage.payload);
  EXPECT_THROW(km::writePacket(link.client.get(), tooLarge), std::length_error);
  EXPECT_THROW(km::writePacketWithDeadline(link.client.get(), tooLarge, 100), std::length_error);
  EXPECT_EQ(drainCount(link.server.get(), 50), 0u);
}
