// The real kestova-canonical-runtime (and kestova-router) as child processes over loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "media_peers.hpp"
#include "runtime_run.hpp"

using kestova::platform::nowNs;
using kestova::platform::Process;
using namespace kestova::testing;
using nlohmann::json;

namespace {

const char* const kBanner1 =
    "core: running without input; Live/High Quality routes use 1920x1080/24 NV12 black + 48000Hz "
    "stereo S16LE silence; Program Thru waits for the first complete input A/V sample "
    "independently of the Canonical reservoir";

std::string liveVideoFormat(std::uint32_t generation) {
  return "width=1280\nheight=720\npixelFormat=NV12\nstrideBytes=1280\nframeRateNumerator=24\n"
         "frameRateDenominator=1\nprofileId=live\ngeneration=" +
         std::to_string(generation) + "\n";
}

std::string audioFormat(const std::string& profile, std::uint32_t generation) {
  return "sampleRate=48000\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=2000\nprofileId=" +
         profile + "\ngeneration=" + std::to_string(generation) + "\n";
}

const std::string kStartSignal =
    "state=black_silence\ngeneration=1\ninputGeneration=0\nreason=core_start\n";

std::vector<ReceivedPacket> ofType(const std::vector<ReceivedPacket>& packets, std::uint16_t type) {
  std::vector<ReceivedPacket> out;
  for (const ReceivedPacket& p : packets) {
    if (p.type == type) {
      out.push_back(p);
    }
  }
  return out;
}

// The canonical clock's media as a receiver got it, when the route (or a router between) may have
// dropped some of it: every packet carries its tick's sequence, pts and duration, pictures of the
// expected size are black and blocks are silent, sequences start at firstSequence or later and
// only increase, and a tick's video comes before its audio. Returns how many frames and blocks of
// the ticks firstSequence .. endSequence - 1 are missing, for the caller to hold against what the
// runtime and the router counted as dropped.
struct Missing {
  std::uint64_t video = 0;
  std::uint64_t audio = 0;
};

Missing expectCanonicalStream(const std::vector<ReceivedPacket>& packets, std::size_t pictureBytes,
                              std::uint64_t firstSequence, std::uint64_t endSequence) {
  Missing missing;
  std::uint64_t videoCount = 0;
  std::uint64_t audioCount = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const ReceivedPacket& p = packets[i];
    EXPECT_TRUE(p.type == kVideo || p.type == kAudio) << i;
    const std::uint64_t k = p.sequence;
    EXPECT_GE(k, firstSequence);
    EXPECT_LT(k, endSequence);
    EXPECT_EQ(p.ptsNs, k * 1'000'000'000ull / 24) << k;
    EXPECT_EQ(p.durationNs, (k + 1) * 1'000'000'000ull / 24 - k * 1'000'000'000ull / 24) << k;
    if (p.type == kVideo) {
      ++videoCount;
      EXPECT_EQ(p.stream, 1u);
      EXPECT_EQ(p.payloadBytes, pictureBytes);
      EXPECT_TRUE(p.black) << k;
    } else {
      ++audioCount;
      EXPECT_EQ(p.stream, 2u);
      EXPECT_EQ(p.payloadBytes, 8000u);
      EXPECT_TRUE(p.silent) << k;
    }
    if (i > 0) {
      const ReceivedPacket& before = packets[i - 1];
      const bool sameTick = before.sequence == k && before.type == kVideo && p.type == kAudio;
      EXPECT_TRUE(k > before.sequence || sameTick) << "sequence " << k << " after " << before.sequence;
    }
  }
  const std::uint64_t ticks = endSequence > firstSequence ? endSequence - firstSequence : 0;
  EXPECT_LE(videoCount, ticks);
  EXPECT_LE(audioCount, ticks);
  missing.video = ticks - std::min(videoCount, ticks);
  missing.audio = ticks - std::min(audioCount, ticks);
  return missing;
}

// What a route's state document section counts as dropped.
Missing droppedBy(const json& route) {
  return {route["dropped"]["videoFrames"].get<std::uint64_t>(),
          route["dropped"]["audioBlocks"].get<std::uint64_t>()};
}

// What a router's summary counts as dropped for one consumer.
Missing droppedBy(const json& summary, const std::string& role) {
  for (const json& consumer : summary["consumers"]) {
    if (consumer["role"] == role) {
      return {consumer["droppedVideoFrames"].get<std::uint64_t>(),
              consumer["droppedAudioBlocks"].get<std::uint64_t>()};
    }
  }
  ADD_FAILURE() << "no consumer " << role << " in the router's summary";
  return {};
}

Missing operator+(Missing a, Missing b) { return {a.video + b.video, a.audio + b.audio}; }

void expectAccounted(const Missing& missing, const Missing& dropped) {
  EXPECT_EQ(missing.video, dropped.video) << "video frames missing without being counted as dropped";
  EXPECT_EQ(missing.audio, dropped.audio) << "audio blocks missing without being counted as dropped";
}

// How late the least late of `count` frames from `from` on arrived, after its pts. The clock
// never sends a frame before its pts (its deadlines are absolute, from its start), and on a
// loaded machine single frames come late, but the best of a run of them stays near the start of
// a clock that keeps the right rate.
std::int64_t leastDelayNs(const std::vector<ReceivedPacket>& video, std::size_t from,
                          std::size_t count) {
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = from; i < from + count && i < video.size(); ++i) {
    least = std::min(least, video[i].arrivalNs - static_cast<std::int64_t>(video[i].ptsNs));
  }
  return least;
}

// The router prints this once it has read consumer `id`'s hello and forwards to it.
bool waitForConsumer(const ChildProcess& router, int id) {
  return router.waitForOutput("kestova-router: consumer " + std::to_string(id) + " connected", 15000);
}

