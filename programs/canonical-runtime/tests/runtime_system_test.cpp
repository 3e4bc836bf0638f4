// The real kestova-canonical-runtime (and kestova-router) as child processes over loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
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

constexpr std::uint16_t kHello = 1, kVideoFormat = 2, kAudioFormat = 3, kVideo = 4, kAudio = 5,
                        kEof = 6, kSignal = 8;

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

// Video and audio of the canonical clock: sequences k, k+1, ... with pts k x 1e9 / 24, the
// expected sizes, black pictures and silence.
void expectCanonicalMedia(const std::vector<ReceivedPacket>& packets, std::size_t pictureBytes,
                          std::uint64_t firstSequence) {
  const auto video = ofType(packets, kVideo);
  const auto audio = ofType(packets, kAudio);
  ASSERT_FALSE(video.empty());
  for (std::size_t i = 0; i < video.size(); ++i) {
    const std::uint64_t k = firstSequence + i;
    EXPECT_EQ(video[i].sequence, k);
    EXPECT_EQ(video[i].stream, 1u);
    EXPECT_EQ(video[i].ptsNs, k * 1'000'000'000ull / 24);
    EXPECT_EQ(video[i].durationNs, (k + 1) * 1'000'000'000ull / 24 - k * 1'000'000'000ull / 24);
    EXPECT_EQ(video[i].payloadBytes, pictureBytes);
    EXPECT_TRUE(video[i].black) << k;
  }
  for (std::size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].sequence, firstSequence + i);
    EXPECT_EQ(audio[i].stream, 2u);
    EXPECT_EQ(audio[i].payloadBytes, 8000u);
    EXPECT_TRUE(audio[i].silent);
  }
  // Video and audio of a tick alternate.
  for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
    if (packets[i].type == kVideo) {
      EXPECT_EQ(packets[i + 1].type, kAudio);
      EXPECT_EQ(packets[i + 1].sequence, packets[i].sequence);
    }
  }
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
    EXPECT_EQ(runtime.waitForExit(5000), 2) << row.message;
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
  run.start();
  ASSERT_TRUE(live.log().waitForCount(kVideo, 36, 5000));
  ASSERT_TRUE(highQuality.log().waitForCount(kVideo, 36, 5000));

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
  EXPECT_TRUE(run.process().waitForOutput("core: live Router connected generation=1", 2000));
  EXPECT_TRUE(run.process().waitForOutput("core: high-quality Router connected generation=1", 2000));

  // The clock keeps 24 frames a second of wall time.
  const auto video = ofType(live.log().snapshot(), kVideo);
  const double seconds = static_cast<double>(video.back().arrivalNs - video.front().arrivalNs) / 1e9;
  EXPECT_NEAR(static_cast<double>(video.back().sequence - video.front().sequence), seconds * 24, 3);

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

  struct Expect {
    PacketRecorder* recorder;
    std::string role;
    std::string videoFormat;
    std::string audio;
    std::size_t pictureBytes;
  };
  const std::string hqFormat =
      "width=1920\nheight=1080\npixelFormat=NV12\nstrideBytes=1920\nframeRateNumerator=24\n"
      "frameRateDenominator=1\nprofileId=high-quality\ngeneration=1\n";
  for (const Expect& e : {Expect{&live, "role=kestova-core:live\n", liveVideoFormat(1),
                                 audioFormat("live", 1), 1'382'400},
                          Expect{&highQuality, "role=kestova-core:high-quality\n", hqFormat,
                                 audioFormat("high-quality", 1), 3'110'400}}) {
    ASSERT_TRUE(e.recorder->log().waitForCount(kEof, 1, 2000));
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
    expectCanonicalMedia(std::vector<ReceivedPacket>(packets.begin() + 4, packets.end() - 1),
                         e.pictureBytes, 0);
    const ReceivedPacket& eof = packets.back();
    EXPECT_EQ(eof.type, kEof);
    EXPECT_EQ(eof.stream, 0u);
    EXPECT_EQ(eof.payloadBytes, 0u);
    EXPECT_EQ(e.recorder->connections(), 1);
  }

  const json final = run.document();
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
    ASSERT_TRUE(live.log().waitForCount(kVideo, 5, 5000));
    ASSERT_TRUE(run.process().signal(signal));
    EXPECT_EQ(run.process().waitForExit(5000), 0);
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
  EXPECT_EQ(run.process().waitForExit(5000), 0);
  EXPECT_EQ(run.process().outputLines().back(), "core: stopped reason=stop_file");
  ASSERT_TRUE(live.log().waitForCount(kEof, 1, 2000));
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
  EXPECT_EQ(run.process().waitForExit(5000), 2);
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
    EXPECT_EQ(run.process().waitForExit(5000), 4);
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
  // A state document that cannot be written is reported once, not every period, and the run
  // goes on and stops normally.
  {
    PacketRecorder live;
    TempDir elsewhere;
    const std::string statePath = elsewhere.path().string();  // a folder, not a file
    RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint(), "--state-path",
                    statePath});
    run.start();
    ASSERT_TRUE(live.log().waitForCount(kVideo, 24, 5000));
    kestova::platform::sleepForMs(600);  // several publication periods
    EXPECT_EQ(run.stopByFile(), 0);
    EXPECT_EQ(run.process().errorLines(),
              std::vector<std::string>{"core: failed to write state document: " + statePath});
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
                      {"--ingress-name", std::to_string(ingress), "--egress-name",
                       std::to_string(egress), "--max-output-queue-bytes", "16777216",
                       "--send-timeout-ms", "750", "--stop-after-eof", "--diagnostics",
                       "--summary-path", dir / "live-router.summary.json"},
                      dir.path(), "router");
  TestConsumer consumer(egress, "window-1", "77");
  ASSERT_TRUE(consumer.valid());
  RuntimeRun run({"--disable-high-quality", "--live-endpoint", std::to_string(ingress)});
  run.start();
  ASSERT_TRUE(consumer.log().waitForCount(kVideo, 30, 5000));
  EXPECT_TRUE(run.waitForDocument(
      [](const json& d) { return d["outputs"]["live"]["state"] == "black_silence"; }, 2000));
  EXPECT_EQ(run.stopByFile(), 0);
  ASSERT_TRUE(consumer.log().waitForCount(kEof, 1, 3000));
  // The router ends by itself once the eof is served.
  EXPECT_EQ(router.waitForExit(5000), 0);

  const std::vector<ReceivedPacket> packets = consumer.log().snapshot();
  ASSERT_GT(packets.size(), 4u);
  EXPECT_EQ(packets[0].type, kVideoFormat);
  EXPECT_EQ(packets[0].text, liveVideoFormat(1));
  EXPECT_EQ(packets[1].text, audioFormat("live", 1));
  EXPECT_EQ(packets[2].text, kStartSignal);
  expectCanonicalMedia(std::vector<ReceivedPacket>(packets.begin() + 3, packets.end() - 1),
                       1'382'400, 0);
  EXPECT_EQ(packets.back().type, kEof);

  const json summary = json::parse(readText(dir / "live-router.summary.json"));
  EXPECT_EQ(summary["exitReason"], "eof_served");
  EXPECT_EQ(summary["ingress"]["role"], "kestova-core:live");
  ASSERT_EQ(summary["consumers"].size(), 1u);
  EXPECT_EQ(summary["consumers"][0]["role"], "window-1");
  EXPECT_EQ(summary["consumers"][0]["sharedSessionId"], "77");
  EXPECT_EQ(summary["consumers"][0]["endReason"], "eof_served");
}

