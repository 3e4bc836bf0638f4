// The stand-in's renderer audio as a person or a test runs it: the program writing into an
// in-test renderer pipe server, alone and together with its window under Xvfb.
#include <gtest/gtest.h>

#include <fstream>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "pcm_test_support.hpp"
#include "stand_in_child.hpp"

namespace kestova::host_stand_in {
namespace {

using pcm_test::ReadBlock;
using pcm_test::RecordServer;
using pcm_test::uniquePipeName;
using testing::eventually;
using testing::readStandInFrameLog;
using testing::readStandInPcmLog;
using testing::readStandInPcmSummary;
using testing::StandInChild;
using testing::StandInFrame;
using testing::TempDir;

using pcm_test::kMs;
using pcm_test::kSecond;

const std::string& display() { return testing::sharedXvfb().display(); }

TEST(HostStandInAudio, WaitsForTheServerWritesItsRecordsAndEnds) {
  TempDir folder;
  const std::string pipe = uniquePipeName("program");
  StandInChild standIn(display(),
                       {"--renderer-pcm", "--pipe-name", pipe, "--records", "30", "--pcm-log",
                        folder / "pcm.log", "--pcm-summary", folder / "pcm.summary"},
                       folder.path(), "stand-in");
  ASSERT_TRUE(standIn.child().waitForOutput("(no server yet)", 20000))
      << standIn.child().standardError();
  RecordServer server(pipe);
  EXPECT_EQ(standIn.child().waitForExit(30000), 0) << standIn.child().standardError();
  ASSERT_TRUE(server.waitForBlocks(30));

  const auto summary = readStandInPcmSummary(folder / "pcm.summary");
  EXPECT_EQ(summary.at("records_written"), "30");
  EXPECT_EQ(summary.at("connections"), "1");
  EXPECT_EQ(summary.at("ended_by"), "records");
  EXPECT_EQ(summary.at("producer_dropped_frames"), "0");
  EXPECT_EQ(summary.at("bytes_written"), std::to_string(30 * (64 + 3840)));
  const std::vector<ReadBlock> blocks = server.blocks();
  ASSERT_EQ(blocks.size(), 30u);
  // Records that fell due before the server came were not written.
  EXPECT_EQ(summary.at("records_missed"), std::to_string(blocks.front().header.sequence));
  EXPECT_GT(blocks.front().header.sequence, 0u);

  // The log tells exactly what the server got.
  const testing::StandInPcmLog log = readStandInPcmLog(folder / "pcm.log");
  ASSERT_EQ(log.records.size(), 30u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const testing::StandInPcmRecord& record = log.records[i];
    EXPECT_EQ(record.record, i + 1);
    EXPECT_EQ(record.connection, 1u);
    EXPECT_EQ(record.sequence, blocks[i].header.sequence);
    EXPECT_EQ(record.position, blocks[i].header.samplePosition);
    EXPECT_EQ(record.frames, 480u);
    EXPECT_EQ(record.timestampNs, static_cast<std::int64_t>(blocks[i].header.timestampNs));
    // Never sent before its last frame was due.
    EXPECT_GE(record.writtenNs, record.timestampNs);
    EXPECT_FALSE(blocks[i].discontinuous) << i;
  }
  ASSERT_EQ(log.connections.size(), 1u);
  EXPECT_EQ(log.connections[0].records, 30u);
  EXPECT_EQ(log.connections[0].reason, "record-limit");
  EXPECT_LE(log.connections[0].connectedNs, log.records.front().writtenNs);
  EXPECT_GE(log.connections[0].disconnectedNs, log.records.back().writtenNs);
}

TEST(HostStandInAudio, EndsCleanlyOnStopSignalsWhileWaitingOrWriting) {
  TempDir folder;
  int run = 0;
  for (const bool withServer : {false, true}) {
    for (const auto signal :
         {platform::Process::Signal::interrupt, platform::Process::Signal::terminate,
          platform::Process::Signal::hangup, platform::Process::Signal::quit}) {
      const std::string pipe = uniquePipeName("signal");
      std::optional<RecordServer> server;
      if (withServer) {
        server.emplace(pipe);
      }
      const std::string summaryPath = folder / ("summary-" + std::to_string(run));
      StandInChild standIn(display(),
                           {"--renderer-pcm", "--pipe-name", pipe, "--pcm-summary", summaryPath},
                           folder.path(), "stand-in-" + std::to_string(run++));
      if (withServer) {
        ASSERT_TRUE(server->waitForBlocks(3)) << standIn.child().standardError();
      } else {
        ASSERT_TRUE(standIn.child().waitForOutput("(no server yet)", 20000));
      }
      ASSERT_TRUE(standIn.child().signal(signal));
      EXPECT_EQ(standIn.child().waitForExit(10000), 0) << standIn.child().standardError();
      const auto summary = readStandInPcmSummary(summaryPath);
      ASSERT_FALSE(summary.empty());
      EXPECT_EQ(summary.at("ended_by"), "stop");
      EXPECT_EQ(summary.at("connections"), withServer ? "1" : "0");
      if (withServer) {
        // Every record it counts reached the server whole; a record cut by the stop is not
        // counted and never becomes a block.
        const std::size_t written = std::stoul(summary.at("records_written"));
        EXPECT_TRUE(server->waitForBlocks(written));
        server->close();
        EXPECT_EQ(server->blocks().size(), written);
      } else {
        EXPECT_EQ(summary.at("records_written"), "0");
      }
    }
  }
  StandInChild bad(display(), {"--renderer-pcm", "--records", "0"}, folder.path(), "bad");
  EXPECT_EQ(bad.child().waitForExit(10000), 2);
  EXPECT_NE(bad.child().standardError().find("--records is invalid"), std::string::npos);
  StandInChild noLog(display(), {"--renderer-pcm", "--pcm-log", folder / "none/pcm.log"},
                     folder.path(), "no-log");
  EXPECT_EQ(noLog.child().waitForExit(10000), 1);
  EXPECT_NE(noLog.child().standardError().find("cannot write the PCM log"), std::string::npos);
}

TEST(HostStandInAudio, WindowAndAudioInOneProcessRiseAndFallTogether) {
  ASSERT_TRUE(testing::sharedXvfb().running()) << testing::sharedXvfb().error();
  TempDir folder;
  const std::string pipe = uniquePipeName("together");
  RecordServer server(pipe);
  const std::string go = folder / "go";
  StandInChild standIn(display(),
                       {"--window", "--renderer-pcm", "--pipe-name", pipe, "--silence", "--solid",
                        "0,0,0", "--flash", "0,0,64,64", "--flash-at", "1", "--flash-ms", "400",
                        "--schedule-from", go, "--log", folder / "frames.log", "--pcm-log",
                        folder / "pcm.log"},
                       folder.path(), "stand-in");
  ASSERT_NE(standIn.windowId("main"), 0u) << standIn.child().standardError();
  ASSERT_TRUE(standIn.waitForPictures(folder / "frames.log", 1, 20000));
  ASSERT_TRUE(server.waitForBlocks(1));

  const std::int64_t goNs = platform::nowNs();
  { std::ofstream created(go); }
  // Wait until the flash is over in the picture and well over in the audio.
  std::vector<StandInFrame> frames;
  ASSERT_TRUE(eventually(
      [&] {
        frames = readStandInFrameLog(folder / "frames.log");
        return !frames.empty() && !frames.back().flash &&
               std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.flash; });
      },
      30000));
  ASSERT_TRUE(server.waitFor(
      [&](const std::vector<ReadBlock>& blocks) {
        return static_cast<std::int64_t>(blocks.back().header.timestampNs) >
               frames.back().drawnNs + 200 * kMs;
      },
      30000));
  ASSERT_TRUE(standIn.child().signal(platform::Process::Signal::terminate));
  EXPECT_EQ(standIn.child().waitForExit(10000), 0);

