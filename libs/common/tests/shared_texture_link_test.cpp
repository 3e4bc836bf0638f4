/*
 * Checks the messages of the shared-texture link from bytes to sockets. The codec tests encode a
 * struct, spoil either the struct or its bytes, and expect the validator to answer with a fixed
 * refusal text, or with an empty text and a filled output. The reader and send tests then pass
 * such messages over loopback TCP connections and check how partial data, closing, shutdown and
 * time limits are reported. Messages share a 12-byte header of magic, version, type and total
 * size, and the reader relies on that size to know where a message ends.
 */
#include "kestova/common/shared_texture_link.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/socket.hpp"

namespace {

namespace platform = kestova::platform;
using Bytes = std::vector<std::uint8_t>;

// The encoders return fixed-size arrays; a vector copy can be patched, shortened or lengthened,
// and compared with a literal.
template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& message) {
  return Bytes(message.begin(), message.end());
}

// Overwrites four bytes in the little-endian order of the wire, so putU32(b, 8, 36) leaves 24 00
// 00 00 at offsets 8 to 11. Nothing is inserted and the range is not checked: the vector must
// already reach offset + 4.
void putU32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Two-byte counterpart of putU32, used for the version at offset 4 and the type at offset 6.
void putU16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Builds the pool that passes validation and from which the refusal cases start. Fields not
// assigned here, such as the format and the texture count, keep the struct's defaults. The nonce
// matters to callers: validation compares it with an expected value passed in separately.
poc::SharedTexturePool validPool() {
  poc::SharedTexturePool pool;
  pool.poolId = 0x0102030405060708;
  pool.sessionNonce = 0x1112131415161718;
  pool.producerPid = 0x21222324;
  pool.adapterLuidHighPart = -2;
  pool.adapterLuidLowPart = 0x31323334;
  pool.width = 1920;
  pool.height = 1080;
  pool.frameRateNumerator = 60;
  pool.frameRateDenominator = 1;
  pool.colorMatrix = 1;
  pool.nominalRange = 2;
  pool.readyFenceHandle = 0x4100000000000001;
  pool.releaseFenceHandle = 0x4200000000000002;
  // The ten handles must be nonzero and differ from one another, fences included. Slot 0 gets
  // 0x5000000000000003 and slot 7 gets 0x5000000000000073, so the lowest byte tells which slot a
  // handle came from.
  for (std::size_t slot = 0; slot < pool.textureHandles.size(); ++slot) {
    pool.textureHandles[slot] = 0x5000000000000000 + slot * 0x10 + 3;
  }
  return pool;
}