TEST(RuntimeProcess, ARouterKilledAndRestartedGetsTheCurrentBarrierAgain) {
  TempDir dir;
  const std::uint16_t ingress = freePort();
  const std::uint16_t egress = freePort();
  const std::vector<std::string> routerArguments = {
      "--ingress-name", std::to_string(ingress), "--egress-name", std::to_string(egress),
      "--stop-after-eof", "--summary-path", dir / "router.summary.json"};
  auto router = std::make_unique<ChildProcess>("kestova-router", routerArguments, dir.path(), "router1");
  TestConsumer first(egress, "first");
  ASSERT_TRUE(first.valid());
  RuntimeRun run({"--disable-high-quality", "--live-endpoint", std::to_string(ingress)});
  run.start();
  ASSERT_TRUE(first.log().waitForCount(kVideo, 10, 5000));

  router->kill();
  ASSERT_TRUE(run.waitForDocument(
      [](const json& d) { return d["outputs"]["live"]["state"] == "disconnected"; }, 3000));
  const std::uint64_t ticksWhileDown = run.document()["outputClock"]["ticks"];
  kestova::platform::sleepForMs(300);
  EXPECT_GT(run.document()["outputClock"]["ticks"].get<std::uint64_t>(), ticksWhileDown);
  EXPECT_EQ(run.document()["core"]["state"], "running");

  router = std::make_unique<ChildProcess>("kestova-router", routerArguments, dir.path(), "router2");
  TestConsumer second(egress, "second");
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(second.log().waitForCount(kVideo, 10, 5000));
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
      2000));
  const json document = run.document();
  EXPECT_EQ(document["outputs"]["live"]["disconnects"], 1);
  EXPECT_EQ(document["outputs"]["live"]["currentGeneration"], 1);
  EXPECT_GT(document["outputs"]["live"]["dropped"]["disconnected"].get<int>(), 0);
  const std::vector<std::string> lines = run.process().outputLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "core: live Router connected generation=1"), 2);
  EXPECT_EQ(run.stopByFile(), 0);
  EXPECT_EQ(router->waitForExit(5000), 0);
}

