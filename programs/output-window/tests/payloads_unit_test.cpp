/*
 * Checks the parsers that turn key=value text in a media packet into video format, audio format
 * and signal state, and the helpers that build and compare a black picture. The parser tests put a
 * text into a packet and look mainly at whether a result comes back. The black tests start from a
 * format descriptor, build the reference bytes for it and then compare changed copies against that
 * reference.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestova/output_window/payloads.hpp"

namespace media_poc {
namespace {

using kestova::media::MediaPacket;

// Only the payload is filled; the other packet fields keep their defaults, so acceptance here
// rests on the text alone.
MediaPacket textPacket(const std::string& text) {
  MediaPacket packet;
  packet.payload.assign(text.begin(), text.end());
  return packet;
}

TEST(VideoFormatPayload, AcceptsAndRefuses) {
  const std::string rate = "frameRateNumerator=24\nframeRateDenominator=1\n";
  struct Case {
    std::string text;
    bool accepted;
  };
  // BGRA8 takes four bytes a pixel, so width 64 needs a stride of 256, while NV12 needs 64. Names
  // are case-sensitive, and a carriage return before the line feed makes a format name or number
  // invalid. In the wrap case 1073741825 * 4 is 2^32 + 4, which would be cut to 4 in 32 bits and
  // match the stated stride.
  const Case cases[] = {
      {"pixelFormat=NV12\nwidth=64\nheight=36\nstrideBytes=64\n" + rate, true},
      {"pixelFormat=BGRA8\nwidth=64\nheight=36\nstrideBytes=256\n" + rate, true},
      {"pixelFormat=BGRA8\nwidth=64\nheight=36\nstrideBytes=64\n" + rate, false},
      {"pixelFormat=NV12\nwidth=64\nheight=36\nstrideBytes=65\n" + rate, false},
      {"pixelFormat=nv12\nwidth=64\nheight=36\nstrideBytes=64\n" + rate, false},
      {"pixelFormat=NV12\r\nwidth=64\nheight=36\nstrideBytes=64\n" + rate, false},
      {"pixelFormat=NV12\nwidth=64\r\nheight=36\nstrideBytes=64\n" + rate, false},
      {"pixelFormat=NV12\nwidth=0\nheight=36\nstrideBytes=0\n" + rate, false},
      {"pixelFormat=NV12\nwidth=64\nheight=36\nstrideBytes=64\nframeRateNumerator=0\n"
       "frameRateDenominator=1\n", false},
      {"pixelFormat=NV12\nwidth=64\nheight=36\nstrideBytes=64\n", false},
      {"pixelFormat=NV12\nwidth=4294967296\nheight=36\nstrideBytes=64\n" + rate, false},
      // A stride that is four times a width near 2^32 cannot wrap into a match.
      {"pixelFormat=BGRA8\nwidth=1073741825\nheight=1\nstrideBytes=4\n" + rate, false},
      {"pixelFormat=NV12\nwidth=-1\nheight=36\nstrideBytes=64\n" + rate, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseVideoFormatPayload(textPacket(c.text)).has_value(), c.accepted) << c.text;
  }
}

TEST(VideoFormatPayload, OptionalProfileAndGeneration) {
  // Key order does not matter: the pixel format comes after the fields that depend on it.
  const auto format = parseVideoFormatPayload(textPacket(
      "width=64\nheight=36\nstrideBytes=64\nframeRateNumerator=24\nframeRateDenominator=1\n"
      "pixelFormat=NV12\nprofileId=live\r\ngeneration=x\n"));
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->profileId, "live\r");  // a carriage return stays part of the text
  // An unreadable generation falls back to 0 instead of refusing the format, unlike the required
  // numbers.
  EXPECT_EQ(format->generation, 0u);
}

TEST(AudioFormatPayload, AcceptsOnly48kStereoS16) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Each refused row changes or drops one field of the accepted first row, so the refusal can be
  // put down to that field.
  const Case cases[] = {
      {"sampleRate=48000\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=2000\n", true},
      {"sampleRate=44100\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=2000\n", false},
      {"sampleRate=48000\nchannels=1\nsampleFormat=S16LE\nframesPerBlock=2000\n", false},
      {"sampleRate=48000\nchannels=2\nsampleFormat=F32LE\nframesPerBlock=2000\n", false},
      {"sampleRate=48000\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=0\n", false},
      {"sampleRate=48000\nchannels=2\nsampleFormat=S16LE\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseAudioFormatPayload(textPacket(c.text)).has_value(), c.accepted) << c.text;
  }
}

TEST(SignalStatePayload, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The reason must be present but may be empty or hold any of these odd bytes, even one that is
  // not UTF-8. The generation must be above zero, while inputGeneration may be zero but not
  // absent. A plus sign is refused, and so is a state outside the known names.
  const Case cases[] = {
      {"state=active\nreason=ok\ngeneration=1\ninputGeneration=0\n", true},
      {"state=black_silence\nreason=\ngeneration=2\ninputGeneration=1\n", true},
      {"state=no_input\nreason=a\tb\rc\xff\ngeneration=2\ninputGeneration=1\n", true},
      {"state=active\r\nreason=ok\ngeneration=1\ninputGeneration=0\n", false},
      {"state=paused\nreason=ok\ngeneration=1\ninputGeneration=0\n", false},
      {"state=active\ngeneration=1\ninputGeneration=0\n", false},
      {"state=active\nreason=ok\ngeneration=0\ninputGeneration=0\n", false},
      {"state=active\nreason=ok\ngeneration=1\n", false},
      {"state=active\nreason=ok\ngeneration=+1\ninputGeneration=0\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSignalStatePayload(textPacket(c.text)).has_value(), c.accepted) << c.text;
  }
}

TEST(BlackReference, LayoutAndBound) {
  // Four by two pixels give 8 luma bytes of 0x10, then 4 interleaved chroma bytes of 0x80.
  VideoFormatPayload nv12{"", 1, "NV12", 4, 2, 4, 24, 1};
  EXPECT_EQ(blackReferenceFor(nv12),
            (std::vector<std::uint8_t>{0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x80, 0x80,
                                       0x80, 0x80}));
  // Black in BGRA8 has zero colour but full alpha, so a buffer of zeros alone would not equal it.
  VideoFormatPayload bgra{"", 1, "BGRA8", 2, 1, 8, 24, 1};
  EXPECT_EQ(blackReferenceFor(bgra), (std::vector<std::uint8_t>{0, 0, 0, 0xFF, 0, 0, 0, 0xFF}));

  // Beyond the largest payload no reference is built (no packet could equal it anyway), and the
  // size of a huge descriptor does not wrap.
  VideoFormatPayload huge{"", 1, "NV12", 4'294'967'295u, 4'294'967'295u, 4'294'967'295u, 24, 1};
  EXPECT_GT(videoFramePayloadBytes(huge), kestova::media::kMaxMediaPayloadBytes);
  EXPECT_TRUE(blackReferenceFor(huge).empty());
  // 4100 * 2048 is 8396800 bytes, 8192 over the limit; the next descriptor has 4096 * 2048 =
  // 8388608, which is exactly the limit and is still built.
  VideoFormatPayload justOver{"", 1, "BGRA8", 1025, 2048, 4100, 24, 1};
  EXPECT_TRUE(blackReferenceFor(justOver).empty());
  VideoFormatPayload atLimit{"", 1, "BGRA8", 1024, 2048, 4096, 24, 1};
  EXPECT_EQ(blackReferenceFor(atLimit).size(), kestova::media::kMaxMediaPayloadBytes);
}

// The check of every picture of a black route gives exactly what comparing with the reference
// gives, wherever a picture differs from it (first, last, either side of the NV12 part border).
TEST(BlackReference, MatchesExactlyWhatTheReferenceEquals) {
  struct Format {
    VideoFormatPayload format;
    // Where the fill value changes from 0x10 to 0x80; it is 0 for BGRA8, which has no separate
    // luma part.
    std::size_t lumaBytes;
  };
  const Format formats[] = {{{"", 1, "NV12", 64, 36, 64, 24, 1}, 64 * 36},
                            {{"", 1, "NV12", 64, 36, 80, 24, 1}, 80 * 36},  // padded rows
                            {{"", 1, "BGRA8", 33, 7, 33 * 4, 24, 1}, 0},
                            {{"", 1, "NV12", 2, 2, 2, 24, 1}, 4}};
  for (const Format& f : formats) {
    SCOPED_TRACE(f.format.pixelFormat + " " + std::to_string(f.format.strideBytes));
    const std::vector<std::uint8_t> reference = blackReferenceFor(f.format);
    ASSERT_FALSE(reference.empty());
    EXPECT_TRUE(matchesBlackReference(reference, reference, f.lumaBytes));
    const std::size_t size = reference.size();
    // With lumaBytes 0 the subtraction wraps to a huge index, which the size test below skips.
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, f.lumaBytes - 1, f.lumaBytes,
                                 f.lumaBytes + 1, size - 2, size - 1}) {
      if (at >= size) continue;
      // None of these changes is a multiple of 256, so the byte always differs after the cast,
      // even when 0xFF + 1 wraps to 0.
      for (const int change : {1, -1, 0x40}) {
        std::vector<std::uint8_t> picture = reference;
        picture[at] = static_cast<std::uint8_t>(picture[at] + change);
        EXPECT_EQ(matchesBlackReference(picture, reference, f.lumaBytes), picture == reference)
            << "byte " << at;
      }
    }
    std::vector<std::uint8_t> shorter(reference.begin(), reference.end() - 1);
    EXPECT_FALSE(matchesBlackReference(shorter, reference, f.lumaBytes));
    // An empty reference, as given for an oversized format, must not match a real picture.
    EXPECT_FALSE(matchesBlackReference(reference, {}, f.lumaBytes));
  }
}

}  // namespace
}  // namespace media_poc
