// Where a frame's lateness comes from. The real runtime clocks its canonical stream to two real
// routers (Live 1280x720, High Quality 1920x1080), one consumer on each; the runtime and the
// routers run with the frame trace on (KESTOVA_FRAME_TRACE), and this benchmark joins their
// records with its consumers' read times by (route, sequence). For each stage it reports the
// median / p99 / max of the time a frame spends there:
//   clock wake-up     the clock thread's wake-up after the tick's deadline
//   tick work         from the wake-up to the end of the tick (every route's packets queued)
//   queue wait        from the frame's push into its route queue to the sender taking it
//   sender write      from the sender taking the frame to the end of its write
//   to router         from the end of the sender's write to the router having read it whole
//   router            from the router's read to the end of its write to the consumer
//   consumer          from the router's write to the consumer having read it whole
//   deadline to read  the whole path, from the tick's deadline to the consumer's read
// next to the consumers' cadence and a plain 24 Hz timer thread of the same run (its wake-up
// lateness is the floor the clock's wake-up is held against).
//
// Cases (arguments; both by default): "no-input" (black and silence), "input" (the test publisher
// feeding the runtime's input at 24/1 as its own process). KESTOVA_BENCH_CADENCE_SECONDS sets the
// measured length of each case (60 s by default). "untraced" runs the cases without the trace, to
// show that the trace itself does not change the cadence.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cadence_measure.hpp"
#include "egress_reader.hpp"
#include "kestova/common/frame_trace.hpp"
#include "kestova/platform/clock.hpp"
#include "runtime_run.hpp"

namespace kb = kestova::bench;
namespace fs = std::filesystem;
using kestova::platform::nowNs;

namespace {

constexpr int kWarmUpSeconds = 2;
constexpr std::uint16_t kLive = 0;
constexpr std::uint16_t kHighQuality = 1;
constexpr std::uint16_t kAllRoutes = kestova::common::frame_trace::kAllRoutes;

// Every record of every trace file, by (stage name, route, sequence) -> the earliest stamp.
class TraceRecords {
 public:
  void readFolder(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().string().ends_with(".frames.csv")) {
        readFile(entry.path());
        ++files_;
      }
    }
  }

  // The stamp of a stage, or nothing.
  const std::int64_t* find(const std::string& stage, std::uint16_t route,
                           std::uint64_t sequence) const {
    const auto it = stamps_.find({stage, route, sequence});
    return it == stamps_.end() ? nullptr : &it->second;
  }

  int files() const { return files_; }
  std::size_t records() const { return records_; }

 private:
  void readFile(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string stage;
      std::string route;
      std::string sequence;
      std::string detail;
      std::string ns;
      if (!std::getline(fields, stage, ',') || !std::getline(fields, route, ',') ||
          !std::getline(fields, sequence, ',') || !std::getline(fields, detail, ',') ||
          !std::getline(fields, ns, ',')) {
        continue;
      }
      const Key key{stage, static_cast<std::uint16_t>(std::stoul(route)), std::stoull(sequence)};
      const std::int64_t stamp = std::stoll(ns);
      auto [it, inserted] = stamps_.emplace(key, stamp);
      if (!inserted) {
        it->second = std::min(it->second, stamp);
      }
      ++records_;
    }
  }

  using Key = std::tuple<std::string, std::uint16_t, std::uint64_t>;
  std::map<Key, std::int64_t> stamps_;
  int files_ = 0;
  std::size_t records_ = 0;
};

struct Stage {
  const char* name;
  const char* from;  // stage names of the trace, or "consumerRead" for this benchmark's reads
  const char* to;
};

constexpr Stage kStages[] = {
    {"clock wake-up", "clockDeadline", "clockWake"},
    {"tick work", "clockWake", "tickQueued"},
    {"queue wait", "routeQueued", "senderPop"},
    {"sender write", "senderPop", "senderWritten"},
    {"to router", "senderWritten", "routerIngress"},
    {"router", "routerIngress", "routerEgress"},
    {"consumer", "routerEgress", "consumerRead"},
    {"deadline to read", "clockDeadline", "consumerRead"},
};

constexpr std::size_t kWholePath = std::size(kStages) - 1;  // "deadline to read"

struct RouteBreakdown {
  std::size_t framesJoined = 0;
  std::vector<kb::Spread> stages;  // in kStages order, milliseconds
  // The late tail: intervals between two joined frames that strayed from 1/24 s by at least the
  // p99 of all of them. Deadlines are exactly 1/24 s apart, so such an interval's deviation is
  // the change of the whole path's time from one frame to the next; each is put down to the
  // stage whose time changed most.
  std::size_t tailIntervals = 0;
  double tailThresholdMs = 0;
  std::vector<std::size_t> tailBlame = std::vector<std::size_t>(kWholePath, 0);
};