TEST(RuntimeProcess, ARouterForwardsEachBarrierOnceAndGivesLateConsumersTheCurrentOne) {
  TempDir dir;
  const std::uint16_t ingress = freePort();
  const std::uint16_t egress = freePort();
  ChildProcess router("kestova-router",
                      {"--ingress-name", std::to_string(ingress), "--egress-name",
                       std::to_string(egress), "--stop-after-eof", "--summary-path",
                       dir / "router.summary.json"},
                      dir.path(), "router");
  TestConsumer early(egress, "early");
  ASSERT_TRUE(early.valid());
  RuntimeRun run({"--disable-high-quality", "--live-endpoint", std::to_string(ingress)});
  run.start();
  ASSERT_TRUE(early.log().waitForCount(kVideo, 10, 5000));

  // Another connection on the ingress replaces the runtime's; once it is gone too, the runtime's
  // sender reconnects to the same router and repeats its current barrier there.
  {
    kestova::platform::Socket intruder = kestova::media::connectLoopback(ingress, 2000);
    ASSERT_TRUE(intruder);
    ASSERT_TRUE(router.waitForOutput("ingress connection replaced", 3000));
  }
  ASSERT_TRUE(run.waitForDocument(
      [](const json& d) {
        return d["outputs"]["live"]["connections"] == 2 && d["outputs"]["live"]["connected"] == true;
      },
      5000));
  const std::size_t before = countType(early.log().snapshot(), kVideo);
  ASSERT_TRUE(early.log().waitForCount(kVideo, before + 10, 5000));

  // A consumer that joins now gets the current barrier before any media.
  TestConsumer late(egress, "late");
  ASSERT_TRUE(late.valid());
  ASSERT_TRUE(late.log().waitForCount(kVideo, 5, 5000));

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
  ASSERT_TRUE(early.log().waitForCount(kEof, 1, 3000));
  ASSERT_TRUE(late.log().waitForCount(kEof, 1, 3000));
  EXPECT_EQ(router.waitForExit(5000), 0);
}

