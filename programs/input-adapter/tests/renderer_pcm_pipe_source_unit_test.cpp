// The renderer PCM pipe source over real local pipes in this process: records into the sink and
// the WAV file, continuity across gaps and reconnections, clients that leave at once, a second
// server on the name, a second client, stops at every wait, the configuration check and failures
// of the server thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestova/common/hresult.hpp"
#include "kestova/common/text.hpp"
#include "kestova/common/time.hpp"
#include "kestova/input_adapter/audio_block_sink.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/renderer_pcm_pipe_source.hpp"
#include "kestova/input_adapter/renderer_pcm_stream.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/process.hpp"
#include "renderer_pcm_records.hpp"
#include "pipe_sockets.hpp"

namespace kp = kestova::platform;
using kestova::testing::TempDir;
using poc::RendererPcmPipeSource;
using poc::testing::Bytes;
using poc::testing::pcmHeader;
using poc::testing::pcmRecord;

namespace {

constexpr auto kPatience = std::chrono::seconds(30);  // generous: CI may be loaded

// The process id keeps test processes that run side by side apart, and the counter keeps the names
// within one process apart, so two rigs with the same label never meet on one pipe. The label is
// only there to be read.
std::u16string uniqueName(const std::string& label) {
  static std::atomic<int> counter{0};
  return poc::toUtf16Lenient("\\\\.\\pipe\\kestova-pcm-source-" +
                             std::to_string(kp::currentProcessId()) + "-" +
                             std::to_string(++counter) + "-" + label);
}

// What the source told its callbacks, with waits on it.
class Observed {
 public:
  // Counts a block even when it is about to be refused, so published() tells how often the source
  // called, not how often it was told yes. The counters and the answer share one mutex because the
  // test thread reads them while the source calls in.
  bool publish(std::uint32_t frames) {
    std::lock_guard lock(mutex_);
    ++published_;
    publishedFrames_ += frames;
    changed_.notify_all();
    return publishResult_;
  }
  void disconnected(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    disconnections_.push_back(number);
    changed_.notify_all();
  }
  // There is no way back: once set, every later publish returns false for the life of this object.
  // Set it before the source starts so that the first record already meets the refusal.
  void refusePublishing() {
    std::lock_guard lock(mutex_);
    publishResult_ = false;
  }
  // The count is a total since construction, not since the last wait, so a test asks for 1, then
  // 2, then 3. The predicate also covers blocks that came before the call. Returns false when the
  // patience runs out.
  bool waitForPublished(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return published_ >= count; });
  }
  // A cumulative total like waitForPublished: the second client of a test is awaited with 2.
  bool waitForDisconnections(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return disconnections_.size() >= count; });
  }
  std::vector<std::uint64_t> disconnections() const {
    std::lock_guard lock(mutex_);
    return disconnections_;
  }
  std::uint64_t published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t published_ = 0;
  std::uint64_t publishedFrames_ = 0;
  std::vector<std::uint64_t> disconnections_;
  bool publishResult_ = true;
};

// Polls a state of the source that no callback announces (a connection taken, an error stored).
bool eventually(const std::function<bool()>& condition) {
  // The condition is tested before the deadline on every round, so a state that already holds
  // returns without sleeping. The steady clock keeps the limit right when the wall clock is
  // changed.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    kp::sleepForMs(2);
  }
  return true;
}

// The callbacks in config capture this, so a rig must stay where it was built and must outlive the
// source made from it. Tests declare the rig first and the source after it, which destroys them in
// the right order.
struct PipeSourceRig {
  TempDir dir;
  poc::MeasurementRecorder recorder;
  Observed observed;
  poc::AudioConfiguration config;

