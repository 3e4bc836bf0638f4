// The output window on a real route: the runtime clocks black and silence at 24/1 through a real
// kestova-router, and this benchmark runs the program's library (runSink with the GStreamer
// player) on a private Xvfb with its window at the frame's size, beside a bare consumer on the
// same router egress. Once at 1080p24 (High Quality route) and once at 720p24 (Live route).
//
// Presented against received: the summary's videoSinkPresentFrames against its
// receivedVideoFrames over the run; target at least 99.9 %, and no frame or block dropped by the
// consumer queue (its drops and its overruns).
//
// Glass-to-glass: for every frame, from the runtime's tick (the generation's firstOutputAtNs in
// the state document plus the frame's pts offset from the generation's first pts; every process
// reads the same monotonic clock) to the sink's `present` of that frame's sequence, next to the
// bare consumer's receipt of the same sequence. The present is seen through an emission hook on
// the sink's "present" signal (the rendered buffer carries the sequence in its offset), so the
// player is measured as it is. Target: the window adds under one frame interval (41.667 ms) at
// p99: p99 of (present - bare receipt) per frame.
//
// 600 s per size by default; KESTOVA_BENCH_WINDOW_SECONDS=<s> shortens the run. Audio goes to the
// "fake" output (a synchronised fakesink), so no sound server is needed.

#include <glib-object.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_servers.hpp"
#include "kestova/output_window/playback.hpp"
#include "kestova/output_window/sink_app.hpp"
#include "kestova/platform/clock.hpp"
#include "output_window_run.hpp"

namespace kb = kestova::bench;
namespace kw = kestova::bench::window;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr int kWarmUpSeconds = 3;

// First present and the window's own receipt per sequence.
class PresentLog {
 public:
  void received(std::uint64_t sequence, std::int64_t atNs) {
    std::lock_guard lock(mutex_);
    received_.emplace(sequence, atNs);
  }
  void presented(std::uint64_t sequence, std::int64_t atNs) {
    std::lock_guard lock(mutex_);
    ++presents_;
    presented_.emplace(sequence, atNs);  // a redraw of the same picture keeps the first time
  }
  std::unordered_map<std::uint64_t, std::int64_t> presentedTimes() const {
    std::lock_guard lock(mutex_);
    return presented_;
  }
  std::unordered_map<std::uint64_t, std::int64_t> receivedTimes() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::uint64_t presents() const {
    std::lock_guard lock(mutex_);
    return presents_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::int64_t> presented_;
  std::unordered_map<std::uint64_t, std::int64_t> received_;
  std::uint64_t presents_ = 0;
};

// Runs on the sink's thread right as it emits "present": the buffer it has just drawn is its last
// sample, whose offset the player set to the route sequence.
gboolean onPresent(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  const std::int64_t at = nowNs();
  if (count < 1) {
    return TRUE;
  }
  GObject* instance = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (instance == nullptr || !GST_IS_BASE_SINK(instance)) {
    return TRUE;
  }
  GstSample* sample = gst_base_sink_get_last_sample(GST_BASE_SINK(instance));
  if (sample != nullptr) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer != nullptr && GST_BUFFER_OFFSET(buffer) != GST_BUFFER_OFFSET_NONE) {
      static_cast<PresentLog*>(data)->presented(GST_BUFFER_OFFSET(buffer), at);
    }
    gst_sample_unref(sample);
  }
  return TRUE;
}

// The program's player, observed: every call goes through unchanged; the window's receipt of each
// video frame is noted, and once the player has registered its sink an emission hook notes each
// present.
class ObservedPlayback final : public media_poc::Playback {
 public:
  ObservedPlayback(std::unique_ptr<media_poc::Playback> inner, PresentLog& log)
      : inner_(std::move(inner)), log_(log) {}
  ~ObservedPlayback() override {
    inner_.reset();
    removeHook();
  }