TEST(RuntimeProcess, AConsumerThatStopsReadingIsDroppedAndTheOthersGoOn) {
  TempDir dir;
  const std::uint16_t ingress = freePort();
  const std::uint16_t egress = freePort();
  ChildProcess router("kestova-router",
                      {"--ingress-name", std::to_string(ingress), "--egress-name",
                       std::to_string(egress), "--max-output-queue-bytes", "67108864",
                       "--send-timeout-ms", "750", "--stop-after-eof", "--summary-path",
                       dir / "router.summary.json"},
                      dir.path(), "router");
  TestConsumer reader(egress, "reader");
  TestConsumer staller(egress, "staller");
  ASSERT_TRUE(reader.valid());
  ASSERT_TRUE(staller.valid());
  RuntimeRun run({"--disable-live", "--high-quality-endpoint", std::to_string(ingress)});
  run.start();
  ASSERT_TRUE(staller.log().waitForCount(kVideo, 3, 5000));
  staller.stopReading();
  const std::int64_t stalledAt = nowNs();
  ASSERT_TRUE(router.waitForOutput("ended reason=send_timeout", 6000));
  EXPECT_GE(nowNs() - stalledAt, 750'000'000);
  const std::size_t before = ofType(reader.log().snapshot(), kVideo).size();
  ASSERT_TRUE(reader.log().waitForCount(kVideo, before + 24, 3000));
  EXPECT_EQ(run.stopByFile(), 0);
  ASSERT_TRUE(reader.log().waitForCount(kEof, 1, 3000));
  EXPECT_TRUE(videoWithoutGaps(reader.log().snapshot()));
  EXPECT_EQ(router.waitForExit(5000), 0);
  const json summary = json::parse(readText(dir / "router.summary.json"));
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
  };
  const Row rows[] = {
      {"never reads", PacketRecorder::Mode::neverRead, false},
      {"closes every connection at once", PacketRecorder::Mode::closeAtOnce, false},
      {"writes garbage back", PacketRecorder::Mode::garbage, false},
      {"is not there at all", PacketRecorder::Mode::read, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PacketRecorder live;
    // An absent router's endpoint is a reserved port where nothing listens.
    std::unique_ptr<PacketRecorder> bad;
    if (!row.absent) {
      bad = std::make_unique<PacketRecorder>(0, row.mode);
    }
    const std::string badEndpoint = bad ? bad->endpoint() : std::to_string(freePort());
    RuntimeRun run({"--live-endpoint", live.endpoint(), "--high-quality-endpoint", badEndpoint});
    run.start();
    ASSERT_TRUE(live.log().waitForCount(kVideo, 3, 5000));
    kestova::platform::sleepForMs(2500);
    const json document = run.document();
    EXPECT_EQ(document["core"]["state"], "running");
    EXPECT_EQ(document["outputs"]["live"]["state"], "black_silence");
    EXPECT_EQ(document["outputs"]["live"]["connections"], 1);
    EXPECT_GE(ofType(live.log().snapshot(), kVideo).size(), 50u);
    EXPECT_TRUE(videoWithoutGaps(live.log().snapshot()));
    const std::int64_t stopAt = nowNs();
    EXPECT_EQ(run.stopByFile(), 0);
    EXPECT_LT(nowNs() - stopAt, 4'000'000'000);
    ASSERT_TRUE(live.log().waitForCount(kEof, 1, 2000));
  }
}

TEST(RuntimeProcess, TheStateDocumentIsWholeAtEveryRead) {
  PacketRecorder live;
  RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint()});
  run.start();
  ASSERT_TRUE(run.waitForDocument([](const json& d) { return d["core"]["state"] == "running"; }, 3000));
  int reads = 0;
  std::uint64_t lastTicks = 0;
  const std::int64_t end = nowNs() + 1'500'000'000;
  while (nowNs() < end) {
    const std::string text = readText(run.statePath());
    ASSERT_NO_THROW({
      const json document = json::parse(text);
      lastTicks = document["outputClock"]["ticks"];
    }) << text;
    ++reads;
  }
  EXPECT_GT(reads, 200);
  EXPECT_GT(lastTicks, 20u);
  EXPECT_EQ(run.stopByFile(), 0);
}

