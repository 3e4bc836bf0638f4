// What the adapter accepts as a route's video and audio formats, before any byte reaches the NDI
// runtime (which trusts the sizes it is given).

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/media/packet.hpp"
#include "kestova/output_ndi/media.hpp"

namespace media = kestova::media;
using namespace kestova::output_ndi;

namespace {

// Gives a descriptor whose profile, generation and frame rate pass validation, so a test sees only
// the fault it puts in. The stride is the caller's and is not derived from the width, which lets
// tests ask for padded rows or for rows that are too short.
VideoDescriptor video(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                      std::string pixelFormat = "NV12") {
  VideoDescriptor d;
  d.width = width;
  d.height = height;
  d.strideBytes = stride;
  d.frameRateNumerator = 24;
  d.frameRateDenominator = 1;
  d.pixelFormat = std::move(pixelFormat);
  d.profileId = "live";
  d.generation = 1;
  return d;
}

// A valid block to alter one field at a time. Its 2000 frames at 48000 Hz last 1/24 second, the
// length of one picture at the 24/1 rate used by video().
AudioDescriptor audio() {
  AudioDescriptor d;
  d.sampleRate = 48000;
  d.channels = 2;
  d.framesPerBlock = 2000;
  d.sampleFormat = "S16LE";
  d.profileId = "live";
  d.generation = 1;
  return d;
}

// Copies the bytes of the text without a terminating NUL, so the parser sees exactly what the test
// wrote. Only the type and the payload are set; the rest of the header keeps its defaults.
media::MediaPacket textPacket(const std::string& text) {
  media::MediaPacket packet;
  packet.header.type = media::MediaPacketType::videoFormat;
  packet.payload.assign(text.begin(), text.end());
  return packet;
}

}  // namespace

// NV12 has a full-height luma plane followed by a chroma plane of half the rows at the same
// stride. For 1920x1080 that is 1920 * 1080 = 2073600 bytes, which is also the chroma offset, plus
// 1920 * 540 = 1036800, together 3110400. With a stride of 2048 the plane sizes grow but the row
// bytes stay 1920. BGRA8 is one plane of 4 bytes per pixel, 7680 * 1080 = 8294400, and its chroma
// fields must be zero. The expected values rely on the order of the fields in VideoLayout.
TEST(VideoLayout, PlanesOfBothFormats) {
  struct Case {
    VideoDescriptor descriptor;
    VideoLayout expected;
  };
  const Case cases[] = {
      {video(1920, 1080, 1920),
       {1920, 1920, 2073600, 1920, 1920, 2073600, 1036800, 3110400}},
      {video(1920, 1080, 2048),  // padded rows: the chroma plane keeps the stride
       {1920, 2048, 2211840, 1920, 2048, 2211840, 1105920, 3317760}},
      {video(1920, 1080, 7680, "BGRA8"), {7680, 7680, 8294400, 0, 0, 0, 0, 8294400}},
  };
  for (const auto& c : cases) {
    VideoLayout layout;
    std::string error = "stale";
    ASSERT_TRUE(computeVideoLayout(c.descriptor, layout, error)) << error;
    EXPECT_EQ(error, "");
    const auto& e = c.expected;
    EXPECT_EQ(layout.rowBytes, e.rowBytes);
    EXPECT_EQ(layout.yStride, e.yStride);
    EXPECT_EQ(layout.yPlaneBytes, e.yPlaneBytes);
    EXPECT_EQ(layout.uvRowBytes, e.uvRowBytes);
    EXPECT_EQ(layout.uvStride, e.uvStride);
    EXPECT_EQ(layout.uvOffset, e.uvOffset);
    EXPECT_EQ(layout.uvPlaneBytes, e.uvPlaneBytes);
    EXPECT_EQ(layout.totalBytes, e.totalBytes);
  }
}