// The frames of one route whose tick was due in [fromNs, toNs) and whose every stage was seen.
RouteBreakdown breakdown(const TraceRecords& trace, std::uint16_t route,
                         const std::vector<kb::EgressArrival>& reads, std::int64_t fromNs,
                         std::int64_t toNs) {
  std::map<std::uint64_t, std::int64_t> readAt;
  for (const kb::EgressArrival& a : reads) {
    readAt.emplace(a.sequence, a.atNs);
  }
  std::vector<std::vector<double>> values(std::size(kStages));
  std::map<std::uint64_t, std::vector<double>> frames;  // whole frames: their stage times
  RouteBreakdown result;
  for (const auto& entry : readAt) {
    const std::uint64_t sequence = entry.first;
    const std::int64_t& read = entry.second;
    const std::int64_t* deadline = trace.find("clockDeadline", kAllRoutes, sequence);
    if (deadline == nullptr || *deadline < fromNs || *deadline >= toNs) {
      continue;
    }
    auto stamp = [&](const std::string& name) -> const std::int64_t* {
      if (name == "consumerRead") {
        return &read;
      }
      const bool clockStage = name.starts_with("clock") || name == "tickQueued";
      return trace.find(name, clockStage ? kAllRoutes : route, sequence);
    };
    std::vector<double> frame;
    bool whole = true;
    for (const Stage& stage : kStages) {
      const std::int64_t* from = stamp(stage.from);
      const std::int64_t* to = stamp(stage.to);
      if (from == nullptr || to == nullptr) {
        whole = false;
        break;
      }
      frame.push_back(static_cast<double>(*to - *from) / 1e6);
    }
    if (!whole) {
      continue;
    }
    ++result.framesJoined;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      values[i].push_back(frame[i]);
    }
    frames.emplace(sequence, std::move(frame));
  }
  for (auto& v : values) {
    result.stages.push_back(kb::spreadOf(std::move(v)));
  }

  std::vector<double> deviations;
  for (const auto& [sequence, frame] : frames) {
    if (const auto previous = frames.find(sequence - 1); previous != frames.end()) {
      deviations.push_back(std::abs(frame[kWholePath] - previous->second[kWholePath]));
    }
  }
  result.tailThresholdMs = kb::spreadOf(deviations).p99;
  for (const auto& [sequence, frame] : frames) {
    const auto previous = frames.find(sequence - 1);
    if (previous == frames.end() ||
        std::abs(frame[kWholePath] - previous->second[kWholePath]) < result.tailThresholdMs ||
        result.tailThresholdMs <= 0) {
      continue;
    }
    std::size_t most = 0;
    for (std::size_t i = 1; i < kWholePath; ++i) {
      if (std::abs(frame[i] - previous->second[i]) >
          std::abs(frame[most] - previous->second[most])) {
        most = i;
      }
    }
    ++result.tailIntervals;
    ++result.tailBlame[most];
  }
  return result;
}

struct CaseResult {
  kb::Cadence live;
  kb::Cadence highQuality;
  kb::Cadence timer;
  kb::Spread timerLateMs;
  RouteBreakdown liveStages;
  RouteBreakdown highQualityStages;
  bool ok = false;
};

CaseResult runCase(bool withInput, bool traced, int seconds) {
  CaseResult result;
  kb::TempDir dir;
  const fs::path traceFolder = dir / "trace";
  fs::create_directories(traceFolder);
  if (traced) {
    setenv(kestova::common::frame_trace::kEnvironmentVariable, traceFolder.c_str(), 1);
  } else {
    unsetenv(kestova::common::frame_trace::kEnvironmentVariable);
  }

  kb::TwoRouteRig rig(dir, "cadence");
  if (!rig.ready()) {
    return result;
  }
  kb::RuntimeProcess& runtime = *rig.runtime;
  kb::EgressReader& live = rig.live;
  kb::EgressReader& highQuality = rig.highQuality;
  std::unique_ptr<kb::ChildProcess> publisher;
  if (withInput) {
    publisher = std::make_unique<kb::ChildProcess>(
        "kestova-test-publisher",
        std::vector<std::string>{"--endpoint", std::to_string(runtime.inputPort()), "--fps",
                                 "24/1"},
        dir.path(), "publisher");
    if (!publisher->started() || !runtime.waitForDocument(
                                     [](const nlohmann::json& d) {
                                       return d["input"]["state"] == "active" &&
                                              d["outputs"]["live"]["signalState"] == "active";
                                     },
                                     10000)) {
      std::fprintf(stderr, "the publisher's input did not become active\n");
      return result;
    }
  }

  kestova::platform::sleepForMs(kWarmUpSeconds * 1000);
  const kb::MeasuredWindow window = kb::measureWindow(seconds, live, highQuality);
  const std::int64_t from = window.fromNs;
  const std::int64_t to = window.toNs;
  const std::vector<kb::EgressArrival>& timerWakes = window.timerWakes;
  if (publisher) {
    publisher->signal(kestova::platform::Process::Signal::terminate);
    publisher->waitForExit(5000);
  }
  const int code = rig.stop();

  result.live = kb::measureCadence(live.arrivals(), from, to);
  result.highQuality = kb::measureCadence(highQuality.arrivals(), from, to);
  result.timer = kb::measureCadence(timerWakes, from, to);
  std::vector<double> timerLate;
  for (const kb::EgressArrival& wake : timerWakes) {
    timerLate.push_back(static_cast<double>(wake.atNs - static_cast<std::int64_t>(wake.ptsNs)) /
                        1e6);
  }
  result.timerLateMs = kb::spreadOf(timerLate);
  if (traced) {
    TraceRecords trace;
    trace.readFolder(traceFolder);
    std::printf("  trace: %d files, %zu records\n", trace.files(), trace.records());
    result.liveStages = breakdown(trace, kLive, live.arrivals(), from, to);
    result.highQualityStages = breakdown(trace, kHighQuality, highQuality.arrivals(), from, to);
  }
  result.ok = code == 0;
  return result;
}