  explicit PipeSourceRig(const std::string& label) {
    config.pipeName = uniqueName(label);
    config.wavPath = dir.path() / "audio-48k-stereo-s16.wav";
    config.publish = [this](std::span<const std::int16_t>, std::uint32_t frames, std::int64_t) {
      return observed.publish(frames);
    };
    config.onClientDisconnected = [this](std::uint64_t number) { observed.disconnected(number); };
  }
  std::string name() const { return poc::toUtf8(config.pipeName); }
  // Builds the source but does not start it, so a test can still change config before this call.
  // The source gets a pointer to the rig's own recorder. Only the failure test passes a bound
  // other than the default.
  std::unique_ptr<RendererPcmPipeSource> source(
      std::size_t pendingBound = poc::kRendererPcmPendingBound) {
    return std::make_unique<RendererPcmPipeSource>(config, &recorder,
                                                   poc::queryPerformanceFrequency(), pendingBound);
  }
  // Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, so
  // callers assert the size before they index into it. The tests call this after stop().
  Bytes wav() const {
    std::ifstream in(config.wavPath, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    Bytes out(bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    return out;
  }
};

// Connects as a renderer does: waits while the server is still busy with the previous client.
kp::PipeConnection connectClient(const std::string& name) {
  // Only "busy" is worth another try; any other code fails the test at once. The result of the
  // wait is not looked at, because the next connect decides anyway: the pipe may have been taken
  // again in between, or the wait may have run out.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::uint32_t code = 0;
    std::optional<kp::PipeConnection> connection = kp::connectPipe(name, &code);
    if (connection) {
      return std::move(*connection);
    }
    if (code != kp::kErrorPipeBusy) {
      ADD_FAILURE() << "connect failed with " << code;
      return {};
    }
    kp::waitForPipe(name, 10'000);
  }
  ADD_FAILURE() << "the server stayed busy";
  return {};
}

void writeAll(kp::PipeConnection& connection, const Bytes& bytes) {
  // The ASSERT below leaves only this helper, not the calling test, which goes on to its own
  // checks after a failed write.
  const kp::PipeIoResult result = connection.write(bytes, -1, 30'000);
  ASSERT_TRUE(result.ok()) << "write status " << static_cast<int>(result.status) << " error "
                           << result.error;
}

// Puts the value together byte by byte, so the byte order of the host does not matter: 00 EE 02 00
// gives 0x0002EE00, which is 192,000. There is no range check; callers assert the size of the file
// first.
std::uint32_t le32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::int16_t wavSample(const Bytes& wav, std::size_t index) {
  // Skips the 44 header bytes, then two bytes per sample. The index counts single samples, left
  // and right in turn, not frames: index 960 is byte 1964, the first left sample of the second
  // 480-frame record.
  const std::size_t at = 44 + index * 2;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(wav[at]) |
                                   (static_cast<std::uint16_t>(wav[at + 1]) << 8));
}

TEST(RendererPcmPipeSource, RecordsReachTheSinkTheRecorderAndTheWav) {
  PipeSourceRig rig("stream");
  rig.config.timelineOffsetMs = 68.0;
  auto source = rig.source();
  source->start();

  // The first record carries the values whose conversion is easy to get wrong.
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {std::numeric_limits<float>::quiet_NaN(),
                                      inf, -inf, 2.0f, -2.0f, 0.5f, -0.5f, 1.0f, -1.0f};
  // NaN and both infinities become silence, and values beyond full scale are held at the ends. The
  // other numbers fit a scale of 32768: 0.5 gives 16384, while 1.0 would give 32768 and is held at
  // 32767.
  const std::vector<std::int16_t> specialS16 = {0, 0, 0, 32767, -32768, 16384, -16384, 32767,
                                                -32768};
  Bytes stream;
  // Each record is 3904 bytes with 480 frames, so the stream is 390,400 bytes and one second of
  // audio. The special values replace only the first nine samples of record 0; the rest of its
  // payload is generated.
  for (std::uint64_t sequence = 0; sequence < 100; ++sequence) {
    const Bytes record = pcmRecord(pcmHeader(480, sequence), sequence == 0 ? special
                                                                           : std::vector<float>{});
    stream.insert(stream.end(), record.begin(), record.end());
  }
  const std::int64_t before = poc::readQpc100ns(poc::queryPerformanceFrequency());
  {
    kp::PipeConnection client = connectClient(rig.name());
    // Irregular writes that cut records and magics anywhere, arriving at uneven times.
    std::size_t at = 0;
    // The pieces run 1, 8, 57, 400, 2801, 9635 and so on, so the writes are 13, 104, 741, 5200
    // bytes and more, from a fraction of a header to many records at once. The added 1 keeps a
    // piece from being zero, which would stop the loop from advancing; the minimum trims the last
    // write.
    for (std::size_t piece = 1; at < stream.size(); piece = piece * 7 % 9973 + 1) {
      const std::size_t n = std::min(piece * 13, stream.size() - at);
      writeAll(client, Bytes(stream.begin() + static_cast<long>(at),
                             stream.begin() + static_cast<long>(at + n)));
      at += n;
      if (piece % 5 == 0) {
        kp::sleepForMs(1);
      }
    }
  }
  // The client closed at the end of the block above. Its disconnection is reported after its
  // records were taken in, so the counts read below are final.
  ASSERT_TRUE(rig.observed.waitForDisconnections(1));
  const std::int64_t after = poc::readQpc100ns(poc::queryPerformanceFrequency());

  const poc::AudioSinkSnapshot stats = source->snapshot();
  EXPECT_EQ(stats.source, "renderer_pcm_pipe");
  EXPECT_EQ(stats.packets, 100u);
  EXPECT_EQ(stats.frames, 48000u);
  EXPECT_EQ(stats.connections, 1u);
  EXPECT_EQ(stats.discontinuities, 0u);
  EXPECT_EQ(stats.producer_dropped_frames, 0u);
  EXPECT_EQ(stats.error, "");
  EXPECT_EQ(rig.observed.published(), 100u);
  EXPECT_EQ(rig.observed.disconnections(), std::vector<std::uint64_t>{1});

  // Block times follow the renderer's clock exactly: 10 ms apart, the first one duration before
  // its arrival, plus the 68 ms offset.
  const std::vector<poc::AudioBlockRecord> blocks = rig.recorder.snapshotAudioBlocks();
  ASSERT_EQ(blocks.size(), 100u);
  // Times are in units of 100 ns: 480 frames at 48 kHz last 10 ms, or 100,000, and the 68 ms
  // offset is 680,000. The arrival is only known to lie between the two clock readings taken
  // around the connection, hence a range instead of one value.
  EXPECT_GE(blocks[0].qpc_100ns, before - 100'000 + 680'000);
  EXPECT_LE(blocks[0].qpc_100ns, after - 100'000 + 680'000);
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].qpc_100ns - blocks[i - 1].qpc_100ns, 100'000) << i;
    EXPECT_EQ(blocks[i].flags, 0u) << i;
  }