// Fixes both the messages and the order of the checks, because only the first fault is reported.
// The row with a bad profile and generation 0 must name the profile, and the 2x2 picture with a
// stride of 0x80000000 must name the stride, although its payload would be far too large as well.
// A new check placed earlier can therefore change the message of existing rows.
TEST(VideoDescriptorChecks, FirstFailedCheckNamesTheFault) {
  // Starts from a fresh valid descriptor each time, so changes never add up between rows. Where
  // one change would trigger a second fault, the row adjusts that field too: the width of 8194 is
  // even and comes with a matching stride, leaving the dimension limit as the only cause.
  auto with = [](auto change) {
    VideoDescriptor d = video(1920, 1080, 1920);
    change(d);
    return d;
  };
  struct Case {
    const char* what;
    VideoDescriptor descriptor;
    const char* message;  // "" = accepted
  };
  // The payload limit is bracketed rather than named: 1920x1080 BGRA8 needs 8294400 bytes and
  // passes, while 2048x1080 needs 8192 * 1080 = 8847360 and fails. The 8192x4320 picture is within
  // the dimension limits and is refused only for its size.
  const Case cases[] = {
      {"valid NV12", video(1920, 1080, 1920), ""},
      {"valid BGRA8 at the payload limit", video(1920, 1080, 7680, "BGRA8"), ""},
      {"largest picture", video(8192, 4320, 8192, "NV12"),
       "KESTOVA video payload exceeds the protocol limit"},
      {"unknown profile", with([](auto& d) { d.profileId = "Live"; }),
       "unsupported KESTOVA profile ID"},
      {"profile before generation",
       with([](auto& d) { d.profileId = "x", d.generation = 0; }), "unsupported KESTOVA profile ID"},
      {"generation 0", with([](auto& d) { d.generation = 0; }),
       "video descriptor generation must be nonzero"},
      {"width 0", with([](auto& d) { d.width = 0; }), "invalid KESTOVA video dimensions"},
      {"height 0", with([](auto& d) { d.height = 0; }), "invalid KESTOVA video dimensions"},
      {"too wide", with([](auto& d) { d.width = 8194, d.strideBytes = 8194; }),
       "invalid KESTOVA video dimensions"},
      {"too tall", with([](auto& d) { d.height = 4322; }), "invalid KESTOVA video dimensions"},
      {"rate numerator 0", with([](auto& d) { d.frameRateNumerator = 0; }),
       "invalid KESTOVA frame rate"},
      {"rate denominator 0", with([](auto& d) { d.frameRateDenominator = 0; }),
       "invalid KESTOVA frame rate"},
      {"rate beyond int", with([](auto& d) { d.frameRateNumerator = 0x80000000u; }),
       "invalid KESTOVA frame rate"},
      {"rate at int max", with([](auto& d) { d.frameRateDenominator = 0x7FFFFFFFu; }), ""},
      {"pixel format", with([](auto& d) { d.pixelFormat = "nv12"; }),
       "unsupported KESTOVA video pixel format: nv12"},
      {"odd NV12 width", with([](auto& d) { d.width = 1919; }),
       "KESTOVA NV12 requires even width and height"},
      {"odd NV12 height", with([](auto& d) { d.height = 1079; }),
       "KESTOVA NV12 requires even width and height"},
      {"odd BGRA8 size is fine", video(1919, 1079, 7676, "BGRA8"), ""},
      {"NV12 stride short", with([](auto& d) { d.strideBytes = 1918; }),
       "KESTOVA NV12 stride is smaller than width"},
      {"BGRA8 stride short", video(1920, 1080, 7679, "BGRA8"),
       "KESTOVA BGRA8 stride is smaller than width * 4"},
      {"stride beyond int", video(2, 2, 0x80000000u), "KESTOVA video stride exceeds the NDI API limit"},
      {"BGRA8 over the payload limit", video(2048, 1080, 8192, "BGRA8"),
       "KESTOVA video payload exceeds the protocol limit"},
  };
  for (const auto& c : cases) {
    std::string error = "stale";
    const bool accepted = validateVideoDescriptor(c.descriptor, error);
    // An empty message in the table means accepted. Together with the next check this requires a
    // cleared error on success and the exact text on failure.
    EXPECT_EQ(accepted, std::string(c.message).empty()) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
  }
}

// A payload one byte too long is refused just like one that is too short, with a different
// message. The expected size is that of the NV12 layout: 2073600 + 1036800 = 3110400.
TEST(VideoDescriptorChecks, PayloadMustMatchTheLayoutExactly) {
  const VideoDescriptor d = video(1920, 1080, 1920);
  struct Case {
    std::uint64_t bytes;
    const char* message;
  };
  const Case cases[] = {
      {3110400, ""},
      {3110399, "KESTOVA video payload is smaller than the descriptor layout"},
      {0, "KESTOVA video payload is smaller than the descriptor layout"},
      {3110401, "KESTOVA video payload size does not match the descriptor layout"},
  };
  for (const auto& c : cases) {
    VideoLayout layout;
    std::string error = "stale";
    EXPECT_EQ(checkVideoPayload(d, c.bytes, layout, error), std::string(c.message).empty());
    EXPECT_EQ(error, c.message) << c.bytes;
  }
  VideoLayout layout;
  std::string error;
  // The byte count would be right for NV12 at this size, so the refusal has to come from the
  // descriptor: the payload check also validates the format and passes that message on.
  EXPECT_FALSE(checkVideoPayload(video(1920, 1080, 1920, "P010"), 3110400, layout, error));
  EXPECT_EQ(error, "unsupported KESTOVA video pixel format: P010");
}

