// The runtime's input link end to end: the real kestova-canonical-runtime, the real
// kestova-test-publisher and, where a consumer is involved, the real kestova-router, all over
// loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "kestova/media/helpers.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "media_peers.hpp"
#include "publisher.hpp"
#include "runtime_run.hpp"

using namespace kestova::testing;
using nlohmann::json;
namespace media = kestova::media;

namespace {

std::unique_ptr<ChildProcess> publish(RuntimeRun& run, std::vector<std::string> arguments,
                                      const std::string& name) {
  arguments.insert(arguments.begin(), {"--endpoint", std::to_string(run.inputPort())});
  auto publisher = std::make_unique<ChildProcess>("kestova-test-publisher", arguments,
                                                  run.dir().path(), name);
  EXPECT_TRUE(publisher->started());
  return publisher;
}

// Reference nearest-neighbour scaling of a 1920x1080 NV12 picture to 1280x720: output row y takes
// source row y * 1080 / 720, column x source column x * 1920 / 1280; chroma pairs likewise.
std::vector<std::uint8_t> referenceScale(const std::vector<std::uint8_t>& source) {
  std::vector<std::uint8_t> out(1280 * 720 * 3 / 2);
  for (int y = 0; y < 720; ++y) {
    for (int x = 0; x < 1280; ++x) {
      out[y * 1280 + x] = source[(y * 1080 / 720) * 1920 + x * 1920 / 1280];
    }
  }
  for (int cy = 0; cy < 360; ++cy) {
    for (int cx = 0; cx < 640; ++cx) {
      const std::size_t from = 1920 * 1080 + (cy * 540 / 360) * 1920 + (cx * 960 / 640) * 2;
      const std::size_t to = 1280 * 720 + cy * 1280 + cx * 2;
      out[to] = source[from];
      out[to + 1] = source[from + 1];
    }
  }
  return out;
}

// CRC-32 of each publisher frame n, as sent (full size) and as the Live route must carry it.
struct FrameChecksums {
  std::map<std::uint32_t, std::uint64_t> full;
  std::map<std::uint32_t, std::uint64_t> scaled;
};

FrameChecksums checksumsOf(std::uint64_t frames, std::uint32_t width = 1920,
                           std::uint32_t height = 1080) {
  FrameChecksums sums;
  for (std::uint64_t n = 0; n < frames; ++n) {
    const std::vector<std::uint8_t> picture = kestova::publisher::testPattern(width, height, n);
    sums.full[media::crc32(picture.data(), picture.size())] = n;
    if (width == 1920 && height == 1080) {
      const std::vector<std::uint8_t> scaled = referenceScale(picture);
      sums.scaled[media::crc32(scaled.data(), scaled.size())] = n;
    }
  }
  return sums;
}

// The packets after the signalState whose text starts with `signalText`, up to the next one.
std::vector<ReceivedPacket> generationPackets(const std::vector<ReceivedPacket>& packets,
                                              const std::string& signalText) {
  std::vector<ReceivedPacket> out;
  bool inside = false;
  for (const ReceivedPacket& packet : packets) {
    if (packet.type == kSignal) {
      if (inside) {
        break;
      }
      inside = packet.text.rfind(signalText, 0) == 0;
      continue;
    }
    if (inside) {
      out.push_back(packet);
    }
  }
  return out;
}

// Every video frame of the active generation is one of the publisher's frames, in sending order
// (a frame may repeat, none goes back); returns how many distinct frames arrived.
std::size_t expectPublisherFrames(const std::vector<ReceivedPacket>& packets,
                                  const std::map<std::uint32_t, std::uint64_t>& crcs,
                                  std::size_t pictureBytes) {
  std::size_t distinct = 0;
  std::int64_t last = -1;
  for (const ReceivedPacket& packet : packets) {
    if (packet.type != kVideo) {
      continue;
    }
    EXPECT_EQ(packet.payloadBytes, pictureBytes);
    const auto it = crcs.find(packet.crc32);
    if (it == crcs.end()) {
      ADD_FAILURE() << "a frame that the publisher did not send, sequence " << packet.sequence;
      continue;
    }
    const auto n = static_cast<std::int64_t>(it->second);
    EXPECT_GE(n, last) << "frames went back";
    distinct += n != last ? 1 : 0;
    last = n;
  }
  return distinct;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool hasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::size_t historyIndex(const json& document, const std::string& state, std::uint32_t generation) {
  const json& history = document["inputStateHistory"];
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (history[i]["state"] == state && history[i]["inputGeneration"] == generation) {
      return i;
    }
  }
  return history.size();
}

}  // namespace