  bool initialize(std::string& error) override {
    if (!inner_->initialize(error)) {
      return false;
    }
    GstElementFactory* factory = gst_element_factory_find("kestovavideosink");
    const GType type = factory != nullptr ? gst_element_factory_get_element_type(factory) : 0;
    if (factory != nullptr) {
      gst_object_unref(factory);
    }
    const guint signal = type != 0 ? g_signal_lookup("present", type) : 0;
    if (signal == 0) {
      error = "benchmark: the video sink's present signal was not found";
      inner_->stop();
      return false;
    }
    signal_ = signal;
    hook_ = g_signal_add_emission_hook(signal, 0, onPresent, &log_, nullptr);
    return true;
  }
  bool pumpWindow() override { return inner_->pumpWindow(); }
  bool setVideoFormat(std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::uint32_t num,
                      std::uint32_t den, const std::string& format) override {
    return inner_->setVideoFormat(w, h, stride, num, den, format);
  }
  std::uint64_t currentGeneration() const override { return inner_->currentGeneration(); }
  bool flushGeneration(std::uint64_t generation) override {
    return inner_->flushGeneration(generation);
  }
  void submitMediaSample(kestova::media::MediaPacket&& packet,
                         media_poc::PlaybackStatus status) override {
    if (packet.header.type == kestova::media::MediaPacketType::videoFrame) {
      log_.received(packet.header.sequence, nowNs());
    }
    inner_->submitMediaSample(std::move(packet), std::move(status));
  }
  void markEndOfStream() override { inner_->markEndOfStream(); }
  void stop() override {
    inner_->stop();
    removeHook();
  }
  bool stopAbandoned() const override { return inner_->stopAbandoned(); }
  std::string error() const override { return inner_->error(); }
  media_poc::PlaybackStatistics statistics() const override { return inner_->statistics(); }

 private:
  void removeHook() {
    if (hook_ != 0) {
      g_signal_remove_emission_hook(signal_, hook_);
      hook_ = 0;
    }
  }

  std::unique_ptr<media_poc::Playback> inner_;
  PresentLog& log_;
  guint signal_ = 0;
  gulong hook_ = 0;
};

struct Latencies {
  std::vector<double> bare;     // tick -> bare consumer's receipt, ms
  std::vector<double> window;   // tick -> present, ms
  std::vector<double> added;    // present - bare receipt of the same frame, ms
  std::vector<double> inside;   // present - the window's own receipt, ms
};

struct SizeResult {
  bool ok = false;
  double seconds = 0;
  std::uint64_t received = 0;
  std::uint64_t presented = 0;
  std::uint64_t droppedVideo = 0;
  std::uint64_t droppedAudio = 0;
  std::uint64_t overruns = 0;
  std::uint64_t maxQueueBytes = 0;
  std::uint64_t framesMatched = 0;
  std::uint64_t bareFrames = 0;
  // Frames the window received but never presented: within its first 5 s, and later.
  std::uint64_t unpresentedAtStart = 0;
  std::uint64_t unpresentedLater = 0;
  Latencies latency;
};

void sortAll(Latencies& l) {
  for (std::vector<double>* v : {&l.bare, &l.window, &l.added, &l.inside}) {
    std::sort(v->begin(), v->end());
  }
}