// Sequences of video packets never skip.
bool videoWithoutGaps(const std::vector<ReceivedPacket>& packets) {
  const auto video = ofType(packets, kVideo);
  for (std::size_t i = 1; i < video.size(); ++i) {
    if (video[i].sequence != video[i - 1].sequence + 1) {
      return false;
    }
  }
  return true;
}

}  // namespace

TEST(RuntimeProcess, OptionErrorsExitWithCode2AndTheirMessage) {
  struct Row {
    std::vector<std::string> arguments;
    std::string variable;
    std::string message;
  };
  const std::vector<std::string> required = {"--state-path", "s.json", "--stop-file", "stop"};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), required.begin(), required.end());
    return a;
  };
  const Row rows[] = {
      {{}, "", "core: --input-endpoint, --state-path, and --stop-file are required"},
      {with({"--program-thru-only"}), "", "core: at least one output endpoint is required"},
      {with({"--input-endpoint", "x", "--live-endpoint", "x"}), "",
       "core: endpoints must be distinct"},
      {with({}), "04", "core: KESTOVA_DIAGNOSTIC_READY_VIDEO_FRAMES must be exactly 1, 2, or 4"},
      {with({"--low-latency-live"}), "3",
       "core: --low-latency-live requires Live enabled and High Quality disabled"},
      {with({"--low-latency-live", "--disable-high-quality", "--low-latency-endpoint", "x"}), "",
       "core: --low-latency-live cannot be combined with --low-latency-endpoint"},
  };
  TempDir dir;
  int i = 0;
  for (const Row& row : rows) {
    std::vector<std::pair<std::string, std::string>> environment;
    if (!row.variable.empty()) {
      environment.emplace_back("KESTOVA_DIAGNOSTIC_READY_VIDEO_FRAMES", row.variable);
    }
    ChildProcess runtime("kestova-canonical-runtime", row.arguments, dir.path(),
                         "options" + std::to_string(i++), environment);
    EXPECT_EQ(runtime.waitForExit(15000), 2) << row.message;
    EXPECT_EQ(runtime.errorLines(), std::vector<std::string>{row.message});
    EXPECT_EQ(runtime.standardOutput(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json"));
}

TEST(RuntimeProcess, ClocksBlackAndSilenceToItsRoutersAndStopsOnItsStopFile) {
  PacketRecorder live;
  PacketRecorder highQuality;
  RuntimeRun run({"--live-endpoint", live.endpoint(), "--high-quality-endpoint",
                  highQuality.endpoint()},
                 {{"KESTOVA_DIAGNOSTIC_READY_VIDEO_FRAMES", "2"}});
  const std::int64_t startedAt = nowNs();
  run.start();
  ASSERT_TRUE(live.log().waitForCount(kVideo, 240, 40000));
  ASSERT_TRUE(highQuality.log().waitForCount(kVideo, 36, 30000));

  const std::vector<std::string> lines = run.process().outputLines();
  const std::vector<std::string> banner = {
      kBanner1,
      "core: input endpoint=" + std::to_string(run.inputPort()) + " live endpoint=" +
          live.endpoint() + " high-quality endpoint=" + highQuality.endpoint() +
          " program-thru endpoint=",
      "core: program shared fast path=disabled",
      "core: ready video reservoir frames=2 source=diagnostic-environment"};
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "core: output generation=1 signal=black_silence inputGeneration=0 reason=core_start");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5), banner);
  EXPECT_TRUE(run.process().waitForOutput("core: live Router connected generation=1", 10000));
  EXPECT_TRUE(run.process().waitForOutput("core: high-quality Router connected generation=1", 10000));

  // The clock keeps 24 frames a second of wall time. No frame leaves before its pts (counted from
  // a start that came after ours): a clock that runs fast gets ahead of that. And the least late
  // frame of a second is no later than that of the second three seconds before it, where a clock
  // 4% slow would be 120 ms later in every such pair. A loaded machine holds frames back, never
  // sends them early: a recorder that fell behind early in the run makes the later seconds look
  // less late (which says nothing about the rate), and one that falls behind for a whole second
  // later on makes that second look late, so the rate counts as kept when any of the six pairs
  // of seconds shows no such lag. The first second is left out: a loaded machine delivers it in a
  // burst behind the connection.
  const auto video = ofType(live.log().snapshot(), kVideo);
  ASSERT_GE(video.size(), 240u);
  for (const ReceivedPacket& frame : video) {
    EXPECT_GE(frame.arrivalNs, startedAt + static_cast<std::int64_t>(frame.ptsNs)) << frame.sequence;
  }
  std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
  std::string drifts;
  for (std::size_t second = 1; second + 3 < 10; ++second) {
    const std::int64_t drift =
        leastDelayNs(video, (second + 3) * 24, 24) - leastDelayNs(video, second * 24, 24);
    drifts += " " + std::to_string(drift / 1'000'000);
    smallest = std::min(smallest, drift);
  }
  EXPECT_LT(smallest, 60'000'000) << "lag of each pair of seconds in ms:" << drifts;

  const json running = run.document();
  EXPECT_EQ(running["core"]["state"], "running");
  EXPECT_EQ(running["outputs"]["live"]["state"], "black_silence");
  EXPECT_EQ(running["outputs"]["live"]["connected"], true);
  EXPECT_EQ(running["outputs"]["programThru"]["state"], "disabled");
  EXPECT_EQ(running["generations"][0]["firstVideo"]["content"], "black");
  EXPECT_EQ(running["generations"][0]["firstVideo"]["liveCrc32"], 2612235422u);
  EXPECT_EQ(running["generations"][0]["firstVideo"]["highQualityCrc32"], 3595405998u);
  EXPECT_EQ(running["generations"][0]["firstAudio"]["sourceCrc32"], 1246488676u);

  EXPECT_EQ(run.stopByFile(), 0);
  EXPECT_EQ(run.process().outputLines().back(), "core: stopped reason=stop_file");
  EXPECT_EQ(run.process().standardError(), "");
  const json final = run.document();
  const std::uint64_t ticks = final["outputClock"]["ticks"];

  struct Expect {
    PacketRecorder* recorder;
    std::string role;
    std::string videoFormat;
    std::string audio;
    std::size_t pictureBytes;
    const char* route;
  };
  const std::string hqFormat =
      "width=1920\nheight=1080\npixelFormat=NV12\nstrideBytes=1920\nframeRateNumerator=24\n"
      "frameRateDenominator=1\nprofileId=high-quality\ngeneration=1\n";
  for (const Expect& e : {Expect{&live, "role=kestova-core:live\n", liveVideoFormat(1),
                                 audioFormat("live", 1), 1'382'400, "live"},
                          Expect{&highQuality, "role=kestova-core:high-quality\n", hqFormat,
                                 audioFormat("high-quality", 1), 3'110'400, "highQuality"}}) {
    SCOPED_TRACE(e.route);
    ASSERT_TRUE(e.recorder->log().waitForCount(kEof, 1, 10000));
    const std::vector<ReceivedPacket> packets = e.recorder->log().snapshot();
    ASSERT_GT(packets.size(), 5u);
    EXPECT_EQ(packets[0].type, kHello);
    EXPECT_EQ(packets[0].text, e.role);
    EXPECT_EQ(packets[1].type, kVideoFormat);
    EXPECT_EQ(packets[1].text, e.videoFormat);
    EXPECT_EQ(packets[2].type, kAudioFormat);
    EXPECT_EQ(packets[2].text, e.audio);
    EXPECT_EQ(packets[3].type, kSignal);
    EXPECT_EQ(packets[3].text, kStartSignal);
    // Every tick from the first, except what the route counted as dropped: a receiver that falls
    // behind on a loaded machine costs frames, never their order or a silent gap.
    expectAccounted(
        expectCanonicalStream(std::vector<ReceivedPacket>(packets.begin() + 4, packets.end() - 1),
                              e.pictureBytes, 0, ticks),
        droppedBy(final["outputs"][e.route]));
    const ReceivedPacket& eof = packets.back();
    EXPECT_EQ(eof.type, kEof);
    EXPECT_EQ(eof.stream, 0u);
    EXPECT_EQ(eof.payloadBytes, 0u);
    EXPECT_EQ(e.recorder->connections(), 1);
  }

  EXPECT_EQ(final["core"]["state"], "stopped");
  EXPECT_EQ(final["core"]["exitReason"], "stop_file");
  EXPECT_EQ(final["core"]["stopRequested"], true);
  EXPECT_EQ(final["outputs"]["live"]["state"], "disconnected");
  EXPECT_EQ(final["outputs"]["live"]["disconnects"], 1);
  EXPECT_NE(final["generations"][0]["endedAtNs"], 0);
  EXPECT_EQ(readText(run.dir() / "summary.json"), readText(run.statePath()));
}