TEST(RuntimeInput, SourceFramesReachLiveThroughTheRouterAndEofEndsTheGeneration) {
  TempDir dir;
  const std::uint16_t ingress = freePort();
  const std::uint16_t egress = freePort();
  ChildProcess router("kestova-router",
                      routerArguments(ingress, egress, {"--stop-after-eof"}, dir / "router.summary.json"),
                      dir.path(), "router");
  TestConsumer consumer(egress, "window-1");
  ASSERT_TRUE(consumer.valid());
  PacketRecorder highQuality;
  RuntimeRun run({"--live-endpoint", std::to_string(ingress), "--high-quality-endpoint",
                  highQuality.endpoint()});
  run.start();
  ASSERT_TRUE(run.process().waitForOutput("core: live Router connected generation=1", 30000));

  auto publisher = publish(run, {"--frames", "48"}, "publisher");
  EXPECT_EQ(publisher->waitForExit(15000), 0) << publisher->standardError();
  ASSERT_TRUE(run.process().waitForOutput("core: input generation=1 ended reason=input_eof", 30000));
  ASSERT_TRUE(consumer.log().waitFor(
      [](const std::vector<ReceivedPacket>& packets) {
        return !generationPackets(packets, "state=black_silence\ngeneration=3\n").empty();
      },
      5000));

  const std::vector<std::string> lines = run.process().outputLines();
  EXPECT_TRUE(hasLine(lines, "core: input connected generation=1"));
  EXPECT_TRUE(hasLine(lines, "core: output generation=2 signal=active inputGeneration=1 reason=input_ready"));
  EXPECT_TRUE(hasLineStartingWith(
      lines, "core: ready reservoir inputGeneration=1 configuredVideoFrames=4 stagedVideoFrames=4 "
             "stagedAudioBlocks="));
  EXPECT_TRUE(hasLine(lines, "core: output generation=3 signal=black_silence inputGeneration=0 reason=input_eof"));

  const FrameChecksums sums = checksumsOf(48);
  const std::vector<ReceivedPacket> live = consumer.log().snapshot();
  const auto active = generationPackets(live, "state=active\ngeneration=2\ninputGeneration=1\nreason=input_ready\n");
  // On a loaded machine a late clock loses frames to newer ones (the staging keeps 8); what
  // arrives is the publisher's frames, whole and in order.
  EXPECT_GE(expectPublisherFrames(active, sums.scaled, 1'382'400), 8u);
  const auto hq = generationPackets(highQuality.log().snapshot(), "state=active\ngeneration=2\n");
  EXPECT_GE(expectPublisherFrames(hq, sums.full, 3'110'400), 8u);
  // Input audio, not silence, while the input is active; black and silence after the eof.
  EXPECT_TRUE(std::any_of(active.begin(), active.end(),
                          [](const ReceivedPacket& p) { return p.type == kAudio && !p.silent; }));
  const auto after = generationPackets(live, "state=black_silence\ngeneration=3\n");
  for (const ReceivedPacket& packet : after) {
    EXPECT_TRUE(packet.type != kVideo || packet.black);
  }

  ASSERT_TRUE(run.waitForDocument([](const json& d) { return d["input"]["eofCount"] == 1; }, 30000));
  const json document = run.document();
  EXPECT_EQ(document["input"]["state"], "no_input");
  EXPECT_EQ(document["input"]["reason"], "input_eof");
  EXPECT_EQ(document["input"]["eofCount"], 1);
  EXPECT_EQ(document["input"]["connectionCount"], 1);
  EXPECT_EQ(document["input"]["receivedVideoFrames"], 48);
  const json& generation = document["generations"][1];
  EXPECT_EQ(generation["readyReservoir"]["activationRecorded"], true);
  EXPECT_EQ(generation["readyReservoir"]["stagedVideoFrames"], 4);
  EXPECT_EQ(generation["firstVideo"]["content"], "source");
  const json& input = document["inputGenerations"][0];
  EXPECT_EQ(input["finalState"], "no_input");
  EXPECT_EQ(input["finalReason"], "input_eof");
  EXPECT_EQ(input["videoDescriptor"]["width"], 1920);
  EXPECT_EQ(input["audioDescriptor"]["framesPerBlock"], 480);
  EXPECT_EQ(input["ptsDiagnostics"]["videoUnexpectedIntervalCount"], 0);
  EXPECT_EQ(run.stopByFile(), 0);
  EXPECT_EQ(router.waitForExit(5000), 0);
}

// A High Quality router that accepts and never reads keeps that route's sender blocked in its
// writes, time and again. The input's transitions need the same route, and they must not wait
// for those writes: the input stays connected, activates, and Live gets the frames.
TEST(RuntimeInput, ARouterThatNeverReadsDoesNotHoldUpTheInput) {
  TempDir dir;
  const std::uint16_t ingress = freePort();
  const std::uint16_t egress = freePort();
  ChildProcess router("kestova-router", routerArguments(ingress, egress, {}, dir / "router.summary.json"),
                      dir.path(), "router");
  TestConsumer consumer(egress, "window-1");
  ASSERT_TRUE(consumer.valid());
  PacketRecorder highQuality(0, PacketRecorder::Mode::neverRead);
  RuntimeRun run({"--live-endpoint", std::to_string(ingress), "--high-quality-endpoint",
                  highQuality.endpoint()});
  run.start();
  ASSERT_TRUE(run.process().waitForOutput("core: live Router connected generation=1", 30000));
  // The High Quality sender has already run into its send timeout at least once.
  ASSERT_TRUE(run.waitForDocument(
      [](const json& d) { return d["outputs"]["highQuality"]["disconnects"] >= 1; }, 30000));

  auto publisher = publish(run, {"--frames", "72"}, "publisher");
  EXPECT_EQ(publisher->waitForExit(20000), 0) << publisher->standardError();
  ASSERT_TRUE(run.process().waitForOutput("core: input generation=1 ended reason=input_eof", 30000))
      << run.process().standardOutput();
  const std::vector<std::string> lines = run.process().outputLines();
  EXPECT_TRUE(hasLine(lines, "core: output generation=2 signal=active inputGeneration=1 reason=input_ready"));
  EXPECT_TRUE(hasLine(lines, "core: output generation=3 signal=black_silence inputGeneration=0 reason=input_eof"));

  ASSERT_TRUE(consumer.log().waitFor(
      [](const std::vector<ReceivedPacket>& packets) {
        return !generationPackets(packets, "state=black_silence\ngeneration=3\n").empty();
      },
      5000));
  const auto active = generationPackets(consumer.log().snapshot(),
                                        "state=active\ngeneration=2\ninputGeneration=1\n");
  EXPECT_GE(expectPublisherFrames(active, checksumsOf(72).scaled, 1'382'400), 12u);

  ASSERT_TRUE(run.waitForDocument([](const json& d) { return d["input"]["eofCount"] == 1; }, 30000));
  const json document = run.document();
  EXPECT_EQ(document["input"]["connectionCount"], 1);
  EXPECT_EQ(document["input"]["disconnectCount"], 0);
  EXPECT_EQ(document["input"]["receivedVideoFrames"], 72);
  EXPECT_EQ(document["outputs"]["live"]["connections"], 1);
  EXPECT_EQ(run.stopByFile(), 0);
}