// Fixes the layout against literal bytes, because a round trip alone would still pass if encoder
// and decoder shared a mistake. The size field counts the header: 0x1C is 28, made of 12 header
// bytes, the pid at 12, the texture count at 16 and the nonce at 20. An end-session message is the
// bare header, so its size is 12.
TEST(SharedTextureLinkCodec, ConsumerHelloHasItsExactBytes) {
  const auto bytes = poc::encodeConsumerHello({0x01020304, 8, 0x1122334455667788});
  const Bytes expected = {0x4B, 0x54, 0x45, 0x58, 0x04, 0x00, 0x01, 0x00, 0x1C, 0x00,
                          0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00,
                          0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(bytesOf(bytes), expected);
  EXPECT_EQ(bytesOf(poc::encodeEndSession()),
            (Bytes{0x4B, 0x54, 0x45, 0x58, 0x04, 0x00, 0x05, 0x00, 0x0C, 0x00, 0x00, 0x00}));
}

TEST(SharedTextureLinkCodec, PoolFieldsSitAtTheirOffsetsAndDecodeBackEqual) {
  const poc::SharedTexturePool pool = validPool();
  const auto bytes = poc::encodeSharedTexturePool(pool);
  ASSERT_EQ(bytes.size(), 152u);
  EXPECT_EQ(poc::decodeSharedTextureHeader(bytes),
            (poc::SharedTextureHeader{poc::kSharedTextureMagic, 4, 2, 152}));
  // The signed LUID part goes out as its two's-complement bits, and the last texture handle
  // ends the message.
  EXPECT_EQ(bytes[32], 0xFE);
  // -2 is 0xFFFFFFFE in 32 bits, sent as FE FF FF FF from offset 32.
  EXPECT_EQ(bytes[35], 0xFF);
  EXPECT_EQ(bytes[56], 103);
  // The last handle fills offsets 144 to 151, lowest byte first: 0x73 opens it and 0x50 closes the
  // 152-byte message.
  EXPECT_EQ(bytes[144], 0x73);
  EXPECT_EQ(bytes[151], 0x50);
  EXPECT_EQ(poc::decodeSharedTexturePool(bytes), pool);

  poc::SharedTexturePool taken;
  // Unlike plain decoding, validation also takes the nonce the receiver expects; an empty text
  // means the pool was accepted and copied to the output.
  EXPECT_EQ(poc::validateSharedTexturePool(bytes, pool.sessionNonce, taken), "");
  EXPECT_EQ(taken, pool);
}

// The sizes follow from the fields: an acknowledgement is 12 + 8 + 8 + 4 + 4 = 36 bytes, and frame
// metadata is 12 + 7 * 8 + 4 + 4 = 76.
TEST(SharedTextureLinkCodec, AcknowledgementAndMetadataRoundTrip) {
  const poc::PoolAcknowledgement ack{0xA1A2A3A4A5A6A7A8, 0xB1B2B3B4B5B6B7B8, 0, 0};
  const auto ackBytes = poc::encodePoolAcknowledgement(ack);
  EXPECT_EQ(ackBytes.size(), 36u);
  EXPECT_EQ(poc::decodePoolAcknowledgement(ackBytes), ack);

  const poc::FrameMetadata metadata{1, 2, 3, 4, 5, 6, 7, 7, 0xFFFFFFFF};
  const auto metadataBytes = poc::encodeFrameMetadata(metadata);
  EXPECT_EQ(metadataBytes.size(), 76u);
  // Seven 64-bit fields after the header end at 12 + 56 = 68, which is where the slot starts.
  EXPECT_EQ(metadataBytes[68], 7);
  EXPECT_EQ(poc::decodeFrameMetadata(metadataBytes), metadata);
}

// Two levels of header check are compared. The general one accepts types 1 to 5 and sizes 12 to
// 1024 without relating them, so type 3 with size 1024 passes although an acknowledgement has 36
// bytes. The second check also demands one given type and that type's own size.
TEST(SharedTextureLinkCodec, HeaderCheckRefusesEveryBrokenField) {
  struct Case {
    const char* name;
    poc::SharedTextureHeader header;
    bool valid;
  };
  const std::uint32_t magic = poc::kSharedTextureMagic;
  const Case cases[] = {
      {"hello", {magic, 4, 1, 28}, true},          {"end session", {magic, 4, 5, 12}, true},
      {"largest size", {magic, 4, 3, 1024}, true}, {"size 11", {magic, 4, 1, 11}, false},
      {"size 1025", {magic, 4, 1, 1025}, false},   {"type 0", {magic, 4, 0, 28}, false},
      {"type 6", {magic, 4, 6, 28}, false},        {"magic KTEY", {0x5945544B, 4, 1, 28}, false},
      {"version 3", {magic, 3, 1, 28}, false},     {"version 5", {magic, 5, 1, 28}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poc::sharedTextureHeaderValid(c.header), c.valid) << c.name;
  }
  // The size must also be the type's own.
  EXPECT_FALSE(
      poc::sharedTextureHeaderIs({magic, 4, 1, 36}, poc::SharedTextureMessageType::consumerHello));
  // Here the size does fit the type, so the refusal comes from the type not being the one asked
  // for.
  EXPECT_FALSE(
      poc::sharedTextureHeaderIs({magic, 4, 3, 36}, poc::SharedTextureMessageType::consumerHello));
  EXPECT_TRUE(poc::sharedTextureHeaderIs({magic, 4, 3, 36},
                                         poc::SharedTextureMessageType::poolAcknowledgement));
}

// Works on bytes, not on the struct, so that the header and the message length can be spoiled too.
// The refusals share one text, whichever part is wrong.
TEST(SharedTextureLinkCodec, ConsumerHelloRefusals) {
  const poc::ConsumerHello good{4242, 8, 99};
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
  };
  // The last two cases keep a header that says 28 while the buffer holds 27 or 29 bytes: the
  // stated size and the real length must both match. "size 36" is the reverse, a wrong statement
  // over the right length.
  const Case cases[] = {
      {"texture count 7", [](Bytes& b) { putU32(b, 16, 7); }},
      {"nonce 0", [](Bytes& b) { std::fill(b.begin() + 20, b.end(), 0); }},
      {"consumer pid 0", [](Bytes& b) { putU32(b, 12, 0); }},
      {"wrong magic", [](Bytes& b) { b[3] = 'Y'; }},
      {"version 3", [](Bytes& b) { putU16(b, 4, 3); }},
      {"type 3", [](Bytes& b) { putU16(b, 6, 3); }},
      {"size 36", [](Bytes& b) { putU32(b, 8, 36); }},
      {"one byte short", [](Bytes& b) { b.pop_back(); }},
      {"one byte long", [](Bytes& b) { b.push_back(0); }},
  };
  for (const Case& c : cases) {
    Bytes bytes = bytesOf(poc::encodeConsumerHello(good));
    c.spoil(bytes);
    // Filled with ones beforehand, so a validator that writes its output before it has finished
    // checking is noticed.
    poc::ConsumerHello taken{1, 1, 1};
    EXPECT_EQ(poc::validateConsumerHello(bytes, taken), poc::kInvalidConsumerHelloText) << c.name;
    EXPECT_EQ(taken, (poc::ConsumerHello{1, 1, 1})) << c.name << ": refused but filled";
  }
  // The unspoiled message must pass; otherwise the refusals above could stem from the starting
  // values.
  poc::ConsumerHello taken;
  EXPECT_EQ(poc::validateConsumerHello(bytesOf(poc::encodeConsumerHello(good)), taken), "");
  EXPECT_EQ(taken, good);
}

