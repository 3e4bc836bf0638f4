// kestova-output-ndi end to end: the built Core with the real canonical runtime, router and output
// windows (the Core's run harness), the test publisher on the runtime's input, and the adapter
// host on the Core's runtime directory, publishing into the stub NDI runtime, which records every
// frame it is given. A test consumer on the same router egress as the adapter sees the same
// packets, so every frame the stub got can be checked against what the router sent.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "media_peers.hpp"
#include "run_support.hpp"

namespace fs = std::filesystem;
namespace kc = kestova::core;
namespace kt = kestova::testing;
namespace kp = kestova::platform;
using Json = nlohmann::json;
using kc::testing::CoreRun;
using kc::testing::readFile;
using kc::testing::writeFile;
using kt::eventually;

namespace {

constexpr std::int64_t kStateTimeoutMs = 60000;

struct Profile {
  const char* id;
  std::uint32_t width;
  std::uint32_t height;
};

std::ostream& operator<<(std::ostream& out, const Profile& profile) { return out << profile.id; }

// The first left and right samples of an S16LE block, the same numbers the stub records as the
// first float of each plane.
std::optional<std::uint32_t> firstStereoSample(const kestova::media::MediaPacket& packet) {
  if (packet.header.type != kestova::media::MediaPacketType::audioBlock ||
      packet.payload.size() < 4) {
    return std::nullopt;
  }
  const auto& p = packet.payload;
  return static_cast<std::uint32_t>(p[0] | (p[1] << 8)) |
         (static_cast<std::uint32_t>(p[2] | (p[3] << 8)) << 16);
}

// The generation of a signalState payload (0 when it has none).
std::uint32_t generationOf(const std::string& text) {
  kestova::media::MediaPacket packet;
  packet.payload.assign(text.begin(), text.end());
  std::uint32_t generation = 0;
  return kestova::media::findPayloadU32(packet, "generation", generation) ? generation : 0;
}

std::int16_t asSample(std::uint32_t bits) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits & 0xFFFFu));
}

// The adapter host with the stub runtime, and its client commands.
class AdapterHost {
 public:
  AdapterHost(const fs::path& folder, const Profile& profile, const fs::path& runtimeDirectory)
      : folder_(folder), record_(folder / "ndi-record.jsonl") {
    fs::create_directories(folder_);
    const Json config = {{"sourceName", std::string("Kestova ") + profile.id},
                         {"profile", profile.id},
                         {"runtimeDirectory", runtimeDirectory.string()},
                         {"endpointOverride", nullptr},
                         {"autoStart", true},
                         {"verbose", true}};
    writeFile(folder_ / "kestova-output-ndi.json", config.dump(2));
    host_ = std::make_unique<kt::ChildProcess>(
        "kestova-output-ndi",
        std::vector<std::string>{"--config", (folder_ / "kestova-output-ndi.json").string()},
        folder_, "host",
        std::vector<std::pair<std::string, std::string>>{{"NDI_RUNTIME_DIR_V6", KESTOVA_NDI_STUB_DIR},
                                                         {"NDI_STUB_RECORD", record_.string()}});
  }

  kt::ChildProcess& process() { return *host_; }

  // `--command status`, parsed; null when the client failed or printed no JSON.
  Json status() {
    kt::ChildProcess client("kestova-output-ndi", {"--command", "status"}, folder_, "status");
    if (!client.started() || client.waitForExit(15000) != 0) {
      return nullptr;
    }
    Json document = Json::parse(client.standardOutput(), nullptr, false);
    return document.is_discarded() ? Json() : document;
  }

  // Polls the status until the predicate holds; the last status read in `last`.
  bool waitForStatus(const std::function<bool(const Json&)>& predicate, Json& last,
                     std::int64_t timeoutMs = kStateTimeoutMs) {
    return eventually(
        [&] {
          last = status();
          return last.is_object() && predicate(last);
        },
        timeoutMs, 100);
  }

  // Every call the stub recorded so far, one object per line.
  std::vector<Json> records() const {
    std::vector<Json> calls;
    for (const std::string& line : kt::splitLines(readFile(record_))) {
      Json call = Json::parse(line, nullptr, false);
      if (!call.is_discarded()) {
        calls.push_back(std::move(call));
      }
    }
    return calls;
  }

  std::string diagnostics() const {
    return "adapter stderr:\n" + host_->standardError() + "adapter stdout:\n" + host_->standardOutput();
  }