TEST(RuntimeInput, ASampleTimeoutFallsBackAndNewSamplesResume) {
  struct Row {
    const char* streams;
    // With both streams paused no packet arrives at all, so the runtime finds the timeout in its
    // idle wait, which prints a line of its own. With audio alone paused, the video packets that
    // keep coming usually find it first, without that line; but a loaded machine can leave a
    // 100 ms hole in them just as the timeout falls due, so that row does not look at the line.
    bool bothPaused;
  };
  for (const Row& row : {Row{"both", true}, Row{"audio", false}}) {
    SCOPED_TRACE(row.streams);
    PacketRecorder live;
    RuntimeRun run({"--live-endpoint", live.endpoint(), "--disable-high-quality"});
    run.start();
    auto publisher = publish(run,
                             {"--frames", "110", "--pause-after", "24", "--pause-ms", "2600",
                              "--pause-streams", row.streams},
                             "publisher");
    ASSERT_TRUE(run.process().waitForOutput(
        "core: output generation=3 signal=black_silence inputGeneration=0 reason=input_timeout", 30000))
        << run.process().standardOutput() << publisher->standardOutput();
    // The fallback lasts only until samples come back (some 600 ms); what stays is its count and
    // its entry in the input history, read from one state document.
    json lost;
    ASSERT_TRUE(run.waitForDocument(
        [&](const json& d) {
          lost = d;
          return d["input"]["lostCount"].get<int>() >= 1;
        },
        30000));
    EXPECT_EQ(lost["input"]["lostCount"], 1);
    const std::size_t fallback = historyIndex(lost, "fallback", 1);
    ASSERT_LT(fallback, lost["inputStateHistory"].size());
    EXPECT_EQ(lost["inputStateHistory"][fallback]["reason"], "input_timeout");
    if (row.bothPaused) {
      EXPECT_TRUE(hasLine(run.process().outputLines(), "core: input generation=1 lost after sample timeout"));
    }
    ASSERT_TRUE(run.process().waitForOutput(
        "core: output generation=4 signal=active inputGeneration=1 reason=input_resumed", 30000));
    json resumed;
    ASSERT_TRUE(run.waitForDocument(
        [&](const json& d) {
          resumed = d;
          return d["input"]["recoveryCount"].get<int>() >= 1;
        },
        30000));
    EXPECT_EQ(resumed["input"]["recoveryCount"], 1);
    EXPECT_EQ(resumed["input"]["connectionCount"], 1);
    const json& history = resumed["inputStateHistory"];
    std::size_t active = fallback + 1;
    while (active < history.size() && history[active]["state"] != "active") {
      ++active;
    }
    ASSERT_LT(active, history.size());
    EXPECT_EQ(history[active]["inputGeneration"], 1);
    EXPECT_EQ(history[active]["reason"], "sample_flow_resumed");
    if (row.bothPaused) {
      // Before the timeout the clock repeated the last picture with silence.
      EXPECT_GT(resumed["outputClock"]["repeatedVideoFrames"].get<int>(), 0);
      EXPECT_GT(resumed["outputClock"]["audioUnderflowBlocks"].get<int>(), 0);
    }
    EXPECT_EQ(publisher->waitForExit(30000), 0);
    ASSERT_TRUE(run.process().waitForOutput("core: input generation=1 ended reason=input_eof", 30000));
    // Black frames between the two active generations.
    EXPECT_TRUE(live.log().waitFor(
        [](const std::vector<ReceivedPacket>& packets) {
          const auto black = generationPackets(packets, "state=black_silence\ngeneration=3\n");
          return std::count_if(black.begin(), black.end(),
                               [](const ReceivedPacket& p) { return p.type == kVideo && p.black; }) > 0;
        },
        30000));
    EXPECT_EQ(run.stopByFile(), 0);
  }
}