SizeResult runSize(const kestova::testing::XvfbServer& xvfb, const kw::RouteSize& size,
                   int seconds) {
  SizeResult result;
  kb::TempDir dir;
  kw::RouteRun route(dir, size);
  kw::BareConsumer bare(route.egressPort());
  if (!route.routerStarted() || !bare.valid()) {
    std::fprintf(stderr, "the router or the bare consumer did not come up\n");
    return result;
  }

  PresentLog log;
  std::mutex consoleMutex;
  std::string consoleText;
  auto keep = [&](std::string_view line) {
    std::lock_guard lock(consoleMutex);
    consoleText.append(line);
  };
  const media_poc::SinkConsole console{keep, keep};
  media_poc::SinkHooks hooks;
  hooks.makePlayback = [&log](media_poc::PlaybackSettings settings) {
    return std::make_unique<ObservedPlayback>(media_poc::makeSinkPlayback(std::move(settings)),
                                              log);
  };
  const std::string summaryPath = dir / "window-summary.json";
  const std::vector<std::string> arguments = {
      "kestova-output-window", "--endpoint", std::to_string(route.egressPort()), "--name",
      std::string("w-") + size.label, "--audio-output", "fake", "--summary-path", summaryPath};
  int exitCode = -1;
  std::thread window([&] { exitCode = media_poc::runSink(arguments, console, hooks); });

  const bool windowReady =
      kw::sizeWindowOfProcess(xvfb.display(), kp::currentProcessId(), size.width, size.height) != 0;
  const bool connected = windowReady && route.waitForConsumers(2, 10000);
  if (!connected || !route.start()) {
    std::fprintf(stderr, "the output window did not come up (window %s)\n",
                 windowReady ? "sized" : "missing");
    route.stop();
    window.join();
    std::fprintf(stderr, "%s", consoleText.c_str());
    return result;
  }

  const std::int64_t from = nowNs();
  const std::int64_t end = from + std::int64_t{seconds + kWarmUpSeconds} * 1'000'000'000;
  for (std::int64_t next = from + 30'000'000'000; next < end; next += 30'000'000'000) {
    kp::sleepUntilNs(next);
    kb::progress(std::string(size.label) + " " + std::to_string((next - from) / 1'000'000'000) +
                 "/" + std::to_string(seconds + kWarmUpSeconds) + " s: bare " +
                 std::to_string(bare.frames()) + " frames, window " +
                 std::to_string(log.presentedTimes().size()) + " presented");
  }
  kp::sleepUntilNs(end);
  const std::vector<kw::GenerationClock> clocks = kw::generationClocks(route.runtime().document());
  const int runtimeCode = route.stop();
  window.join();
  result.seconds = static_cast<double>(nowNs() - from) / 1e9;

  const nlohmann::json summary =
      nlohmann::json::parse(kestova::testing::readText(summaryPath), nullptr, false);
  if (exitCode != 0 || runtimeCode != 0 || !summary.is_object() || clocks.empty()) {
    std::fprintf(stderr, "%s run failed: window exit %d, runtime exit %d, summary %s, %zu clocks\n%s",
                 size.label, exitCode, runtimeCode, summary.is_object() ? "read" : "missing",
                 clocks.size(), consoleText.c_str());
    return result;
  }
  result.received = summary["receivedVideoFrames"].get<std::uint64_t>();
  result.presented = summary["videoSinkPresentFrames"].get<std::uint64_t>();
  result.droppedVideo = summary["consumerQueue"]["droppedVideoFrames"].get<std::uint64_t>();
  result.droppedAudio = summary["consumerQueue"]["droppedAudioBlocks"].get<std::uint64_t>();
  result.maxQueueBytes = summary["consumerQueue"]["maxObservedBytes"].get<std::uint64_t>();
  result.overruns = summary["videoQueueOverrunCount"].get<std::uint64_t>();

  // Latencies of the frames after the warm-up, matched by sequence.
  const auto presented = log.presentedTimes();
  const auto received = log.receivedTimes();
  const std::int64_t measuredFrom = from + std::int64_t{kWarmUpSeconds} * 1'000'000'000;
  const std::vector<kw::Arrival> arrivals = bare.arrivals();
  result.bareFrames = arrivals.size();
  for (const kw::Arrival& a : arrivals) {
    const std::optional<std::int64_t> tick = kw::tickOf(clocks, a.ptsNs);
    const auto present = presented.find(a.sequence);
    if (!tick || *tick < measuredFrom || present == presented.end()) {
      continue;
    }
    ++result.framesMatched;
    result.latency.bare.push_back(static_cast<double>(a.atNs - *tick) / 1e6);
    result.latency.window.push_back(static_cast<double>(present->second - *tick) / 1e6);
    result.latency.added.push_back(static_cast<double>(present->second - a.atNs) / 1e6);
    const auto own = received.find(a.sequence);
    if (own != received.end()) {
      result.latency.inside.push_back(static_cast<double>(present->second - own->second) / 1e6);
    }
  }
  std::int64_t firstReceipt = 0;
  for (const auto& [sequence, at] : received) {
    firstReceipt = firstReceipt == 0 ? at : std::min(firstReceipt, at);
  }
  for (const auto& [sequence, at] : received) {
    if (!presented.contains(sequence)) {
      ++(at - firstReceipt < 5'000'000'000 ? result.unpresentedAtStart : result.unpresentedLater);
    }
  }
  sortAll(result.latency);
  result.ok = result.framesMatched > 0;
  if (!result.ok) {
    std::fprintf(stderr, "%s: no frame could be matched from tick to present\n", size.label);
  }
  return result;
}

void printLatencyRow(const char* label, const char* what, const std::vector<double>& values) {
  std::printf("%-8s %-38s %9.2f %9.2f %9.2f\n", label, what, kw::quantile(values, 0.5),
              kw::quantile(values, 0.99), values.empty() ? 0.0 : values.back());
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_WINDOW_SECONDS", 600);
  std::printf("Output window on a real route (runtime, kestova-router, private Xvfb, window at the "
              "frame's size, audio fake): %d s per size after %d s of warm-up (%s)\n",
              seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);

  kestova::testing::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  // The player opens the display named by DISPLAY.
  setenv("DISPLAY", xvfb.display().c_str(), 1);

  std::vector<std::pair<const kw::RouteSize*, SizeResult>> results;
  for (const kw::RouteSize& size : kw::kRouteSizes) {
    results.emplace_back(&size, runSize(xvfb, size, seconds));
  }

  bool allOk = true;
  std::printf("\n%-8s %9s %9s %9s %9s %9s %9s %12s %11s\n", "size", "s", "received",
              "presented", "share", "q drops", "overruns", "queue max", "lost 5s/lt");
  for (const auto& [size, r] : results) {
    allOk = allOk && r.ok;
    std::printf("%-8s %9.1f %9llu %9llu %8.3f%% %9llu %9llu %12s %5llu/%-5llu\n", size->label,
                r.seconds,
                static_cast<unsigned long long>(r.received),
                static_cast<unsigned long long>(r.presented),
                r.received == 0 ? 0.0 : 100.0 * static_cast<double>(r.presented) /
                                            static_cast<double>(r.received),
                static_cast<unsigned long long>(r.droppedVideo + r.droppedAudio),
                static_cast<unsigned long long>(r.overruns), kb::mebibytes(r.maxQueueBytes).c_str(),
                static_cast<unsigned long long>(r.unpresentedAtStart),
                static_cast<unsigned long long>(r.unpresentedLater));
  }
  std::printf("overruns: frames the player's leaky video queue dropped; lost 5s/lt: frames the "
              "window received and never presented, in its first 5 s / later\n");
  std::printf("\n%-8s %-38s %9s %9s %9s\n", "size", "from -> to (ms)", "median", "p99", "max");
  for (const auto& [size, r] : results) {
    printLatencyRow(size->label, "tick -> bare consumer's receipt", r.latency.bare);
    printLatencyRow(size->label, "tick -> window's present", r.latency.window);
    printLatencyRow(size->label, "bare receipt -> present (window adds)", r.latency.added);
    printLatencyRow(size->label, "window's own receipt -> present", r.latency.inside);
  }
  std::printf("(%s at the end)\n\n", kb::loadAverages().c_str());
  for (const auto& [size, r] : results) {
    if (!r.ok) {
      std::printf("%s: the run failed; no result\n", size->label);
      continue;
    }
    const double share = r.received == 0 ? 0.0
                                         : static_cast<double>(r.presented) /
                                               static_cast<double>(r.received);
    const bool flowMet =
        share >= 0.999 && r.droppedVideo == 0 && r.droppedAudio == 0 && r.overruns == 0;
    const double addedP99 = kw::quantile(r.latency.added, 0.99);
    const double p99Difference =
        kw::quantile(r.latency.window, 0.99) - kw::quantile(r.latency.bare, 0.99);
    std::printf("%s: presented %.3f%% of received, %llu queue drops, %llu overruns (target at "
                "least 99.9%%, none dropped: %s); the window adds %.2f ms at p99 over %llu frames "
                "(p99 from the tick %.2f ms above the bare consumer's; target under %.3f ms: %s)\n",
                size->label, 100.0 * share,
                static_cast<unsigned long long>(r.droppedVideo + r.droppedAudio),
                static_cast<unsigned long long>(r.overruns), flowMet ? "met" : "MISSED", addedP99,
                static_cast<unsigned long long>(r.framesMatched), p99Difference,
                kw::kFrameIntervalMs,
                std::max(addedP99, p99Difference) < kw::kFrameIntervalMs ? "met" : "MISSED");
  }
  return allOk ? 0 : 1;
}