  // The burst in the audio: the first and last loud frame, at the time each frame is due.
  std::int64_t loudStart = -1;
  std::int64_t loudEnd = -1;
  std::size_t loudFrames = 0;
  for (const ReadBlock& block : server.blocks()) {
    const std::int64_t end = static_cast<std::int64_t>(block.header.timestampNs);
    for (std::size_t i = 0; i < block.header.frameCount; ++i) {
      if (block.sample(i, 0) != 0.0f || block.sample(i, 1) != 0.0f) {
        const std::int64_t due = end - static_cast<std::int64_t>(
                                           (block.header.frameCount - i) * kSecond / 48000);
        loudStart = loudStart < 0 ? due : loudStart;
        loudEnd = due + kSecond / 48000;
        ++loudFrames;
      }
    }
  }
  ASSERT_GT(loudFrames, 0u);
  // The burst is 400 ms of frames with no silent stretch (a 1000 Hz sine is exactly 0 at every
  // 48th frame, nowhere else).
  EXPECT_NEAR(double(loudEnd - loudStart), 400.0 * kMs, 1.0 * kMs);
  EXPECT_GE(loudFrames, 19'200u - 19'200u / 48 - 1);
  // The schedule began once the file was there.
  EXPECT_GE(loudStart, goNs + kSecond - kMs);

  // The picture shows the flash from no earlier than the burst begins, and takes it away no
  // earlier than the burst ends: both follow the one schedule of the process.
  const auto firstFlash =
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.flash; });
  const auto afterFlash =
      std::find_if(firstFlash, frames.end(), [](const auto& f) { return !f.flash; });
  ASSERT_NE(afterFlash, frames.end());
  EXPECT_GE(firstFlash->drawnNs, loudStart - kMs);
  EXPECT_GE(afterFlash->drawnNs, loudEnd - kMs);
  // Generous bounds: one picture period on an idle machine, seconds on a loaded one.
  EXPECT_LT(firstFlash->drawnNs - loudStart, 5 * kSecond);
  EXPECT_LT(afterFlash->drawnNs - loudEnd, 5 * kSecond);
  const testing::StandInPcmLog log = readStandInPcmLog(folder / "pcm.log");
  EXPECT_TRUE(std::any_of(log.records.begin(), log.records.end(),
                          [](const auto& r) { return r.burst; }));
}

}  // namespace
}  // namespace kestova::host_stand_in