TEST(RuntimeInput, ANewerConnectionReplacesTheOlderOne) {
  PacketRecorder live;
  RuntimeRun run({"--live-endpoint", live.endpoint(), "--disable-high-quality"});
  run.start();
  auto first = publish(run, {"--frames", "0"}, "first");
  ASSERT_TRUE(run.process().waitForOutput("core: output generation=2 signal=active inputGeneration=1 reason=input_ready", 30000));
  auto second = publish(run, {"--frames", "24"}, "second");
  // The old session notices the switch in its wait ("input_disconnect") or, when a packet was
  // already on its way, in that packet's statistics ("stale_input_generation"); both are recorded
  // as a disconnect.
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<std::string> lines = run.process().outputLines();
        return hasLine(lines, "core: input generation=1 ended reason=input_disconnect") ||
               hasLine(lines, "core: input generation=1 ended reason=stale_input_generation");
      },
      5000));
  ASSERT_TRUE(run.process().waitForOutput("core: input connected generation=2", 30000));
  // The first publisher's connection was closed under it.
  EXPECT_EQ(first->waitForExit(5000), 1);
  EXPECT_EQ(second->waitForExit(10000), 0);
  ASSERT_TRUE(run.waitForDocument([](const json& d) { return d["input"]["eofCount"] == 1; }, 30000));
  const json document = run.document();
  EXPECT_LT(historyIndex(document, "switching", 2), historyIndex(document, "no_input", 1));
  EXPECT_LT(historyIndex(document, "no_input", 1), historyIndex(document, "negotiating", 2));
  EXPECT_EQ(document["input"]["disconnectCount"], 1);
  EXPECT_EQ(document["input"]["eofCount"], 1);
  EXPECT_EQ(document["input"]["connectionCount"], 2);
  EXPECT_EQ(document["inputGenerations"][0]["finalReason"], "input_disconnect");
  EXPECT_EQ(run.stopByFile(), 0);
}

TEST(RuntimeInput, AConnectionWithoutAWholeHelloIsEndedAfterItsBound) {
  // A newer connection takes the input off air at once; one that then says nothing (or stops in
  // the middle of its hello) must not keep the program on black for as long as it stays open.
  PacketRecorder live;
  RuntimeRun run({"--live-endpoint", live.endpoint(), "--disable-high-quality"});
  run.start();
  auto streaming = publish(run, {"--frames", "0"}, "streaming");
  ASSERT_TRUE(run.process().waitForOutput("core: ready reservoir inputGeneration=1", 30000));

  const std::vector<std::uint8_t> hello = media::encodePacket(media::buildHelloPayload("silent", ""));
  ASSERT_GT(hello.size(), media::kMediaPacketHeaderSize + 2);
  struct Case {
    const char* name;
    std::size_t bytes;  // of the hello that the peer sends before it falls silent
  };
  const Case cases[] = {
      {"nothing", 0},
      {"part of the header", media::kMediaPacketHeaderSize / 2},
      {"the header and half the payload", media::kMediaPacketHeaderSize + (hello.size() - media::kMediaPacketHeaderSize) / 2},
  };
  std::uint32_t generation = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++generation;
    kestova::platform::Socket peer = media::connectLoopback(run.inputPort(), 30000);
    ASSERT_TRUE(peer);
    const std::int64_t connectedAt = kestova::platform::nowNs();
    ASSERT_TRUE(media::sendAllWithDeadline(peer.get(), hello.data(), c.bytes, 5000));
    // The runtime closes the connection: readable, and the peer's end sees no more bytes.
    ASSERT_EQ(media::waitSocketReadable(peer.get(), 30000), 0);
    std::uint8_t byte = 0;
    EXPECT_FALSE(media::recvExact(peer.get(), &byte, 1));
    EXPECT_GE(kestova::platform::nowNs() - connectedAt, 1'900'000'000) << "ended before its bound";
    ASSERT_TRUE(run.process().waitForOutput("core: input generation=" + std::to_string(generation) +
                                                " sent no whole hello within 2000 ms",
                                            10000));
    ASSERT_TRUE(run.waitForDocument(
        [&](const json& d) {
          const json& records = d["inputGenerations"];
          return records.size() >= generation &&
                 records[generation - 1]["finalState"] == "input_error";
        },
        10000));
    const json record = run.document()["inputGenerations"][generation - 1];
    EXPECT_EQ(record["inputGeneration"], generation);
    EXPECT_EQ(record["finalReason"], "invalid_hello");
  }
  // The displaced publisher lost its connection; the next one goes on air.
  EXPECT_EQ(streaming->waitForExit(10000), 1);
  auto next = publish(run, {"--frames", "0"}, "next");
  ASSERT_TRUE(run.process().waitForOutput(
      "core: ready reservoir inputGeneration=" + std::to_string(generation + 1), 30000));
  ASSERT_TRUE(run.waitForDocument([](const json& d) { return d["input"]["state"] == "active"; }, 10000));
  EXPECT_EQ(run.document()["input"]["failedCount"], 3);
  EXPECT_EQ(run.stopByFile(), 0);
}