// A refused pool reports which kind of rule it broke: a descriptor field, an unusable handle
// value, or two equal handles. The cases spoil the struct before encoding, so the header stays
// valid and the field rules are reached.
TEST(SharedTextureLinkCodec, PoolRefusals) {
  const poc::SharedTexturePool good = validPool();
  struct Case {
    const char* name;
    std::function<void(poc::SharedTexturePool&)> spoil;
    std::string_view text;
  };
  const std::string_view descriptor = poc::kInvalidPoolDescriptorText;
  const std::string_view handle = poc::kInvalidPoolHandleText;
  const std::string_view duplicate = poc::kDuplicatePoolHandleText;
  // 8194 is even, so only the upper limit can refuse it, while 1921 is below that limit and fails
  // for being odd. Handles are refused at both 0 and all ones. Equality is checked across textures
  // and fences together, not only within each group.
  const Case cases[] = {
      {"pool id 0", [](auto& p) { p.poolId = 0; }, descriptor},
      {"foreign nonce", [](auto& p) { p.sessionNonce ^= 1; }, descriptor},
      {"width 0", [](auto& p) { p.width = 0; }, descriptor},
      {"width 1921", [](auto& p) { p.width = 1921; }, descriptor},
      {"width 8194", [](auto& p) { p.width = 8194; }, descriptor},
      {"odd height", [](auto& p) { p.height = 1079; }, descriptor},
      {"height 8194", [](auto& p) { p.height = 8194; }, descriptor},
      {"241/1 fps", [](auto& p) { p.frameRateNumerator = 241; }, descriptor},
      {"numerator 0", [](auto& p) { p.frameRateNumerator = 0; }, descriptor},
      {"denominator 0", [](auto& p) { p.frameRateDenominator = 0; }, descriptor},
      {"4294967295/1 fps",
       [](auto& p) {
         p.frameRateNumerator = 4294967295u;
         p.frameRateDenominator = 1;
       },
       descriptor},
      {"format 87", [](auto& p) { p.format = 87; }, descriptor},
      {"color matrix 2", [](auto& p) { p.colorMatrix = 2; }, descriptor},
      {"nominal range 0", [](auto& p) { p.nominalRange = 0; }, descriptor},
      {"nominal range 3", [](auto& p) { p.nominalRange = 3; }, descriptor},
      {"texture count 9", [](auto& p) { p.textureCount = 9; }, descriptor},
      {"texture handle 0", [](auto& p) { p.textureHandles[5] = 0; }, handle},
      {"ready fence all ones", [](auto& p) { p.readyFenceHandle = ~0ull; }, handle},
      {"release fence 0", [](auto& p) { p.releaseFenceHandle = 0; }, handle},
      {"two equal textures", [](auto& p) { p.textureHandles[7] = p.textureHandles[0]; }, duplicate},
      {"fence equals texture", [](auto& p) { p.releaseFenceHandle = p.textureHandles[3]; },
       duplicate},
      {"both fences equal", [](auto& p) { p.releaseFenceHandle = p.readyFenceHandle; }, duplicate},
  };
  for (const Case& c : cases) {
    // Copied per case, while the expected nonce is still taken from the untouched pool; that is
    // what makes "foreign nonce" a mismatch.
    poc::SharedTexturePool pool = good;
    c.spoil(pool);
    poc::SharedTexturePool taken;
    EXPECT_EQ(poc::validateSharedTexturePool(poc::encodeSharedTexturePool(pool), good.sessionNonce,
                                             taken),
              c.text)
        << c.name;
  }

  // From here the bytes are spoiled, to show which text wins. Anything that is not a valid header
  // gives the header text; a valid header that does not belong to a complete pool message gives
  // the descriptor text.
  Bytes bytes = bytesOf(poc::encodeSharedTexturePool(good));
  poc::SharedTexturePool taken;
  bytes[0] = 'X';
  EXPECT_EQ(poc::validateSharedTexturePool(bytes, good.sessionNonce, taken),
            poc::kInvalidWireHeaderText);
  bytes = bytesOf(poc::encodeSharedTexturePool(good));
  putU16(bytes, 6, 4);  // a valid header of another type
  EXPECT_EQ(poc::validateSharedTexturePool(bytes, good.sessionNonce, taken), descriptor);
  bytes = bytesOf(poc::encodeSharedTexturePool(good));
  // The header still says 152 bytes, so it is valid by itself and the missing 52 bytes count as a
  // descriptor error.
  bytes.resize(100);
  EXPECT_EQ(poc::validateSharedTexturePool(bytes, good.sessionNonce, taken), descriptor);
  // Five bytes cannot hold the 12-byte header, so this is a header error and not a short pool.
  EXPECT_EQ(poc::validateSharedTexturePool(Bytes(5, 0), good.sessionNonce, taken),
            poc::kInvalidWireHeaderText);
}