 private:
  fs::path folder_;
  fs::path record_;
  std::unique_ptr<kt::ChildProcess> host_;
};

std::vector<Json> callsOf(const std::vector<Json>& calls, const std::string& name) {
  std::vector<Json> out;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
               [&](const Json& call) { return call["call"] == name; });
  return out;
}

class NdiEndToEnd : public ::testing::TestWithParam<Profile> {};

TEST_P(NdiEndToEnd, PublishesTheRouteAndFollowsTheCoreAcrossRuns) {
  const Profile& profile = GetParam();
  CoreRun run;
  run.start();
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  const std::string firstInstance = run.instanceId();
  ASSERT_EQ(firstInstance.size(), 36u);

  AdapterHost adapter(run.scratch("ndi"), profile, run.runtimeDirectory());
  ASSERT_TRUE(adapter.process().started());

  // The adapter finds the run's egress through the runtime directory and takes the route's
  // black-and-silence barrier.
  Json status;
  ASSERT_TRUE(adapter.waitForStatus(
      [](const Json& s) {
        return s["adapterState"] == "running" && s["kestovaConnectionState"] == "connected" &&
               s["generation"].get<std::uint32_t>() != 0 && s["sentVideoFrames"].get<std::uint64_t>() > 0;
      },
      status))
      << status.dump() << "\n" << adapter.diagnostics() << run.diagnostics();
  EXPECT_EQ(status["ndiSenderState"], "active");
  EXPECT_EQ(status["profile"], profile.id);
  EXPECT_EQ(status["videoFormat"]["width"], profile.width);
  EXPECT_EQ(status["videoFormat"]["height"], profile.height);
  EXPECT_EQ(status["videoFormat"]["pixelFormat"], "NV12");
  EXPECT_EQ(status["audioFormat"]["sampleRate"], 48000);
  EXPECT_EQ(status["audioFormat"]["channels"], 2);
  EXPECT_EQ(status["reconnectCount"], 0);

  // A consumer of our own on the same egress: it gets the same packets from the router.
  const std::string endpoint =
      std::string("kestova-") + profile.id + "-egress-" + firstInstance.substr(0, 8);
  kt::TestConsumer consumer(kestova::media::endpointPort(endpoint), "ndi-check", "", 15000,
                            firstStereoSample);
  ASSERT_TRUE(consumer.valid()) << endpoint;
  ASSERT_TRUE(consumer.log().waitForCount(4, 1, 15000));

  // Three seconds of the moving picture and its tone, then the input's end: an active generation
  // between two of black and silence.
  fs::create_directories(run.scratch("publisher"));
  kt::ChildProcess publisher("kestova-test-publisher",
                             {"--endpoint", "kestova-input-" + firstInstance.substr(0, 8), "--frames", "72"},
                             run.scratch("publisher"), "publisher");
  ASSERT_TRUE(publisher.started());
  EXPECT_EQ(publisher.waitForExit(60000), 0) << publisher.standardError();
  // The route went back to black and silence after the input (a third generation at least), and
  // that generation has reached the adapter.
  std::uint32_t blackAgain = 0;
  consumer.log().waitFor(
      [&](const std::vector<kt::ReceivedPacket>& packets) {
        for (const auto& p : packets) {
          if (p.type == 8 && p.text.find("state=black_silence\n") != std::string::npos) {
            blackAgain = std::max(blackAgain, generationOf(p.text));
          }
        }
        return blackAgain >= 3;
      },
      30000);
  ASSERT_GE(blackAgain, 3u) << "the route did not go back to black after the input";
  ASSERT_TRUE(adapter.waitForStatus(
      [&](const Json& s) { return s["generation"] == blackAgain; }, status))
      << status.dump() << "\n" << adapter.diagnostics();
  // Some frames of that generation too, and the adapter's queue empty: everything of the input
  // that the adapter kept has been sent.
  const std::size_t consumerFramesAtCheck = countType(consumer.log().snapshot(), 4);
  ASSERT_TRUE(consumer.log().waitForCount(4, consumerFramesAtCheck + 12, 15000));
  ASSERT_TRUE(adapter.waitForStatus(
      [&](const Json& s) {
        return s["queueBytes"] == 0;
      },
      status))
      << status.dump();

  const std::vector<kt::ReceivedPacket> received = consumer.log().snapshot();
  std::map<std::int64_t, std::uint32_t> videoCrcByTimecode;
  std::vector<std::int64_t> inputTimecodes;  // the pictures of the input (not black)
  std::map<std::int64_t, std::uint32_t> firstSamplesByTimecode;
  for (const kt::ReceivedPacket& p : received) {
    const auto timecode = static_cast<std::int64_t>(p.ptsNs / 100);
    if (p.type == 4) {
      videoCrcByTimecode[timecode] = p.crc32;
      if (!p.black) {
        inputTimecodes.push_back(timecode);
      }
    } else if (p.type == 5 && p.probed) {
      firstSamplesByTimecode[timecode] = *p.probed;
    }
  }
  // Half the input at least: this consumer of the test's own may lose frames to the
  // router's bound when a loaded machine holds it back, and what it saw is what is compared.
  ASSERT_GE(inputTimecodes.size(), 36u) << "the consumer saw too little of the input";

  const std::vector<Json> calls = adapter.records();
  const std::vector<Json> video = callsOf(calls, "video");
  const std::vector<Json> audio = callsOf(calls, "audio");
  ASSERT_FALSE(video.empty()) << adapter.diagnostics();
  ASSERT_FALSE(audio.empty()) << adapter.diagnostics();
  const std::vector<Json> creates = callsOf(calls, "send_create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["name"], std::string("Kestova ") + profile.id);
  EXPECT_EQ(creates[0]["clock_video"], false);
  EXPECT_EQ(creates[0]["clock_audio"], false);

  // Every picture the stub got is the route's picture of that time, byte for byte, in the route's
  // order.
  std::set<std::int64_t> sentTimecodes;
  std::size_t matchedVideo = 0;
  std::int64_t previousTimecode = -1;
  for (const Json& frame : video) {
    SCOPED_TRACE(frame.dump());
    ASSERT_EQ(frame["valid"], true);
    EXPECT_EQ(frame["xres"], profile.width);
    EXPECT_EQ(frame["yres"], profile.height);
    EXPECT_EQ(frame["fourcc"], "NV12");
    EXPECT_EQ(frame["frame_rate_n"], 24);
    EXPECT_EQ(frame["frame_rate_d"], 1);
    EXPECT_EQ(frame["stride"], profile.width);
    EXPECT_EQ(frame["format"], 1);
    EXPECT_EQ(frame["metadata"], nullptr);
    const std::int64_t timecode = frame["timecode"].get<std::int64_t>();
    EXPECT_GT(timecode, previousTimecode);
    previousTimecode = timecode;
    sentTimecodes.insert(timecode);
    const auto it = videoCrcByTimecode.find(timecode);
    if (it != videoCrcByTimecode.end()) {  // else sent before the consumer joined
      ++matchedVideo;
      EXPECT_EQ(frame["crc32"].get<std::uint32_t>(), it->second);
    }
  }
  // Every picture of the input reached the stub. Only the frames still queued when a barrier
  // arrives may go (the new generation replaces them), so a frame or two at each of the two
  // changes, and on a loaded machine those the adapter's queue dropped for room and those the
  // router dropped for an adapter that fell behind, each of them counted. The router's count is
  // in its summary once the run has ended, so these are judged below.
  std::size_t missing = 0;
  for (const std::int64_t timecode : inputTimecodes) {
    missing += sentTimecodes.count(timecode) == 0 ? 1 : 0;
  }
  const auto dropped = status["droppedVideoFrames"].get<std::uint64_t>();
  const std::string statusBeforeStop = status.dump();

  std::size_t matchedAudio = 0;
  previousTimecode = -1;
  for (const Json& block : audio) {
    SCOPED_TRACE(block.dump());
    EXPECT_EQ(block["fourcc"], "FLTp");
    EXPECT_EQ(block["sample_rate"], 48000);
    EXPECT_EQ(block["channels"], 2);
    EXPECT_EQ(block["samples"], 2000);
    EXPECT_EQ(block["stride"], 8000);
    const std::int64_t timecode = block["timecode"].get<std::int64_t>();
    EXPECT_GT(timecode, previousTimecode);
    previousTimecode = timecode;
    const auto it = firstSamplesByTimecode.find(timecode);
    if (it == firstSamplesByTimecode.end()) {
      continue;
    }
    ++matchedAudio;
    EXPECT_FLOAT_EQ(block["first_samples"][0][0].get<float>(), asSample(it->second) / 32768.0f);
    EXPECT_FLOAT_EQ(block["first_samples"][1][0].get<float>(), asSample(it->second >> 16) / 32768.0f);
  }
  EXPECT_GE(matchedAudio, 48u);

  // The Core stops: its router goes, the adapter keeps its sender and tries again.
  kp::ProcessOptions stop;
  stop.executable = run.programs().core().string();
  stop.arguments = {"stop", "--runtime-directory", run.runtimeDirectory().string()};
  stop.standardInput = kp::ChildStdio::null();
  stop.standardOutput = kp::ChildStdio::null();
  stop.standardError = kp::ChildStdio::null();
  auto stopCommand = kp::Process::start(stop, nullptr, nullptr);
  ASSERT_TRUE(stopCommand.has_value());
  EXPECT_EQ(stopCommand->waitForExit(30000), 0);
  ASSERT_EQ(run.waitExit(), 0) << run.diagnostics();
  std::uint64_t droppedByTheRouter = 0;
  Json routerSummary;
  ASSERT_TRUE(kc::readJsonObjectFile(
      run.runtimeDirectory() / (std::string(profile.id) + "-router.summary.json"), routerSummary))
      << run.diagnostics();
  for (const Json& consumer : routerSummary["consumers"]) {
    if (consumer["role"] == std::string("kestova-output-ndi:") + profile.id) {
      droppedByTheRouter += consumer["droppedVideoFrames"].get<std::uint64_t>();
    }
  }
  EXPECT_GE(matchedVideo + droppedByTheRouter + dropped, inputTimecodes.size());
  EXPECT_LE(missing, 4u + dropped + droppedByTheRouter)
      << "of " << inputTimecodes.size() << " input pictures; " << statusBeforeStop << "\n"
      << routerSummary.dump();
  ASSERT_TRUE(adapter.waitForStatus(
      [](const Json& s) { return s["kestovaConnectionState"] == "reconnecting"; }, status))
      << status.dump() << "\n" << adapter.diagnostics();
  EXPECT_EQ(status["adapterState"], "running");
  EXPECT_EQ(status["ndiSenderState"], "active");
  const std::uint64_t sentBeforeRestart = status["sentVideoFrames"].get<std::uint64_t>();
  // The adapter may have reached the first run's router once more while it was ending (a loaded
  // machine keeps it longer); that connection ended with the Core, so it is counted by now.
  const std::uint64_t reconnectsBeforeRestart = status["reconnectCount"].get<std::uint64_t>();

  // A new run of the Core on the same directory has a new instance id, so a new endpoint name:
  // the adapter reads the directory anew and connects to it.
  run.start({}, "core-second");
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  const std::string secondInstance = run.instanceId();
  ASSERT_NE(secondInstance.substr(0, 8), firstInstance.substr(0, 8));
  ASSERT_TRUE(adapter.waitForStatus(
      [&](const Json& s) {
        return s["kestovaConnectionState"] == "connected" &&
               s["reconnectCount"] == reconnectsBeforeRestart + 1 &&
               s["sentVideoFrames"].get<std::uint64_t>() > sentBeforeRestart + 24;
      },
      status))
      << status.dump() << "\n"
      << adapter.diagnostics() << run.diagnostics();
  EXPECT_EQ(status["ndiSenderState"], "active");
  EXPECT_EQ(status["lastError"], "");
  // Still the one sender of the start: a lost route never recreates it.
  EXPECT_EQ(callsOf(adapter.records(), "send_create").size(), 1u);

  // The host ends in order on SIGTERM.
  ASSERT_TRUE(adapter.process().signal(kp::Process::Signal::terminate));
  EXPECT_EQ(adapter.process().waitForExit(15000), 0) << adapter.diagnostics();
  const std::vector<Json> finalCalls = adapter.records();
  ASSERT_FALSE(finalCalls.empty());
  EXPECT_EQ(finalCalls.back()["call"], "destroy");

  run.requestStop();
  EXPECT_EQ(run.waitExit(), 0) << run.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Profiles, NdiEndToEnd,
                         ::testing::Values(Profile{"live", 1280, 720},
                                           Profile{"high-quality", 1920, 1080}),
                         [](const ::testing::TestParamInfo<Profile>& info) {
                           return info.param.id == std::string("live") ? std::string("Live")
                                                                      : std::string("HighQuality");
                         });

}  // namespace