void printBreakdown(const CaseResult& r) {
  std::printf("\n%-18s %26s   %26s\n", "stage (ms)", "live: median / p99 / max",
              "high-quality: median / p99 / max");
  for (std::size_t i = 0; i < std::size(kStages); ++i) {
    if (i >= r.liveStages.stages.size() || i >= r.highQualityStages.stages.size()) {
      break;
    }
    const kb::Spread& l = r.liveStages.stages[i];
    const kb::Spread& h = r.highQualityStages.stages[i];
    std::printf("%-18s %8.3f / %7.3f / %7.3f   %8.3f / %7.3f / %7.3f\n", kStages[i].name, l.median,
                l.p99, l.max, h.median, h.p99, h.max);
  }
  std::printf("%-18s %8.3f / %7.3f / %7.3f\n", "(plain timer late)", r.timerLateMs.median,
              r.timerLateMs.p99, r.timerLateMs.max);
  std::printf("frames joined: live %zu, high-quality %zu\n", r.liveStages.framesJoined,
              r.highQualityStages.framesJoined);
  for (const auto& [route, b] :
       {std::pair{"live", &r.liveStages}, std::pair{"high-quality", &r.highQualityStages}}) {
    std::printf(
        "%s: %zu late-tail intervals (path time changed by %.3f ms or more); the stage "
        "that changed most:",
        route, b->tailIntervals, b->tailThresholdMs);
    for (std::size_t i = 0; i < kWholePath; ++i) {
      if (b->tailBlame[i] > 0) {
        std::printf(" %s %zu,", kStages[i].name, b->tailBlame[i]);
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  kb::findBuiltPrograms();
  bool runNoInput = false;
  bool runInput = false;
  bool traced = true;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "no-input") {
      runNoInput = true;
    } else if (word == "input") {
      runInput = true;
    } else if (word == "untraced") {
      traced = false;
    } else {
      std::fprintf(stderr, "usage: runtime_cadence_breakdown [no-input] [input] [untraced]\n");
      return 2;
    }
  }
  if (!runNoInput && !runInput) {
    runNoInput = runInput = true;
  }
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_CADENCE_SECONDS", 60);
  bool allOk = true;
  for (const bool withInput : {false, true}) {
    if ((withInput && !runInput) || (!withInput && !runNoInput)) {
      continue;
    }
    const char* name = withInput ? "input at 24/1" : "no input (black and silence)";
    std::printf("\n== Cadence breakdown, %s, %d s after %d s of warm-up%s (%s)\n", name, seconds,
                kWarmUpSeconds, traced ? "" : ", trace off", kb::loadAverages().c_str());
    std::fflush(stdout);
    const CaseResult r = runCase(withInput, traced, seconds);
    allOk = allOk && r.ok;
    kb::printCadenceHeader();
    kb::printCadenceRow("live", r.live);
    kb::printCadenceRow("high-quality", r.highQuality);
    kb::printCadenceRow("(plain timer)", r.timer);
    if (traced) {
      printBreakdown(r);
      const kb::Spread& tick = r.liveStages.stages.empty() ? kb::Spread{} : r.liveStages.stages[1];
      const double tickTarget = withInput ? 0.5 : 0.1;
      std::printf("tick work p99 %.3f ms (target under %.1f ms: %s)\n", tick.p99, tickTarget,
                  tick.p99 < tickTarget ? "met" : "MISSED");
    }
    for (const auto& [route, c] :
         {std::pair{"live", r.live}, std::pair{"high-quality", r.highQuality}}) {
      const double ratio =
          r.timer.p99DeviationMs > 0 ? c.p99DeviationMs / r.timer.p99DeviationMs : 0;
      std::printf(
          "%s: p99 |d| %.3f ms = %.2f x the plain timer's %.3f ms (targets: at most 2 ms "
          "and 3 x: %s)\n",
          route, c.p99DeviationMs, ratio, r.timer.p99DeviationMs,
          c.p99DeviationMs <= 2.0 && ratio <= 3.0 ? "met" : "MISSED");
    }
    std::printf("at the end: %s\n", kb::loadAverages().c_str());
    std::fflush(stdout);
  }
  return allOk ? 0 : 1;
}
