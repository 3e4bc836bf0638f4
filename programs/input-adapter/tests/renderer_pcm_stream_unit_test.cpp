// The renderer PCM stream on plain bytes: records split anywhere, foreign bytes and corrupt headers
// skipped at exactly their cost, the pending bound, continuity flags, the timeline mapping and the
// sample conversion.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kestova/common/renderer_pcm.hpp"
#include "kestova/input_adapter/renderer_pcm_stream.hpp"
#include "renderer_pcm_records.hpp"

using poc::RendererPcmFrameHeader;
using poc::RendererPcmStreamReader;

namespace {

using poc::testing::appendFloat;
using poc::testing::Bytes;

RendererPcmFrameHeader headerFor(std::uint32_t frames, std::uint64_t sequence) {
  return poc::testing::pcmHeader(frames, sequence);
}

Bytes record(const RendererPcmFrameHeader& header) { return poc::testing::pcmRecord(header); }

Bytes record(std::uint32_t frames, std::uint64_t sequence) {
  return poc::testing::pcmRecord(frames, sequence);
}

Bytes text(const std::string& s) {
  Bytes out;
  for (char c : s) {
    out.push_back(static_cast<std::byte>(c));
  }
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

struct Taken {
  RendererPcmFrameHeader header;
  Bytes payload;
  friend bool operator==(const Taken&, const Taken&) = default;
};

// Feeds `stream` in reads of `chunk` bytes (0: all at once) and takes every record after each read.
std::vector<Taken> readAll(const Bytes& stream, std::size_t chunk,
                           RendererPcmStreamReader* reader = nullptr) {
  RendererPcmStreamReader own;
  RendererPcmStreamReader& r = reader != nullptr ? *reader : own;
  std::vector<Taken> taken;
  const std::size_t step = chunk == 0 ? std::max<std::size_t>(stream.size(), 1) : chunk;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const std::size_t n = std::min(step, stream.size() - at);
    r.append(std::span<const std::byte>(stream.data() + at, n));
    while (auto rec = r.next()) {
      taken.push_back({rec->header, Bytes(rec->payload.begin(), rec->payload.end())});
    }
    EXPECT_FALSE(r.exceedsBound());
  }
  return taken;
}

Taken expected(const Bytes& recordBytes) {
  const std::span<const std::byte, poc::kRendererPcmHeaderBytes> head(recordBytes.data(),
                                                                      poc::kRendererPcmHeaderBytes);
  return {poc::decodeRendererPcmHeader(head),
          Bytes(recordBytes.begin() + poc::kRendererPcmHeaderBytes, recordBytes.end())};
}

TEST(RendererPcmStreamReader, RecordsComeOutWholeWhateverTheReadSizes) {
  const Bytes first = record(480, 0);
  const Bytes second = record(1, 1);
  const Bytes third = record(48000, 2);
  // Foreign bytes with partial magics before, between and after the records.
  const Bytes stream =
      join({text("KAKAU"), first, second, text("xxKAU1yy"), third, text("KAU")});
  const std::vector<Taken> want = {expected(first), expected(second), expected(third)};
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                            std::size_t{5}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                            std::size_t{4096}, std::size_t{65536}}) {
    EXPECT_EQ(readAll(stream, chunk), want) << "reads of " << chunk << " bytes";
  }
}

TEST(RendererPcmStreamReader, MagicSplitAcrossSingleByteReadsGivesOneRecord) {
  const Bytes one = record(480, 7);
  RendererPcmStreamReader reader;
  std::vector<Taken> taken;
  for (std::size_t i = 0; i < one.size(); ++i) {
    reader.append(std::span<const std::byte>(&one[i], 1));
    while (auto rec = reader.next()) {
      taken.push_back({rec->header, Bytes(rec->payload.begin(), rec->payload.end())});
    }
    if (i + 1 < one.size()) {
      // Nothing is thrown away while the record is incomplete.
      EXPECT_EQ(reader.pending(), i + 1);
      EXPECT_TRUE(taken.empty()) << "after " << i + 1 << " bytes";
    }
  }
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], expected(one));
  EXPECT_EQ(reader.pending(), 0u);
}

