// The renderer PCM role against an in-test renderer pipe server that reads with the reader's
// rules: what arrives, when, over how many connections, and what each fault costs the reader.
// Times are judged by order and generous bounds; waits are on states, never on sleeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "options.hpp"
#include "pcm_records.hpp"
#include "pcm_role.hpp"
#include "pcm_test_support.hpp"
#include "schedule.hpp"

namespace kestova::host_stand_in {
namespace {

using pcm_test::expectReaderSees;
using pcm_test::FaultCase;
using pcm_test::ReadBlock;
using pcm_test::RecordServer;
using pcm_test::uniquePipeName;

using pcm_test::kMs;
using pcm_test::kSecond;

// Waits until `predicate` holds, looking again every few milliseconds; false after timeoutMs.
template <class Predicate>
bool eventually(Predicate predicate, std::int64_t timeoutMs = 20000) {
  const std::int64_t deadline = platform::nowNs() + timeoutMs * kMs;
  while (!predicate()) {
    if (platform::nowNs() >= deadline) {
      return false;
    }
    platform::sleepForMs(5);
  }
  return true;
}

// Standard output of a role, kept in a temporary file that the test reads back through a file
// of its own: the role appends, so the test's reading never moves where the role writes.
class Output {
 public:
  Output() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kestova-pcm-role-" + std::to_string(platform::currentProcessId()) + "-" +
             std::to_string(counter++) + ".out");
    file_ = std::fopen(path_.c_str(), "a");
    EXPECT_NE(file_, nullptr) << path_;
  }
  ~Output() {
    std::fclose(file_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::FILE* file() { return file_; }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool says(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

// A role with the given options and its own schedule (no bursts unless asked).
struct RoleRun {
  explicit RoleRun(const std::string& pipe, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), {"--renderer-pcm", "--pipe-name", pipe});
    const ParseResult parsed = parseOptions(arguments);
    EXPECT_EQ(parsed.error, "");
    options = parsed.options.rendererPcm;
    schedule = std::make_unique<Schedule>(parsed.options.schedule);
    role = std::make_unique<RendererPcmRole>(options, *schedule, output.file());
  }
  bool start() {
    std::string error;
    const bool started = role->start(error);
    EXPECT_TRUE(started) << error;
    schedule->beginUnlessWaiting(platform::nowNs());
    return started;
  }

  Output output;
  RendererPcmOptions options;
  std::unique_ptr<Schedule> schedule;
  std::unique_ptr<RendererPcmRole> role;
};

std::uint64_t sequenceOf(const ReadBlock& block) { return block.header.sequence; }

TEST(RendererPcmRole, RecordsComeWholeOnTheClockWithContinuousCountersAndTheirTone) {
  RecordServer server(uniquePipeName("clock"));
  RoleRun run(server.name(), {"--records", "50"});
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(server.waitForBlocks(50)) << server.blocks().size();
  // The role ends by itself once its records are out, and says so on its handle.
  platform::EventWaitResult ended = platform::waitAny(
      {platform::WaitObject::descriptor(run.role->finishedHandle())}, 20000);
  ASSERT_TRUE(ended.signalled());
  ASSERT_TRUE(run.role->stop());

  const std::vector<ReadBlock> blocks = server.blocks();
  ASSERT_EQ(blocks.size(), 50u);
  const std::int64_t clockStart = run.role->clockStartNs();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const ReadBlock& block = blocks[i];
    const auto& h = block.header;
    EXPECT_EQ(block.connection, 1u);
    EXPECT_EQ(block.skippedBefore, 0u) << i;
    EXPECT_FALSE(block.discontinuous) << i;
    EXPECT_EQ(h.frameCount, 480u);
    EXPECT_EQ(h.producerDroppedFrames, 0u) << i;
    // Record k of the clock ends exactly (k + 1) x 10 ms after its start, and is never sent
    // before then.
    EXPECT_EQ(h.samplePosition, h.sequence * 480) << i;
    EXPECT_EQ(static_cast<std::int64_t>(h.timestampNs),
              clockStart + std::int64_t(h.sequence + 1) * 10 * kMs)
        << i;
    EXPECT_GE(block.arrivalNs, static_cast<std::int64_t>(h.timestampNs)) << i;
    EXPECT_LT(block.arrivalNs - static_cast<std::int64_t>(h.timestampNs), 5 * kSecond) << i;
    if (i > 0) {
      EXPECT_EQ(h.sequence, blocks[i - 1].header.sequence + 1) << i;
      EXPECT_EQ(h.timestampNs - blocks[i - 1].header.timestampNs, 10'000'000u) << i;
    }
    for (std::size_t frame = 0; frame < 480; ++frame) {
      const float expected = toneSample(1000, 0.1, h.samplePosition + frame);
      ASSERT_EQ(block.sample(frame, 0), expected) << i << "/" << frame;
      ASSERT_EQ(block.sample(frame, 1), expected) << i << "/" << frame;
    }
  }
  // The first record is the next one due after the connection, so a server that is there at
  // once loses at most the first few.
  const RendererPcmTotals totals = run.role->totals();
  EXPECT_EQ(totals.recordsWritten, 50u);
  EXPECT_EQ(totals.connections, 1u);
  EXPECT_EQ(totals.recordsMissed, blocks.front().header.sequence);
  EXPECT_EQ(totals.bytesWritten, 50u * (64 + 3840));
  EXPECT_TRUE(totals.reachedRecordLimit);
  EXPECT_TRUE(run.output.says("pcm connected=1"));
  EXPECT_TRUE(run.output.says("pcm disconnected=1 records=50 reason=record-limit"));
}

// What the reader makes of six records with one fault set, as the pure test has it.
TEST(RendererPcmRole, EachFaultReachesTheReaderAsItShould) {
  const std::size_t record = 64 + 3840;
  std::vector<FaultCase> cases = {
      {"garbage", {"--garbage-before", "3"}, 6, {}, {0, 0, 37, 0, 0, 0}},
      {"sequence step", {"--sequence-step", "3:5"}, 6, {2}, {0, 0, 0, 0, 0, 0}, {}, 5},
      {"samplePosition gap", {"--position-gap", "3:100"}, 6, {2}, {0, 0, 0, 0, 0, 0}},
      {"producer drops", {"--producer-drop", "3:7"}, 6, {2}, {0, 0, 0, 0, 0, 0},
       {0, 0, 7, 0, 0, 0}},
      {"corrupt header", {"--corrupt-header", "3"}, 5, {2}, {0, 0, record, 0, 0}, {}, 2},
      {"corrupt magic", {"--corrupt-header", "3:magic"}, 5, {2}, {0, 0, record, 0, 0}, {}, 2},
  };
  for (const FaultCase& c : cases) {
    RecordServer server(uniquePipeName("fault"));
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--records", "6"});
    RoleRun run(server.name(), arguments);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(eventually([&] { return run.role->finished(); })) << c.name;
    run.role->stop();
    // Everything written is read before the role lets the connection go.
    ASSERT_TRUE(server.waitForConnections(1));
    server.close();
    const std::vector<ReadBlock> blocks = server.blocks();
    expectReaderSees(c, blocks);
    EXPECT_EQ(server.unusedBytes(), 0u) << c.name;
    if (blocks.size() != c.blocks) {
      continue;
    }
    EXPECT_EQ(sequenceOf(blocks[2]) - sequenceOf(blocks[1]), c.sequenceJump) << c.name;
    const RendererPcmTotals totals = run.role->totals();
    EXPECT_EQ(totals.recordsWritten, 6u) << c.name;
    EXPECT_EQ(totals.garbageBytes, c.name == std::string("garbage") ? 37u : 0u);
    EXPECT_EQ(totals.corruptHeaders, c.blocks == 5 ? 1u : 0u);
    EXPECT_EQ(totals.producerDroppedFrames, c.droppedFrames.empty() ? 0u : 7u);
  }
}

TEST(RendererPcmRole, WritesDownToSingleBytesStillGiveWholeRecords) {
  for (const char* size : {"1", "3", "63", "1000"}) {
    RecordServer server(uniquePipeName("pieces"));
    // Garbage in front of the second record, so the reader also finds a magic cut into pieces
    // right after foreign bytes.
    RoleRun run(server.name(), {"--write-size", size, "--records", "5", "--garbage-before", "2"});
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(eventually([&] { return run.role->finished(); })) << size;
    run.role->stop();
    server.close();
    const std::vector<ReadBlock> blocks = server.blocks();
    ASSERT_EQ(blocks.size(), 5u) << size;
    EXPECT_EQ(blocks[1].skippedBefore, 37u) << size;
    EXPECT_EQ(server.unusedBytes(), 0u) << size;
    Schedule schedule({});
    const PcmRecordMaker maker(run.options, schedule, run.role->clockStartNs());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_FALSE(blocks[i].discontinuous) << size << ": block " << i;
      // Byte for byte the record the role made for that place of its clock.
      const PcmRecord expected = maker.make(i + 1, blocks[i].header.sequence, 0);
      const std::vector<std::byte> payload(expected.bytes.end() - 3840, expected.bytes.end());
      EXPECT_EQ(blocks[i].header, expected.header) << size << ": block " << i;
      EXPECT_EQ(blocks[i].payload, payload) << size << ": block " << i;
    }
  }
}