TEST(RuntimeInput, EachProtocolViolationEndsOnlyItsGeneration) {
  struct Row {
    std::vector<std::string> publisher;
    std::string reason;
    bool line;          // "ended reason=" is printed (hello-phase endings print nothing)
    std::string state;  // the input state after the ending
  };
  struct Config {
    const char* name;
    std::vector<std::string> runtime;  // after the output endpoints
    std::vector<Row> rows;
    std::vector<std::string> good;  // a publisher that this configuration takes
  };
  const std::string failed = "input_error";
  const Config configs[] = {
      {"Live and High Quality",
       {},
       {
           {{"--violation", "no-hello"}, "invalid_hello", false, failed},
           {{"--violation", "second-video-format"}, "invalid_video_format", true, failed},
           {{"--size", "1280x720"}, "invalid_video_format", true, failed},
           {{"--violation", "program-shared-format"}, "invalid_program_shared_video_format", true, failed},
           {{"--sample-rate", "44100"}, "invalid_audio_format", true, failed},
           {{"--violation", "second-audio-format"}, "invalid_audio_format", true, failed},
           {{"--violation", "zero-duration"}, "invalid_media_packet", true, failed},
           {{"--violation", "short-frame"}, "invalid_media_packet", true, failed},
           {{"--violation", "odd-audio-block"}, "invalid_media_packet", true, failed},
           {{"--violation", "frame-before-format"}, "invalid_media_packet", true, failed},
           {{"--violation", "audio-before-format"}, "invalid_media_packet", true, failed},
           {{"--violation", "wrong-stream"}, "invalid_media_packet", true, failed},
           {{"--violation", "reference-frame"}, "unexpected_packet", true, failed},
           {{"--violation", "signal-state"}, "unexpected_packet", true, failed},
           {{"--violation", "duplicate-sequence"}, "sequence_regression", true, failed},
           {{"--violation", "bad-magic"}, "input_disconnect", true, "no_input"},
           {{"--violation", "stall-mid-packet"}, "input_disconnect", true, "no_input"},
       },
       {}},
      {"Program Thru alone",
       {"--disable-live", "--disable-high-quality"},
       {
           {{"--size", "1280x720", "--stride", "1281"}, "invalid_video_format", true, failed},
           {{"--size", "1281x720", "--stride", "1281"}, "invalid_video_format", true, failed},
       },
       {"--size", "1280x720"}},
      {"shared fast path",
       {"--disable-high-quality", "--program-shared-fast-path"},
       {
           {{}, "invalid_shared_session_id", false, failed},
           {{"--shared-session-id", "0"}, "invalid_shared_session_id", false, failed},
           {{"--shared-session-id", "123456789012345678901"}, "invalid_shared_session_id", false, failed},
           {{"--shared-session-id", "12a"}, "invalid_shared_session_id", false, failed},
           {{"--shared-session-id", "42", "--frame-type", "shared"}, "invalid_media_packet", true, failed},
       },
       {"--shared-session-id", "9", "--program-shared-size", "1920x1080", "--frame-type", "shared"}},
  };
  for (const Config& config : configs) {
    SCOPED_TRACE(config.name);
    PacketRecorder live;
    PacketRecorder highQuality;
    PacketRecorder programThru;
    std::vector<std::string> arguments = {"--live-endpoint", live.endpoint(),
                                          "--high-quality-endpoint", highQuality.endpoint(),
                                          "--program-thru-endpoint", programThru.endpoint()};
    arguments.insert(arguments.end(), config.runtime.begin(), config.runtime.end());
    RuntimeRun run(arguments);
    run.start();
    std::uint32_t generation = 0;
    std::uint64_t failedCount = 0;
    std::uint64_t disconnectCount = 0;
    for (const Row& row : config.rows) {
      ++generation;
      std::vector<std::string> publisherArguments = row.publisher;
      publisherArguments.insert(publisherArguments.end(), {"--frames", "12", "--speed", "4"});
      SCOPED_TRACE(row.reason + " from " + (row.publisher.empty() ? "" : row.publisher.back()));
      auto publisher = publish(run, publisherArguments, "publisher" + std::to_string(generation));
      (row.state == failed ? failedCount : disconnectCount) += 1;
      ASSERT_TRUE(run.waitForDocument(
          [&](const json& d) {
            return d["input"]["failedCount"] == failedCount &&
                   d["input"]["disconnectCount"] == disconnectCount;
          },
          8000))
          << run.process().standardOutput() << publisher->standardOutput()
          << publisher->standardError() << readText(run.statePath());
      const json document = run.document();
      EXPECT_EQ(document["input"]["state"], row.state);
      EXPECT_EQ(document["input"]["reason"], row.reason);
      EXPECT_EQ(document["input"]["currentGeneration"], generation);
      EXPECT_EQ(document["inputGenerations"].back()["finalReason"], row.reason);
      EXPECT_EQ(document["core"]["state"], "running");
      const std::string ended =
          "core: input generation=" + std::to_string(generation) + " ended reason=" + row.reason;
      EXPECT_EQ(run.process().waitForOutput(ended, row.line ? 10000 : 200), row.line);
      if (!row.line) {
        EXPECT_FALSE(hasLine(run.process().outputLines(),
                             "core: input connected generation=" + std::to_string(generation)));
        EXPECT_EQ(document["inputGenerations"].back()["connectedAtNs"], 0);
      }
      if (row.reason == "sequence_regression") {
        EXPECT_EQ(document["input"]["staleDrops"], 1);
      }
      // The publisher sees its connection end (the stalled one only once the runtime gives up).
      EXPECT_TRUE(publisher->waitForExit(6000).has_value());
    }
    // After all of them the runtime still takes a good input.
    std::vector<std::string> goodArguments = config.good;
    goodArguments.insert(goodArguments.end(), {"--frames", "6", "--speed", "4"});
    auto good = publish(run, goodArguments, "good");
    EXPECT_EQ(good->waitForExit(10000), 0);
    EXPECT_TRUE(run.process().waitForOutput(
        "core: input generation=" + std::to_string(generation + 1) + " ended reason=input_eof", 30000));
    EXPECT_EQ(run.stopByFile(), 0);
  }
}