TEST(RuntimeProcess, StopSignalsEndTheRunWithoutEndOfStream) {
  for (Process::Signal signal : {Process::Signal::interrupt, Process::Signal::terminate}) {
    PacketRecorder live;
    RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint()});
    run.start();
    ASSERT_TRUE(live.log().waitForCount(kVideo, 5, 30000));
    ASSERT_TRUE(run.process().signal(signal));
    EXPECT_EQ(run.process().waitForExit(15000), 0);
    EXPECT_EQ(run.process().outputLines().back(), "core: stopped reason=signal");
    kestova::platform::sleepForMs(100);
    EXPECT_EQ(countType(live.log().snapshot(), kEof), 0u);
    const json final = run.document();
    EXPECT_EQ(final["core"]["state"], "stopped");
    EXPECT_EQ(final["core"]["exitReason"], "signal");
    EXPECT_EQ(final["core"]["stopRequested"], true);
    // A signal is no write failure: one connection, one disconnect (the finish).
    EXPECT_EQ(final["outputs"]["live"]["connections"], 1);
    EXPECT_EQ(final["outputs"]["live"]["disconnects"], 1);
  }
}

TEST(RuntimeProcess, AStopFileThatExistsBeforeStartUpEndsTheRunAtOnce) {
  PacketRecorder live;
  RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint()});
  run.touchStop();
  run.start();
  EXPECT_EQ(run.process().waitForExit(15000), 0);
  EXPECT_EQ(run.process().outputLines().back(), "core: stopped reason=stop_file");
  ASSERT_TRUE(live.log().waitForCount(kEof, 1, 10000));
  const std::vector<ReceivedPacket> packets = live.log().snapshot();
  EXPECT_EQ(packets.front().type, kHello);
  EXPECT_EQ(packets.back().type, kEof);
  EXPECT_EQ(run.document()["core"]["exitReason"], "stop_file");
}

TEST(RuntimeProcess, AFailedInputListenerLeavesAFailedDocument) {
  RuntimeRun run({"--live-endpoint", std::to_string(freePort())});
  // Another socket already listens on the input endpoint.
  kestova::platform::Socket occupant = kestova::media::listenLoopback(run.inputPort());
  ASSERT_TRUE(occupant);
  run.start();
  EXPECT_EQ(run.process().waitForExit(15000), 2);
  EXPECT_EQ(run.process().errorLines(),
            std::vector<std::string>{"core: failed to listen on input endpoint: WSA error 10048"});
  EXPECT_EQ(run.process().standardOutput(), "");
  const json document = run.document();
  EXPECT_EQ(document["core"]["state"], "failed");
  EXPECT_EQ(document["core"]["exitReason"], "input_listener_failed");
  for (const char* route : {"live", "highQuality", "programThru", "lowLatency"}) {
    EXPECT_EQ(document["outputs"][route]["state"], "failed") << route;
  }
  EXPECT_EQ(readText(run.dir() / "summary.json"), readText(run.statePath()));
}