TEST(RendererPcmRole, ReconnectsAfterEveryNRecords) {
  RecordServer server(uniquePipeName("reconnect"));
  RoleRun run(server.name(), {"--disconnect-after", "4", "--records", "12"});
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(eventually([&] { return run.role->finished(); }));
  run.role->stop();
  ASSERT_TRUE(server.waitForBlocks(12));
  server.close();
  const std::vector<ReadBlock> blocks = server.blocks();
  ASSERT_EQ(blocks.size(), 12u);
  EXPECT_EQ(server.connections(), 3u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].connection, i / 4 + 1) << i;
    // The reader flags the first block of every later connection, and nothing else.
    EXPECT_EQ(blocks[i].discontinuous, i == 4 || i == 8) << i;
    if (i > 0) {
      // The renderer's clock runs on through the reconnections.
      EXPECT_GT(blocks[i].header.sequence, blocks[i - 1].header.sequence) << i;
      EXPECT_EQ(blocks[i].header.samplePosition, blocks[i].header.sequence * 480) << i;
    }
  }
  EXPECT_EQ(run.role->totals().connections, 3u);
  const std::string out = run.output.text();
  EXPECT_NE(out.find("pcm disconnected=1 records=4 reason=disconnect-after"), std::string::npos);
  EXPECT_NE(out.find("pcm disconnected=2 records=4 reason=disconnect-after"), std::string::npos);
  EXPECT_NE(out.find("pcm disconnected=3 records=4 reason=record-limit"), std::string::npos);
}