// A negotiation that does not get ready ends once its queue would hold more than 64 MiB; it may
// hold exactly that. The test writes the packets itself: references keep the video stream alive
// without bringing the input any closer to ready, because reading 64 MiB can take the runtime
// longer than the 2 s sample timeout on a loaded machine, and a timeout empties the queue.
TEST(RuntimeInput, ANegotiationQueueOverflowEndsOnlyItsGeneration) {
  PacketRecorder live;
  PacketRecorder programThru;
  RuntimeRun run({"--live-endpoint", live.endpoint(), "--disable-high-quality",
                  "--program-thru-endpoint", programThru.endpoint(), "--program-shared-fast-path"});
  run.start();
  kestova::platform::Socket socket = media::connectLoopback(run.inputPort(), 30000);
  ASSERT_TRUE(socket);
  const auto send = [&](const media::MediaPacket& packet) {
    return media::writePacketWithDeadline(socket.get(), packet, 30000);
  };
  media::MediaPacket programShared = media::buildVideoFormatPacket(3840, 2160, 3840, 24, 1, "NV12");
  programShared.header.type = media::MediaPacketType::programSharedVideoFormat;
  ASSERT_TRUE(send(media::buildHelloPayload("overflow", "42")));
  ASSERT_TRUE(send(programShared));
  ASSERT_TRUE(send(media::buildVideoFormatPacket(1920, 1080, 1920, 24, 1, "NV12")));
  ASSERT_TRUE(send(media::buildAudioFormatPacket(48000, 2, "S16LE", 480)));
  const auto block = [](std::uint64_t sequence, std::size_t bytes) {
    return media::makeMediaPacket(media::MediaPacketType::audioBlock, media::MediaStream::audio,
                                  sequence, sequence * 10'000'000, 10'000'000,
                                  std::vector<std::uint8_t>(bytes, 0));
  };
  // 64 references and 64 blocks of 1,048,496 bytes: 64 MiB with their 40-byte headers.
  constexpr std::uint64_t kPairs = 64;
  for (std::uint64_t i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(send(media::buildVideoReferencePacket(i, i * 41'666'667, 41'666'667)));
    ASSERT_TRUE(send(block(i, 1'048'496)));
  }
  // Full to the byte, and still negotiating in a state document written after the last block
  // arrived.
  std::uint64_t ticks = 0;
  ASSERT_TRUE(run.waitForDocument(
      [&](const json& d) {
        ticks = d["outputClock"]["ticks"];
        return d["input"]["receivedAudioBlocks"] == kPairs;
      },
      60000))
      << readText(run.statePath());
  json full;
  ASSERT_TRUE(run.waitForDocument(
      [&](const json& d) {
        full = d;
        return d["outputClock"]["ticks"].get<std::uint64_t>() > ticks + 2;
      },
      30000));
  EXPECT_EQ(full["input"]["state"], "negotiating");
  EXPECT_EQ(full["input"]["failedCount"], 0);
  EXPECT_EQ(full["input"]["lostCount"], 0);

  // Four bytes more are too many.
  ASSERT_TRUE(send(block(kPairs, 4)));
  json ended;
  ASSERT_TRUE(run.waitForDocument(
      [&](const json& d) {
        ended = d;
        return d["input"]["failedCount"] == 1;
      },
      30000))
      << run.process().standardOutput();
  EXPECT_EQ(ended["input"]["state"], "input_error");
  EXPECT_EQ(ended["input"]["reason"], "negotiation_queue_overflow");
  EXPECT_EQ(ended["input"]["lostCount"], 0);
  EXPECT_EQ(ended["inputGenerations"].back()["finalReason"], "negotiation_queue_overflow");
  EXPECT_EQ(ended["core"]["state"], "running");
  EXPECT_TRUE(run.process().waitForOutput(
      "core: input generation=1 ended reason=negotiation_queue_overflow", 10000));
  // The runtime closed the connection.
  EXPECT_NE(media::waitSocketReadable(socket.get(), 30000), 1);
  char byte = 0;
  EXPECT_LE(kestova::platform::receiveSome(socket.get(), &byte, 1, true), 0);

  // The next input is taken as usual.
  auto good = publish(run,
                      {"--shared-session-id", "9", "--program-shared-size", "1920x1080",
                       "--frame-type", "shared", "--frames", "6", "--speed", "4"},
                      "good");
  EXPECT_EQ(good->waitForExit(30000), 0) << good->standardError();
  EXPECT_TRUE(run.process().waitForOutput("core: input generation=2 ended reason=input_eof", 30000));
  EXPECT_EQ(run.stopByFile(), 0);
}