TEST(RuntimeProcess, FailuresOnItsOwnFilesAreReported) {
  // A stop file whose status cannot be queried (a name component longer than the system allows)
  // ends the run as failed, with every route failed, and no end-of-stream.
  {
    PacketRecorder live;
    TempDir elsewhere;
    const std::string stopFile = elsewhere / (std::string(300, 'a') + "/stop");
    RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint(), "--stop-file",
                    stopFile});
    run.start();
    EXPECT_EQ(run.process().waitForExit(15000), 4);
    EXPECT_EQ(run.process().errorLines(),
              std::vector<std::string>{"core: fatal failure: stop_file_check_failed"});
    EXPECT_EQ(run.process().outputLines().back(), "core: failed reason=stop_file_check_failed");
    const json final = run.document();
    EXPECT_EQ(final["core"]["state"], "failed");
    EXPECT_EQ(final["core"]["exitReason"], "stop_file_check_failed");
    for (const char* route : {"live", "highQuality", "programThru", "lowLatency"}) {
      EXPECT_EQ(final["outputs"][route]["state"], "failed") << route;
    }
    EXPECT_EQ(countType(live.log().snapshot(), kEof), 0u);
  }
  // A state document that cannot be written is reported once, not every period, with its
  // cause; once it can be written again that is reported once too, and the run goes on and stops
  // normally.
  {
    PacketRecorder live;
    TempDir elsewhere;
    const std::filesystem::path folder = elsewhere / "state";
    const std::string statePath = (folder / "state.json").string();
    RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint(), "--state-path",
                    statePath});
    // A file where the document's folder belongs: every publication fails until it is a folder.
    // (The runtime makes the folder at its start, so the file goes in once that is done.)
    run.start();
    ASSERT_TRUE(live.log().waitForCount(kVideo, 1, 30000));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(statePath); }, 15000));
    std::filesystem::remove_all(folder);
    {
      std::ofstream(folder) << "not a folder";
    }
    ASSERT_TRUE(eventually(
        [&] {
          return run.process().standardError().find("core: failed to write state document: ") !=
                 std::string::npos;
        },
        15000));
    kestova::platform::sleepForMs(600);  // several publication periods
    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(statePath); }, 15000));
    EXPECT_EQ(run.stopByFile(), 0);
    const std::vector<std::string> lines = run.process().errorLines();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("core: failed to write state document: " + statePath + " error=", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("core: state document written again: " + statePath + " after ", 0), 0u)
        << lines[1];
    EXPECT_EQ(run.process().outputLines().back(), "core: stopped reason=stop_file");
    const json summary = json::parse(readText(run.dir() / "summary.json"));
    EXPECT_EQ(summary["core"]["state"], "stopped");
  }
}

TEST(RuntimeProcess, ThroughTheRouterAConsumerGetsTheBarrierThenEveryFrame) {
  TempDir dir;
  const std::uint16_t ingress = freePort();
  const std::uint16_t egress = freePort();
  ChildProcess router("kestova-router",
                      routerArguments(ingress, egress,
                                      {"--max-output-queue-bytes", "16777216", "--send-timeout-ms",
                                       "750", "--stop-after-eof", "--diagnostics"},
                                      dir / "live-router.summary.json"),
                      dir.path(), "router");
  TestConsumer consumer(egress, "window-1", "77");
  ASSERT_TRUE(consumer.valid());
  // Only a consumer that has joined gets what reaches the router; this one joins before the
  // runtime sends anything.
  ASSERT_TRUE(waitForConsumer(router, 1));
  RuntimeRun run({"--disable-high-quality", "--live-endpoint", std::to_string(ingress)});
  run.start();
  ASSERT_TRUE(consumer.log().waitForCount(kVideo, 30, 30000));
  EXPECT_TRUE(run.waitForDocument(
      [](const json& d) { return d["outputs"]["live"]["state"] == "black_silence"; }, 10000));
  EXPECT_EQ(run.stopByFile(), 0);
  ASSERT_TRUE(consumer.log().waitForCount(kEof, 1, 10000));
  // The router ends by itself once the eof is served.
  EXPECT_EQ(router.waitForExit(10000), 0);
  const json final = run.document();

  const std::vector<ReceivedPacket> packets = consumer.log().snapshot();
  ASSERT_GT(packets.size(), 4u);
  EXPECT_EQ(packets[0].type, kVideoFormat);
  EXPECT_EQ(packets[0].text, liveVideoFormat(1));
  EXPECT_EQ(packets[1].text, audioFormat("live", 1));
  EXPECT_EQ(packets[2].text, kStartSignal);
  EXPECT_EQ(packets.back().type, kEof);

  const json summary = json::parse(readText(dir / "live-router.summary.json"));
  // Every tick from the first, but for what the runtime or the router counted as dropped.
  expectAccounted(
      expectCanonicalStream(std::vector<ReceivedPacket>(packets.begin() + 3, packets.end() - 1),
                            1'382'400, 0, final["outputClock"]["ticks"].get<std::uint64_t>()),
      droppedBy(final["outputs"]["live"]) + droppedBy(summary, "window-1"));
  EXPECT_EQ(summary["exitReason"], "eof_served");
  EXPECT_EQ(summary["ingress"]["role"], "kestova-core:live");
  ASSERT_EQ(summary["consumers"].size(), 1u);
  EXPECT_EQ(summary["consumers"][0]["role"], "window-1");
  EXPECT_EQ(summary["consumers"][0]["sharedSessionId"], "77");
  EXPECT_EQ(summary["consumers"][0]["endReason"], "eof_served");
}

// The frame trace files of a folder: stage -> route -> sequence -> (stamp, detail), per program.
struct TraceFile {
  std::map<std::string, std::map<std::uint64_t, std::map<std::uint64_t, std::pair<std::int64_t, std::uint64_t>>>>
      stamps;
  std::string header;
};