TEST(RuntimeProcess, LowLatencyRoutesWithoutInputCarryGeneratedBlack) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;  // the recorder's endpoint is appended
    std::string owner;
    bool outputGenerationLine;
  };
  const Row rows[] = {
      {"dedicated low-latency route", {"--disable-live", "--disable-high-quality", "--low-latency-endpoint"},
       "media_core", false},
      {"live served latest-frame", {"--disable-high-quality", "--low-latency-live", "--live-endpoint"},
       "low_latency_fallback_only", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PacketRecorder recorder;
    std::vector<std::string> arguments = row.arguments;
    arguments.push_back(recorder.endpoint());
    RuntimeRun run(arguments);
    run.start();
    ASSERT_TRUE(recorder.log().waitForCount(kVideo, 24, 5000));
    EXPECT_TRUE(run.process().waitForOutput("core: live Router connected generation=1", 1000));
    const std::vector<std::string> lines = run.process().outputLines();
    const bool sawOutputGeneration =
        std::any_of(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.rfind("core: output generation=", 0) == 0; });
    EXPECT_EQ(sawOutputGeneration, row.outputGenerationLine);
    const json document = run.document();
    EXPECT_EQ(document["outputClock"]["owner"], row.owner);
    EXPECT_EQ(document["profileScheduling"]["ultraLowLatencyMode"], "dedicated-latest-frame-direct");
    EXPECT_EQ(run.stopByFile(), 0);
    ASSERT_TRUE(recorder.log().waitForCount(kEof, 1, 2000));
    const std::vector<ReceivedPacket> packets = recorder.log().snapshot();
    EXPECT_EQ(packets[0].text, "role=kestova-core:live\n");
    EXPECT_EQ(packets[1].text, liveVideoFormat(1));
    EXPECT_EQ(packets[3].text, kStartSignal);
    expectCanonicalMedia(std::vector<ReceivedPacket>(packets.begin() + 4, packets.end() - 1),
                         1'382'400, 0);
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
    ASSERT_TRUE(live.log().waitForCount(kVideo, 5, 5000));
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
    ASSERT_TRUE(programThru.log().waitForCount(kSignal, 1, 5000));
    EXPECT_TRUE(run.process().waitForOutput(
        "core: program-thru generation=1 inputGeneration=0 format=1920x1080@60/1 pixelFormat=NV12", 1000));
    const std::vector<ReceivedPacket> packets = programThru.log().snapshot();
    EXPECT_EQ(packets[0].text, "role=kestova-core:program-thru\n");
    EXPECT_EQ(packets[1].text,
              "width=1920\nheight=1080\npixelFormat=NV12\nstrideBytes=1920\nframeRateNumerator=60\n"
              "frameRateDenominator=1\nprofileId=program-thru\ngeneration=1\n");
    EXPECT_EQ(packets[3].text, "state=no_input\ngeneration=1\ninputGeneration=0\nreason=core_start\n");
    EXPECT_EQ(run.document()["programThruSignal"]["state"], "no_input");
    EXPECT_EQ(run.stopByFile(), 0);
    ASSERT_TRUE(programThru.log().waitForCount(kEof, 1, 2000));
  }
  // Shared textures with no router: the held barrier does not keep the runtime from stopping.
  {
    PacketRecorder live;
    RuntimeRun run({"--disable-high-quality", "--live-endpoint", live.endpoint(),
                    "--program-thru-endpoint", std::to_string(freePort()),
                    "--program-shared-fast-path"});
    run.start();
    ASSERT_TRUE(live.log().waitForCount(kVideo, 5, 5000));
    const std::int64_t stopAt = nowNs();
    EXPECT_EQ(run.stopByFile(), 0);
    EXPECT_LT(nowNs() - stopAt, 1'500'000'000);
  }
}
