/*
 * Feeds hand-made stereo blocks to an audio sink and checks what it hands on: block records and
 * markers in the recorder, samples to the publish callback, counters in the snapshot, and WAV
 * bytes. Tests build a recorder first and then a sink that holds a pointer to it, so the recorder
 * outlives the sink. WAV tests open the file, consume blocks and finalise, in that order. They
 * write either to a real path in a temporary folder or to a stream buffer over a shared in-memory
 * disk, which the test keeps hold of so that it can inject failures between blocks and inspect the
 * bytes afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "kestova/common/time.hpp"
#include "kestova/input_adapter/audio_block_sink.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "unit_test_values.hpp"

namespace {

namespace fs = std::filesystem;
using kestova::testing::TempDir;

using poc::testing::kQpcFrequency;
// A counter value of a machine that has been up for a while (1000 s): the first rise of a run
// then always lies more than the rise interval after the detector's starting point.
constexpr std::int64_t kT0 = 10'000'000'000;
using poc::testing::kInf;

// Turns an exception into its text and a normal return into an empty string, so one string
// comparison serves both the failing and the succeeding rows of a table. Exceptions that do not
// derive from std::exception pass through.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Switches off the WAV file and keeps the other defaults. Tests that hand their own stream buffer
// to openWav still use this configuration, because that overload writes even with writeWav off.
poc::AudioConfiguration quietConfiguration() {
  poc::AudioConfiguration configuration;
  configuration.writeWav = false;
  return configuration;
}

// The default of 480 frames is 10 ms at 48 kHz and yields 960 interleaved samples, or 1920 bytes.
std::vector<std::int16_t> constantBlock(std::int16_t left, std::int16_t right,
                                        std::uint32_t frames = 480) {
  std::vector<std::int16_t> samples;
  for (std::uint32_t i = 0; i < frames; ++i) {
    samples.push_back(left);
    samples.push_back(right);
  }
  return samples;
}

// Interleaved stereo frames [first, first + frames) of a sine, the same on both channels.
std::vector<std::int16_t> sineBlock(double frequency, double amplitude, std::uint64_t first,
                                    std::uint32_t frames) {
  std::vector<std::int16_t> samples;
  // Counts in absolute frame numbers, so a block that starts where the last one ended continues
  // the wave without a phase jump. At 1000 Hz a period is 48 frames, and n = 12 gives sin(pi/2),
  // the full amplitude.
  for (std::uint64_t n = first; n < first + frames; ++n) {
    const auto value = static_cast<std::int16_t>(std::lround(
        amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) /
                             48000.0)));
    samples.push_back(value);
    samples.push_back(value);
  }
  return samples;
}

// A file that cannot be opened reads as an empty string, so callers check the size before they
// look at offsets.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads little-endian by starting at the highest byte and shifting down. The bytes 00 EE 02 00
// become 0x02, 0x02EE, 0x02EE00, which is 192,000. The cast to unsigned char stops bytes above
// 0x7F from being sign-extended, and at() throws if the data is too short.
std::uint32_t u32At(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i));
  }
  return value;
}

std::uint16_t u16At(const std::string& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(offset)) |
                                    (static_cast<unsigned char>(bytes.at(offset + 1)) << 8));
}

// A disk that fills up: the first `capacity` bytes fit, growing beyond them fails (a short
// write), overwriting bytes already there always works, as on a real file system whose blocks
// are allocated. Seeks and flushes can be made to fail.
struct Disk {
  std::string bytes;
  // By default the disk does not fill up. Tests may change this limit while a stream buffer is
  // already writing to the disk.
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  bool refuseSeek = false;
  bool refuseFlush = false;
};

// Writes straight through to the shared disk. No put area is set, so single characters arrive in
// overflow and runs in xsputn, and the bytes are visible to the test without a flush. The test
// holds a second shared_ptr, which keeps the bytes readable after the sink has let go of the
// buffer.
class DiskTarget : public std::streambuf {
 public:
  explicit DiskTarget(std::shared_ptr<Disk> disk) : disk_(std::move(disk)) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    // Taking the larger of the two keeps bytes that are already stored writable even on a full
    // disk, which is what lets a header be rewritten after the data ran out of room.
    const std::size_t limit = std::max(disk_->capacity, disk_->bytes.size());
    // The comparison guards an unsigned subtraction, which would wrap to a huge room if the
    // position lay beyond the limit.
    const std::size_t room = limit > position_ ? limit - position_ : 0;
    const std::size_t n = std::min(static_cast<std::size_t>(count), room);
    // Grows the disk only when the write ends past the present end, so overwriting the header
    // leaves the data behind it in place.
    if (disk_->bytes.size() < position_ + n) {
      disk_->bytes.resize(position_ + n);
    }
    std::memcpy(disk_->bytes.data() + position_, data, n);
    position_ += n;
    return static_cast<std::streamsize>(n);
  }
  // An end-of-file argument carries no character and has to be answered with some other value to
  // signal success. A real character goes through xsputn, so it obeys the same capacity.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  // Returning -1 is how a stream buffer reports a failed seek, and the owning stream then sets its
  // fail bit. The end of the data is a valid target, but a position past it is not. Relative seeks
  // and tellp go through seekoff, which keeps the base class's failing answer here.
  pos_type seekpos(pos_type position, std::ios::openmode) override {
    if (disk_->refuseSeek || static_cast<std::size_t>(position) > disk_->bytes.size()) {
      return pos_type(off_type(-1));
    }
    position_ = static_cast<std::size_t>(position);
    return position;
  }
  // A result of -1 makes the stream's flush set its bad bit.
  int sync() override { return disk_->refuseFlush ? -1 : 0; }

 private:
  std::shared_ptr<Disk> disk_;
  std::size_t position_ = 0;
};

// --- construction ---------------------------------------------------------------------------

TEST(AudioBlockSinkConstruction, RefusesWhatItCannotWorkWith) {
  poc::MeasurementRecorder recorder;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    poc::MeasurementRecorder* recorder;
    std::int64_t frequency;
    double offsetMs;
    double intervalMs;
    const char* error;
  };
  const char* const missing = "audio sink requires measurements and clock";
  // An empty error text marks a row whose construction must succeed. An offset of 1e15 ms would be
  // 1e19 units of 100 ns, above the 64-bit maximum of about 9.2e18, while -500 ms is just
  // -5,000,000 units.
  const Case cases[] = {
      {"no recorder", nullptr, kQpcFrequency, 0.0, 500.0, missing},
      {"no clock", &recorder, 0, 0.0, 500.0, missing},
      {"negative clock", &recorder, -1, 0.0, 500.0, missing},
      // Both values become integers on every block; undefined conversions must not start.
      {"NaN offset", &recorder, kQpcFrequency, nan, 500.0, "invalid audio sink configuration"},
      {"infinite offset", &recorder, kQpcFrequency, kInf, 500.0,
       "invalid audio sink configuration"},
      {"offset beyond 64 bits", &recorder, kQpcFrequency, 1e15, 500.0,
       "invalid audio sink configuration"},
      {"NaN interval", &recorder, kQpcFrequency, 0.0, nan, "invalid audio sink configuration"},
      {"widest offset the options allow", &recorder, kQpcFrequency, -500.0, 500.0, ""},
  };
  for (const Case& c : cases) {
    poc::AudioConfiguration configuration = quietConfiguration();
    configuration.timelineOffsetMs = c.offsetMs;
    configuration.minRiseIntervalMs = c.intervalMs;
    // The sink is built inside the lambda because it is the constructor itself that has to throw.
    const std::string error = failureOf([&] {
      poc::AudioBlockSink sink(configuration, c.recorder, c.frequency, "renderer_pcm_pipe");
    });
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// --- levels, silence and publishing -----------------------------------------------------------

TEST(AudioBlockSinkLevels, SilentBlocksAreWrittenCountedAndPublishedAsZeros) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    std::uint32_t flags;
  };
  const Case cases[] = {
      // The engine's silent flag wins over whatever the buffer holds.
      {"flagged silent with stale data", constantBlock(1234, -1234), poc::kAudioBlockSilent},
      {"no samples", {}, 0},
      {"zero samples", constantBlock(0, 0), 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    poc::MeasurementRecorder recorder;
    poc::AudioConfiguration configuration;
    configuration.wavPath = dir.path() / "audio.wav";
    std::vector<std::int16_t> published;
    configuration.publish = [&](std::span<const std::int16_t> samples, std::uint32_t frames,
                                std::int64_t) {
      EXPECT_EQ(frames, 480u);
      published.assign(samples.begin(), samples.end());
      return true;
    };
    {
      // The recorder, folder and captured vector are declared outside this scope, so they can be
      // examined once the sink is gone.
      poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "process_loopback");
      sink.openWav();
      sink.consumeBlock(c.samples, 480, c.flags, kT0);
      sink.finaliseWav();
      const poc::AudioSinkSnapshot snapshot = sink.snapshot();
      EXPECT_EQ(snapshot.frames, 480u) << c.name;
      EXPECT_EQ(snapshot.silent_frames, 480u) << c.name;
    }
    // The publisher gets 480 x 2 = 960 zeros in each row, even where the input was stale or empty:
    // the sink supplies the silence for the full frame count.
    EXPECT_EQ(published, std::vector<std::int16_t>(960, 0)) << c.name;
    const std::string wav = readBytes(configuration.wavPath);
    // 44 header bytes plus 480 frames of 4 bytes. Silence is written out rather than skipped, so
    // the file keeps its length in time.
    ASSERT_EQ(wav.size(), 44u + 1920u) << c.name;
    EXPECT_EQ(wav.substr(44), std::string(1920, '\0')) << c.name;
    const auto blocks = recorder.snapshotAudioBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    // The record keeps the flags as they came in. A block of plain zeros counts as silent in the
    // snapshot without gaining the silent flag here.
    EXPECT_EQ(blocks[0].flags, c.flags) << c.name;
    EXPECT_EQ(blocks[0].peak_left_dbfs, -kInf) << c.name;
    EXPECT_EQ(blocks[0].rms_right_dbfs, -kInf) << c.name;
  }
}

// Levels are relative to 32768. So 16384 gives 20 log10(0.5) = -6.0206 dB, 8192 gives 20
// log10(0.25) = -12.0412 dB, and a single step gives 20 log10(1/32768) = -90.309 dB. The -32768
// row also catches a peak taken in 16 bits, where that value has no positive counterpart.
TEST(AudioBlockSinkLevels, PeaksAndRmsPerChannelInDbfs) {
  struct Case {
    std::int16_t left;
    std::int16_t right;
    double leftDbfs;
    double rightDbfs;
    double tolerance;
  };
  const Case cases[] = {
      {-32768, 0, 0.0, -kInf, 0.0},             // full scale is the negative end, exactly
      {32767, 32767, -0.000265, -0.000265, 1e-6},
      {16384, -8192, -6.0206, -12.0412, 1e-4},
      {1, -1, -90.309, -90.309, 1e-3},
  };
  for (const Case& c : cases) {
    poc::MeasurementRecorder recorder;
    poc::AudioBlockSink sink(quietConfiguration(), &recorder, kQpcFrequency, "renderer_pcm_pipe");
    sink.consumeBlock(constantBlock(c.left, c.right), 480, 0, kT0);
    const auto blocks = recorder.snapshotAudioBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    const poc::AudioBlockRecord& block = blocks[0];
    const std::string row = std::to_string(c.left) + "/" + std::to_string(c.right);
    // EXPECT_NEAR cannot compare infinities, because their difference is NaN. The row with a
    // silent channel therefore uses exact equality, which also holds for its full-scale left side.
    if (std::isinf(c.rightDbfs)) {
      EXPECT_EQ(block.peak_left_dbfs, c.leftDbfs) << row;
      EXPECT_EQ(block.peak_right_dbfs, -kInf) << row;
      EXPECT_EQ(block.rms_right_dbfs, -kInf) << row;
    } else {
      EXPECT_NEAR(block.peak_left_dbfs, c.leftDbfs, c.tolerance) << row;
      EXPECT_NEAR(block.peak_right_dbfs, c.rightDbfs, c.tolerance) << row;
      // A constant block's mean level equals its peak.
      EXPECT_NEAR(block.rms_left_dbfs, c.leftDbfs, c.tolerance) << row;
      EXPECT_NEAR(block.rms_right_dbfs, c.rightDbfs, c.tolerance) << row;
    }
    EXPECT_EQ(sink.snapshot().silent_frames, 0u) << row << ": one live channel is not silence";
  }
}

// The 480 frames hold exactly ten periods of 1000 Hz, so the mean is not skewed by a partial wave,
// and a sample falls right on the crest. A sine's RMS is its amplitude divided by the square root
// of 2, which is 3.0103 dB lower.
TEST(AudioBlockSinkLevels, RmsOfASineIsThreeDecibelsBelowItsPeak) {
  poc::MeasurementRecorder recorder;
  poc::AudioBlockSink sink(quietConfiguration(), &recorder, kQpcFrequency, "process_loopback");
  sink.consumeBlock(sineBlock(1000.0, 16384.0, 0, 480), 480, 0, kT0);
  const auto block = recorder.snapshotAudioBlocks().at(0);
  EXPECT_NEAR(block.peak_left_dbfs, -6.0206, 0.01);
  EXPECT_NEAR(block.rms_left_dbfs, -6.0206 - 3.0103, 0.01);
}

TEST(AudioBlockSinkPublish, HandsTheBlockOnAndStopsWhenThePublisherRefuses) {
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration = quietConfiguration();
  int calls = 0;
  bool accept = true;
  std::vector<std::int16_t> seen;
  // Runs inside consumeBlock. The answer is captured by reference, so the test can turn the
  // publisher from accepting to refusing between two blocks on the same sink.
  configuration.publish = [&](std::span<const std::int16_t> samples, std::uint32_t frames,
                              std::int64_t time) {
    ++calls;
    seen.assign(samples.begin(), samples.end());
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(time, kT0);
    return accept;
  };
  poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "renderer_pcm_pipe");
  // A longer buffer than the frame count: only the block's own samples go out.
  const std::vector<std::int16_t> buffer = {1, 2, 3, 4, 99, 99};
  // Two stereo frames are four samples, so the two 99s at the end must not reach the publisher.
  sink.consumeBlock(buffer, 2, 0, kT0);
  EXPECT_EQ(seen, (std::vector<std::int16_t>{1, 2, 3, 4}));

  accept = false;
  EXPECT_EQ(failureOf([&] { sink.consumeBlock(buffer, 2, 0, kT0); }),
            "KESTOVA audio publish failed");
  // The second call did reach the publisher, yet the checks below find no trace of that block.
  // Publishing therefore has to come before recording and counting.
  EXPECT_EQ(calls, 2);
  // The refused block is neither recorded nor counted.
  EXPECT_EQ(recorder.snapshotAudioBlocks().size(), 1u);
  EXPECT_EQ(sink.snapshot().frames, 2u);
}

// 480 stereo frames need 960 samples, and 959 is one short. A completely empty buffer is a
// different case, which the silence test above expects to be accepted as zeros.
TEST(AudioBlockSinkPublish, RefusesABufferShorterThanItsFrameCount) {
  poc::MeasurementRecorder recorder;
  poc::AudioBlockSink sink(quietConfiguration(), &recorder, kQpcFrequency, "renderer_pcm_pipe");
  const std::vector<std::int16_t> buffer(959);
  EXPECT_EQ(failureOf([&] { sink.consumeBlock(buffer, 480, 0, kT0); }),
            "audio block holds fewer samples than its frame count");
  EXPECT_TRUE(recorder.snapshotAudioBlocks().empty());
}

// --- counters -----------------------------------------------------------------------------------

TEST(AudioBlockSinkCounters, FlagsPacketsAndConnectionsAddUp) {
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration = quietConfiguration();
  configuration.timelineOffsetMs = 68.0;
  poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "renderer_pcm_pipe");
  const auto loud = constantBlock(1000, 1000);
  sink.consumeBlock(loud, 480, poc::kAudioBlockDiscontinuity, kT0);
  // Flags are independent bits, so this one block raises two counters: discontinuities go to 2 and
  // timestamp errors to 1.
  sink.consumeBlock(loud, 480, poc::kAudioBlockDiscontinuity | poc::kAudioBlockTimestampError,
                    kT0);
  // The samples are loud, but the flag decides, so these 480 frames are counted as silent.
  sink.consumeBlock(loud, 480, poc::kAudioBlockSilent, kT0);
  sink.consumeBlock(loud, 100, 0, kT0);
  // Each call adds one packet and its argument to the dropped frames, giving 3 packets and 0 + 7 +
  // 5 = 12 frames. Packets are counted apart from blocks, of which there are four here.
  sink.countPacket(0);
  sink.countPacket(7);
  sink.countPacket(5);
  EXPECT_EQ(sink.countConnection(), 1u);
  EXPECT_EQ(sink.countConnection(), 2u);

  const poc::AudioSinkSnapshot snapshot = sink.snapshot();
  EXPECT_EQ(snapshot.source, "renderer_pcm_pipe");
  EXPECT_EQ(snapshot.frames, 480u * 3 + 100u);
  EXPECT_EQ(snapshot.silent_frames, 480u);
  EXPECT_EQ(snapshot.discontinuities, 2u);
  EXPECT_EQ(snapshot.timestamp_errors, 1u);
  EXPECT_EQ(snapshot.packets, 3u);
  EXPECT_EQ(snapshot.producer_dropped_frames, 12u);
  EXPECT_EQ(snapshot.connections, 2u);
  EXPECT_EQ(snapshot.timeline_offset_ms, 68.0);
  EXPECT_EQ(snapshot.error, "");

  const auto blocks = recorder.snapshotAudioBlocks();
  ASSERT_EQ(blocks.size(), 4u);
  // Block indexes start at 0 and rise without gaps, whatever the flags or length of a block.
  for (std::uint64_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].block_index, i);
  }
}

TEST(AudioBlockSinkCounters, ConnectionNumbersAreUniqueAcrossThreads) {
  poc::MeasurementRecorder recorder;
  poc::AudioBlockSink sink(quietConfiguration(), &recorder, kQpcFrequency, "renderer_pcm_pipe");
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  // Sized before the threads start, with one inner list per thread. Each thread then appends to
  // its own list, so the test needs no lock and the sink's counters are the only shared state.
  std::vector<std::vector<std::uint64_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread index is copied, since the loop changes its variable while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        numbers[t].push_back(sink.countConnection());
        sink.countPacket(1);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<std::uint64_t> all;
  for (const auto& list : numbers) {
    // Within one thread the numbers must rise, because a later call may not receive an earlier
    // number.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  // Once merged and sorted, the 4 x 2000 numbers must read 1 to 8000. Had two threads both been
  // given 5, all[5] would hold 5 where 6 is expected.
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], i + 1) << "each connection gets its own number, from 1";
  }
  EXPECT_EQ(sink.snapshot().packets, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(sink.snapshot().producer_dropped_frames, std::uint64_t{kThreads} * kEach);
}

// The last text set wins, and an empty one clears the error, which is the same state as never
// having had one.
TEST(AudioBlockSinkCounters, ErrorTextIsReplacedBySetError) {
  poc::MeasurementRecorder recorder;
  poc::AudioBlockSink sink(quietConfiguration(), &recorder, kQpcFrequency, "process_loopback");
  sink.setError("first");
  sink.setError("second");
  EXPECT_EQ(sink.snapshot().error, "second");
  sink.setError("");
  EXPECT_EQ(sink.snapshot().error, "");
}

// --- time -------------------------------------------------------------------------------------

TEST(AudioBlockSinkTime, OffsetMovesBlocksAndMarkersAndMissingTimesTakeTheClock) {
  // A time of 0 or a timestamp error makes the sink read the clock itself. Such rows cannot expect
  // an exact value, which is why fromClock selects a range check.
  struct Case {
    const char* name;
    double offsetMs;
    std::int64_t time;
    std::uint32_t flags;
    bool fromClock;
  };
  const Case cases[] = {
      {"given time, renderer offset", 68.0, kT0, 0, false},
      {"given time, no offset", 0.0, kT0, 0, false},
      {"negative offset", -12.34, kT0, 0, false},
      {"time 0 takes the clock", 68.0, 0, 0, true},
      {"timestamp error takes the clock", 68.0, kT0, poc::kAudioBlockTimestampError, true},
  };
  for (const Case& c : cases) {
    poc::MeasurementRecorder recorder;
    poc::AudioConfiguration configuration = quietConfiguration();
    configuration.timelineOffsetMs = c.offsetMs;
    std::int64_t publishedTime = 0;
    configuration.publish = [&](std::span<const std::int16_t>, std::uint32_t, std::int64_t time) {
      publishedTime = time;
      return true;
    };
    poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "renderer_pcm_pipe");
    // Loud from frame 240 on: the marker lies 240 frames (5 ms) into the block.
    std::vector<std::int16_t> samples = constantBlock(0, 0);
    // Index 480 is frame 240, as each frame takes two samples.
    std::fill(samples.begin() + 480, samples.end(), 16384);
    // Clock readings on both sides of the call bracket any reading the sink takes in between.
    const std::int64_t before = poc::readQpc100ns(kQpcFrequency);
    sink.consumeBlock(samples, 480, c.flags, c.time);
    const std::int64_t after = poc::readQpc100ns(kQpcFrequency);

    // One millisecond is 10,000 units of 100 ns, so 68 ms is 680,000 and -12.34 ms is -123,400.
    // Rounding matters because -12.34 has no exact binary form, and truncation could land one unit
    // off.
    const std::int64_t offset = std::llround(c.offsetMs * 10000.0);
    const auto blocks = recorder.snapshotAudioBlocks();
    ASSERT_EQ(blocks.size(), 1u) << c.name;
    const std::int64_t blockTime = blocks[0].qpc_100ns;
    if (c.fromClock) {
      EXPECT_GE(blockTime, before + offset) << c.name;
      EXPECT_LE(blockTime, after + offset) << c.name;
    } else {
      EXPECT_EQ(blockTime, c.time + offset) << c.name;
    }
    // The publisher and the recorder must see the same time, with the offset already applied.
    EXPECT_EQ(publishedTime, blockTime) << c.name;
    const auto markers = recorder.snapshotMarkers();
    ASSERT_EQ(markers.size(), 1u) << c.name;
    EXPECT_EQ(markers[0].kind, "audio_rise");
    // Frame 240 of 48,000 per second is 5 ms, or 50,000 units. The marker builds on the shifted
    // block time, so the offset is included once.
    EXPECT_EQ(markers[0].qpc_100ns, blockTime + 50'000) << c.name;
  }
}

// --- marker rise --------------------------------------------------------------------------------

TEST(AudioBlockSinkMarker, OneRisePerOnsetWithRearmAndInterval) {
  // Loud is about -6 dBFS and rises, while quiet is digital silence and re-arms the detector. The
  // other two probe the gap between the rise threshold and the re-arm level, and a block whose
  // onset comes at its very end.
  enum Level { loud, quiet, belowRise, onsetAtEnd };
  struct Block {
    std::int64_t atMs;
    Level level;
  };
  // A marker needs both conditions: the level has fallen far enough since the last rise, and the
  // rise interval has passed. The 400 ms row with a fall and the 600 ms row without one each miss
  // one of them, and the 500 ms row shows that the interval's bound is inclusive.
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::vector<std::int64_t> markersMs;  // after kT0, in ms (rises at the block start)
  };
  std::vector<Block> tone;  // a tone that starts in the last frame of a block and holds 1 s
  // The first block has a loud peak but a mean level below -30 dBFS. If that low mean re-armed the
  // detector, the tone would produce a second marker once the interval had passed, although it
  // never stopped.
  tone.push_back({0, onsetAtEnd});
  for (std::int64_t ms = 10; ms <= 1000; ms += 10) {
    tone.push_back({ms, loud});
  }
  const std::vector<Case> cases = {
      {"loud twice, 400 ms apart", {{0, loud}, {400, loud}}, {0}},
      {"loud twice, 600 ms apart, never fell", {{0, loud}, {600, loud}}, {0}},
      {"fell, but only 400 ms apart", {{0, loud}, {200, quiet}, {400, loud}}, {0}},
      {"fell and 600 ms apart", {{0, loud}, {200, quiet}, {600, loud}}, {0, 600}},
      {"fell and exactly 500 ms apart", {{0, loud}, {200, quiet}, {500, loud}}, {0, 500}},
      // -28.7 dBFS is below the rise threshold but above the re-arm level.
      {"dipped, but not to -30 dBFS", {{0, loud}, {200, belowRise}, {600, loud}}, {0}},
      // Too early to count, yet still armed: the next loud block after the interval rises.
      {"early rise keeps waiting", {{0, loud}, {200, quiet}, {400, loud}, {600, loud}}, {0, 600}},
      {"tone starting at a block's end", tone, {0}},
  };
  for (const Case& c : cases) {
    poc::MeasurementRecorder recorder;
    poc::AudioBlockSink sink(quietConfiguration(), &recorder, kQpcFrequency, "renderer_pcm_pipe");
    for (const Block& block : c.blocks) {
      std::vector<std::int16_t> samples;
      switch (block.level) {
        case loud: samples = constantBlock(16384, 16384); break;
        case quiet: samples = constantBlock(0, 0); break;
        case belowRise: samples = constantBlock(1200, -1200); break;
        case onsetAtEnd:
          // One loud frame leaves the block's mean level near -33 dBFS.
          samples = constantBlock(0, 0);
          samples[958] = samples[959] = 16384;
          break;
      }
      // Each block carries its own start time, so the gaps in the table stand for elapsed time
      // without any blocks being sent for them.
      sink.consumeBlock(samples, 480, 0, kT0 + block.atMs * 10'000);
    }
    std::vector<std::int64_t> expected;
    for (const std::int64_t ms : c.markersMs) {
      expected.push_back(kT0 + ms * 10'000);
    }
    // The rise is in the last frame, number 479, so the marker lies 479 / 48,000 s after the
    // block's start, which rounds to 99,792 units.
    if (c.blocks.front().level == onsetAtEnd) {
      expected[0] += std::llround(479 * 10'000'000.0 / 48000.0);
    }
    std::vector<std::int64_t> actual;
    for (const poc::MarkerRecord& marker : recorder.snapshotMarkers()) {
      EXPECT_EQ(marker.kind, "audio_rise") << c.name;
      actual.push_back(marker.qpc_100ns);
    }
    EXPECT_EQ(actual, expected) << c.name;
  }
}

// --- tones --------------------------------------------------------------------------------------

TEST(AudioBlockSinkTones, DetectorsMeasureTheirOwnFrequencyOnly) {
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration = quietConfiguration();
  // 0 means "no tone", and frequencies at or above half the sample rate cannot be measured.
  configuration.analysisTones = {1000.0, 0.0, 500.0, 24000.0, -5.0, 2000.0,
                                 std::numeric_limits<double>::quiet_NaN()};
  poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "process_loopback");
  // The detectors are listed from construction on. Without any samples their level is minus
  // infinity rather than 0 dBFS, which would read as full scale.
  for (const poc::AudioToneLevel& tone : sink.snapshot().tones) {
    EXPECT_EQ(tone.levelDbfs, -kInf) << tone.frequencyHz << " Hz before any sample";
  }
  // 100 blocks of 480 frames make one second, and each starts at the frame where the last ended,
  // so the detectors see one unbroken wave.
  for (std::uint64_t block = 0; block < 100; ++block) {
    sink.consumeBlock(sineBlock(1000.0, 32767.0, block * 480, 480), 480, 0,
                      kT0 + static_cast<std::int64_t>(block) * 100'000);
  }
  const auto tones = sink.snapshot().tones;
  // Of the seven configured values, 0, 24000, -5 and NaN are dropped, and the three that remain
  // keep their configured order.
  ASSERT_EQ(tones.size(), 3u);
  EXPECT_EQ(tones[0].frequencyHz, 1000.0);
  EXPECT_EQ(tones[1].frequencyHz, 500.0);
  EXPECT_EQ(tones[2].frequencyHz, 2000.0);
  // The amplitude of 32767 out of 32768 costs less than 0.001 dB, well inside the tolerance.
  EXPECT_NEAR(tones[0].levelDbfs, 0.0, 0.01);
  EXPECT_LT(tones[1].levelDbfs, -60.0);
  EXPECT_LT(tones[2].levelDbfs, -60.0);
}

// The mean is taken over window amplitudes, not powers: one full window in ten gives 20
// log10(1/10) = -20 dB, where a power mean would give -10 dB. An unfinished window counts as a
// whole one, so ten windows and a half are divided by 11, about -20.8 dB. Its own level is scaled
// to the frames it holds, which is why half a window of tone still reads 0 dB.
TEST(AudioBlockSinkTones, LevelIsTheMeanOverWindowsIncludingAnUnfinishedOne) {
  struct Case {
    const char* name;
    std::uint32_t toneFrames;     // full-scale 1000 Hz first
    std::uint32_t silentFrames;   // then silence
    double expectedDbfs;
  };
  const Case cases[] = {
      {"one loud window of ten", 4800, 43200, 20.0 * std::log10(1.0 / 10.0)},
      {"one loud window, nine silent, half a silent one", 4800, 43200 + 2400,
       20.0 * std::log10(1.0 / 11.0)},
      {"half a window of tone", 2400, 0, 0.0},
  };
  for (const Case& c : cases) {
    poc::MeasurementRecorder recorder;
    poc::AudioConfiguration configuration = quietConfiguration();
    configuration.analysisTones = {1000.0};
    poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "process_loopback");
    for (std::uint32_t done = 0; done < c.toneFrames; done += 480) {
      // Scaled by 0.999 because a crest of 32768 would not fit in a 16-bit sample. The expectation
      // below adds the same factor in dB, about -0.009.
      sink.consumeBlock(sineBlock(1000.0, 32768.0 * 0.999, done, 480), 480, 0, kT0);
    }
    for (std::uint32_t done = 0; done < c.silentFrames; done += 480) {
      // A silent block may come without samples, yet it must still move the detectors on by 480
      // frames, or the mean would not fall.
      sink.consumeBlock({}, 480, poc::kAudioBlockSilent, kT0);
    }
    const auto tones = sink.snapshot().tones;
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_NEAR(tones[0].levelDbfs, c.expectedDbfs + 20.0 * std::log10(0.999), 0.02) << c.name;
  }
}

// --- WAV ----------------------------------------------------------------------------------------

TEST(AudioBlockSinkWav, HundredBlocksReadBackWithAnExactHeader) {
  TempDir dir;
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration;
  configuration.wavPath = dir.path() / "audio-48k-stereo-s16.wav";
  std::string expectedData;
  {
    poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "renderer_pcm_pipe");
    sink.openWav();
    for (std::uint64_t block = 0; block < 100; ++block) {
      const auto samples = sineBlock(440.0, 12000.0, block * 480, 480);
      // Takes the samples' bytes as they lie in memory, two per sample, so the comparison with the
      // file assumes a little-endian host.
      expectedData.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
      sink.consumeBlock(samples, 480, 0, kT0);
    }
    sink.finaliseWav();
    sink.finaliseWav();  // the second call finds the file closed
    EXPECT_EQ(sink.snapshot().error, "");
  }
  const std::string wav = readBytes(configuration.wavPath);
  // 100 blocks x 480 frames x 4 bytes = 192,000 data bytes, plus the 44-byte header.
  ASSERT_EQ(wav.size(), 192'044u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 192,044 - 8 = 192,036.
  EXPECT_EQ(u32At(wav, 4), 192'036u);
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_EQ(wav.substr(12, 4), "fmt ");
  EXPECT_EQ(u32At(wav, 16), 16u);
  EXPECT_EQ(u16At(wav, 20), 1u);  // PCM
  EXPECT_EQ(u16At(wav, 22), 2u);
  EXPECT_EQ(u32At(wav, 24), 48'000u);
  // Bytes per second: 48,000 frames of 4 bytes.
  EXPECT_EQ(u32At(wav, 28), 192'000u);
  EXPECT_EQ(u16At(wav, 32), 4u);
  EXPECT_EQ(u16At(wav, 34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32At(wav, 40), 192'000u);
  EXPECT_TRUE(wav.substr(44) == expectedData) << "little-endian samples, in order";
}

// Leaves out finaliseWav, so the data size in the header can only have been filled in by the
// sink's destructor. Ten frames make 40 data bytes and an 84-byte file; any left-over of the old
// content would show in the size.
TEST(AudioBlockSinkWav, OpeningTruncatesAndTheDestructorFinalises) {
  TempDir dir;
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration;
  configuration.wavPath = dir.path() / "audio.wav";
  // The temporary stream is destroyed at the end of this statement, so the old content is on disk
  // before the sink opens the file.
  std::ofstream(configuration.wavPath) << std::string(100'000, 'x');
  {
    poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "renderer_pcm_pipe");
    sink.openWav();
    EXPECT_TRUE(sink.wavOpen());
    sink.consumeBlock(constantBlock(1, 2, 10), 10, 0, kT0);
  }
  const std::string wav = readBytes(configuration.wavPath);
  ASSERT_EQ(wav.size(), 84u);
  EXPECT_EQ(u32At(wav, 40), 40u);
}

// A path alone does not create a file. With writeWav off, opening and finalising do nothing, while
// blocks are still consumed and counted.
TEST(AudioBlockSinkWav, NoFileWithoutWriteWav) {
  TempDir dir;
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration;
  configuration.writeWav = false;
  configuration.wavPath = dir.path() / "audio.wav";
  poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "renderer_pcm_pipe");
  sink.openWav();
  EXPECT_FALSE(sink.wavOpen());
  sink.consumeBlock(constantBlock(1, 2), 480, 0, kT0);
  sink.finaliseWav();
  EXPECT_FALSE(fs::exists(configuration.wavPath));
  EXPECT_EQ(sink.snapshot().frames, 480u);
}

TEST(AudioBlockSinkWav, FilesThatCannotBeWrittenFailWithTheirTexts) {
  TempDir dir;
  const fs::path full = dir.path() / "full.wav";
  // On Linux this device can be opened, but writes to it fail as on a full disk. The row therefore
  // passes file creation and fails at the header.
  fs::create_symlink("/dev/full", full);
  struct Case {
    const char* name;
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {"missing folder", dir.path() / "missing" / "audio.wav",
       "cannot create WAV file: " + (dir.path() / "missing" / "audio.wav").string()},
      {"a folder in its place", dir.path(), "cannot create WAV file: " + dir.path().string()},
      {"full disk", full, "cannot reserve WAV header"},
  };
  for (const Case& c : cases) {
    poc::MeasurementRecorder recorder;
    poc::AudioConfiguration configuration;
    configuration.wavPath = c.path;
    poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "renderer_pcm_pipe");
    EXPECT_EQ(failureOf([&] { sink.openWav(); }), c.error) << c.name;
    // A failed open must leave no half-open file behind, so the finaliseWav that follows has
    // nothing to do and stores no error.
    EXPECT_FALSE(sink.wavOpen()) << c.name;
    sink.finaliseWav();
    EXPECT_EQ(sink.snapshot().error, "") << c.name << ": the failure was thrown, not stored";
  }
}

TEST(AudioBlockSinkWav, ADiskThatFillsUpKeepsTheBlocksWrittenBeforeWithAValidHeader) {
  auto disk = std::make_shared<Disk>();
  // That is 3,984 bytes. Two blocks end at 3,884, so the third finds room for 100 of its 1,920
  // bytes and comes back as a short write.
  disk->capacity = 44 + 2 * 1920 + 100;  // room for two blocks and part of a third
  poc::MeasurementRecorder recorder;
  poc::AudioBlockSink sink(quietConfiguration(), &recorder, kQpcFrequency, "renderer_pcm_pipe");
  // The sink owns the stream buffer, while the test keeps the disk and can change its capacity
  // later.
  sink.openWav(std::make_unique<DiskTarget>(disk));
  const auto block = constantBlock(0x0102, 0x0304);
  sink.consumeBlock(block, 480, 0, kT0);
  sink.consumeBlock(block, 480, 0, kT0);
  EXPECT_EQ(failureOf([&] { sink.consumeBlock(block, 480, 0, kT0); }),
            "writing captured WAV failed");
  // Space may come back (another file was deleted); the file must still not get a block that
  // starts in the middle of a frame.
  disk->capacity = std::numeric_limits<std::size_t>::max();
  // The failure sticks: with room available again the block is still refused, and the size check
  // below shows that not a byte was added.
  EXPECT_EQ(failureOf([&] { sink.consumeBlock(block, 480, 0, kT0); }),
            "writing captured WAV failed");
  EXPECT_EQ(disk->bytes.size(), 44u + 2 * 1920 + 100);
  sink.setError("writing captured WAV failed");  // what the source's thread stores
  sink.finaliseWav();
  EXPECT_FALSE(sink.wavOpen());
  EXPECT_EQ(disk->bytes.substr(0, 4), "RIFF");
  // The header says 3,840 bytes, so the 100 bytes of the broken third block stay in the file but
  // lie outside the audio a reader is told about.
  EXPECT_EQ(u32At(disk->bytes, 40), 2u * 1920) << "the header covers the whole blocks";
  EXPECT_EQ(u32At(disk->bytes, 4), 2u * 1920 + 36);
  // Two blocks of 480 frames. A block whose write fails must throw before it reaches the frame
  // counter.
  EXPECT_EQ(sink.snapshot().frames, 960u) << "the failed blocks are not counted";
}

TEST(AudioBlockSinkWav, AFailedFinaliseIsReportedUnlessAnErrorIsAlreadyStored) {
  // finaliseWav does not throw but stores its failure as the error text, and does so only if none
  // is stored yet, so that the first cause is not overwritten by a consequence.
  struct Case {
    const char* name;
    bool refuseSeek;
    bool refuseFlush;
    bool blockLost;  // a later block found the disk full, and no one stored that failure
    std::string earlierError;
    std::string error;
  };
  const Case cases[] = {
      {"seek refused", true, false, false, "", "writing captured WAV failed"},
      {"flush refused", false, true, false, "", "writing captured WAV failed"},
      {"earlier failure kept", true, false, false, "KESTOVA audio publish failed",
       "KESTOVA audio publish failed"},
      // A source that stops while the block fails ends its thread without storing the text; the
      // file then lacks audio, so it must not pass as good.
      {"unreported lost block", false, false, true, "", "writing captured WAV failed"},
      {"lost block already reported", false, false, true, "KESTOVA audio publish failed",
       "KESTOVA audio publish failed"},
      {"finalised cleanly", false, false, false, "", ""},
  };
  for (const Case& c : cases) {
    auto disk = std::make_shared<Disk>();
    poc::MeasurementRecorder recorder;
    poc::AudioBlockSink sink(quietConfiguration(), &recorder, kQpcFrequency, "process_loopback");
    sink.openWav(std::make_unique<DiskTarget>(disk));
    sink.consumeBlock(constantBlock(5, 6), 480, 0, kT0);
    if (c.blockLost) {
      // Leaves room for a part of the next block, so its write comes up short. The exception is
      // caught by the test and nothing is stored, which is the unreported case.
      disk->capacity = disk->bytes.size() + 100;
      EXPECT_EQ(failureOf([&] { sink.consumeBlock(constantBlock(5, 6), 480, 0, kT0); }),
                "writing captured WAV failed")
          << c.name;
    }
    disk->refuseSeek = c.refuseSeek;
    disk->refuseFlush = c.refuseFlush;
    if (!c.earlierError.empty()) {
      sink.setError(c.earlierError);
    }
    sink.finaliseWav();
    EXPECT_FALSE(sink.wavOpen()) << c.name;
    EXPECT_EQ(sink.snapshot().error, c.error) << c.name;
    // By now the file is closed, so neither the refused seek nor the refused flush can be met a
    // second time.
    sink.finaliseWav();
    EXPECT_EQ(sink.snapshot().error, c.error) << c.name << ": a second call does nothing";
  }
}

// Beside a live program (Input Adapter mode) the WAV is a diagnostic: a WAV that cannot be
// created, reserved or written is given up and reported once, with the file and the system's
// cause, and every block goes on to the publisher, the recorder and the counters.
TEST(AudioBlockSinkWav, BesideALiveProgramAFailingWavIsGivenUpAndTheAudioGoesOn) {
  struct Case {
    const char* name;
    // A function, because the temporary folder is created anew for each row and its path is not
    // known when the table is built.
    std::function<fs::path(const fs::path& dir)> path;  // the WAV path
    std::optional<std::size_t> capacity;                // a disk of this size instead of the file
    // Empty in the row whose text contains the path; the loop then builds the expected text once
    // the folder exists.
    std::string text;                                   // reported and kept for the documents
    // The system's error text, expected for the real file. The in-memory disk involves no system
    // call, so its rows expect an empty cause.
    std::string cause;
    std::uint32_t blocksInFile;  // the whole blocks the finalised file holds
  };
  const std::vector<Case> cases = {
      {"folder missing", [](const fs::path& dir) { return dir / "gone" / "audio.wav"; },
       std::nullopt, "", "No such file or directory", 0},
      {"no room for the header", [](const fs::path& dir) { return dir / "audio.wav"; },
       std::size_t{10}, "cannot reserve WAV header", "", 0},
      {"disk full after two blocks", [](const fs::path& dir) { return dir / "audio.wav"; },
       std::size_t{44 + 2 * 1920 + 100}, "writing captured WAV failed", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    poc::MeasurementRecorder recorder;
    poc::AudioConfiguration configuration;
    configuration.wavPath = c.path(dir.path());
    std::vector<poc::OutputFileFailure> reports;
    // Setting this callback changes how failures are handled. Without it, the tests above get
    // exceptions from openWav and consumeBlock; with it, neither may throw and the callback
    // receives the failure instead.
    configuration.onOutputFileFailed = [&](const poc::OutputFileFailure& failure) {
      reports.push_back(failure);
    };
    int published = 0;
    configuration.publish = [&](std::span<const std::int16_t>, std::uint32_t, std::int64_t) {
      ++published;
      return true;
    };
    poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "renderer_pcm_pipe");
    auto disk = std::make_shared<Disk>();
    if (c.capacity) {
      disk->capacity = *c.capacity;
      EXPECT_EQ(failureOf([&] { sink.openWav(std::make_unique<DiskTarget>(disk)); }), "");
    } else {
      EXPECT_EQ(failureOf([&] { sink.openWav(); }), "");
    }
    const auto block = constantBlock(0x0102, 0x0304);
    // In the last row two blocks fit, the third makes the sink give up the WAV, and the remaining
    // two must pass without trying the file again.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(failureOf([&] { sink.consumeBlock(block, 480, 0, kT0); }), "") << "block " << i;
    }
    // Checked before finaliseWav is called, so it was the failure itself that closed the file.
    EXPECT_FALSE(sink.wavOpen()) << "given up at once";
    EXPECT_EQ(published, 5);
    EXPECT_EQ(recorder.snapshotAudioBlocks().size(), 5u);
    EXPECT_EQ(sink.snapshot().frames, 5u * 480);

    const std::string text =
        c.text.empty() ? "cannot create WAV file: " + configuration.wavPath.string() : c.text;
    ASSERT_EQ(reports.size(), 1u) << "reported once";
    EXPECT_EQ(reports[0].file, configuration.wavPath);
    EXPECT_EQ(reports[0].text, text);
    EXPECT_EQ(reports[0].cause, c.cause);
    // The snapshot keeps the WAV's text for later reading, while sourceError stays empty, so the
    // two kinds of failure can be told apart.
    EXPECT_EQ(sink.snapshot().error, text);
    EXPECT_EQ(sink.sourceError(), "") << "not a failure of the source, which goes on";
    sink.finaliseWav();
    EXPECT_EQ(reports.size(), 1u);
    // The other rows hold no whole block, and the first one never writes to the in-memory disk at
    // all, so there is no header to read there.
    if (c.blocksInFile > 0) {
      EXPECT_EQ(u32At(disk->bytes, 40), c.blocksInFile * 1920u) << "the header fits the data";
    }
  }
}

// The frame counts would need gigabytes of zeros. The size check has to come first, so that a
// refused block costs no writing and leaves the file as it was.
TEST(AudioBlockSinkWav, DataBeyondFourGibibytesIsRefusedBeforeAnythingIsWritten) {
  auto disk = std::make_shared<Disk>();
  poc::MeasurementRecorder recorder;
  poc::AudioBlockSink sink(quietConfiguration(), &recorder, kQpcFrequency, "process_loopback");
  sink.openWav(std::make_unique<DiskTarget>(disk));
  sink.consumeBlock(constantBlock(1, 1), 480, 0, kT0);
  // 2^30 frames are 2^32 bytes: in 32 bits the size would wrap to 0 and pass.
  EXPECT_EQ(failureOf([&] { sink.consumeBlock({}, 0x4000'0000u, poc::kAudioBlockSilent, kT0); }),
            "WAV data exceeded 4 GiB");
  // The largest frame count a block can carry. Multiplied by 4 and added to the 1,920 bytes in
  // 32-bit arithmetic, it would wrap to 1,916 and look harmless.
  EXPECT_EQ(failureOf([&] { sink.consumeBlock({}, 0xFFFF'FFFFu, poc::kAudioBlockSilent, kT0); }),
            "WAV data exceeded 4 GiB");
  EXPECT_EQ(disk->bytes.size(), 44u + 1920u);
  sink.finaliseWav();
  // The refusals do not spoil the file: it is still finalised with the size of the one block it
  // holds.
  EXPECT_EQ(u32At(disk->bytes, 40), 1920u);
}

// The RIFF size is the data size plus 36 and must stay within 4,294,967,295. Data grows in steps
// of 4 bytes, so the largest allowed size is 4,294,967,256, which is 1,073,741,814 frames. At
// exactly that limit a block of 0 frames still passes, and a single frame more does not.
TEST(AudioBlockSinkWav, TheDataLimitKeepsBothHeaderSizeFieldsInRange) {
  struct Case {
    std::uint64_t dataBytes;
    std::uint32_t frames;
    bool overflows;
  };
  const Case cases[] = {
      {0, 1'073'741'814, false},              // 4,294,967,256 bytes: RIFF size 4,294,967,292
      {0, 1'073'741'815, true},               // RIFF size would be 4,294,967,296
      {4'294'967'252, 1, false},              // the last whole frame that fits
      {4'294'967'256, 1, true},
      {0, 0x4000'0000u, true},                // 2^32 bytes: 0 in 32-bit arithmetic
      {4'294'967'256, 0xFFFF'FFFFu, true},
      {4'294'967'256, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poc::wavDataWouldOverflow(c.dataBytes, c.frames), c.overflows)
        << c.dataBytes << " + " << c.frames << " frames";
  }
}

// The snapshot is taken after the file is closed, since results are read once the source has
// ended. Ten blocks are 4,800 frames, exactly one tone window, and half amplitude gives about
// -6.02 dB.
TEST(AudioBlockSinkLifecycle, SnapshotStaysReadableAfterTheSourceStopped) {
  TempDir dir;
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration;
  configuration.wavPath = dir.path() / "audio.wav";
  configuration.analysisTones = {1000.0};
  configuration.timelineOffsetMs = 68.0;
  poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "renderer_pcm_pipe");
  sink.openWav();
  for (std::uint64_t block = 0; block < 10; ++block) {
    sink.consumeBlock(sineBlock(1000.0, 16384.0, block * 480, 480), 480, 0, kT0);
    sink.countPacket(0);
  }
  sink.countConnection();
  sink.finaliseWav();
  const poc::AudioSinkSnapshot snapshot = sink.snapshot();
  EXPECT_EQ(snapshot.source, "renderer_pcm_pipe");
  EXPECT_EQ(snapshot.frames, 4800u);
  EXPECT_EQ(snapshot.packets, 10u);
  EXPECT_EQ(snapshot.connections, 1u);
  EXPECT_EQ(snapshot.timeline_offset_ms, 68.0);
  ASSERT_EQ(snapshot.tones.size(), 1u);
  EXPECT_NEAR(snapshot.tones[0].levelDbfs, -6.02, 0.05);
  EXPECT_EQ(readBytes(configuration.wavPath).size(), 44u + 4800u * 4);
}

// One thread feeds blocks while another takes snapshots, as when a status is read during a run.
// Nothing in the test synchronises the two, so the sink has to do that itself.
TEST(AudioBlockSinkLifecycle, SnapshotsWhileBlocksFlowSeeWholeBlocks) {
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration = quietConfiguration();
  configuration.analysisTones = {1000.0, 1500.0};
  poc::AudioBlockSink sink(configuration, &recorder, kQpcFrequency, "process_loopback");
  std::atomic<bool> done{false};
  std::thread source([&] {
    for (std::uint64_t block = 0; block < 500; ++block) {
      sink.consumeBlock(sineBlock(1000.0, 16384.0, block * 480, 480), 480, 0, kT0);
    }
    done.store(true);
  });
  while (!done.load()) {
    const poc::AudioSinkSnapshot snapshot = sink.snapshot();
    // Every block has 480 frames, so any other remainder would mean that a snapshot had seen a
    // block half counted.
    EXPECT_EQ(snapshot.frames % 480, 0u);
    ASSERT_EQ(snapshot.tones.size(), 2u);
  }
  // The total is read after the join, when no block can still be on its way.
  source.join();
  EXPECT_EQ(sink.snapshot().frames, 500u * 480);
}

}  // namespace