  source->stop();
  const Bytes wav = rig.wav();
  // 48,000 frames of two channels with two bytes each make 192,000 data bytes. The field at byte 4
  // counts everything after itself, 36 header bytes plus the data, and the field at byte 40 counts
  // the data alone.
  ASSERT_EQ(wav.size(), 44u + 192'000u);
  EXPECT_EQ(le32(wav, 4), 192'036u);
  EXPECT_EQ(le32(wav, 40), 192'000u);
  for (std::size_t i = 0; i < specialS16.size(); ++i) {
    EXPECT_EQ(wavSample(wav, i), specialS16[i]) << "special sample " << i;
  }
  // Looks into records 1, 34 and 67 at samples 0, 317, 634 and 951, so both channels are covered.
  // Record 0 is left out because its start holds the special values. Samples differ between
  // records and positions, so a shifted payload would show.
  for (std::uint64_t sequence = 1; sequence < 100; sequence += 33) {
    for (std::size_t i = 0; i < 960; i += 317) {
      EXPECT_EQ(wavSample(wav, sequence * 960 + i),
                poc::rendererPcmSampleToS16(poc::testing::pcmSample(sequence, i)))
          << "record " << sequence << " sample " << i;
    }
  }
}

TEST(RendererPcmPipeSource, GapsDropsAndReconnectionsFlagTheirBlockOnly) {
  PipeSourceRig rig("continuity");
  auto source = rig.source();
  source->start();
  // One record as sent, with the flags its block must carry; 1 stands for a discontinuity, 0 for
  // none.
  struct Step {
    std::uint64_t sequence;
    std::uint64_t position;
    std::uint32_t dropped;
    std::uint32_t flags;
  };
  // Each cause appears alone. Sequence 3 follows 1 although its position 960 is the expected one.
  // Sequence 5 is in order, but its position is 5000 where 1440 + 480 = 1920 was due. Sequence 6
  // fits in both and only reports 7 dropped frames. The unflagged record after each shows that the
  // source carries on from the new place.
  const std::vector<std::vector<Step>> connections = {
      {{0, 0, 0, 0}, {1, 480, 0, 0}, {3, 960, 0, 1}, {4, 1440, 0, 0}, {5, 5000, 0, 1},
       {6, 5480, 7, 1}, {7, 5960, 0, 0}},
      // The renderer reconnects and carries on as if nothing happened: flagged all the same.
      {{8, 6440, 0, 1}, {9, 6920, 0, 0}},
  };
  std::vector<std::uint32_t> expectedFlags;
  for (std::size_t c = 0; c < connections.size(); ++c) {
    kp::PipeConnection client = connectClient(rig.name());
    for (const Step& step : connections[c]) {
      poc::RendererPcmFrameHeader header = pcmHeader(480, step.sequence);
      header.samplePosition = step.position;
      header.producerDroppedFrames = step.dropped;
      writeAll(client, pcmRecord(header));
      expectedFlags.push_back(step.flags);
    }
    client.close();
    // Waiting here keeps the two connections apart, so the blocks are recorded in the order in
    // which the expected flags were collected.
    ASSERT_TRUE(rig.observed.waitForDisconnections(c + 1));
  }
  std::vector<std::uint32_t> flags;
  for (const poc::AudioBlockRecord& block : rig.recorder.snapshotAudioBlocks()) {
    flags.push_back(block.flags);
  }
  EXPECT_EQ(flags, expectedFlags);
  const poc::AudioSinkSnapshot stats = source->snapshot();
  // Three flagged blocks in the first connection and the first block of the second one make four.
  // The seven packets of the first and two of the second make nine.
  EXPECT_EQ(stats.discontinuities, 4u);
  EXPECT_EQ(stats.producer_dropped_frames, 7u);
  EXPECT_EQ(stats.connections, 2u);
  EXPECT_EQ(stats.packets, 9u);
  EXPECT_EQ(rig.observed.disconnections(), (std::vector<std::uint64_t>{1, 2}));
  source->stop();
}

TEST(RendererPcmPipeSource, ClientsThatLeaveAtOnceAreOrdinaryConnections) {
  // A renderer that opens the pipe and closes it before the server looked must not end the
  // server: it is an empty connection like any other.
  PipeSourceRig rig("leave-at-once");
  auto source = rig.source();
  source->start();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 1; i <= 100; ++i) {
    { kp::PipeConnection client = connectClient(rig.name()); }
    // The wait before the next connect makes sure that every client was counted, so client i gets
    // the number i, starting from 1.
    ASSERT_TRUE(rig.observed.waitForDisconnections(i)) << "client " << i;
    expected.push_back(i);
  }
  EXPECT_EQ(rig.observed.disconnections(), expected);
  EXPECT_EQ(source->snapshot().connections, 100u);
  EXPECT_EQ(source->errorText(), "");
  EXPECT_EQ(rig.observed.published(), 0u);

  kp::PipeConnection client = connectClient(rig.name());
  writeAll(client, pcmRecord(480, 0));
  // The block is recorded after it was published.
  ASSERT_TRUE(eventually([&] { return rig.recorder.snapshotAudioBlocks().size() == 1; }));
  // The first block after 100 empty connections is a reconnection's first block.
  EXPECT_EQ(rig.recorder.snapshotAudioBlocks()[0].flags, poc::kAudioBlockDiscontinuity);
  source->stop();
  EXPECT_EQ(source->snapshot().connections, 101u);
}

TEST(RendererPcmPipeSource, AClientSilentBetweenRecordsKeepsThePipe) {
  // A renderer that pauses (its mix stopped) stays connected however long the pause: only a
  // record that has started must come whole in time. Foreign bytes that cannot begin a record
  // start nothing either.
  PipeSourceRig rig("silent");
  auto source = rig.source();
  source->start();
  kp::PipeConnection client = connectClient(rig.name());
  Bytes first = pcmRecord(480, 0);
  const Bytes foreign = {std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
  // The foreign bytes travel in the same write as the whole record, so they are what the source
  // has left over when the long silence begins.
  first.insert(first.end(), foreign.begin(), foreign.end());
  writeAll(client, first);
  ASSERT_TRUE(rig.observed.waitForPublished(1));
  // Longer than a started record may take.
  kp::sleepForMs(3000);
  writeAll(client, pcmRecord(480, 1));
  ASSERT_TRUE(rig.observed.waitForPublished(2));
  const poc::AudioSinkSnapshot stats = source->snapshot();
  EXPECT_EQ(stats.connections, 1u);
  // This would be 1 if the three foreign bytes had been taken for the start of a record: such a
  // client is dropped after 2 s, and the pause lasted 3 s.
  EXPECT_EQ(stats.stalled_connections, 0u);
  EXPECT_EQ(rig.observed.disconnections(), std::vector<std::uint64_t>{});
  source->stop();
}

TEST(RendererPcmPipeSource, ASecondServerOnTheNameFailsToStartAndTheFirstStreamsOn) {
  PipeSourceRig rig("second-server");
  auto first = rig.source();
  first->start();

  TempDir otherDir;
  // The copy keeps the pipe name, which is the point of the test, but needs its own WAV path so
  // that the second source does not write to the file the first one is using.
  poc::AudioConfiguration otherConfig = rig.config;
  otherConfig.wavPath = otherDir.path() / "other.wav";
  poc::MeasurementRecorder otherRecorder;
  RendererPcmPipeSource second(otherConfig, &otherRecorder, poc::queryPerformanceFrequency());
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Not "already running": a failed start leaves the source stopped.
    try {
      second.start();
      ADD_FAILURE() << "the second server started";
    } catch (const poc::HResultError& error) {
      // This is Win32 error 231 (0xE7, pipe busy) wrapped as an HRESULT: 0x80070000 with the code
      // in the low 16 bits.
      EXPECT_EQ(static_cast<std::uint32_t>(error.hr), 0x800700E7u);
      // Searching backwards from position 0 is a test for "starts with", so whatever follows the
      // HRESULT in the message is left open.
      EXPECT_EQ(std::string(error.what()).rfind("CreateNamedPipeW failed (HRESULT 0x800700E7)", 0),
                0u)
          << error.what();
      EXPECT_EQ(second.errorText(), error.what());
    }
  }
  // Its WAV file was finalised, empty.
  EXPECT_EQ(std::filesystem::file_size(otherConfig.wavPath), 44u);
  second.stop();

  kp::PipeConnection client = connectClient(rig.name());
  for (std::uint64_t sequence = 0; sequence < 3; ++sequence) {
    writeAll(client, pcmRecord(480, sequence));
  }
  ASSERT_TRUE(rig.observed.waitForPublished(3));
  EXPECT_EQ(first->errorText(), "");
  first->stop();
}

TEST(RendererPcmPipeSource, ASecondClientIsRefusedBusyWhileOneStreams) {
  PipeSourceRig rig("second-client");
  auto source = rig.source();
  source->start();
  kp::PipeConnection client = connectClient(rig.name());
  writeAll(client, pcmRecord(480, 0));
  ASSERT_TRUE(rig.observed.waitForPublished(1));

  std::uint32_t code = 0;
  // Calls connectPipe directly, because connectClient would wait for as long as the pipe is busy
  // and hide the code this test is after.
  EXPECT_FALSE(kp::connectPipe(rig.name(), &code).has_value());
  EXPECT_EQ(code, kp::kErrorPipeBusy);

  writeAll(client, pcmRecord(480, 1));
  ASSERT_TRUE(rig.observed.waitForPublished(2));
  EXPECT_EQ(source->snapshot().connections, 1u);
  // The refused client leaves no mark: it is not counted as a connection, and the record after it
  // still follows on from the first.
  EXPECT_EQ(source->snapshot().discontinuities, 0u);
  client.close();
  ASSERT_TRUE(rig.observed.waitForDisconnections(1));
  // Once the first has gone, the next is served.
  kp::PipeConnection next = connectClient(rig.name());
  writeAll(next, pcmRecord(480, 2));
  ASSERT_TRUE(rig.observed.waitForPublished(3));
  source->stop();
}

TEST(RendererPcmPipeSource, StartWhileRunningIsRefused) {
  PipeSourceRig rig("twice");
  auto source = rig.source();
  source->start();
  try {
    source->start();
    ADD_FAILURE() << "a second start succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "renderer audio pipe already running");
  }
  // The refused start must leave the running server as it was, so a client can still connect and
  // be heard.
  kp::PipeConnection client = connectClient(rig.name());
  writeAll(client, pcmRecord(480, 0));
  EXPECT_TRUE(rig.observed.waitForPublished(1));
  source->stop();
  source->stop();  // harmless
}

TEST(RendererPcmPipeSource, StopEndsEveryWaitAndReleasesTheName) {
  struct Case {
    const char* what;
    // Brings the source into the wait to be ended. It returns the client still open, so that the
    // wait is ended by stop() and not by a client that left, or nothing where no client takes
    // part.
    std::function<std::optional<kp::PipeConnection>(PipeSourceRig&, RendererPcmPipeSource&)> before;
  };
  const std::vector<Case> cases = {
      {"waiting for a client",
       [](PipeSourceRig&, RendererPcmPipeSource&) { return std::optional<kp::PipeConnection>(); }},
      {"reading a silent client",
       [](PipeSourceRig& rig, RendererPcmPipeSource& source) {
         std::optional<kp::PipeConnection> client = connectClient(rig.name());
         EXPECT_TRUE(eventually([&] { return source.snapshot().connections == 1; }));
         return client;
       }},
      {"in the middle of a record",
       [](PipeSourceRig& rig, RendererPcmPipeSource& source) {
         std::optional<kp::PipeConnection> client = connectClient(rig.name());
         const Bytes one = pcmRecord(480, 0);
         // 1000 of 3904 bytes: the 64-byte header is whole and 936 bytes of the payload follow, so
         // the source is left waiting for the rest.
         writeAll(*client, Bytes(one.begin(), one.begin() + 1000));
         EXPECT_TRUE(eventually([&] { return source.snapshot().connections == 1; }));
         return client;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipeSourceRig rig("stop");
    auto source = rig.source();
    source->start();
    EXPECT_EQ(kestova::test::socketsAt(rig.name()), 1);
    std::optional<kp::PipeConnection> client = c.before(rig, *source);
    source->stop();
    EXPECT_EQ(kestova::test::socketsAt(rig.name()), 0);
    // A stop is no client disconnection, and no failure.
    EXPECT_TRUE(rig.observed.disconnections().empty());
    EXPECT_EQ(source->errorText(), "");
    if (client) {
      std::byte byte{};
      // The server sends nothing to its clients here, so this read can end well only because the
      // server closed its side.
      const kp::PipeIoResult read = client->read(std::span<std::byte>(&byte, 1), -1, 30'000);
      EXPECT_EQ(read.status, kp::PipeIoResult::Status::ended);
      client->close();
    }
    // And the source starts again.
    source->start();
    kp::PipeConnection next = connectClient(rig.name());
    writeAll(next, pcmRecord(480, 0));
    // One is enough here because nothing was published before the stop: none of the cases sends a
    // whole record.
    EXPECT_TRUE(rig.observed.waitForPublished(1));
    source->stop();
    EXPECT_EQ(kestova::test::socketsAt(rig.name()), 0);
  }
}

TEST(RendererPcmPipeSource, TheLargestRecordPassesTheBound) {
  PipeSourceRig rig("largest");
  auto source = rig.source();
  source->start();
  kp::PipeConnection client = connectClient(rig.name());
  writeAll(client, pcmRecord(48000, 0));
  // A record of 48,000 frames is 384,000 payload bytes plus the 64-byte header. The second one
  // shows that the first was cleared from the buffer and did not count against the bound.
  writeAll(client, pcmRecord(48000, 1));
  // Frames are counted after the block was published.
  EXPECT_TRUE(eventually([&] { return source->snapshot().frames == 96000u; }));
  EXPECT_EQ(source->errorText(), "");
  source->stop();
}

TEST(RendererPcmPipeSource, ConstructorRefusesWhatCannotServe) {
  poc::MeasurementRecorder recorder;
  const std::int64_t frequency = poc::queryPerformanceFrequency();
  const std::u16string prefix = u"\\\\.\\pipe\\";
  struct Case {
    const char* what;
    std::u16string name;
    bool withRecorder;
    std::int64_t frequency;
    bool valid;
  };
  // The prefix has 9 units, so one more gives the shortest valid name of 10, and 231 more reach
  // the limit of 240. The name with the NUL passes its length, since the string would otherwise
  // end at the NUL. The surrogate literal is split because the b would be read as another hex
  // digit.
  const std::vector<Case> cases = {
      {"10 units", prefix + u"a", true, frequency, true},
      {"240 units", prefix + std::u16string(231, u'n'), true, frequency, true},
      {"241 units", prefix + std::u16string(232, u'n'), true, frequency, false},
      {"the prefix alone", prefix, true, frequency, false},
      {"empty", u"", true, frequency, false},
      {"slashes", u"//./pipe/x", true, frequency, false},
      {"no prefix", u"talovin2-kestova-audio-v1", true, frequency, false},
      {"a NUL in the name", prefix + std::u16string(u"a\0b", 3), true, frequency, false},
      {"an unpaired surrogate", prefix + u"a\xD800" + u"b", true, frequency, false},
      {"no recorder", prefix + u"a", false, frequency, false},
      {"no clock", prefix + u"a", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    poc::AudioConfiguration config;
    config.pipeName = c.name;
    config.wavPath = dir.path() / "audio.wav";
    if (!c.valid) {
      try {
        // The refusal must come from the constructor itself; start() is never reached. Every case
        // gets the same exception type and text, whichever part of the configuration is wrong.
        RendererPcmPipeSource source(config, c.withRecorder ? &recorder : nullptr, c.frequency);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "invalid renderer audio pipe configuration");
      }
      continue;
    }
    // A valid name serves, the longest one too (its address is shortened by the pipe layer).
    config.pipeName += poc::toUtf16Lenient(std::to_string(kp::currentProcessId()));
    // The process id added above sets the short name apart from that of other processes. For the
    // 240-unit name the digits are cut off again, so that it stays at the limit.
    config.pipeName.resize(std::min<std::size_t>(config.pipeName.size(), 240));
    RendererPcmPipeSource source(config, &recorder, c.frequency);
    source.start();
    kp::PipeConnection client = connectClient(poc::toUtf8(config.pipeName));
    EXPECT_TRUE(client.valid());
    source.stop();
  }
}

TEST(RendererPcmPipeSource, AFailingServerThreadKeepsItsTextAndReleasesTheName) {
  struct Case {
    const char* what;
    std::size_t pendingBound;
    bool refusePublishing;
    Bytes bytes;
    std::string error;
    // The data bytes the WAV file must hold after the failure.
    std::uint64_t wavDataBytes;
  };
  const Bytes record = pcmRecord(480, 0);  // 3904 bytes
  // One byte over the lowered bound of 1000 is still an unfinished record, so nothing reaches the
  // file. The refused record is whole, and its 480 frames of four bytes, 1920 in all, are in the
  // file even though the publisher said no.
  const std::vector<Case> cases = {
      // Real records cannot exceed the bound (one waiting record is at most 384,063 bytes), so a
      // lowered bound shows what the server does when it is exceeded.
      {"bounded buffer", 1000, false, Bytes(record.begin(), record.begin() + 1001),
       "renderer audio pipe parser exceeded bounded buffer", 0},
      {"publisher refuses", poc::kRendererPcmPendingBound, true, record,
       "KESTOVA audio publish failed", 1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipeSourceRig rig("failure");
    if (c.refusePublishing) {
      rig.observed.refusePublishing();
    }
    auto source = rig.source(c.pendingBound);
    source->start();
    {
      kp::PipeConnection client = connectClient(rig.name());
      client.write(c.bytes, -1, 30'000);  // the server may be gone before all of it is read
      // The client is still connected at this point, so the error comes from the server's own
      // failure and not from a client that left.
      ASSERT_TRUE(eventually([&] { return !source->errorText().empty(); }));
    }
    EXPECT_EQ(source->errorText(), c.error);
    // The server has gone: a renderer finds no server instead of one that never reads.
    ASSERT_TRUE(eventually([&] { return kestova::test::socketsAt(rig.name()) == 0; }));
    std::uint32_t code = 0;
    EXPECT_FALSE(kp::connectPipe(rig.name(), &code).has_value());
    // Not found, where a server still holding the name would answer busy or let the client in.
    EXPECT_EQ(code, kp::kErrorFileNotFound);
    // The failed server did not report its client as gone: that callback is for clients that end
    // by themselves or are dropped.
    EXPECT_TRUE(rig.observed.disconnections().empty());

    source->stop();
    const Bytes wav = rig.wav();
    ASSERT_EQ(wav.size(), 44u + c.wavDataBytes);
    EXPECT_EQ(le32(wav, 40), c.wavDataBytes);
    EXPECT_EQ(source->errorText(), c.error);  // readable after stop

    // The ended thread is joined: the source starts and serves again.
    source->start();
    kp::PipeConnection client = connectClient(rig.name());
    EXPECT_TRUE(client.valid());
    source->stop();
  }
}

}  // namespace