// The rate limit of 240 per second is tested as numerator <= denominator * 240, without division.
// The product needs more than 32 bits: 17895698 * 240 = 4294967520, which is 2^32 + 224. Cut to 32
// bits it would be 224 and refuse the numerator 225, a rate far below the limit.
TEST(SharedTextureLinkCodec, PictureRulesUseWideProducts) {
  struct Case {
    std::uint32_t numerator;
    std::uint32_t denominator;
    bool valid;
  };
  const Case cases[] = {
      {240, 1, true},
      {241, 1, false},
      {60000, 1001, true},
      {4294967295u, 17895698, true},   // 240.0000... per second at most: 17895698 x 240 > 2^32
      {225, 17895698, true},           // wrapped 32-bit product would be 224 and refuse it
      {4294967295u, 17895697, false},  // 17895697 x 240 = 4294967280 < numerator
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poc::sharedTexturePictureValid(1920, 1080, c.numerator, c.denominator, 1, 1), c.valid)
        << c.numerator << "/" << c.denominator;
  }
  // Width 2 is the smallest that is even and not zero, and height 8192 is the largest accepted.
  // The line after it fails on the odd width 1.
  EXPECT_TRUE(poc::sharedTexturePictureValid(2, 8192, 24, 1, 0, 2));
  EXPECT_FALSE(poc::sharedTexturePictureValid(1, 2, 24, 1, 0, 2));
}

