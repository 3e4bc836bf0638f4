/*
 * Pins the 64-byte form of a renderer PCM frame header and the rules that accept or refuse one.
 * The first test encodes recognisable values, compares the result byte by byte and decodes it
 * back. The second starts from a header that passes, changes it per case and asks the validator,
 * which works on the struct and not on the encoded bytes.
 */
#include "kestova/common/renderer_pcm.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

TEST(RendererPcmHeader, BytesAreLittleEndianAtTheirOffsetsAndDecodeBackEqual) {
  // Fields left unset here keep the struct's defaults, so the table pins those too: 48000 Hz is
  // 0xBB80 and must appear as 80 BB 00 00 at offset 12. Values like 0x1112131415161718 give
  // neighbouring bytes different numbers, so a swapped or shifted byte shows up at its offset.
  poc::RendererPcmFrameHeader header;
  header.payloadBytes = 3840;
  header.frameCount = 480;
  header.reserved0 = 0x0102030405060708;
  header.sequence = 0x1112131415161718;
  header.timestampNs = 0x2122232425262728;
  header.samplePosition = 0x3132333435363738;
  header.producerDroppedFrames = 0x41424344;
  header.reserved1 = 0x51525354;
  const auto bytes = poc::encodeRendererPcmHeader(header);
  const std::vector<std::uint8_t> expected = {
      'K',  'A',  'U',  '1',  1,    0,    64,   0,    0x00, 0x0F, 0,    0,    0x80,
      0xBB, 0,    0,    2,    0,    1,    0,    0xE0, 0x01, 0,    0,    0x08, 0x07,
      0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12,
      0x11, 0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21, 0x38, 0x37, 0x36, 0x35,
      0x34, 0x33, 0x32, 0x31, 0x44, 0x43, 0x42, 0x41, 0x54, 0x53, 0x52, 0x51};
  ASSERT_EQ(expected.size(), bytes.size());
  // The fatal size check above keeps this index inside both arrays.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[i]), expected[i]) << "offset " << i;
  }
  EXPECT_EQ(poc::decodeRendererPcmHeader(bytes), header);
  EXPECT_TRUE(poc::rendererPcmHeaderValid(header));
}

TEST(RendererPcmHeader, EveryRuleRefusesItsField) {
  using Header = poc::RendererPcmFrameHeader;
  struct Case {
    const char* name;
    std::function<void(Header&)> change;
    bool valid;
  };
  // Where a frame count is tested, the payload is kept at 8 bytes per frame (48001 * 8 = 384008),
  // so the mismatch rule cannot be what refuses it.
  const std::vector<Case> cases = {
      {"1 frame", [](Header& h) { h.frameCount = 1, h.payloadBytes = 8; }, true},
      {"48000 frames", [](Header& h) { h.frameCount = 48000, h.payloadBytes = 384000; }, true},
      {"0 frames", [](Header& h) { h.frameCount = 0, h.payloadBytes = 0; }, false},
      {"48001 frames", [](Header& h) { h.frameCount = 48001, h.payloadBytes = 384008; }, false},
      {"payload not 8 per frame", [](Header& h) { h.payloadBytes = 3841; }, false},
      // 0x20000000 frames * 8 wraps to 0 in 32 bits.
      {"wrapping product", [](Header& h) { h.frameCount = 0x20000000, h.payloadBytes = 0; }, false},
      {"44100 Hz", [](Header& h) { h.sampleRate = 44100; }, false},
      {"1 channel", [](Header& h) { h.channels = 1; }, false},
      {"sample format 2", [](Header& h) { h.sampleFormat = 2; }, false},
      {"version 2", [](Header& h) { h.version = 2; }, false},
      {"header of 60 bytes", [](Header& h) { h.headerBytes = 60; }, false},
      {"other magic", [](Header& h) { h.magic = 0x3255414B; }, false},
      {"reserved fields are not read", [](Header& h) { h.reserved0 = ~0ull, h.reserved1 = ~0u; },
       true},
  };
  for (const Case& c : cases) {
    // A fresh header per case keeps one change from leaking into the next; 480 * 8 = 3840 makes
    // the starting point valid.
    Header header;
    header.frameCount = 480;
    header.payloadBytes = 3840;
    c.change(header);
    EXPECT_EQ(poc::rendererPcmHeaderValid(header), c.valid) << c.name;
  }
}

}  // namespace