TEST(RendererPcmStreamReader, EachRefusedHeaderCostsOnlyItsBytes) {
  using Header = RendererPcmFrameHeader;
  struct Case {
    const char* name;
    std::function<void(Header&)> corrupt;
  };
  const std::vector<Case> cases = {
      {"0 frames", [](Header& h) { h.frameCount = 0, h.payloadBytes = 0; }},
      {"48001 frames", [](Header& h) { h.frameCount = 48001, h.payloadBytes = 384008; }},
      {"payload not 8 per frame", [](Header& h) { h.payloadBytes += 8; }},
      {"wrapping product", [](Header& h) { h.frameCount = 0x20000000, h.payloadBytes = 0; }},
      {"44100 Hz", [](Header& h) { h.sampleRate = 44100; }},
      {"1 channel", [](Header& h) { h.channels = 1; }},
      {"sample format 2", [](Header& h) { h.sampleFormat = 2; }},
      {"version 2", [](Header& h) { h.version = 2; }},
      {"header of 60 bytes", [](Header& h) { h.headerBytes = 60; }},
  };
  const Bytes good = record(480, 5);
  for (const Case& c : cases) {
    Header bad = headerFor(480, 4);
    c.corrupt(bad);
    const auto badBytes = poc::encodeRendererPcmHeader(bad);
    // The corrupt header alone, and with the payload it announced: either way the valid record
    // right after it is found and nothing else comes out.
    for (bool withPayload : {false, true}) {
      Bytes stream(badBytes.begin(), badBytes.end());
      if (withPayload) {
        stream.resize(stream.size() + 480 * 8, std::byte{0x11});
      }
      stream.insert(stream.end(), good.begin(), good.end());
      for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
        const std::vector<Taken> taken = readAll(stream, chunk);
        ASSERT_EQ(taken.size(), 1u) << c.name << " payload " << withPayload << " chunk " << chunk;
        EXPECT_EQ(taken[0], expected(good)) << c.name;
      }
    }
  }
}

TEST(RendererPcmStreamReader, ARecordBehindATornHeaderIsFoundAtItsFirstByte) {
  // A header cut short by a vanished writer within its checked fields (the first 24 bytes),
  // directly followed by a whole record: the torn bytes must not swallow the start of the real one.
  const Bytes good = record(480, 9);
  const Bytes torn = record(480, 8);
  for (std::size_t keep : {std::size_t{4}, std::size_t{5}, std::size_t{12}, std::size_t{23}}) {
    const Bytes stream = join({Bytes(torn.begin(), torn.begin() + static_cast<long>(keep)), good});
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
      const std::vector<Taken> taken = readAll(stream, chunk);
      ASSERT_EQ(taken.size(), 1u) << keep;
      EXPECT_EQ(taken[0], expected(good)) << keep;
    }
  }
}

TEST(RendererPcmStreamReader, AHeaderInsideAPayloadIsSampleData) {
  // A payload whose bytes happen to hold a valid header is one record, not two.
  const RendererPcmFrameHeader outer = headerFor(480, 1);
  const auto outerBytes = poc::encodeRendererPcmHeader(outer);
  Bytes stream = join({Bytes(outerBytes.begin(), outerBytes.end()), record(8, 2)});
  stream.resize(64 + 480 * 8, std::byte{0});
  const std::vector<Taken> taken = readAll(stream, 7);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].header, outer);
  EXPECT_EQ(taken[0].payload, Bytes(stream.begin() + 64, stream.end()));
}

