// A client that stops in the middle of a renderer PCM record cannot hold the one-client pipe: the
// source drops it as a lost connection, says so once, and the real renderer (the host stand-in as
// a process) gets in and is heard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestova/common/text.hpp"
#include "kestova/common/time.hpp"
#include "kestova/input_adapter/audio_block_sink.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/input_adapter/renderer_pcm_pipe_source.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/process.hpp"
#include "renderer_pcm_records.hpp"

namespace {

namespace kp = kestova::platform;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::TempDir;
using poc::testing::Bytes;

// Generous: the machine may be loaded. The stalled client holds its end open far longer than
// this, so a renderer that gets in within it got in because the stalled client was dropped.
constexpr std::int64_t kPatienceMs = 20000;

std::string uniquePipeName(const std::string& label) {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\kestova-pcm-stall-" + std::to_string(kp::currentProcessId()) + "-" +
         std::to_string(++counter) + "-" + label;
}

// What the source handed on, seen from the test's thread.
struct Seen {
  std::mutex mutex;
  std::uint64_t published = 0;
  std::vector<std::uint64_t> disconnections;

  std::uint64_t publishedNow() {
    std::lock_guard lock(mutex);
    return published;
  }
  std::vector<std::uint64_t> disconnectionsNow() {
    std::lock_guard lock(mutex);
    return disconnections;
  }
};

TEST(RendererPcmStall, AClientStoppedInsideARecordIsDroppedAndTheRendererGetsIn) {
  const Bytes record = poc::testing::pcmRecord(480, 7);
  struct Row {
    const char* label;
    std::size_t bytes;  // how much of a record the stalled client sends
  };
  const Row rows[] = {
      {"inside the magic", 2},
      {"inside the header", 30},
      {"inside the payload", 64 + 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    Seen seen;
    poc::MeasurementRecorder recorder;
    poc::AudioConfiguration config;
    const std::string pipe = uniquePipeName("stall");
    config.pipeName = poc::toUtf16Lenient(pipe);
    config.wavPath = dir.path() / "audio-48k-stereo-s16.wav";
    config.publish = [&seen](std::span<const std::int16_t>, std::uint32_t, std::int64_t) {
      std::lock_guard lock(seen.mutex);
      ++seen.published;
      return true;
    };
    config.onClientDisconnected = [&seen](std::uint64_t number) {
      std::lock_guard lock(seen.mutex);
      seen.disconnections.push_back(number);
    };
    poc::RendererPcmPipeSource source(config, &recorder, poc::queryPerformanceFrequency());
    testing::internal::CaptureStderr();
    source.start();

    std::uint32_t code = 0;
    std::optional<kp::PipeConnection> stalled = kp::connectPipe(pipe, &code);
    ASSERT_TRUE(stalled) << "connect failed with " << code;
    ASSERT_TRUE(stalled->write(std::span(record.data(), row.bytes), -1, kPatienceMs).ok());
    ASSERT_TRUE(eventually([&] { return source.snapshot().connections == 1; }, kPatienceMs));
    const std::int64_t stalledAtNs = kp::nowNs();

    // The renderer arrives while the stalled client holds the pipe: busy, it waits for it.
    ChildProcess renderer("talovin2-host-stand-in", {"--renderer-pcm", "--pipe-name", pipe},
                          dir.path(), "renderer");
    ASSERT_TRUE(renderer.waitForOutput("pcm connected=1 ", kPatienceMs))
        << renderer.standardOutput() << renderer.standardError();
    const std::int64_t inAfterMs = (kp::nowNs() - stalledAtNs) / 1'000'000;
    ASSERT_TRUE(eventually([&] { return seen.publishedNow() >= 10; }, kPatienceMs));
    // The requirement is 3 s; the bound here only has to tell a drop from a client that left by
    // itself (it never does here).
    EXPECT_LT(inAfterMs, kPatienceMs) << "the renderer got in " << inAfterMs << " ms after";

    // The stalled client was dropped by the server, not by itself: its end reads the close.
    std::byte byte{};
    EXPECT_EQ(stalled->read(std::span(&byte, 1), -1, kPatienceMs).status,
              kp::PipeIoResult::Status::ended);
    const poc::AudioSinkSnapshot stats = source.snapshot();
    EXPECT_EQ(stats.stalled_connections, 1u);
    EXPECT_EQ(stats.connections, 2u);
    EXPECT_EQ(stats.error, "");
    // Its end is an ordinary client end for the rest of the adapter (a new input follows).
    EXPECT_EQ(seen.disconnectionsNow(), std::vector<std::uint64_t>{1});

    renderer.signal(kp::Process::Signal::interrupt);
    EXPECT_EQ(renderer.waitForExit(kPatienceMs), 0) << renderer.standardError();
    source.stop();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors,
              "renderer audio pipe: client 1 stopped inside a record for 2 s; dropped as a lost "
              "connection\n");
  }
}

}  // namespace