// The acknowledgement must name the pool and nonce the caller passes in, here 77 and 88, and carry
// zero in both status and reserved. A wrong message type gives the same text as a wrong value.
TEST(SharedTextureLinkCodec, AcknowledgementRefusals) {
  const poc::PoolAcknowledgement good{77, 88, 0, 0};
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
  };
  // Changing one byte is enough at offsets 12 and 20 because these are the low bytes of small
  // little-endian values. The hello carries the right nonce, 88, yet is still refused for its type
  // and size.
  const Case cases[] = {
      {"other pool id", [](Bytes& b) { b[12] = 78; }},
      {"other nonce", [](Bytes& b) { b[20] = 89; }},
      {"status 1", [](Bytes& b) { putU32(b, 28, 1); }},
      {"reserved 1", [](Bytes& b) { putU32(b, 32, 1); }},
      {"a hello instead",
       [](Bytes& b) {
         b = bytesOf(poc::encodeConsumerHello({1, 8, 88}));
       }},
      {"end session instead", [](Bytes& b) { b = bytesOf(poc::encodeEndSession()); }},
      {"bad magic", [](Bytes& b) { b[0] = 0; }},
  };
  for (const Case& c : cases) {
    Bytes bytes = bytesOf(poc::encodePoolAcknowledgement(good));
    c.spoil(bytes);
    poc::PoolAcknowledgement taken;
    EXPECT_EQ(poc::validatePoolAcknowledgement(bytes, 77, 88, taken), poc::kRejectedPoolText)
        << c.name;
  }
  poc::PoolAcknowledgement taken;
  EXPECT_EQ(poc::validatePoolAcknowledgement(bytesOf(poc::encodePoolAcknowledgement(good)), 77, 88,
                                             taken),
            "");
  EXPECT_EQ(taken, good);
}

// Ready and release values must each be greater than the previous one of their own kind. They need
// not follow by one, nor be ordered against each other: 50 and 40 after 3 and 3 is accepted.
TEST(SharedTextureLinkCodec, FrameMetadataRefusals) {
  struct Case {
    const char* name;
    poc::FrameMetadata metadata;
    // 0 stands for "no earlier frame", which also means that a first value of 0 is refused, since
    // it is not greater.
    std::uint64_t previousReady;
    std::uint64_t previousRelease;
    bool accepted;
  };
  // poolId, session, sequence, pts, duration, ready, release, slot, flags
  const Case cases[] = {
      {"first of a pool", {9, 1, 0, 0, 0, 1, 1, 0, 0}, 0, 0, true},
      {"flags are not interpreted", {9, 1, 0, 0, 0, 1, 1, 7, 0xABCD}, 0, 0, true},
      {"values may jump", {9, 1, 0, 0, 0, 50, 40, 0, 0}, 3, 3, true},
      {"other pool", {8, 1, 0, 0, 0, 1, 1, 0, 0}, 0, 0, false},
      {"slot 8", {9, 1, 0, 0, 0, 1, 1, 8, 0}, 0, 0, false},
      {"ready 0", {9, 1, 0, 0, 0, 0, 1, 0, 0}, 0, 0, false},
      {"release 0", {9, 1, 0, 0, 0, 1, 0, 0, 0}, 0, 0, false},
      {"same ready value as before", {9, 1, 0, 0, 0, 4, 5, 0, 0}, 4, 4, false},
      {"release value going back", {9, 1, 0, 0, 0, 5, 3, 0, 0}, 4, 4, false},
  };
  for (const Case& c : cases) {
    poc::FrameMetadata taken;
    const std::string_view refusal = poc::validateFrameMetadata(
        poc::encodeFrameMetadata(c.metadata), 9, c.previousReady, c.previousRelease, taken);
    if (c.accepted) {
      EXPECT_EQ(refusal, "") << c.name;
      EXPECT_EQ(taken, c.metadata) << c.name;
    } else {
      EXPECT_EQ(refusal, poc::kInvalidFrameMetadataText) << c.name;
    }
  }
  Bytes wrongSize = bytesOf(poc::encodeFrameMetadata({9, 1, 0, 0, 0, 1, 1, 0, 0}));
  // The header now claims 80 bytes while 76 are present. The fields themselves are acceptable, so
  // only the size can cause the refusal.
  putU32(wrongSize, 8, 80);
  poc::FrameMetadata taken;
  EXPECT_EQ(poc::validateFrameMetadata(wrongSize, 9, 0, 0, taken), poc::kInvalidFrameMetadataText);
}