std::map<std::string, TraceFile> readTraceFolder(const std::filesystem::path& folder) {
  std::map<std::string, TraceFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string program = name.substr(0, name.rfind('-'));
    TraceFile& file = files[program];
    std::ifstream in(entry.path());
    std::getline(in, file.header);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string stage, route, sequence, detail, ns;
      std::getline(fields, stage, ',');
      std::getline(fields, route, ',');
      std::getline(fields, sequence, ',');
      std::getline(fields, detail, ',');
      std::getline(fields, ns, ',');
      file.stamps[stage][std::stoull(route)][std::stoull(sequence)] = {std::stoll(ns),
                                                                       std::stoull(detail)};
    }
  }
  return files;
}

TEST(RuntimeProcess, WithTheFrameTraceOnEveryStageOfAFrameIsStampedAndOffNothingIs) {
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced" : "not traced");
    TempDir dir;
    const std::filesystem::path folder = dir / "trace";
    std::filesystem::create_directories(folder);
    std::vector<std::pair<std::string, std::string>> environment;
    if (traced) {
      environment.emplace_back("KESTOVA_FRAME_TRACE", folder.string());
    }
    const std::uint16_t ingress = freePort();
    const std::uint16_t egress = freePort();
    ChildProcess router("kestova-router", routerArguments(ingress, egress, {"--stop-after-eof"}, ""),
                        dir.path(), "router", environment);
    TestConsumer consumer(egress, "window-1", "");
    ASSERT_TRUE(consumer.valid());
    ASSERT_TRUE(waitForConsumer(router, 1));
    RuntimeRun run({"--disable-high-quality", "--live-endpoint", std::to_string(ingress)},
                   environment);
    run.start();
    ASSERT_TRUE(consumer.log().waitForCount(kVideo, 12, 30000));
    EXPECT_EQ(run.stopByFile(), 0);
    ASSERT_TRUE(consumer.log().waitForCount(kEof, 1, 10000));
    EXPECT_EQ(router.waitForExit(10000), 0);

    const auto files = readTraceFolder(folder);
    if (!traced) {
      EXPECT_TRUE(files.empty());
      continue;
    }
    ASSERT_EQ(files.size(), 2u);
    ASSERT_TRUE(files.contains("canonical-runtime"));
    ASSERT_TRUE(files.contains("router"));
    const TraceFile& runtime = files.at("canonical-runtime");
    const TraceFile& routerTrace = files.at("router");
    EXPECT_EQ(runtime.header, "stage,route,sequence,detail,ns");
    // Tick 10 of the Live route (0), whose clock records hold for every route (65535), from the
    // tick's deadline to the router's write to its consumer (id 1).
    const std::uint64_t k = 10;
    auto at = [&](const TraceFile& file, const std::string& stage, std::uint64_t route) {
      const auto s = file.stamps.find(stage);
      if (s == file.stamps.end() || !s->second.contains(route) || !s->second.at(route).contains(k)) {
        ADD_FAILURE() << "no " << stage << " record of route " << route << " sequence " << k;
        return std::pair<std::int64_t, std::uint64_t>{0, 0};
      }
      return s->second.at(route).at(k);
    };
    const std::int64_t deadline = at(runtime, "clockDeadline", 65535).first;
    const std::int64_t wake = at(runtime, "clockWake", 65535).first;
    const std::int64_t queued = at(runtime, "routeQueued", 0).first;
    const std::int64_t tickEnd = at(runtime, "tickQueued", 65535).first;
    const std::int64_t pop = at(runtime, "senderPop", 0).first;
    const std::int64_t written = at(runtime, "senderWritten", 0).first;
    const std::int64_t ingressRead = at(routerTrace, "routerIngress", 0).first;
    const auto [egressWritten, consumerId] = at(routerTrace, "routerEgress", 0);
    EXPECT_GT(deadline, 0);
    EXPECT_LE(deadline, wake);
    EXPECT_LE(wake, queued);
    EXPECT_LE(queued, tickEnd);
    EXPECT_LE(queued, pop);
    EXPECT_LE(pop, written);
    // The router may read the frame whole before the sender's write call has returned.
    EXPECT_LE(pop, ingressRead);
    EXPECT_LE(ingressRead, egressWritten);
    EXPECT_EQ(consumerId, 1u);
    // Whatever the consumer got was stamped on its way: the same sequences at both ends.
    for (const ReceivedPacket& frame : ofType(consumer.log().snapshot(), kVideo)) {
      EXPECT_TRUE(routerTrace.stamps.at("routerEgress").at(0).contains(frame.sequence))
          << "sequence " << frame.sequence;
      EXPECT_TRUE(runtime.stamps.at("senderWritten").at(0).contains(frame.sequence))
          << "sequence " << frame.sequence;
    }
  }
}