// The pixel format is text from the peer, so the message must stay valid UTF-8 and short whatever
// arrives. At most 64 bytes of the repaired text are shown, and the ellipsis comes on top of those
// when something was cut.
TEST(VideoDescriptorChecks, PeerPixelFormatIsRepairedAndShortInTheMessage) {
  const std::string prefix = "unsupported KESTOVA video pixel format: ";
  struct Case {
    std::string pixelFormat;
    std::string shown;
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string sixtyFour(64, 'x');
  // The bad byte lies far beyond the cut, so the expected text has the ellipsis but no replacement
  // character.
  const std::string withFf = std::string(100000, 'a') + "\xFF";
  // The last row shows that the limit applies after the repair. Each 0xFF turns into the three
  // bytes of U+FFFD, so 21 of them take 63 bytes and a 22nd would reach 66, over the limit of 64.
  // The literal with 0xFF is split before "12" because a hex escape would otherwise take those
  // digits as its own.
  const Case cases[] = {
      {sixtyFour, sixtyFour},                    // a valid value of 64 bytes is unchanged
      {sixtyFour + "y", sixtyFour + ellipsis},  // one more byte is cut
      {"NV\xFF" "12", "NV\xEF\xBF\xBD" "12"},    // invalid bytes become U+FFFD
      // 63 ASCII bytes then a 2-byte character: the cut falls inside it, so it goes whole.
      {std::string(63, 'x') + "\xC3\xA9" + "zz", std::string(63, 'x') + ellipsis},
      {withFf, std::string(64, 'a') + ellipsis},
      {std::string(100000, '\xFF'), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                     "\xEF\xBF\xBD" + ellipsis},
  };
  for (const auto& c : cases) {
    VideoDescriptor d = video(1920, 1080, 1920, c.pixelFormat);
    std::string error;
    EXPECT_FALSE(validateVideoDescriptor(d, error));
    // Prints the length instead of the text on failure, as two of the rows are about 100000 bytes
    // long.
    EXPECT_EQ(error, prefix + c.shown) << c.pixelFormat.size();
  }
}

// Both ends of each range are tried from inside and outside: 8000 and 192000 Hz pass while 7999
// and 192001 fail, and 32 channels pass while 33 fail. The block limit of two seconds is 2 * 48000
// = 96000 frames at this rate. The sample format must match exactly, so a trailing carriage return
// is enough to refuse it.
TEST(AudioDescriptorChecks, FirstFailedCheckNamesTheFault) {
  auto with = [](auto change) {
    AudioDescriptor d = audio();
    change(d);
    return d;
  };
  struct Case {
    const char* what;
    AudioDescriptor descriptor;
    const char* message;
  };
  const Case cases[] = {
      {"valid", audio(), ""},
      {"high-quality", with([](auto& d) { d.profileId = "high-quality"; }), ""},
      {"profile", with([](auto& d) { d.profileId = ""; }), "unsupported KESTOVA audio profile ID"},
      {"generation 0", with([](auto& d) { d.generation = 0; }),
       "audio descriptor generation must be nonzero"},
      {"format", with([](auto& d) { d.sampleFormat = "S16LE\r"; }),
       "only KESTOVA S16LE audio is supported"},
      {"rate low", with([](auto& d) { d.sampleRate = 7999; }), "invalid KESTOVA audio sample rate"},
      {"rate lowest", with([](auto& d) { d.sampleRate = 8000; }), ""},
      {"rate highest", with([](auto& d) { d.sampleRate = 192000; }), ""},
      {"rate high", with([](auto& d) { d.sampleRate = 192001; }),
       "invalid KESTOVA audio sample rate"},
      {"no channels", with([](auto& d) { d.channels = 0; }), "invalid KESTOVA audio channel count"},
      {"32 channels", with([](auto& d) { d.channels = 32; }), ""},
      {"33 channels", with([](auto& d) { d.channels = 33; }), "invalid KESTOVA audio channel count"},
      {"empty block", with([](auto& d) { d.framesPerBlock = 0; }),
       "invalid KESTOVA audio block size"},
      {"two seconds", with([](auto& d) { d.framesPerBlock = 96000; }), ""},
      {"over two seconds", with([](auto& d) { d.framesPerBlock = 96001; }),
       "invalid KESTOVA audio block size"},
  };
  for (const auto& c : cases) {
    std::string error = "stale";
    EXPECT_EQ(validateAudioDescriptor(c.descriptor, error), std::string(c.message).empty())
        << c.what;
    EXPECT_EQ(error, c.message) << c.what;
  }
}

// Parsing only turns text into fields; whether the values make sense is left to the validate
// functions. The BGRA8 packet below shows the split: its stride of 1280 is less than 1280 * 4,
// which validation refuses, yet it parses.
TEST(DescriptorParsing, EveryKeyIsRequiredAndNumbersAreStrict) {
  const std::string videoText =
      "width=1920\nheight=1080\nstrideBytes=1920\nframeRateNumerator=24\n"
      "frameRateDenominator=1\npixelFormat=NV12\nprofileId=live\ngeneration=7\n";
  VideoDescriptor v;
  ASSERT_TRUE(parseVideoDescriptor(textPacket(videoText), v));
  EXPECT_EQ(v.width, 1920u);
  EXPECT_EQ(v.height, 1080u);
  EXPECT_EQ(v.strideBytes, 1920u);
  EXPECT_EQ(v.frameRateNumerator, 24u);
  EXPECT_EQ(v.frameRateDenominator, 1u);
  EXPECT_EQ(v.pixelFormat, "NV12");
  EXPECT_EQ(v.profileId, "live");
  EXPECT_EQ(v.generation, 7u);

  // The packet built by the media library reads back whole.
  VideoDescriptor built;
  ASSERT_TRUE(parseVideoDescriptor(
      media::buildVideoDescriptorPacket(1280, 720, 1280, 30000, 1001, "BGRA8", "high-quality", 3),
      built));
  // The rate stays a fraction of two integers, here 30000/1001, so nothing is lost to rounding.
  EXPECT_EQ(built.frameRateDenominator, 1001u);
  EXPECT_EQ(built.pixelFormat, "BGRA8");
  EXPECT_EQ(built.profileId, "high-quality");
  EXPECT_EQ(built.generation, 3u);

  // Beside the missing keys, the rows hold a negative width, a generation of 4294967296, one more
  // than 32 bits can hold, and a number followed by a space. None of them may be wrapped, clipped
  // or trimmed into a usable value.
  const char* brokenVideo[] = {
      "height=1080\nstrideBytes=1920\nframeRateNumerator=24\nframeRateDenominator=1\n"
      "pixelFormat=NV12\nprofileId=live\ngeneration=7\n",  // no width
      "width=1920\nheight=1080\nstrideBytes=1920\nframeRateNumerator=24\n"
      "frameRateDenominator=1\npixelFormat=NV12\ngeneration=7\n",  // no profileId
      "width=-1920\nheight=1080\nstrideBytes=1920\nframeRateNumerator=24\n"
      "frameRateDenominator=1\npixelFormat=NV12\nprofileId=live\ngeneration=7\n",
      "width=1920\nheight=1080\nstrideBytes=1920\nframeRateNumerator=24\n"
      "frameRateDenominator=1\npixelFormat=NV12\nprofileId=live\ngeneration=4294967296\n",
      "width=1920 \nheight=1080\nstrideBytes=1920\nframeRateNumerator=24\n"
      "frameRateDenominator=1\npixelFormat=NV12\nprofileId=live\ngeneration=7\n",
  };
  for (const char* text : brokenVideo) {
    // The width of 2 serves as a marker. Several rows carry a good width of 1920 and fail on
    // another key, so finding 2 afterwards shows that the caller's record is not filled in piece
    // by piece.
    VideoDescriptor untouched = video(2, 2, 2);
    EXPECT_FALSE(parseVideoDescriptor(textPacket(text), untouched)) << text;
    EXPECT_EQ(untouched.width, 2u) << "a failed parse leaves the record alone";
  }

  AudioDescriptor a;
  // The audio builder takes profile and generation first, whereas the video builder takes them
  // last.
  ASSERT_TRUE(parseAudioDescriptor(
      media::buildAudioDescriptorPacket("live", 9, 48000, 2, "S16LE", 2000), a));
  EXPECT_EQ(a.sampleRate, 48000u);
  EXPECT_EQ(a.channels, 2u);
  EXPECT_EQ(a.framesPerBlock, 2000u);
  EXPECT_EQ(a.sampleFormat, "S16LE");
  EXPECT_EQ(a.profileId, "live");
  EXPECT_EQ(a.generation, 9u);
  AudioDescriptor missing;
  EXPECT_FALSE(parseAudioDescriptor(
      textPacket("sampleRate=48000\nchannels=2\nframesPerBlock=2000\nsampleFormat=S16LE\n"
                 "profileId=live\n"),
      missing));
}