// Well-formed messages of the other types are refused as well, not just damaged ones.
TEST(SharedTextureLinkCodec, ProducerTakesOnlyEndSessionAfterTheAcknowledgement) {
  EXPECT_EQ(poc::validateProducerControlMessage(poc::encodeEndSession()), "");
  Bytes longEnd = bytesOf(poc::encodeEndSession());
  // Header and buffer both say 16, so they agree with each other; the message is refused because
  // an end session has exactly 12 bytes.
  putU32(longEnd, 8, 16);
  longEnd.resize(16);
  EXPECT_EQ(poc::validateProducerControlMessage(longEnd), poc::kInvalidControlMessageText);
  EXPECT_EQ(poc::validateProducerControlMessage(poc::encodeConsumerHello({1, 8, 2})),
            poc::kInvalidControlMessageText);
  EXPECT_EQ(poc::validateProducerControlMessage(poc::encodePoolAcknowledgement({1, 2, 0, 0})),
            poc::kInvalidControlMessageText);
}

// Values with the top bit set must print as plain 32-bit hex, with no minus sign and no widening
// to 64 bits. Zero still needs one digit, "0x0".
TEST(SharedTextureLinkCodec, HResultTextIsLowerCaseWithoutLeadingZeros) {
  struct Case {
    poc::HResult hr;
    const char* text;
  };
  const Case cases[] = {
      {static_cast<poc::HResult>(0x80004005u),
       "create shared D3D11 fence failed (HRESULT=0x80004005)"},
      {static_cast<poc::HResult>(0x8000FFFFu),
       "create shared D3D11 fence failed (HRESULT=0x8000ffff)"},
      {1, "create shared D3D11 fence failed (HRESULT=0x1)"},
      {0, "create shared D3D11 fence failed (HRESULT=0x0)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poc::formatSharedTextureHResult("create shared D3D11 fence", c.hr), c.text);
  }
}

// A connected loopback pair: `writer` is the client, `reader` the accepted end.
struct SocketPair {
  platform::Socket writer;
  platform::Socket reader;
};

// Works on a single thread because the kernel completes a loopback connect while the connection
// waits in the backlog, before accept is called. Port 0 lets the system choose a free port, which
// localPort then reads. The listener ends with this function; the accepted connection does not
// depend on it. Checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
SocketPair connectedPair() {
  platform::Socket listener = platform::listenTcpLoopback(0, 1);
  EXPECT_TRUE(listener.valid());
  SocketPair pair;
  pair.writer = platform::newTcpSocket();
  EXPECT_TRUE(platform::connectTcpLoopback(pair.writer.get(), platform::localPort(listener.get()),
                                           platform::nowNs() + 5'000'000'000));
  pair.reader = platform::acceptTcp(listener.get());
  EXPECT_TRUE(pair.reader.valid());
  return pair;
}

// A failed ASSERT leaves only this helper, so the calling test goes on and fails at its own
// checks.
void sendBytes(const platform::Socket& socket, std::span<const std::uint8_t> bytes) {
  ASSERT_TRUE(poc::sendExact(socket.get(), bytes.data(), bytes.size()));
}

// Both messages are sent before the first read and may lie together in the receive buffer. The
// reader has to take exactly 28 bytes for the hello and leave the next 12 for the second call.
// Reusing the same message object also shows that its view shrinks to the new size.
TEST(SharedTextureLinkReader, ReadsWholeMessagesInOrder) {
  SocketPair pair = connectedPair();
  sendBytes(pair.writer, poc::encodeConsumerHello({5, 8, 6}));
  sendBytes(pair.writer, poc::encodeEndSession());
  poc::SharedTextureMessage message;
  ASSERT_EQ(poc::readSharedTextureMessage(pair.reader.get(), -1, message),
            poc::SharedTextureReadResult::message);
  poc::ConsumerHello hello;
  EXPECT_EQ(poc::validateConsumerHello(message.view(), hello), "");
  EXPECT_EQ(hello, (poc::ConsumerHello{5, 8, 6}));
  ASSERT_EQ(poc::readSharedTextureMessage(pair.reader.get(), -1, message),
            poc::SharedTextureReadResult::message);
  EXPECT_EQ(poc::validateProducerControlMessage(message.view()), "");
}

// A header that arrives in two segments is still one message, also on a non-blocking socket
// (the producer's socket after the acknowledgement), where a single receive sees only part of it.
TEST(SharedTextureLinkReader, HeaderSplitAcrossSegmentsIsReadWhole) {
  SocketPair pair = connectedPair();
  // On a non-blocking socket a receive with no data returns at once, so the reader has to wait for
  // the remaining 7 bytes itself.
  ASSERT_TRUE(platform::setNonBlocking(pair.reader.get(), true));
  const auto end = poc::encodeEndSession();
  sendBytes(pair.writer, std::span<const std::uint8_t>(end).first(5));
  std::thread rest([&] {
    // The first part must reach the reader alone for the split to be real.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sendBytes(pair.writer, std::span<const std::uint8_t>(end).subspan(5));
  });
  // Returns once the first 5 bytes are there, so that the read below starts on an incomplete
  // header.
  ASSERT_EQ(platform::waitReadableUntil(pair.reader.get(), -1), platform::WaitResult::ready);
  poc::SharedTextureMessage message;
  const poc::SharedTextureReadResult result =
      poc::readSharedTextureMessage(pair.reader.get(), -1, message);
  // The result is checked after the join: a fatal assertion returns from the test, and destroying
  // a thread that is still joinable ends the process.
  rest.join();
  ASSERT_EQ(result, poc::SharedTextureReadResult::message);
  EXPECT_EQ(poc::validateProducerControlMessage(message.view()), "");
}

// Separates four ways of getting no message. An end before the first byte is "closed", an expired
// first-byte wait is "noMessage", an end or a stall once a message has begun is "lost", and a
// header that breaks the size rules is "invalidHeader".
TEST(SharedTextureLinkReader, EndsOfAConnection) {
  struct Case {
    const char* name;
    std::function<void(SocketPair&)> act;
    std::int64_t firstByteWaitNs;  // < 0: no limit
    poc::SharedTextureReadResult expected;
  };
  const auto endBytes = poc::encodeEndSession();
  const auto hello = poc::encodeConsumerHello({5, 8, 6});
  // The stall case has no first-byte limit and the peer stays connected, so it ends only because
  // the rest of a begun message has a time limit of its own.
  const Case cases[] = {
      {"peer closes before a byte", [](SocketPair& p) { p.writer.reset(); }, -1,
       poc::SharedTextureReadResult::closed},
      {"own shutdown before a byte",
       [](SocketPair& p) { platform::shutdownSocket(p.reader.get()); }, -1,
       poc::SharedTextureReadResult::closed},
      {"nothing within the first-byte wait", [](SocketPair&) {}, 50'000'000,
       poc::SharedTextureReadResult::noMessage},
      {"peer closes inside the header",
       [&](SocketPair& p) {
         sendBytes(p.writer, std::span<const std::uint8_t>(endBytes).first(5));
         p.writer.reset();
       },
       -1, poc::SharedTextureReadResult::lost},
      {"peer closes inside the body",
       [&](SocketPair& p) {
         // 20 of the 28 bytes are the full header and 8 of the 16 body bytes, so the loss happens
         // after the header was accepted.
         sendBytes(p.writer, std::span<const std::uint8_t>(hello).first(20));
         p.writer.reset();
       },
       -1, poc::SharedTextureReadResult::lost},
      {"header stalls after 5 bytes",
       [&](SocketPair& p) {
         sendBytes(p.writer, std::span<const std::uint8_t>(endBytes).first(5));
       },
       -1, poc::SharedTextureReadResult::lost},
      {"size 1025",
       [](SocketPair& p) {
         // Only the header is sent. Getting "invalidHeader" and not "lost" shows that the size is
         // judged before any body is awaited.
         sendBytes(p.writer,
                   poc::encodeSharedTextureHeader({poc::kSharedTextureMagic, 4, 1, 1025}));
       },
       -1, poc::SharedTextureReadResult::invalidHeader},
      {"size not the type's",
       [](SocketPair& p) {
         // 1000 lies inside the general range of 12 to 1024, but an end session has 12 bytes, so
         // the reader applies the per-type size as well.
         sendBytes(p.writer,
                   poc::encodeSharedTextureHeader({poc::kSharedTextureMagic, 4, 5, 1000}));
       },
       -1, poc::SharedTextureReadResult::invalidHeader},
  };
  for (const Case& c : cases) {
    SocketPair pair = connectedPair();
    c.act(pair);
    // The reader takes a point in time, not a duration. It is computed after the act, so
    // connecting does not use up the 50 ms.
    const std::int64_t deadline =
        c.firstByteWaitNs < 0 ? -1 : platform::nowNs() + c.firstByteWaitNs;
    poc::SharedTextureMessage message;
    EXPECT_EQ(poc::readSharedTextureMessage(pair.reader.get(), deadline, message), c.expected)
        << c.name;
  }
}

// Nothing makes the shutdown wait for the reader to start, so it may come before or during the
// wait; both orders must give "closed".
TEST(SharedTextureLinkReader, ShutdownFromAnotherThreadEndsAWaitAtOnce) {
  SocketPair pair = connectedPair();
  // Starts with a value the test does not expect, so a result that was never written fails. It is
  // read only after the join, which orders the two threads' accesses.
  poc::SharedTextureReadResult result = poc::SharedTextureReadResult::message;
  std::thread reader([&] {
    poc::SharedTextureMessage message;
    result = poc::readSharedTextureMessage(pair.reader.get(), -1, message);
  });
  platform::shutdownSocket(pair.reader.get());
  reader.join();
  EXPECT_EQ(result, poc::SharedTextureReadResult::closed);
}

TEST(SharedTextureLinkSend, SendsEverythingOrFails) {
  SocketPair pair = connectedPair();
  // Sending zero bytes succeeds without needing a buffer.
  EXPECT_TRUE(poc::sendExact(pair.writer.get(), nullptr, 0));

  // More than one chunk, read back whole while it is being sent.
  Bytes big(200'000);
  // i * 7 alone repeats every 256 bytes in its low byte; the i / 251 term shifts the pattern, so
  // byte 0 is 0 while byte 256 is 1. A dropped or repeated chunk therefore shows in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  Bytes received(big.size());
  // Receiving has to run alongside the send: once the socket buffers are full, a sender with no
  // reader cannot make progress.
  std::thread reader([&] {
    std::int64_t started = -1;
    EXPECT_TRUE(platform::receiveExact(pair.reader.get(), received.data(), received.size(), started,
                                       10'000'000'000));
  });
  EXPECT_TRUE(poc::sendExact(pair.writer.get(), big.data(), big.size()));
  reader.join();
  EXPECT_EQ(received, big);

  // On Linux a plain write to a socket shut down for sending raises SIGPIPE, which by default ends
  // the process. The failure must arrive as a false return instead.
  platform::shutdownSocket(pair.writer.get());
  const auto end = poc::encodeEndSession();
  EXPECT_FALSE(poc::sendExact(pair.writer.get(), end.data(), end.size()));
}

}  // namespace