TEST(RendererPcmStreamReader, ForeignBytesLeaveOnlyAPossibleMagicStart) {
  struct Case {
    const char* bytes;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"abc", 3},         // too few to search
      {"abcdefgh", 3},    // no magic: the last 3 bytes may start one
      {"abcdeKAU", 3},    //
      {"abcdeKAU1", 4},   // a magic waits for its header
      {"KAU1KAU1", 8},    // the first magic waits (only 8 bytes), the second behind it
  };
  for (const Case& c : cases) {
    RendererPcmStreamReader reader;
    const Bytes bytes = text(c.bytes);
    reader.append(bytes);
    EXPECT_FALSE(reader.next().has_value()) << c.bytes;
    EXPECT_EQ(reader.pending(), c.pending) << c.bytes;
  }
}

TEST(RendererPcmStreamReader, PendingStaysUnderOneLargestRecordWhateverComes) {
  // The most that can remain is one valid header waiting for the largest payload: the bound of
  // twice that payload is never reached by any stream. A stream of false magics and headers that
  // announce the largest payload but are refused keeps nothing.
  RendererPcmStreamReader reader;
  RendererPcmFrameHeader largest = headerFor(48000, 0);
  const Bytes full = record(largest);
  const Bytes almost(full.begin(), full.end() - 1);
  for (std::size_t at = 0; at < almost.size(); at += 65536) {
    reader.append(std::span<const std::byte>(almost.data() + at,
                                             std::min<std::size_t>(65536, almost.size() - at)));
    EXPECT_FALSE(reader.next().has_value());
  }
  EXPECT_EQ(reader.pending(), 64u + 384000u - 1u);
  EXPECT_FALSE(reader.exceedsBound());
  reader.append(std::span<const std::byte>(&full.back(), 1));
  ASSERT_TRUE(reader.next().has_value());
  EXPECT_EQ(reader.pending(), 0u);

  RendererPcmFrameHeader refused = largest;
  refused.channels = 1;
  const auto refusedBytes = poc::encodeRendererPcmHeader(refused);
  Bytes hostile;
  while (hostile.size() < 65536) {
    hostile.insert(hostile.end(), refusedBytes.begin(), refusedBytes.end());
    for (const Bytes& magic : {text("KAU1"), text("KAU1K"), text("KAKAU1")}) {
      hostile.insert(hostile.end(), magic.begin(), magic.end());
    }
  }
  for (int read = 0; read < 20; ++read) {
    reader.append(hostile);
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_LT(reader.pending(), 64u);
  }
}

TEST(RendererPcmStreamReader, ExceedingTheBoundIsReported) {
  // Only a lowered bound can be exceeded: a record waiting for its payload holds more than it.
  RendererPcmStreamReader reader(1000);
  const Bytes one = record(480, 0);  // 3904 bytes
  reader.append(std::span<const std::byte>(one.data(), 1000));
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_FALSE(reader.exceedsBound());
  reader.append(std::span<const std::byte>(one.data() + 1000, 1));
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_TRUE(reader.exceedsBound());
  reader.clear();
  EXPECT_EQ(reader.pending(), 0u);
  EXPECT_FALSE(reader.exceedsBound());
}

TEST(RendererPcmStreamReader, TellsWhetherARecordHasStartedAfterEveryRead) {
  // What the pipe source bounds: once a record has started, its rest must come in time; bytes
  // that cannot begin one (and a stream that ended on a whole record) leave the client free to
  // pause.
  const Bytes one = record(480, 0);
  const Bytes two = record(480, 1);
  struct Row {
    const char* label;
    Bytes stream;
    bool inside;
  };
  const Row rows[] = {
      {"nothing yet", {}, false},
      {"whole records", join({one, two}), false},
      {"the first magic byte", Bytes(one.begin(), one.begin() + 1), true},
      {"three magic bytes after a record", join({one, Bytes(two.begin(), two.begin() + 3)}), true},
      {"half a header", Bytes(one.begin(), one.begin() + 30), true},
      {"a header and half its payload", Bytes(one.begin(), one.begin() + 64 + 1000), true},
      {"all but the last payload byte", Bytes(one.begin(), one.end() - 1), true},
      {"foreign bytes", text("abc"), false},
      {"foreign bytes ending in a magic start", text("xyzzyKA"), true},
      {"a record, then foreign bytes", join({one, text("hello")}), false},
      {"a refused header, then nothing", join({text("KAU1"), Bytes(60, std::byte{0})}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{7}}) {
      RendererPcmStreamReader reader;
      readAll(row.stream, chunk, &reader);
      EXPECT_EQ(reader.insideRecord(), row.inside) << "reads of " << chunk << " bytes";
    }
  }
}