TEST(RuntimeInput, TheSharedFastPathCarriesReferencesOnProgramThru) {
  PacketRecorder live;
  PacketRecorder highQuality;
  PacketRecorder programThru;
  RuntimeRun run({"--live-endpoint", live.endpoint(), "--high-quality-endpoint",
                  highQuality.endpoint(), "--program-thru-endpoint", programThru.endpoint(),
                  "--program-shared-fast-path"});
  run.start();
  auto publisher = publish(run,
                           {"--frames", "24", "--shared-session-id", "42", "--program-shared-size",
                            "3840x2160", "--frame-type", "shared"},
                           "publisher");
  EXPECT_EQ(publisher->waitForExit(10000), 0);
  ASSERT_TRUE(run.process().waitForOutput("core: input generation=1 ended reason=input_eof", 30000));
  EXPECT_TRUE(hasLine(run.process().outputLines(),
                      "core: program-thru generation=2 inputGeneration=1 format=3840x2160@24/1 pixelFormat=NV12"));
  ASSERT_TRUE(programThru.log().waitForCount(kSignal, 3, 30000));

  const std::vector<ReceivedPacket> packets = programThru.log().snapshot();
  ASSERT_GT(packets.size(), 8u);
  EXPECT_EQ(packets[3].text, "state=no_input\ngeneration=1\ninputGeneration=0\nreason=core_start\n");
  // The active barrier: the input's 3840x2160 picture, its 480-frame blocks and its session.
  std::size_t at = 0;
  while (at < packets.size() && !(packets[at].type == kSignal && packets[at].text.find("state=active") == 0)) {
    ++at;
  }
  ASSERT_LT(at, packets.size());
  ASSERT_GE(at, 2u);
  EXPECT_EQ(packets[at - 2].text,
            "width=3840\nheight=2160\npixelFormat=NV12\nstrideBytes=3840\nframeRateNumerator=24\n"
            "frameRateDenominator=1\nprofileId=program-thru\ngeneration=2\n");
  EXPECT_EQ(packets[at - 1].text,
            "sampleRate=48000\nchannels=2\nsampleFormat=S16LE\nframesPerBlock=480\n"
            "profileId=program-thru\ngeneration=2\n");
  EXPECT_EQ(packets[at].text,
            "state=active\ngeneration=2\ninputGeneration=1\nreason=input_ready\nsharedSessionId=42\n");
  // Every frame as an empty reference with the publisher's sequence and timing; no pictures.
  std::uint64_t references = 0;
  for (const ReceivedPacket& packet : generationPackets(packets, "state=active\ngeneration=2\n")) {
    EXPECT_NE(packet.type, kVideo);
    if (packet.type == kReference) {
      EXPECT_EQ(packet.payloadBytes, 0u);
      EXPECT_EQ(packet.sequence, references);
      EXPECT_EQ(packet.ptsNs, references * 41'666'667);
      EXPECT_EQ(packet.durationNs, 41'666'667u);
      ++references;
    }
  }
  EXPECT_GE(references, 5u);  // those still queued at the eof give way to its barrier
  EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const ReceivedPacket& p) {
    return p.type == kSignal && p.text.find("state=no_input\ngeneration=3\ninputGeneration=0\nreason=input_eof") == 0;
  }));
  // High Quality got the full pictures of the same frames.
  const FrameChecksums sums = checksumsOf(24);
  const auto hq = generationPackets(highQuality.log().snapshot(), "state=active\ngeneration=2\n");
  EXPECT_GE(expectPublisherFrames(hq, sums.full, 3'110'400), 5u);
  EXPECT_EQ(run.stopByFile(), 0);
}