TEST(RuntimeProcess, ARouterKilledAndRestartedGetsTheCurrentBarrierAgain) {
  TempDir dir;
  const std::uint16_t ingress = freePort();
  const std::uint16_t egress = freePort();
  const std::vector<std::string> arguments =
      routerArguments(ingress, egress, {"--stop-after-eof"}, dir / "router.summary.json");
  auto router = std::make_unique<ChildProcess>("kestova-router", arguments, dir.path(), "router1");
  TestConsumer first(egress, "first");
  ASSERT_TRUE(first.valid());
  RuntimeRun run({"--disable-high-quality", "--live-endpoint", std::to_string(ingress)});
  run.start();
  ASSERT_TRUE(first.log().waitForCount(kVideo, 10, 30000));

  router->kill();
  ASSERT_TRUE(run.waitForDocument(
      [](const json& d) { return d["outputs"]["live"]["state"] == "disconnected"; }, 10000));
  // The clock goes on while the router is away.
  const std::uint64_t ticksWhileDown = run.document()["outputClock"]["ticks"];
  EXPECT_TRUE(run.waitForDocument(
      [&](const json& d) { return d["outputClock"]["ticks"].get<std::uint64_t>() > ticksWhileDown; },
      10000));
  EXPECT_EQ(run.document()["core"]["state"], "running");

  router = std::make_unique<ChildProcess>("kestova-router", arguments, dir.path(), "router2");
  TestConsumer second(egress, "second");
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(second.log().waitForCount(kVideo, 10, 30000))
      << second.log().size() << " packets; router: " << router->standardOutput()
      << router->standardError() << "\nlive route: " << run.document()["outputs"]["live"].dump();
  const std::vector<ReceivedPacket> packets = second.log().snapshot();
  EXPECT_EQ(packets[0].text, liveVideoFormat(1));
  EXPECT_EQ(packets[2].text, kStartSignal);
  // The consumer may join the restarted router after the runtime has reconnected to it, so
  // media after the barrier can begin with either half of a tick.
  EXPECT_TRUE(packets[3].type == kVideo || packets[3].type == kAudio) << packets[3].type;
  const std::vector<ReceivedPacket> video = ofType(packets, kVideo);
  ASSERT_FALSE(video.empty());
  EXPECT_GT(video.front().sequence, 10u);  // the stream went on; it did not start again
  EXPECT_TRUE(videoWithoutGaps(packets));
  EXPECT_EQ(countType(packets, kSignal), 1u);

  EXPECT_TRUE(run.waitForDocument(
      [](const json& d) {
        return d["outputs"]["live"]["connections"] == 2 && d["outputs"]["live"]["connected"] == true;
      },
      10000));
  const json document = run.document();
  EXPECT_EQ(document["outputs"]["live"]["disconnects"], 1);
  EXPECT_EQ(document["outputs"]["live"]["currentGeneration"], 1);
  EXPECT_GT(document["outputs"]["live"]["dropped"]["disconnected"].get<int>(), 0);
  const std::vector<std::string> lines = run.process().outputLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "core: live Router connected generation=1"), 2);
  EXPECT_EQ(run.stopByFile(), 0);
  EXPECT_EQ(router->waitForExit(10000), 0);
}

TEST(RuntimeProcess, ARouterForwardsEachBarrierOnceAndGivesLateConsumersTheCurrentOne) {
  TempDir dir;
  const std::uint16_t ingress = freePort();
  const std::uint16_t egress = freePort();
  ChildProcess router("kestova-router",
                      routerArguments(ingress, egress, {"--stop-after-eof"}, dir / "router.summary.json"),
                      dir.path(), "router");
  TestConsumer early(egress, "early");
  ASSERT_TRUE(early.valid());
  ASSERT_TRUE(waitForConsumer(router, 1));
  RuntimeRun run({"--disable-high-quality", "--live-endpoint", std::to_string(ingress)});
  run.start();
  ASSERT_TRUE(early.log().waitForCount(kVideo, 10, 30000));

  // Another connection on the ingress replaces the runtime's; once it is gone too, the runtime's
  // sender reconnects to the same router and repeats its current barrier there.
  {
    kestova::platform::Socket intruder = kestova::media::connectLoopback(ingress, 10000);
    ASSERT_TRUE(intruder);
    ASSERT_TRUE(router.waitForOutput("ingress connection replaced", 10000));
  }
  ASSERT_TRUE(run.waitForDocument(
      [](const json& d) {
        return d["outputs"]["live"]["connections"] == 2 && d["outputs"]["live"]["connected"] == true;
      },
      10000));
  const std::size_t before = countType(early.log().snapshot(), kVideo);
  ASSERT_TRUE(early.log().waitForCount(kVideo, before + 10, 30000));

  // A consumer that joins now gets the current barrier before any media.
  TestConsumer late(egress, "late");
  ASSERT_TRUE(late.valid());
  ASSERT_TRUE(late.log().waitForCount(kVideo, 5, 30000));

  // The repeated barrier reached no consumer a second time.
  const std::vector<ReceivedPacket> earlyPackets = early.log().snapshot();
  EXPECT_EQ(countType(earlyPackets, kVideoFormat), 1u);
  EXPECT_EQ(countType(earlyPackets, kSignal), 1u);
  const std::vector<ReceivedPacket> latePackets = late.log().snapshot();
  ASSERT_GT(latePackets.size(), 3u);
  EXPECT_EQ(latePackets[0].text, liveVideoFormat(1));
  EXPECT_EQ(latePackets[1].text, audioFormat("live", 1));
  EXPECT_EQ(latePackets[2].text, kStartSignal);
  // It joined mid-stream, so its media can begin with either half of a tick.
  EXPECT_TRUE(latePackets[3].type == kVideo || latePackets[3].type == kAudio) << latePackets[3].type;
  EXPECT_EQ(countType(latePackets, kSignal), 1u);
  const std::vector<std::string> lines = run.process().outputLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "core: live Router connected generation=1"), 2);

  EXPECT_EQ(run.stopByFile(), 0);
  ASSERT_TRUE(early.log().waitForCount(kEof, 1, 10000));
  ASSERT_TRUE(late.log().waitForCount(kEof, 1, 10000));
  EXPECT_EQ(router.waitForExit(10000), 0);
}