TEST(RendererPcmStreamReader, ClearForgetsAHalfRecordOfTheLastConnection) {
  const Bytes one = record(480, 0);
  const Bytes two = record(480, 1);
  RendererPcmStreamReader reader;
  reader.append(std::span<const std::byte>(one.data(), 100));
  EXPECT_FALSE(reader.next().has_value());
  reader.clear();
  const std::vector<Taken> taken = readAll(two, 0, &reader);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], expected(two));
}

TEST(RendererPcmContinuity, OnlyTheBlockAfterAGapIsFlagged) {
  struct Step {
    const char* what;
    bool newConnection;  // a client connects before this record
    std::uint64_t sequence;
    std::uint64_t position;
    std::uint32_t frames;
    std::uint32_t dropped;
    bool flagged;
  };
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Step> steps = {
      {"first record of the run", true, 10, 1000, 480, 0, false},
      {"in order", false, 11, 1480, 480, 0, false},
      {"sequence step of 2", false, 13, 1960, 480, 0, true},
      {"in order after the gap", false, 14, 2440, 480, 0, false},
      {"sample position gap", false, 15, 3000, 480, 0, true},
      {"in order after the gap", false, 16, 3480, 100, 0, false},
      {"frame count is what advances the position", false, 17, 3580, 480, 0, false},
      {"producer dropped frames", false, 18, 4060, 480, 7, true},
      {"in order after the drop", false, 19, 4540, 480, 0, false},
      {"sequence going back", false, 5, 5020, 480, 0, true},
      {"reconnection", true, 20, 5500, 480, 0, true},
      {"in order after the reconnection", false, 21, 5980, 480, 0, false},
      {"new client restarts its counters", true, 0, 0, 480, 0, true},
      {"in order", false, 1, 480, 480, 0, false},
      {"counters wrap at 2^64", false, top, top - 479, 480, 0, true},
      {"in order across the wrap", false, 0, 0, 480, 0, false},
  };
  poc::RendererPcmContinuity continuity;
  bool firstClient = true;
  for (const Step& step : steps) {
    if (step.newConnection) {
      continuity.startConnection(!firstClient);
      firstClient = false;
    }
    RendererPcmFrameHeader header = headerFor(step.frames, step.sequence);
    header.samplePosition = step.position;
    header.producerDroppedFrames = step.dropped;
    EXPECT_EQ(continuity.observe(header), step.flagged) << step.what;
  }
}

TEST(RendererPcmContinuity, AReconnectionWithoutRecordsStillFlagsTheNextBlock) {
  poc::RendererPcmContinuity continuity;
  continuity.startConnection(false);
  EXPECT_FALSE(continuity.observe(headerFor(480, 0)));
  continuity.startConnection(true);  // a client that wrote nothing
  continuity.startConnection(true);
  EXPECT_TRUE(continuity.observe(headerFor(480, 1)));
  EXPECT_FALSE(continuity.observe(headerFor(480, 2)));
}

