// The window's stop is bounded whatever its sound server does: the program plays a tone to a
// private PulseAudio, the server is left alone, paused (SIGSTOP) or killed while the sound plays,
// and then the route ends or the window is asked to close. The window ends each time, and a stop
// that had to give up on a stuck stage says so and leaves the stacks of its threads in its log.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"
#include "route_server.hpp"

namespace media_poc {
namespace {

using Json = nlohmann::ordered_json;
using kestova::platform::Process;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::TempDir;

// The window stops within 2 s of the end of stream or the close request; a loaded 2-core machine
// (and a sanitizer build) may take far longer to start a process and tear it down, so the test
// only tells a bounded stop from one that hangs.
constexpr std::int64_t kEndBoundMs = 30'000;

enum class Server { answering, paused, killed };
enum class Trigger { endOfStream, closeRequest };

struct Case {
  const char* label;
  Server server;
};

constexpr Case kCases[] = {
    {"server answering", Server::answering},
    {"server paused", Server::paused},
    {"server killed", Server::killed},
};

std::uint64_t windowOf(const std::string& display, int pid) {
  for (const auto& w : kestova::platform::listTopLevelWindows(display).windows) {
    if (w.processId == static_cast<std::uint32_t>(pid) && w.title.ends_with(" - connected")) {
      return w.id;
    }
  }
  return 0;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

void runCase(const Case& c, Trigger trigger) {
  SCOPED_TRACE(c.label);
  auto& xvfb = kestova::testing::sharedXvfb();
  kestova::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.running()) << pulse.error();
  kestova::testing::MonitorRecording recording(pulse);
  ASSERT_TRUE(recording.running()) << recording.error();
  TempDir dir;
  testing::ScriptedRouteServer server;
  // Two seconds of picture and tone, then the route waits for the test; the end of stream or a
  // held connection follows.
  testing::RouteScript script;
  script.barrier(1).paceFrom().media(48, 0, false, true).gate();
  if (trigger == Trigger::endOfStream) {
    script.eof();
  } else {
    script.hold();
  }
  server.play(std::move(script));
  ChildProcess sink("kestova-output-window",
                    {"--endpoint", server.endpoint(), "--name", "w1", "--audio-output", "wasapi",
                     "--summary-path", dir / "s.json"},
                    dir.path(), "sink",
                    {{"DISPLAY", xvfb.display()}, {"PULSE_SERVER", pulse.server()}});
  ASSERT_TRUE(sink.started());

  // The sound plays on the server before anything happens to it.
  std::uint64_t window = 0;
  ASSERT_TRUE(
      eventually([&] { return (window = windowOf(xvfb.display(), sink.pid())) != 0; }, 30000))
      << sink.hangReport();
  ASSERT_TRUE(
      eventually([&] { return kestova::testing::peakAmplitude(recording.samples()) > 100; }, 30000))
      << sink.hangReport();
  ASSERT_TRUE(server.waitAtGate(30000));
  if (c.server == Server::paused) {
    ASSERT_TRUE(pulse.signal(Process::Signal::pause));
  } else if (c.server == Server::killed) {
    ASSERT_TRUE(pulse.signal(Process::Signal::kill));
  }

  const std::int64_t asked = kestova::platform::nowNs();
  if (trigger == Trigger::endOfStream) {
    server.release();
  } else {
    // A window whose sound server went away may already have ended with its playback error.
    kestova::platform::requestWindowClose(xvfb.display(), window);
  }
  const std::optional<int> code = sink.waitForExit(kEndBoundMs);
  const std::int64_t tookMs = (kestova::platform::nowNs() - asked) / 1'000'000;
  if (c.server == Server::paused) {
    pulse.signal(Process::Signal::resume);
  }
  ASSERT_TRUE(code.has_value()) << "the window did not end within " << kEndBoundMs << " ms\n"
                                << sink.hangReport();
  ::testing::Test::RecordProperty(
      std::string(c.label) + (trigger == Trigger::endOfStream ? " eof" : " close") + " ms",
      static_cast<int>(tookMs));

  const Json file = Json::parse(kestova::testing::readText(dir / "s.json"));
  const std::string error = file["playbackError"].get<std::string>();
  const std::string log = sink.standardError();
  switch (c.server) {
    case Server::answering:
      EXPECT_EQ(*code, 0) << log;
      EXPECT_EQ(error, "");
      EXPECT_EQ(file["exitReason"], trigger == Trigger::endOfStream ? "eof" : "windowClosed");
      EXPECT_EQ(log.find("stacks of its threads"), std::string::npos) << log;
      break;
    case Server::paused: {
      // The sound sink waits for the server: the stop gives up on it, names it and leaves every
      // thread's stack in the log before the window ends.
      EXPECT_EQ(*code, 3) << log;
      // (1500 ms; a sanitizer build allows a slow teardown four times as long.)
      EXPECT_TRUE(error.starts_with("playback stop did not finish within ")) << error;
      EXPECT_TRUE(error.ends_with(" ms (stuck stopping the audio pipeline)")) << error;
      const std::size_t header = log.find("w1: " + error + "; the stacks of its threads:\n");
      ASSERT_NE(header, std::string::npos) << log;
      const std::string stacks = log.substr(header);
      // The main thread, the stopper, the receiver's and GStreamer's streaming threads at least.
      EXPECT_GE(countOf(stacks, "\nthread "), 4u) << stacks;
      EXPECT_NE(stacks.find("(this thread, reading the stacks)"), std::string::npos) << stacks;
      // Among them the one stuck in the sound sink (the PulseAudio plugin), where a reader of the
      // log finds it.
      EXPECT_NE(stacks.find("libgstpulseaudio.so"), std::string::npos) << stacks;
      break;
    }
    case Server::killed:
      // The lost server is a playback error of the audio pipeline, unless the end of stream or
      // the close was taken before the sink reported the loss; either way the window has ended.
      if (error.empty()) {
        EXPECT_EQ(*code, 0) << log;
        EXPECT_EQ(file["exitReason"], trigger == Trigger::endOfStream ? "eof" : "windowClosed");
      } else {
        EXPECT_EQ(*code, 3) << log;
        EXPECT_TRUE(error.starts_with("audio pipeline: ")) << error;
      }
      break;
  }
}

TEST(SinkStop, EndOfStreamEndsTheWindowWhateverTheSoundServerDoes) {
  for (const Case& c : kCases) {
    runCase(c, Trigger::endOfStream);
  }
}

TEST(SinkStop, CloseRequestEndsTheWindowWhateverTheSoundServerDoes) {
  for (const Case& c : kCases) {
    runCase(c, Trigger::closeRequest);
  }
}

}  // namespace
}  // namespace media_poc