TEST(RendererPcmRole, WaitsForAServerThatIsNotThereYetAndForOneThatIsBusy) {
  const std::string name = uniquePipeName("late");
  RoleRun run(name);
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(eventually([&] { return run.output.says("(no server yet)"); }));
  EXPECT_EQ(run.role->totals().connections, 0u);

  // The server comes, but another client holds it.
  RecordServer server(name);
  std::uint32_t code = 0;
  std::optional<platform::PipeConnection> other;
  // The role may win the race for the free server; then the other client waits its turn.
  ASSERT_TRUE(eventually([&] {
    if (!other) {
      other = platform::connectPipe(name, &code);
    }
    return other.has_value() || run.role->totals().connections > 0;
  }));
  if (other) {
    ASSERT_TRUE(eventually([&] { return run.output.says("(busy)"); }));
    EXPECT_EQ(run.role->totals().connections, 0u);
    EXPECT_TRUE(server.blocks().empty());
    other->close();
  }
  ASSERT_TRUE(server.waitForBlocks(5));
  run.role->stop();
  EXPECT_EQ(run.role->totals().connections, 1u);
  // The records that fell due while nobody listened are not written, and say so.
  const std::vector<ReadBlock> blocks = server.blocks();
  EXPECT_GT(run.role->totals().recordsMissed, 0u);
  EXPECT_EQ(run.role->totals().recordsMissed, blocks.front().header.sequence);
}