TEST(RendererPcmTimeline, DurationsRoundToTheNearestUnit) {
  struct Case {
    std::uint32_t frames;
    std::int64_t duration;
  };
  const std::vector<Case> cases = {
      {1, 208},          // 208.33
      {2, 417},          // 416.67: an integer division would give 416
      {3, 625},          // 625 exactly
      {480, 100'000},    // 10 ms
      {441, 91'875},     //
      {48000, 10'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poc::rendererPcmDuration100ns(c.frames), c.duration) << c.frames;
  }
}

TEST(RendererPcmTimeline, TheRenderersPacingSurvivesReadJitter) {
  // Records of 10 ms whose timestamps rise by exactly 10 ms arrive at irregular times: the block
  // times step by exactly 100,000, and the first block starts one duration before its arrival.
  poc::RendererPcmTimeline timeline;
  const std::vector<std::int64_t> arrivals = {5'000'000, 5'180'000, 5'190'000, 5'400'000,
                                              5'401'000};
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    RendererPcmFrameHeader header = headerFor(480, i);
    header.timestampNs = 123'456'789 + i * 10'000'000;
    const std::int64_t time = timeline.blockTime(header, arrivals[i]);
    if (i == 0) {
      EXPECT_EQ(time, arrivals[0] - 100'000);
    } else {
      EXPECT_EQ(time - previous, 100'000) << i;
    }
    previous = time;
  }
}

TEST(RendererPcmTimeline, EachConnectionFixesItsOwnOffset) {
  struct Case {
    const char* what;
    bool reset;
    std::uint64_t timestampNs;
    std::uint32_t frames;
    std::int64_t now;
    std::int64_t time;
  };
  const std::vector<Case> cases = {
      // base = now - timestampNs / 100 (integer division), time = base - duration + renderer time
      {"first record fixes the base", false, 1'000'000'099, 480, 50'000'000, 49'900'000},
      {"the clock of the arrival no longer matters", false, 1'020'000'000, 480, 99'999'999,
       50'100'000},
      {"a renderer clock that jumps back moves the block back", false, 500'000'000, 2, 0,
       44'999'583},
      {"a new connection takes a new base", true, 7'000, 480, 80'000'000, 79'900'000},
      {"a timestamp of 0", true, 0, 48000, 1'000, -9'999'000},
  };
  poc::RendererPcmTimeline timeline;
  for (const Case& c : cases) {
    if (c.reset) {
      timeline.reset();
    }
    RendererPcmFrameHeader header = headerFor(c.frames, 0);
    header.timestampNs = c.timestampNs;
    EXPECT_EQ(timeline.blockTime(header, c.now), c.time) << c.what;
  }
}

TEST(RendererPcmSamples, FloatToS16) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    std::int16_t out;
  };
  const std::vector<Case> cases = {
      {0.0f, 0},
      {-0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32768},
      {2.0f, 32767},                        // clamped
      {-2.0f, -32768},                      //
      {0.5f, 16384},                        // 16383.5: ties go to the even neighbour
      {-0.5f, -16384},                      // exactly -16384
      {-1.5f / 32768.0f, -2},               // -1.5 to even: -2
      {-2.5f / 32768.0f, -2},               // -2.5 to even: -2
      {-0.5f / 32768.0f, 0},                // -0.5 to even: 0
      {nan, 0},
      {-nan, 0},
      {inf, 0},
      {-inf, 0},
      {std::numeric_limits<float>::max(), 32767},
      {std::numeric_limits<float>::denorm_min(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poc::rendererPcmSampleToS16(c.in), c.out) << c.in;
  }
}

TEST(RendererPcmSamples, PayloadIsReadLittleEndian) {
  Bytes payload;
  for (float v : {0.5f, -1.0f, 0.25f, std::numeric_limits<float>::quiet_NaN()}) {
    appendFloat(payload, v);
  }
  payload.push_back(std::byte{0x7F});  // a trailing partial sample is no sample
  std::vector<std::int16_t> out = {99, 99, 99, 99, 99, 99, 99};
  poc::convertRendererPcmPayload(payload, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{16384, -32768, 8192, 0}));
}

}  // namespace