TEST(RuntimeProcess, AConsumerThatStopsReadingIsDroppedAndTheOthersGoOn) {
  TempDir dir;
  const std::uint16_t ingress = freePort();
  const std::uint16_t egress = freePort();
  ChildProcess router("kestova-router",
                      routerArguments(ingress, egress,
                                      {"--max-output-queue-bytes", "67108864", "--send-timeout-ms",
                                       "750", "--stop-after-eof"},
                                      dir / "router.summary.json"),
                      dir.path(), "router");
  TestConsumer reader(egress, "reader");
  ASSERT_TRUE(reader.valid());
  ASSERT_TRUE(waitForConsumer(router, 1));
  TestConsumer staller(egress, "staller");
  ASSERT_TRUE(staller.valid());
  ASSERT_TRUE(waitForConsumer(router, 2));
  RuntimeRun run({"--disable-live", "--high-quality-endpoint", std::to_string(ingress)});
  run.start();
  ASSERT_TRUE(staller.log().waitForCount(kVideo, 3, 30000));
  staller.stopReading();
  const std::int64_t stalledAt = nowNs();
  ASSERT_TRUE(router.waitForOutput("ended reason=send_timeout", 30000));
  // The router gives up on it after its send timeout (750 ms), not before; the margin is for
  // this thread being scheduled late to note the time it stopped reading.
  EXPECT_GE(nowNs() - stalledAt, 700'000'000);
  const std::size_t before = ofType(reader.log().snapshot(), kVideo).size();
  ASSERT_TRUE(reader.log().waitForCount(kVideo, before + 24, 30000));
  EXPECT_EQ(run.stopByFile(), 0);
  // Up to a full output queue (64 MiB of 4K pictures) is still ahead of the end of stream: a
  // reader on a loaded machine takes seconds to get through it.
  ASSERT_TRUE(reader.log().waitForCount(kEof, 1, 30000));
  EXPECT_EQ(router.waitForExit(30000), 0);
  const json summary = json::parse(readText(dir / "router.summary.json"));
  // The reader got every tick but for what the runtime or the router counted as dropped (a reader
  // that falls behind on a loaded machine may lose frames; the staller never costs it any).
  const json final = run.document();
  const std::vector<ReceivedPacket> read = reader.log().snapshot();
  ASSERT_GT(read.size(), 4u);
  EXPECT_EQ(read[2].type, kSignal);
  expectAccounted(expectCanonicalStream(std::vector<ReceivedPacket>(read.begin() + 3, read.end() - 1),
                                        3'110'400, 0, final["outputClock"]["ticks"].get<std::uint64_t>()),
                  droppedBy(final["outputs"]["highQuality"]) + droppedBy(summary, "reader"));
  std::map<std::string, std::string> reasons;
  for (const json& consumer : summary["consumers"]) {
    reasons[consumer["role"]] = consumer["endReason"];
  }
  EXPECT_EQ(reasons["staller"], "send_timeout");
  EXPECT_EQ(reasons["reader"], "eof_served");
  // The runtime's route never noticed.
  EXPECT_EQ(run.document()["outputs"]["highQuality"]["connections"], 1);
}

TEST(RuntimeProcess, MisbehavingRoutersCostOnlyTheirOwnConnection) {
  struct Row {
    const char* name;
    PacketRecorder::Mode mode;
    bool absent;
    // The High Quality route's section once the misbehaviour has cost it something.
    std::function<bool(const json&)> noticed;
    // A stop that finds no sender blocked ends within the senders' grace (2 s); one that waits
    // that grace out has waited for a sender that should have finished by itself. A router that
    // never reads keeps its sender blocked, so that stop legitimately takes the grace, after up to
    // one send timeout (1.5 s) that the end of stream waits for room in the full queue.
    std::int64_t stopWithinNs;
  };
  const auto droppedUnconnected = [](const json& route) {
    return route["dropped"]["disconnected"].get<std::uint64_t>() > 0;
  };
  const Row rows[] = {
      {"never reads", PacketRecorder::Mode::neverRead, false,
       [](const json& route) { return route["disconnects"].get<int>() >= 1; }, 5'500'000'000},
      {"closes every connection at once", PacketRecorder::Mode::closeAtOnce, false,
       droppedUnconnected, 2'000'000'000},
      {"writes garbage back", PacketRecorder::Mode::garbage, false,
       [](const json& route) { return route["published"]["videoFrames"].get<int>() >= 24; },
       2'000'000'000},
      {"is not there at all", PacketRecorder::Mode::read, true, droppedUnconnected, 2'000'000'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PacketRecorder live;
    // An absent router's endpoint is a reserved port where nothing listens.
    std::unique_ptr<PacketRecorder> bad;
    if (!row.absent) {
      bad = std::make_unique<PacketRecorder>(0, row.mode);
    }
    const RefusingPort absent;
    const std::string badEndpoint = bad ? bad->endpoint() : absent.endpoint();
    RuntimeRun run({"--live-endpoint", live.endpoint(), "--high-quality-endpoint", badEndpoint});
    run.start();
    // Two and a half seconds of Live, and the High Quality router has misbehaved meanwhile. On a
    // loaded machine the clock and the recorder may run late; they catch up, and nothing is lost.
    ASSERT_TRUE(live.log().waitForCount(kVideo, 60, 30000));
    ASSERT_TRUE(run.waitForDocument(
        [&](const json& d) { return row.noticed(d["outputs"]["highQuality"]); }, 30000))
        << readText(run.statePath());
    const json document = run.document();
    EXPECT_EQ(document["core"]["state"], "running");
    EXPECT_EQ(document["outputs"]["live"]["state"], "black_silence");
    EXPECT_EQ(document["outputs"]["live"]["connections"], 1);
    EXPECT_EQ(document["outputs"]["live"]["dropped"]["videoFrames"], 0);
    const std::vector<ReceivedPacket> video = ofType(live.log().snapshot(), kVideo);
    EXPECT_EQ(video.front().sequence, 0u);
    EXPECT_TRUE(videoWithoutGaps(video));
    const std::int64_t stopAt = nowNs();
    EXPECT_EQ(run.stopByFile(), 0);
    EXPECT_LT(nowNs() - stopAt, row.stopWithinNs);
    ASSERT_TRUE(live.log().waitForCount(kEof, 1, 10000));
    EXPECT_EQ(live.connections(), 1);
  }
}

TEST(RuntimeProcess, TheStateDocumentIsWholeAtEveryRead) {
  PacketRecorder live;
  RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint()});
  run.start();
  ASSERT_TRUE(run.waitForDocument([](const json& d) { return d["core"]["state"] == "running"; }, 10000));
  // Many reads across several rewrites (one every 200 ms) of a document that keeps changing.
  int reads = 0;
  std::uint64_t lastTicks = 0;
  const std::int64_t end = nowNs() + 30'000'000'000;
  while ((reads < 200 || lastTicks <= 20) && nowNs() < end) {
    const std::string text = readText(run.statePath());
    ASSERT_NO_THROW({
      const json document = json::parse(text);
      lastTicks = document["outputClock"]["ticks"];
    }) << text;
    ++reads;
  }
  EXPECT_GE(reads, 200);
  EXPECT_GT(lastTicks, 20u);
  EXPECT_EQ(run.stopByFile(), 0);
}

TEST(RuntimeProcess, LowLatencyRoutesWithoutInputCarryGeneratedBlack) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;  // the recorder's endpoint is appended
    std::string owner;
    bool outputGenerationLine;
    const char* route;  // its section in the state document
  };
  const Row rows[] = {
      {"dedicated low-latency route", {"--disable-live", "--disable-high-quality", "--low-latency-endpoint"},
       "media_core", false, "lowLatency"},
      {"live served latest-frame", {"--disable-high-quality", "--low-latency-live", "--live-endpoint"},
       "low_latency_fallback_only", true, "live"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PacketRecorder recorder;
    std::vector<std::string> arguments = row.arguments;
    arguments.push_back(recorder.endpoint());
    RuntimeRun run(arguments);
    run.start();
    ASSERT_TRUE(recorder.log().waitForCount(kVideo, 24, 30000));
    EXPECT_TRUE(run.process().waitForOutput("core: live Router connected generation=1", 10000));
    const std::vector<std::string> lines = run.process().outputLines();
    const bool sawOutputGeneration =
        std::any_of(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.rfind("core: output generation=", 0) == 0; });
    EXPECT_EQ(sawOutputGeneration, row.outputGenerationLine);
    const json document = run.document();
    EXPECT_EQ(document["outputClock"]["owner"], row.owner);
    EXPECT_EQ(document["profileScheduling"]["ultraLowLatencyMode"], "dedicated-latest-frame-direct");
    EXPECT_EQ(run.stopByFile(), 0);
    const json final = run.document();
    // The end of stream goes out under the same deadline, so it may be lost too; wait for it only
    // so that the recorder has read everything.
    const bool ended = recorder.log().waitForCount(kEof, 1, 5000);
    const std::vector<ReceivedPacket> packets = recorder.log().snapshot();
    ASSERT_GT(packets.size(), 4u);
    EXPECT_EQ(packets[0].text, "role=kestova-core:live\n");
    EXPECT_EQ(packets[1].text, liveVideoFormat(1));
    EXPECT_EQ(packets[3].text, kStartSignal);
    // The route writes with a 40 ms deadline and keeps only 8 MB queued, so a recorder that is
    // descheduled on a loaded machine costs frames or the connection: a second connection repeats
    // the barrier. What the first connection carried is the generator's ticks in order, from the
    // first, with every frame missing up to the last one counted as dropped.
    std::vector<ReceivedPacket> media;
    for (std::size_t i = 4; i < packets.size() && packets[i].connection == 1; ++i) {
      if (packets[i].type != kEof) {
        media.push_back(packets[i]);
      }
    }
    ASSERT_FALSE(media.empty());
    const Missing missing = expectCanonicalStream(media, 1'382'400, 0, media.back().sequence + 1);
    const Missing dropped = droppedBy(final["outputs"][row.route]);
    EXPECT_LE(missing.video, dropped.video);
    EXPECT_LE(missing.audio, dropped.audio);
    if (ended) {
      EXPECT_EQ(packets.back().type, kEof);
    }
  }
}