TEST(RendererPcmRole, AServerThatClosesOrGoesAwayIsFoundAgain) {
  const std::string name = uniquePipeName("gone");
  RoleRun run(name);
  auto server = std::make_unique<RecordServer>(name);
  server->closeEachAfter(3);
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(server->waitForConnections(3));
  ASSERT_TRUE(server->waitForBlocks(6));
  server->close();
  const std::vector<ReadBlock> before = server->blocks();
  server.reset();
  // A new server of the same name, as a restarted reader would make.
  RecordServer again(name);
  ASSERT_TRUE(again.waitForBlocks(3));
  run.role->stop();
  const std::vector<ReadBlock> after = again.blocks();
  EXPECT_GT(after.front().header.sequence, before.back().header.sequence);
  EXPECT_GE(run.role->totals().connections, 4u);
  EXPECT_TRUE(run.output.says("reason=peer-closed"));
}

TEST(RendererPcmRole, AHeldUpPipeCostsRecordsAndTheNextRecordSaysSo) {
  RecordServer server(uniquePipeName("held"));
  RoleRun run(server.name());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(server.waitForBlocks(3));
  server.setReading(false);
  // Once the pipe is full the writer stalls; well past a second later the reader goes on.
  ASSERT_TRUE(eventually(
      [&] { return platform::nowNs() - run.role->totals().lastWrittenNs > 1'500 * kMs; }, 60000));
  server.setReading(true);
  ASSERT_TRUE(server.waitFor(
      [](const std::vector<ReadBlock>& blocks) {
        return std::any_of(blocks.begin(), blocks.end(),
                           [](const ReadBlock& b) { return b.header.producerDroppedFrames != 0; });
      },
      20000));
  run.role->stop();
  const std::vector<ReadBlock> blocks = server.blocks();
  std::uint64_t dropped = 0;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const auto& h = blocks[i].header;
    const auto& previous = blocks[i - 1].header;
    dropped += h.producerDroppedFrames;
    EXPECT_EQ(h.producerDroppedFrames % 480, 0u) << i;
    // A drop leaves a gap of exactly the frames it reports, on the clock and in the counters.
    EXPECT_EQ(h.samplePosition - previous.samplePosition, 480u + h.producerDroppedFrames) << i;
    EXPECT_EQ(h.sequence - previous.sequence, 1u + h.producerDroppedFrames / 480) << i;
    EXPECT_EQ(h.timestampNs - previous.timestampNs,
              10'000'000u + h.producerDroppedFrames / 480 * 10'000'000u)
        << i;
    EXPECT_EQ(blocks[i].discontinuous, h.producerDroppedFrames != 0) << i;
  }
  EXPECT_GE(dropped, 480u);
  EXPECT_EQ(run.role->totals().lateDroppedFrames, dropped);
  EXPECT_EQ(run.role->totals().producerDroppedFrames, dropped);
}

TEST(RendererPcmRole, StopEndsEveryWait) {
  struct Case {
    const char* name;
    bool server;
    bool reading;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"waiting for a server", false, true, {}},
      {"between records", true, true, {"--record-frames", "48000"}},
      {"in a write that cannot go on", true, false, {}},
      {"before reconnecting", true, true, {"--disconnect-after", "1", "--reconnect-delay-ms",
                                           "600000"}},
  };
  for (const Case& c : cases) {
    const std::string name = uniquePipeName("stop");
    std::optional<RecordServer> server;
    if (c.server) {
      server.emplace(name);
      server->setReading(c.reading);
    }
    RoleRun run(name, c.arguments);
    ASSERT_TRUE(run.start());
    if (!c.server) {
      ASSERT_TRUE(eventually([&] { return run.output.says("(no server yet)"); })) << c.name;
    } else if (!c.reading) {
      ASSERT_TRUE(eventually([&] {
        const RendererPcmTotals t = run.role->totals();
        return t.recordsWritten > 0 && platform::nowNs() - t.lastWrittenNs > 200 * kMs;
      }, 60000)) << c.name;
    } else if (!c.arguments.empty() && c.arguments[0] == "--disconnect-after") {
      ASSERT_TRUE(eventually([&] { return run.output.says("reason=disconnect-after"); }))
          << c.name;
    } else {
      ASSERT_TRUE(server->waitForConnections(1)) << c.name;
    }
    // No time limit here: a stop that does not end the wait hangs the test, which fails it.
    EXPECT_TRUE(run.role->stop()) << c.name;
    EXPECT_FALSE(run.role->finished()) << c.name;
    EXPECT_FALSE(run.role->totals().reachedRecordLimit) << c.name;
  }
}

}  // namespace
}  // namespace kestova::host_stand_in
