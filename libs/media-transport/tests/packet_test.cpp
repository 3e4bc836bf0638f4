/*
 * Fixes the wire format of media packets and the behaviour of the code that builds, encodes,
 * decodes and searches them. Builders produce a packet with a header and payload bytes;
 * encodePacket turns it into a 40-byte little-endian header followed by the payload;
 * decodePacketHeader reads the header back, and decodeWhole adds the payload by hand. Golden bytes
 * pin the layout, so an encoder and decoder that changed together would still be caught, while
 * round trips cover the packet types. The last tests look up values in payloads made of key=value
 * lines.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/media/packet.hpp"

namespace km = kestova::media;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sets the type and the payload but not header.payloadLength, so a lookup has to go by the size of
// the payload vector.
km::MediaPacket textPacket(std::string_view payload) {
  km::MediaPacket packet;
  packet.header.type = km::MediaPacketType::hello;
  packet.payload = bytesOf(payload);
  return packet;
}

// Decodes an encoded packet back, checking that the header's length matches the bytes that follow.
km::MediaPacket decodeWhole(const Bytes& encoded) {
  km::MediaPacket packet;
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns a packet. A failed check is therefore recorded and the decoding goes on.
  EXPECT_TRUE(km::decodePacketHeader(encoded.data(), encoded.size(), packet.header));
  EXPECT_EQ(encoded.size(), km::kMediaPacketHeaderSize + packet.header.payloadLength);
  // The header decoder yields no payload, so the bytes after the header are copied here. The input
  // must hold at least a whole header, or the start of this range would lie past its end.
  packet.payload.assign(encoded.begin() + km::kMediaPacketHeaderSize, encoded.end());
  return packet;
}

}  // namespace

TEST(PacketEncoding, HelloGoldenBytes) {
  // Magic in bytes 0-3, version 2 at offset 4, type 1 at 6, payload length 0x1A at 8 and stream 0
  // at 12. The length is 26 because "role=x" takes 7 bytes with its line feed and
  // "sharedSessionId=12" takes 19.
  const Bytes expectedHeader = {0x4D, 0x4B, 0x54, 0x4C, 0x02, 0x00, 0x01, 0x00,
                                0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes encoded = km::encodePacket(km::buildHelloPayload("x", "12"));
  // Must stop the test on failure, since the iterators below reach offset 40.
  ASSERT_EQ(encoded.size(), 40u + 26u);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 16), expectedHeader);
  EXPECT_EQ(Bytes(encoded.begin() + 16, encoded.begin() + 40), Bytes(24, 0));
  EXPECT_EQ(std::string(encoded.begin() + 40, encoded.end()), "role=x\nsharedSessionId=12\n");

  // An empty session id drops its line altogether instead of writing a key with no value.
  EXPECT_EQ(textOf(km::buildHelloPayload("x", "").payload), "role=x\n");
}

TEST(PacketEncoding, EveryFieldIsLittleEndianAtItsOffset) {
  // Each byte of the three 64-bit values is different, so a swapped field, a wrong offset or a
  // reversed byte order changes the result.
  km::MediaPacket packet = km::makeMediaPacket(km::MediaPacketType::videoFrame,
                                               km::MediaStream::video, 0x0102030405060708ull,
                                               0x1112131415161718ull, 0x2122232425262728ull,
                                               Bytes{0xAA, 0xBB, 0xCC});
  // Stale record values must not leak into the bytes: the encoder writes the constants and the
  // real size.
  packet.header.magic = 0;
  packet.header.version = 9;
  packet.header.payloadLength = 12345;
  const Bytes encoded = km::encodePacket(packet);
  // After the 16 bytes already pinned by the hello test come the sequence at offset 16, the time
  // stamp at 24, the duration at 32 and the payload at 40. The length reads 3, the real payload
  // size, not the 12345 set above.
  const Bytes expected = {
      0x4D, 0x4B, 0x54, 0x4C,  0x02, 0x00,  0x04, 0x00,  0x03, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00,
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,
      0xAA, 0xBB, 0xCC};
  EXPECT_EQ(encoded, expected);
}

TEST(PacketEncoding, AppendHelpers) {
  Bytes bytes;
  km::appendU32LE(bytes, 0xA1B2C3D4u);
  km::appendU64LE(bytes, 0x0102030405060708ull);
  EXPECT_EQ(bytes, (Bytes{0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1}));
  Bytes payload;
  // Neither an empty key nor an empty value is refused: the "=" and the line feed are written
  // regardless.
  km::appendKeyValue(payload, "k", "");
  km::appendKeyValue(payload, "", "v");
  EXPECT_EQ(textOf(payload), "k=\n=v\n");
}

namespace {
// A route record shaped like the runtime's, to show the descriptor builders take one as it is.
struct FakeRoute {
  // The builders are handed this struct directly and read its members by name, so renaming one
  // they use breaks the build. The values reappear in the expected descriptor texts below.
  std::string profileId = "high-quality";
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t strideBytes = 1920;
  std::uint32_t frameRateNumerator = 24;
  std::uint32_t frameRateDenominator = 1;
  std::string pixelFormat = "NV12";
  std::uint32_t generation = 7;
};
}  // namespace

TEST(PacketBuilders, TypesStreamsAndPayloadTextsInKeyOrder) {
  const FakeRoute route;
  struct Row {
    const char* name;
    km::MediaPacket packet;
    km::MediaPacketType type;
    km::MediaStream stream;
    std::string payload;
  };
  // Payloads are compared as whole strings, so the order of the keys is part of the contract. A
  // descriptor has the same type and leading lines as the matching format packet, with profileId
  // and generation added at the end. The generation 4294967295 must print as an unsigned number; a
  // signed conversion would give -1.
  const Row rows[] = {
      {"hello", km::buildHelloPayload("kestova-core:live", ""), km::MediaPacketType::hello,
       km::MediaStream::control, "role=kestova-core:live\n"},
      {"videoFormat", km::buildVideoFormatPacket(1280, 720, 1280, 24, 1, "NV12"),
       km::MediaPacketType::videoFormat, km::MediaStream::video,
       "width=1280\nheight=720\npixelFormat=NV12\nstrideBytes=1280\nframeRateNumerator=24\n"
       "frameRateDenominator=1\n"},
      {"videoDescriptor", km::buildVideoDescriptorPacket(route), km::MediaPacketType::videoFormat,
       km::MediaStream::video,
       "width=1920\nheight=1080\npixelFormat=NV12\nstrideBytes=1920\nframeRateNumerator=24\n"
       "frameRateDenominator=1\nprofileId=high-quality\ngeneration=7\n"},
      {"audioFormat", km::buildAudioFormatPacket(48000, 2, "S16LE", 480),
       km::MediaPacketType::audioFormat, km::MediaStream::audio,
       "sampleRate=48000\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=480\n"},
      {"audioDescriptor", km::buildAudioDescriptorPacket(route, 48000, 2, "S16LE", 2000),
       km::MediaPacketType::audioFormat, km::MediaStream::audio,
       "sampleRate=48000\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=2000\n"
       "profileId=high-quality\ngeneration=7\n"},
      {"signalState", km::buildSignalStatePacket("black_silence", 1, 0, "core_start", ""),
       km::MediaPacketType::signalState, km::MediaStream::control,
       "state=black_silence\ngeneration=1\ninputGeneration=0\nreason=core_start\n"},
      {"signalStateWithSession",
       km::buildSignalStatePacket("active", 4294967295u, 3, "input_ready", "99"),
       km::MediaPacketType::signalState, km::MediaStream::control,
       "state=active\ngeneration=4294967295\ninputGeneration=3\nreason=input_ready\n"
       "sharedSessionId=99\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.packet.header.type, row.type);
    EXPECT_EQ(row.packet.header.stream, row.stream);
    EXPECT_EQ(row.packet.header.sequence, 0u);
    EXPECT_EQ(row.packet.header.ptsNs, 0u);
    EXPECT_EQ(row.packet.header.durationNs, 0u);
    EXPECT_EQ(row.packet.header.magic, km::kMediaPacketMagic);
    EXPECT_EQ(row.packet.header.version, 2);
    // Builders leave the length at 0 even when there is a payload; the encoder fills in the real
    // size.
    EXPECT_EQ(row.packet.header.payloadLength, 0u);
    EXPECT_EQ(textOf(row.packet.payload), row.payload);
  }
}

TEST(PacketBuilders, EofAndReferenceCarryTheirTimes) {
  // The arguments are the sequence and the time stamp; an end packet has no duration to pass, so
  // that field stays 0.
  const km::MediaPacket eof = km::buildEofPacket(41, 1'708'333'333);
  EXPECT_EQ(eof.header.type, km::MediaPacketType::eof);
  EXPECT_EQ(eof.header.stream, km::MediaStream::control);
  EXPECT_EQ(eof.header.sequence, 41u);
  EXPECT_EQ(eof.header.ptsNs, 1'708'333'333u);
  EXPECT_EQ(eof.header.durationNs, 0u);
  EXPECT_TRUE(eof.payload.empty());

  const km::MediaPacket reference = km::buildVideoReferencePacket(5, 83'333'333, 16'666'667);
  EXPECT_EQ(reference.header.type, km::MediaPacketType::videoFrameReference);
  EXPECT_EQ(reference.header.stream, km::MediaStream::video);
  EXPECT_EQ(reference.header.sequence, 5u);
  EXPECT_EQ(reference.header.ptsNs, 83'333'333u);
  EXPECT_EQ(reference.header.durationNs, 16'666'667u);
  EXPECT_TRUE(reference.payload.empty());
}

TEST(PacketEncoding, EveryPacketTypeRoundTrips) {
  Bytes picture(1920 * 1080 * 3 / 2);
  for (std::size_t i = 0; i < picture.size(); ++i) {
    // The value grows by 31 modulo 256, giving 7, 38, 69 and so on, and takes every byte value
    // once in each run of 256. A payload shifted by a few bytes therefore cannot compare equal.
    picture[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  // The rows mix empty, short and picture-sized payloads, and nonzero header values where the
  // builder or call takes them. Bytes(picture) passes a copy, so the picture is still whole for
  // its second use.
  const std::vector<km::MediaPacket> packets = {
      km::buildHelloPayload("talovin2-input-adapter", "123"),
      km::buildVideoFormatPacket(1920, 1080, 1920, 60, 1, "NV12"),
      km::buildAudioFormatPacket(48000, 2, "S16LE", 480),
      km::makeMediaPacket(km::MediaPacketType::videoFrame, km::MediaStream::video, 9, 375'000'000,
                          41'666'667, Bytes(picture)),
      km::makeMediaPacket(km::MediaPacketType::audioBlock, km::MediaStream::audio, 10, 1, 2,
                          Bytes(8000, 0x5A)),
      km::buildEofPacket(3, 4),
      km::makeMediaPacket(km::MediaPacketType::error, km::MediaStream::control, 0, 0, 0,
                          bytesOf("router failed")),
      km::buildSignalStatePacket("no_input", 2, 1, "input_disconnect", ""),
      km::buildVideoReferencePacket(1, 2, 3),
      km::makeMediaPacket(km::MediaPacketType::videoFrameWithSharedReference,
                          km::MediaStream::video, 11, 12, 13, Bytes(picture)),
      km::makeMediaPacket(
          km::MediaPacketType::programSharedVideoFormat, km::MediaStream::video, 0, 0, 0,
          km::buildVideoFormatPacket(3840, 2160, 3840, 60, 1, "NV12").payload),
  };
  for (const km::MediaPacket& original : packets) {
    SCOPED_TRACE(static_cast<int>(original.header.type));
    const km::MediaPacket decoded = decodeWhole(km::encodePacket(original));
    EXPECT_EQ(decoded.header.type, original.header.type);
    EXPECT_EQ(decoded.header.stream, original.header.stream);
    EXPECT_EQ(decoded.header.sequence, original.header.sequence);
    EXPECT_EQ(decoded.header.ptsNs, original.header.ptsNs);
    EXPECT_EQ(decoded.header.durationNs, original.header.durationNs);
    // Compared with the vector's size because the original header was never given a length.
    EXPECT_EQ(decoded.header.payloadLength, original.payload.size());
    EXPECT_TRUE(decoded.payload == original.payload);
  }
}

TEST(PacketLimits, EightMebibytesPassAndOneByteMoreFails) {
  km::MediaPacket largest = km::makeMediaPacket(km::MediaPacketType::videoFrame,
                                                km::MediaStream::video, 1, 2, 3,
                                                Bytes(km::kMaxMediaPayloadBytes, 0x10));
  // The limit is 8 * 1024 * 1024 bytes, and a payload of exactly that size is still allowed.
  ASSERT_EQ(largest.payload.size(), 8'388'608u);
  const km::MediaPacket decoded = decodeWhole(km::encodePacket(largest));
  EXPECT_EQ(decoded.header.payloadLength, 8'388'608u);

  largest.payload.push_back(0);
  // Caught by hand instead of with EXPECT_THROW so that the message can be checked too.
  // ADD_FAILURE covers the case where nothing is thrown.
  try {
    km::encodePacket(largest);
    ADD_FAILURE() << "a payload of 8,388,609 bytes was encoded";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "payload too large");
  }

  // An oversized packet cannot be encoded, so the length field of a small one is patched. Its low
  // bytes become 01 00 80 00, which is 128 * 65536 + 1 = 8,388,609.
  Bytes header = km::encodePacket(km::buildEofPacket(0, 0));
  header[8] = 0x01;  // payloadLength 0x00800001
  header[10] = 0x80;
  km::MediaPacketHeader decodedHeader;
  EXPECT_FALSE(km::decodePacketHeader(header.data(), header.size(), decodedHeader));
  // The rejected length is still written to the output header, so a caller must go by the return
  // value and not by whether the fields were filled.
  EXPECT_EQ(decodedHeader.payloadLength, 8'388'609u);
}

TEST(PacketDecoding, HeaderAcceptanceRows) {
  const Bytes good = km::encodePacket(km::buildEofPacket(0, 0));
  struct Row {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    bool accepted;
  };
  // Each row changes one byte of a good header. The version is compared as 16 bits: 02 01 reads as
  // 258 and is refused. Type and stream are not checked against the known values, so code that
  // handles a decoded header must expect numbers outside the enums.
  const Row rows[] = {
      {"unchanged", 6, 0x06, true},
      {"version 1", 4, 0x01, false},
      {"version 3", 4, 0x03, false},
      {"version high byte", 5, 0x01, false},
      {"magic byte 0", 0, 'm', false},
      {"magic byte 1", 1, 'k', false},
      {"magic byte 2", 2, 't', false},
      {"magic byte 3", 3, 'l', false},
      {"type 0", 6, 0x00, true},
      {"type 12", 6, 0x0C, true},
      {"stream 9", 12, 0x09, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes bytes = good;
    bytes[row.offset] = row.value;
    km::MediaPacketHeader header;
    EXPECT_EQ(km::decodePacketHeader(bytes.data(), bytes.size(), header), row.accepted);
  }
  km::MediaPacketHeader header;
  // The vector holds all 40 bytes, but the decoder must obey the size it is given, and 39 is one
  // short.
  EXPECT_FALSE(km::decodePacketHeader(good.data(), 39, header));
  EXPECT_FALSE(km::decodePacketHeader(good.data(), 0, header));
}

TEST(PayloadLookup, ValueRows) {
  struct Row {
    std::string_view payload;
    std::string_view key;
    bool found;
    std::string_view value;
  };
  using namespace std::string_view_literals;
  const Row rows[] = {
      {"a=1\nb=2\na=3\n", "a", true, "1"},          // the first line wins
      {"a=1\nb=2\na=3\n", "b", true, "2"},
      {"a=1\nb=2", "b", true, "2"},                 // last line without a line feed
      {"junk\na=5\n", "a", true, "5"},              // a line without "=" is skipped
      {"a=1\r\n", "a", true, "1\r"},                // the carriage return stays in the value
      {"=x\n", "", true, "x"},                      // an empty key matches a line starting "="
      {"a=\n", "a", true, ""},
      {"ab=1\n", "a", false, ""},                   // same length required
      {"a=1\n", "ab", false, ""},
      {"A=1\n", "a", false, ""},                    // case-sensitive
      {"a=b=c\n", "a", true, "b=c"},                // only the first "=" splits
      {"x\n=1\n", "", true, "1"},
      {"x\ny\n", "x", false, ""},
      {"", "a", false, ""},
      {"\n\n\na=9", "a", true, "9"},
      {"a\n=1\n", "a", false, ""},                  // "=" on the next line is not this line's
      {"a=1\n\n", "b", false, ""},
      {"a=1\0b=2\n"sv, "a", true, "1\0b=2"sv},      // bytes are bytes, NUL included
  };
  for (const Row& row : rows) {
    // PrintToString quotes the payload and escapes line feeds and NUL, which keeps the trace on
    // one readable line.
    SCOPED_TRACE(testing::PrintToString(std::string(row.payload)) + " key " +
                 std::string(row.key));
    std::string value = "untouched";
    EXPECT_EQ(km::findPayloadValue(textPacket(row.payload), row.key, value), row.found);
    // The value column counts just for rows that are found; a miss is judged by the return value
    // alone.
    if (row.found) {
      EXPECT_EQ(value, row.value);
    }
  }
}

TEST(PayloadLookup, U32Rows) {
  struct Row {
    std::string_view line;
    bool found;
    std::uint32_t value;
  };
  // Only decimal digits are accepted, with no sign, space or trailing character, though leading
  // zeros are fine. The carriage return of "1\r\n" stays in the value and so makes it fail. Of the
  // overflowing rows, 4294967296 is one past the maximum, 4294967300 would wrap to 4, and the
  // twenty nines exceed 64 bits as well.
  const Row rows[] = {
      {"n=0\n", true, 0},           {"n=007\n", true, 7},
      {"n=4294967295\n", true, 4294967295u},
      {"n=04294967295\n", true, 4294967295u},
      {"n=\n", false, 0},           {"n=+1\n", false, 0},
      {"n=-1\n", false, 0},         {"n= 1\n", false, 0},
      {"n=1 \n", false, 0},         {"n=4294967296\n", false, 0},
      {"n=4294967300\n", false, 0}, {"n=99999999999999999999\n", false, 0},
      {"n=12a\n", false, 0},        {"n=1\r\n", false, 0},
      {"m=1\n", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.line)));
    // No row expects 77, so a stray write on failure, even of 0, shows up.
    std::uint32_t value = 77;
    EXPECT_EQ(km::findPayloadU32(textPacket(row.line), "n", value), row.found);
    EXPECT_EQ(value, row.found ? row.value : 77u) << "a failed parse must leave the output alone";
  }
}