TEST(RuntimeProcess, ProgramThruWithoutInput) {
  // Raw frames: nothing goes to Program Thru until an input arrives, and the stop still ends 0.
  {
    PacketRecorder live;
    PacketRecorder programThru;
    RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint(),
                    "--program-thru-endpoint", programThru.endpoint()});
    run.start();
    ASSERT_TRUE(live.log().waitForCount(kVideo, 5, 30000));
    EXPECT_EQ(run.document()["programThruSignal"]["state"], "waiting_input");
    EXPECT_EQ(run.stopByFile(), 0);
    EXPECT_EQ(run.process().outputLines().back(), "core: stopped reason=stop_file");
    EXPECT_EQ(programThru.connections(), 0);
  }
  // Shared textures: the route starts with a no_input barrier, and stops with an eof.
  {
    PacketRecorder live;
    PacketRecorder programThru;
    RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint(),
                    "--program-thru-endpoint", programThru.endpoint(),
                    "--program-shared-fast-path"});
    run.start();
    ASSERT_TRUE(programThru.log().waitForCount(kSignal, 1, 30000));
    EXPECT_TRUE(run.process().waitForOutput(
        "core: program-thru generation=1 inputGeneration=0 format=1920x1080@60/1 pixelFormat=NV12", 10000));
    const std::vector<ReceivedPacket> packets = programThru.log().snapshot();
    EXPECT_EQ(packets[0].text, "role=kestova-core:program-thru\n");
    EXPECT_EQ(packets[1].text,
              "width=1920\nheight=1080\npixelFormat=NV12\nstrideBytes=1920\nframeRateNumerator=60\n"
              "frameRateDenominator=1\nprofileId=program-thru\ngeneration=1\n");
    EXPECT_EQ(packets[3].text, "state=no_input\ngeneration=1\ninputGeneration=0\nreason=core_start\n");
    EXPECT_EQ(run.document()["programThruSignal"]["state"], "no_input");
    EXPECT_EQ(run.stopByFile(), 0);
    ASSERT_TRUE(programThru.log().waitForCount(kEof, 1, 10000));
  }
  // Shared textures with no router: the held barrier does not keep the runtime from stopping.
  {
    PacketRecorder live;
    const RefusingPort noRouter;
    RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint(),
                    "--program-thru-endpoint", noRouter.endpoint(),
                    "--program-shared-fast-path"});
    run.start();
    ASSERT_TRUE(live.log().waitForCount(kVideo, 5, 30000));
    // A held barrier that kept its sender from finishing would make the stop wait out the
    // senders' grace (2 s).
    const std::int64_t stopAt = nowNs();
    EXPECT_EQ(run.stopByFile(), 0);
    EXPECT_LT(nowNs() - stopAt, 2'000'000'000);
  }
}