TEST(RuntimeInput, LatestFrameRoutesCarryTheNewestFrameFirst) {
  struct Row {
    const char* name;
    std::vector<std::string> runtime;  // the recorder's endpoint is appended
    std::string size;
    std::string activeLine;
    std::string fallbackLine;
    std::string owner;
    const char* route;  // its section in the state document
  };
  const Row rows[] = {
      {"dedicated low-latency route",
       {"--disable-live", "--disable-high-quality", "--low-latency-endpoint"},
       "1920x1080",
       "core: low-latency generation=2 signal=active inputGeneration=1 reason=input_ready",
       "core: low-latency generation=3 signal=black_silence inputGeneration=0 reason=input_eof",
       "media_core", "lowLatency"},
      {"live under --low-latency-live",
       {"--disable-high-quality", "--low-latency-live", "--live-endpoint"},
       "1280x720",
       "core: output generation=2 signal=active inputGeneration=1 reason=input_ready",
       "core: output generation=3 signal=black_silence inputGeneration=0 reason=input_eof",
       "low_latency_fallback_only", "live"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PacketRecorder recorder;
    std::vector<std::string> arguments = row.runtime;
    arguments.push_back(recorder.endpoint());
    RuntimeRun run(arguments);
    run.start();
    ASSERT_TRUE(recorder.log().waitForCount(kVideo, 5, 30000));
    auto publisher = publish(run, {"--frames", "24", "--size", row.size}, "publisher");
    EXPECT_EQ(publisher->waitForExit(10000), 0);
    ASSERT_TRUE(run.process().waitForOutput(row.fallbackLine, 30000));
    const std::vector<std::string> lines = run.process().outputLines();
    EXPECT_TRUE(hasLine(lines, row.activeLine));
    if (row.owner == "low_latency_fallback_only") {
      EXPECT_TRUE(hasLine(lines, "core: ready reservoir inputGeneration=1 configuredVideoFrames=4 "
                                 "stagedVideoFrames=0 stagedAudioBlocks=0 activationVideoDepth=0 "
                                 "activationAudioBytes=0"));
    }
    ASSERT_TRUE(recorder.log().waitFor(
        [](const std::vector<ReceivedPacket>& p) {
          return !generationPackets(p, "state=black_silence\ngeneration=3\n").empty();
        },
        3000));
    const std::vector<ReceivedPacket> packets = recorder.log().snapshot();
    // Activation on the first frame: it goes out as sequence 0, then 1, 2, ... one per frame, so
    // sequence n is the publisher's frame n. The route writes with a 40 ms deadline and keeps only
    // 8 MB queued: a slow receiver may cost frames (and a reconnection, which repeats the active
    // barrier), never the order; the state document counts every frame lost.
    const FrameChecksums sums = row.size == "1920x1080" ? checksumsOf(24) : checksumsOf(24, 1280, 720);
    const auto& crcs = row.size == "1920x1080" ? sums.scaled : sums.full;
    std::vector<std::uint64_t> sequences;
    bool inside = false;
    for (const ReceivedPacket& packet : packets) {
      if (packet.type == kSignal) {
        inside = packet.text.rfind("state=active\ngeneration=2\ninputGeneration=1\n", 0) == 0;
        continue;
      }
      if (!inside || packet.type != kVideo) {
        continue;
      }
      EXPECT_TRUE(sequences.empty() || packet.sequence > sequences.back());
      EXPECT_EQ(packet.durationNs, 41'666'666u);
      EXPECT_EQ(packet.payloadBytes, 1'382'400u);
      const auto it = crcs.find(packet.crc32);
      ASSERT_NE(it, crcs.end()) << packet.sequence;
      EXPECT_EQ(it->second, packet.sequence);
      sequences.push_back(packet.sequence);
    }
    ASSERT_FALSE(sequences.empty());
    ASSERT_TRUE(run.waitForDocument([](const json& d) { return d["input"]["eofCount"] == 1; }, 30000));
    const json document = run.document();
    const json& route = document["outputs"][row.route];
    const std::uint64_t lost = route["dropped"]["videoFrames"];
    // Frames still queued when the eof barrier arrives give way to it (the queue holds six); the
    // others arrived or were counted as lost.
    EXPECT_GE(sequences.size() + lost, 18u);
    EXPECT_LE(sequences.front(), lost);
    // Black again afterwards, with the generator's own tick index.
    const auto black = generationPackets(packets, "state=black_silence\ngeneration=3\n");
    ASSERT_FALSE(black.empty());
    EXPECT_GT(black.front().sequence, 24u);
    EXPECT_EQ(run.document()["outputClock"]["owner"], row.owner);
    EXPECT_EQ(run.stopByFile(), 0);
  }
}

TEST(RuntimeInput, ReconnectionsLeakNoDescriptors) {
  PacketRecorder live;
  RuntimeRun run({"--live-endpoint", live.endpoint(), "--disable-high-quality"});
  run.start();
  ASSERT_TRUE(live.log().waitForCount(kVideo, 2, 30000));
  const std::string fdFolder = "/proc/" + std::to_string(run.process().pid()) + "/fd";
  auto descriptors = [&] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fdFolder)) {
      ++count;
    }
    return count;
  };
  const std::size_t baseline = descriptors();
  // Half of them say hello and close; the others close straight away. A connection that the
  // runtime accepts only after it was closed has no owner left to check and is refused unread
  // (reported on standard error); the others become input generations.
  auto refusals = [&] {
    const std::vector<std::string> lines = run.process().errorLines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("core: input connection refused peer=127.0.0.1:", 0) == 0 &&
             l.find(" reason=peer_closed refused=") != std::string::npos;
    }));
  };
  for (int i = 0; i < 100; ++i) {
    kestova::platform::Socket socket = media::connectLoopback(run.inputPort(), 30000);
    ASSERT_TRUE(socket);
    if (i % 2 == 0) {
      ASSERT_TRUE(media::writePacket(socket.get(), media::buildHelloPayload("cycle", "")));
    }
    media::closeSocket(socket);
  }
  json document;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string text = readText(run.statePath());
        if (text.empty()) {
          return false;
        }
        document = json::parse(text);
        const json& generations = document["inputGenerations"];
        const int accepted = static_cast<int>(generations.size());
        return accepted + refusals() == 100 &&
               (generations.empty() || generations.back()["finalState"] != "open");
      },
      30000, 25))
      << run.process().standardError();
  EXPECT_TRUE(eventually([&] { return descriptors() <= baseline; }, 30000));
  // A connection that said hello and closed ends as a disconnect; one without a hello (or
  // replaced before its hello was read) as "invalid_hello".
  EXPECT_EQ(document["input"]["connectionCount"], document["input"]["disconnectCount"]);
  EXPECT_EQ(
      document["input"]["disconnectCount"].get<int>() + document["input"]["failedCount"].get<int>(),
      static_cast<int>(document["inputGenerations"].size()));
  EXPECT_EQ(document["core"]["state"], "running");
  EXPECT_EQ(run.stopByFile(), 0);
}

TEST(RuntimeInput, StoppingWithAnInputConnectedRecordsNoEnding) {
  for (const bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streaming" : "silent before its hello");
    PacketRecorder live;
    RuntimeRun run({"--live-endpoint", live.endpoint(), "--disable-high-quality"});
    run.start();
    std::unique_ptr<ChildProcess> publisher;
    kestova::platform::Socket silent;
    if (streaming) {
      publisher = publish(run, {"--frames", "0"}, "publisher");
      ASSERT_TRUE(run.process().waitForOutput("core: ready reservoir inputGeneration=1", 30000));
    } else {
      silent = media::connectLoopback(run.inputPort(), 30000);
      ASSERT_TRUE(silent);
      ASSERT_TRUE(run.waitForDocument([](const json& d) { return d["input"]["state"] == "switching"; }, 30000));
    }
    EXPECT_EQ(run.stopByFile(), 0);
    EXPECT_EQ(run.process().outputLines().back(), "core: stopped reason=stop_file");
    const json document = run.document();
    EXPECT_EQ(document["input"]["failedCount"], 0);
    EXPECT_EQ(document["input"]["disconnectCount"], 0);
    EXPECT_EQ(document["inputGenerations"][0]["finalState"], "open");
    EXPECT_FALSE(hasLineStartingWith(run.process().outputLines(), "core: input generation=1 ended"));
    if (publisher) {
      EXPECT_EQ(publisher->waitForExit(5000), 1);
    }
  }
}
