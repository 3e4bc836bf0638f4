// The renderer PCM writer: its clock, tone, bursts and faults as pure records, and the role
// against an in-test renderer pipe server that reads with the reader's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "kestova/platform/clock.hpp"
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
using pcm_test::StreamParser;
using pcm_test::uniquePipeName;

using pcm_test::kMs;
using pcm_test::kSecond;
// Being nonzero, this start makes a time that leaves it out differ from the expected one, and a
// moment before the start is still a positive number.
constexpr std::int64_t kStart = 5 * kSecond;  // a clock start for the pure tests

// Puts the role switch in front of the given arguments and parses them as the command line would
// be. A parse error is only an EXPECT, so the test goes on with whatever options came back; cases
// that must fail to parse call parseOptions directly instead.
RendererPcmOptions pcmOptions(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "--renderer-pcm");
  const ParseResult parsed = parseOptions(arguments);
  EXPECT_EQ(parsed.error, "");
  return parsed.options.rendererPcm;
}

// The offset counts bytes, not samples, and the caller must leave four bytes after it. The copy
// through memcpy avoids reading a float from a byte address that may not be aligned for one.
float sampleOf(const std::vector<std::byte>& bytes, std::size_t offset) {
  float value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Left samples of consecutive records of one slot range, as the maker writes them.
std::vector<float> leftSamples(const PcmRecordMaker& maker, std::uint64_t firstSlot,
                               std::uint64_t slots) {
  // The result holds slots x framesPerRecord samples, so index 0 is the first frame of firstSlot
  // and not frame 0 of the clock, unless firstSlot is 0.
  std::vector<float> left;
  for (std::uint64_t slot = firstSlot; slot < firstSlot + slots; ++slot) {
    // Record numbers count from 1 and slots from 0, hence slot + 1. The final 0 says that the
    // writer dropped no frames before this record.
    const PcmRecord record = maker.make(slot + 1, slot, 0);
    // A frame is two 32-bit floats, 8 bytes. The payload is located from the end of the record, so
    // whatever stands before it does not matter: a plain record of 480 frames has 3904 bytes, and
    // 3904 - 3840 gives offset 64.
    const std::size_t payload = record.bytes.size() - std::size_t{maker.framesPerRecord()} * 8;
    for (std::uint32_t i = 0; i < maker.framesPerRecord(); ++i) {
      left.push_back(sampleOf(record.bytes, payload + i * 8));
      EXPECT_EQ(sampleOf(record.bytes, payload + i * 8 + 4), left.back()) << "left == right";
    }
  }
  return left;
}

// A slot's end is computed from the total number of frames since the start and rounded down once.
// Summing rounded slot lengths would drift: 48000 slots of 7 frames at 145,833 ns each come to
// 6,999,984,000 ns, 16 microseconds short of the 7 seconds expected here.
TEST(PcmClock, RecordsEndWhenTheirLastFrameIsDueWithoutDrift) {
  struct Case {
    std::uint32_t frames;
    std::uint64_t slot;
    std::int64_t endOffsetNs;
  };
  // The slot is zero-based, so its end lies (slot + 1) x frames / 48000 seconds after the start.
  // The largest case also guards the arithmetic: 4.8e12 frames times 1e9 ns does not fit in 64
  // bits, so a plain product before the division would overflow.
  const Case cases[] = {
      {480, 0, 10 * kMs},
      {480, 99, kSecond},
      {480, 9'999'999'999, 100'000'000 * kSecond},  // three years on: still on the exact grid
      {441, 0, 9'187'500},
      {441, 159, 1'470'000'000},  // 160 x 441 frames
      {7, 0, 145'833},        // 7/48000 s, rounded down
      {7, 47'999, 7 * kSecond},
      {1, 47'999, kSecond},
      {48000, 0, kSecond},
  };
  for (const Case& c : cases) {
    RendererPcmOptions options;
    options.recordFrames = c.frames;
    Schedule schedule({});
    const PcmRecordMaker maker(options, schedule, kStart);
    EXPECT_EQ(maker.slotEndNs(c.slot) - kStart, c.endOffsetNs)
        << c.frames << " frames, slot " << c.slot;
  }
}

// "After" is strict: at exactly 10 ms slot 0 has just ended, so the answer is slot 1, while one
// nanosecond earlier it is still slot 0. Moments before the clock's start give slot 0 rather than
// a negative number turned into a huge unsigned one.
TEST(PcmClock, TheFirstSlotEndingAfterAMoment) {
  RendererPcmOptions options;
  Schedule schedule({});
  const PcmRecordMaker maker(options, schedule, kStart);
  // In the last case 3600 s hold 360,000 complete slots of 10 ms, numbered 0 to 359,999. The extra
  // 5 ms fall inside slot 360,000, which is therefore the next to end.
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {kStart - kSecond, 0},      {kStart, 0},
      {kStart + 10 * kMs - 1, 0}, {kStart + 10 * kMs, 1},
      {kStart + 10 * kMs + 1, 1}, {kStart + 3600 * kSecond + 5 * kMs, 360'000},
  };
  for (const auto& [now, slot] : cases) {
    EXPECT_EQ(maker.firstSlotEndingAfter(now), slot) << now - kStart;
  }
}

TEST(PcmRecords, APlainRecordCarriesTheClockInItsHeader) {
  const RendererPcmOptions options = pcmOptions({});
  Schedule schedule({});
  const PcmRecordMaker maker(options, schedule, kStart);
  // Record number 1 with slot 41 shows that the header follows the slot and not the count of
  // records made: sequence 41, position 41 x 480 = 19,680, and a timestamp at the slot's end, 42 x
  // 10 ms = 420 ms after the start.
  const PcmRecord record = maker.make(1, 41, 0);
  // This has to be an ASSERT, because the comparison and the fixed 64-byte span below read the
  // buffer without a check of their own.
  ASSERT_EQ(record.bytes.size(), 64u + 480 * 8);
  EXPECT_EQ(std::memcmp(record.bytes.data(), "KAU1", 4), 0);
  const auto header = poc::decodeRendererPcmHeader(
      std::span<const std::byte, 64>(record.bytes.data(), 64));
  EXPECT_TRUE(poc::rendererPcmHeaderValid(header));
  EXPECT_EQ(header, record.header);
  EXPECT_EQ(header.frameCount, 480u);
  EXPECT_EQ(header.payloadBytes, 3840u);
  EXPECT_EQ(header.sequence, 41u);
  EXPECT_EQ(header.samplePosition, 41u * 480);
  EXPECT_EQ(header.timestampNs, static_cast<std::uint64_t>(kStart + 420 * kMs));
  EXPECT_EQ(header.producerDroppedFrames, 0u);
  EXPECT_EQ(record.garbage, 0u);
  EXPECT_FALSE(record.corrupt);
  EXPECT_FALSE(record.burst);
  // The writer's own drops are reported in the record that follows them.
  EXPECT_EQ(maker.make(2, 45, 1440).header.producerDroppedFrames, 1440u);
  // A --producer-drop fault and the writer's own drops add up, and stay large when they outgrow
  // the 32-bit field instead of wrapping to a small number.
  const RendererPcmOptions faulty = pcmOptions({"--producer-drop", "2:4000000000,3:7"});
  // The fault is picked by record number, the first argument, while the slot stays 45. Record 3
  // gives 7 + 480 = 487. Record 2 gives 4,400,000,000, which would wrap to 105,032,704 in 32 bits
  // and so must stop at the largest value.
  const PcmRecordMaker faultyMaker(faulty, schedule, kStart);
  EXPECT_EQ(faultyMaker.make(3, 45, 480).header.producerDroppedFrames, 487u);
  EXPECT_EQ(faultyMaker.make(2, 45, 400'000'000).header.producerDroppedFrames, 0xFFFFFFFFu);
}

TEST(PcmRecords, TheToneHasItsLevelAndFrequencyAndRunsOnAcrossRecords) {
  struct Case {
    std::vector<std::string> arguments;
    double hz;
    double peak;
  };
  // The peak is 10^(dBFS / 20): the default -20 gives 0.1 and -6 gives 0.501187. At +6 it is
  // 1.995262, so levels above full scale must come out unclipped. Records of 441 and of 1 frame
  // put the record borders at other points of the wave.
  const Case cases[] = {
      {{}, 1000, 0.1},
      {{"--tone-hz", "440", "--level-dbfs", "-6"}, 440, 0.501187},
      {{"--tone-hz", "997.5", "--level-dbfs", "0", "--record-frames", "441"}, 997.5, 1.0},
      {{"--tone-hz", "100", "--level-dbfs", "6", "--record-frames", "1"}, 100, 1.995262},
      {{"--silence"}, 0, 0.0},
  };
  for (const Case& c : cases) {
    const RendererPcmOptions options = pcmOptions(c.arguments);
    Schedule schedule({});
    const PcmRecordMaker maker(options, schedule, kStart);
    // One second from a slot far from the start, where a drifting phase would show.
    const std::uint64_t slots = (48000 + options.recordFrames - 1) / options.recordFrames;
    // The slot count is rounded up so that at least one second is there. With 441 frames it is 109
    // slots or 48,069 samples, and the resize below cuts off the surplus 69; without that cut the
    // rises would not be counted over exactly one second.
    std::vector<float> left = leftSamples(maker, 1'000'000, slots);
    left.resize(48000);
    float peak = 0;
    int rises = 0;
    // A sine of amplitude A changes by at most 2 x pi x hz / 48000 x A from one sample to the
    // next, about 0.0131 for 1000 Hz at 0.1. A phase that restarted at a record border could
    // exceed that.
    double largestStep = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      peak = std::max(peak, std::fabs(left[i]));
      if (i > 0) {
        // Counts upward zero crossings, one per cycle. A sample of exactly 0 is counted once, on
        // arrival from below, because the step away from it no longer starts below zero.
        rises += left[i - 1] < 0 && left[i] >= 0 ? 1 : 0;
        largestStep = std::max(largestStep, double(std::fabs(left[i] - left[i - 1])));
      }
    }
    std::string shown;
    for (const auto& a : c.arguments) {
      shown += a + " ";
    }
    // The small absolute term keeps the tolerance above zero for silence, where the relative part
    // vanishes.
    EXPECT_NEAR(peak, c.peak, c.peak * 1e-3 + 1e-9) << shown;
    // Over one second the crossings equal the frequency, give or take one for a cycle cut at
    // either end; this is also what lets 997.5 Hz pass with a whole count.
    EXPECT_NEAR(rises, c.hz, 1.0) << shown;
    // The wave never jumps, also where one record ends and the next begins.
    EXPECT_LE(largestStep, 2 * std::numbers::pi * c.hz / 48000 * c.peak * 1.001 + 1e-9) << shown;
    // The bytes are compared because -0.0 equals 0.0 as a float but has its sign bit set. The loop
    // starts at 64 to pass over the header, which is not zero.
    if (c.peak == 0.0) {
      const PcmRecord record = maker.make(1, 7, 0);
      for (std::size_t i = 64; i < record.bytes.size(); ++i) {
        ASSERT_EQ(record.bytes[i], std::byte{0}) << "silence is +0.0 in every bit";
      }
    }
  }
}

TEST(PcmRecords, BurstsFollowTheScheduleSharedWithTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::int64_t> scheduleStart;  // after the clock's start; none: not begun
    std::int64_t loudFrom;                      // frames; -1: never loud
  };
  // The flash at 0.25 s is 12,000 frames after the schedule begins. In the third case the schedule
  // begins 1.005 s after the clock, at frame 48,240, so the burst starts at 60,240, in the middle
  // of slot 125, and shows that bursts are cut to the frame and not to the record.
  const Case cases[] = {
      {"tone", {}, 0, 12000},
      {"silence", {"--silence"}, 0, 12000},
      {"schedule begun later, by its file", {}, 1 * kSecond + 5 * kMs, 60240},
      {"schedule not begun", {}, std::nullopt, -1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--flash-at", "0.25", "--flash-ms", "100",
                                       "--burst-dbfs", "-3"});
    arguments.insert(arguments.begin(), "--renderer-pcm");
    const ParseResult parsed = parseOptions(arguments);
    ASSERT_EQ(parsed.error, "") << c.name;
    Schedule schedule(parsed.options.schedule);
    // Without this call the schedule has no beginning, and the flash times given in the options
    // must then produce no burst at all.
    if (c.scheduleStart) {
      schedule.beginUnlessWaiting(kStart + *c.scheduleStart);
    }
    const RendererPcmOptions& options = parsed.options.rendererPcm;
    const PcmRecordMaker maker(options, schedule, kStart);
    const std::vector<float> left = leftSamples(maker, 0, 200);  // two seconds
    const double tone = options.silence ? 0.0 : 0.1;
    const double burst = amplitudeOfDbfs(-3);
    for (std::size_t frame = 0; frame < left.size(); ++frame) {
      const bool loud = c.loudFrom >= 0 && std::int64_t(frame) >= c.loudFrom &&
                        std::int64_t(frame) < c.loudFrom + 4800;
      // A burst changes only the amplitude. The expected sample keeps its frame index from the
      // clock's start, so the phase must run on through both edges of the burst, and a silent
      // stream bursts with the same 1000 Hz tone. The 4800 frames are the 100 ms of the flash.
      ASSERT_EQ(left[frame], toneSample(1000, loud ? burst : tone, frame))
          << c.name << ": frame " << frame;
    }
    for (std::uint64_t slot = 0; slot < 200; ++slot) {
      // A record is flagged when even one of its frames is loud: its last frame is not before the
      // burst and its first is before the end. For a burst from 60,240 to 65,040 these are slots
      // 125 to 135, the first and last of them only partly loud.
      const bool loud = c.loudFrom >= 0 && std::int64_t(slot * 480 + 479) >= c.loudFrom &&
                        std::int64_t(slot * 480) < c.loudFrom + 4800;
      EXPECT_EQ(maker.make(slot + 1, slot, 0).burst, loud) << c.name << ": slot " << slot;
    }
  }
}

// What the reader makes of six records of 480 frames with one fault set.
const std::size_t kRecordBytes = 64 + 480 * 8;

// Each case gives the number of blocks read, the indexes flagged as discontinuous, the bytes
// skipped before each block and, where given, the dropped frames each reports. Options count
// records from 1 and blocks count from 0, so a fault at record 3 shows at index 2. Omitted values
// take their defaults, such as 37 bytes of garbage or 480 dropped frames.
std::vector<FaultCase> faultCases() {
  std::vector<FaultCase> cases = {
      {"no fault", {}, 6, {}, {0, 0, 0, 0, 0, 0}},
      {"garbage before the third", {"--garbage-before", "3"}, 6, {}, {0, 0, 37, 0, 0, 0}},
      {"a lot of garbage first", {"--garbage-before", "1:5000,6:1"}, 6, {}, {5000, 0, 0, 0, 0, 1}},
      {"sequence step 2", {"--sequence-step", "3"}, 6, {2}, {0, 0, 0, 0, 0, 0}},
      {"sequence repeated", {"--sequence-step", "3:0"}, 6, {2}, {0, 0, 0, 0, 0, 0}},
      {"samplePosition gap", {"--position-gap", "3:100"}, 6, {2}, {0, 0, 0, 0, 0, 0}},
      {"samplePosition back", {"--position-gap", "3:-480"}, 6, {2}, {0, 0, 0, 0, 0, 0}},
      {"producer drops", {"--producer-drop", "3:7"}, 6, {2}, {0, 0, 0, 0, 0, 0},
       {0, 0, 7, 0, 0, 0}},
      {"faults together",
       {"--sequence-step", "2", "--producer-drop", "5", "--garbage-before", "4:3"},
       6,
       {1, 4},
       {0, 0, 0, 3, 0, 0},
       {0, 0, 0, 0, 480, 0}},
  };
  // A corrupt header costs exactly its record; the next one is flagged for the sequence it lost.
  for (const char* field : {"magic", "version", "header-bytes", "payload-bytes", "sample-rate",
                            "channels", "sample-format", "frame-count"}) {
    // Five blocks remain, and the loss appears at index 2, now the fourth record: the reader
    // skipped all 3904 bytes of the third one, whichever header field was damaged.
    cases.push_back({field, {"--corrupt-header", std::string("3:") + field}, 5, {2},
                     {0, 0, kRecordBytes, 0, 0}});
  }
  return cases;
}

TEST(PcmRecords, EachFaultCostsTheReaderWhatItShould) {
  for (const FaultCase& c : faultCases()) {
    const RendererPcmOptions options = pcmOptions(c.arguments);
    Schedule schedule({});
    const PcmRecordMaker maker(options, schedule, kStart);
    StreamParser parser(1, false);
    std::vector<ReadBlock> blocks;
    for (std::uint64_t n = 1; n <= 6; ++n) {
      // One parser takes all six records in order, since discontinuities and skipped bytes only
      // show against what came before. Each record goes in whole, with its garbage in front.
      parser.feed(maker.make(n, n - 1, 0).bytes, 0, blocks);
    }
    expectReaderSees(c, blocks);
    // Nothing may stay buffered after the last record; a remainder would mean that the parser had
    // lost its place in the stream.
    EXPECT_EQ(parser.leftover(), 0u) << c.name;
  }
}

// The reader finds its place again by looking for these four bytes, so garbage that contained them
// could be taken for the start of a record and the skipped byte counts expected above would no
// longer hold.
TEST(PcmRecords, GarbageNeverHoldsTheMagic) {
  const std::vector<std::byte> garbage = garbageBytes(70'000);
  const std::byte magic[] = {std::byte{'K'}, std::byte{'A'}, std::byte{'U'}, std::byte{'1'}};
  EXPECT_EQ(std::search(garbage.begin(), garbage.end(), magic, magic + 4), garbage.end());
}

TEST(RendererPcmOptions, ReadsEveryOption) {
  const ParseResult parsed = parseOptions(
      {"--renderer-pcm", "--pipe-name", "\\\\.\\pipe\\x", "--record-frames", "441", "--tone-hz",
       "997.5", "--level-dbfs", "-12", "--silence", "--burst-dbfs", "-2.5", "--records", "100",
       "--disconnect-after", "10", "--reconnect-delay-ms", "250", "--write-size", "1",
       "--garbage-before", "2,5:9", "--corrupt-header", "3:magic,4", "--sequence-step", "6:0",
       "--sequence-step", "7", "--position-gap", "8,9:-5", "--producer-drop", "10:7,11",
       "--pcm-log", "/tmp/p.log", "--pcm-summary", "/tmp/p.sum", "--duration", "2.5",
       "--flash-at", "1,0.5", "--flash-ms", "300", "--schedule-from", "/tmp/go"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.options.rendererPcmRole);
  EXPECT_FALSE(parsed.options.windowRole);
  const RendererPcmOptions& p = parsed.options.rendererPcm;
  EXPECT_EQ(p.pipeName, "\\\\.\\pipe\\x");
  EXPECT_EQ(p.recordFrames, 441u);
  EXPECT_EQ(p.toneHz, 997.5);
  EXPECT_EQ(p.levelDbfs, -12.0);
  EXPECT_TRUE(p.silence);
  EXPECT_EQ(p.burstDbfs, -2.5);
  EXPECT_EQ(p.recordLimit, 100u);
  EXPECT_EQ(p.disconnectAfter, 10u);
  EXPECT_EQ(p.reconnectDelayNs, 250 * kMs);
  EXPECT_EQ(p.writeSize, 1u);
  // An entry without a value takes the default of 37 bytes, so "2,5:9" mixes a default and an
  // explicit size in one list.
  EXPECT_EQ(p.garbageBefore, (std::map<std::uint64_t, std::uint32_t>{{2, 37}, {5, 9}}));
  EXPECT_EQ(p.corruptHeaders, (std::map<std::uint64_t, CorruptField>{
                                  {3, CorruptField::magic}, {4, CorruptField::sampleRate}}));
  // Giving the option twice adds to the map instead of replacing it. A step of 0 repeats the
  // sequence number, and record 7 takes the default step of 2.
  EXPECT_EQ(p.sequenceSteps, (std::map<std::uint64_t, std::uint64_t>{{6, 0}, {7, 2}}));
  // The defaults of gaps and drops are a record of the size given, wherever it was given.
  EXPECT_EQ(p.positionGaps, (std::map<std::uint64_t, std::int64_t>{{8, 441}, {9, -5}}));
  EXPECT_EQ(p.producerDrops, (std::map<std::uint64_t, std::uint32_t>{{10, 7}, {11, 441}}));
  EXPECT_EQ(p.logPath, "/tmp/p.log");
  EXPECT_EQ(p.summaryPath, "/tmp/p.sum");
  EXPECT_EQ(parsed.options.durationNs, 2'500 * kMs);
  // The times were given as "1,0.5" and must come out in ascending order, in nanoseconds.
  EXPECT_EQ(parsed.options.schedule.flashAtNs, (std::vector<std::int64_t>{500 * kMs, kSecond}));
  EXPECT_EQ(parsed.options.schedule.flashDurationNs, 300 * kMs);
  EXPECT_EQ(parsed.options.schedule.fromPath, "/tmp/go");

  const RendererPcmOptions defaults = parseOptions({"--renderer-pcm"}).options.rendererPcm;
  EXPECT_EQ(defaults.pipeName, "\\\\.\\pipe\\talovin2-kestova-audio-v1");
  EXPECT_EQ(defaults.recordFrames, 480u);
  EXPECT_EQ(defaults.toneHz, 1000.0);
  EXPECT_EQ(defaults.levelDbfs, -20.0);
  EXPECT_FALSE(defaults.recordLimit);
  // Zero is the value for an option that was not given; an explicit "--write-size 0" is refused.
  EXPECT_EQ(defaults.writeSize, 0u);
}

TEST(RendererPcmOptions, RolesRunAloneOrTogether) {
  struct Case {
    std::vector<std::string> arguments;
    bool window;
    bool pcm;
  };
  // With no arguments the window role is the default, but naming the audio role alone turns it
  // off. The order of the two role switches makes no difference.
  const Case cases[] = {
      {{}, true, false},
      {{"--renderer-pcm"}, false, true},
      {{"--window", "--renderer-pcm"}, true, true},
      {{"--renderer-pcm", "--window"}, true, true},
      // Flash times alone are bursts of the audio; with a window they may flash it too.
      {{"--renderer-pcm", "--flash-at", "1"}, false, true},
      {{"--window", "--renderer-pcm", "--flash-at", "1"}, true, true},
      {{"--window", "--renderer-pcm", "--flash", "0,0,8,8", "--flash-at", "1"}, true, true},
  };
  for (const Case& c : cases) {
    const ParseResult parsed = parseOptions(c.arguments);
    ASSERT_EQ(parsed.error, "") << c.arguments.size();
    EXPECT_EQ(parsed.options.windowRole, c.window);
    EXPECT_EQ(parsed.options.rendererPcmRole, c.pcm);
  }
}

TEST(RendererPcmOptions, RefusesValuesThatWouldWrapOrMeanNothing) {
  // Each entry is tried on its own beside the role switch, so no other bad value can be the cause
  // of the error. Several sit just past a limit: 48,001 frames is one over the longest record
  // accepted above, and 4,294,967,296 is one more than a 32-bit drop count can hold.
  const std::vector<std::vector<std::string>> bad = {
      {"--pipe-name", "talovin2-kestova-audio-v1"},
      {"--pipe-name", "\\\\.\\pipe\\"},
      {"--pipe-name", "//./pipe/x"},
      {"--record-frames", "0"},
      {"--record-frames", "48001"},
      {"--record-frames", "4294967776"},  // 480 after a 32-bit wrap
      {"--tone-hz", "0"},
      {"--tone-hz", "24000"},
      {"--tone-hz", "nan"},
      {"--level-dbfs", "inf"},
      {"--level-dbfs", "21"},
      {"--burst-dbfs", "x"},
      {"--records", "0"},
      {"--records", "-1"},
      {"--disconnect-after", "0"},
      {"--reconnect-delay-ms", "-1"},
      {"--write-size", "0"},
      {"--duration", "0"},
      {"--garbage-before", "0"},
      {"--garbage-before", "1:0"},
      {"--garbage-before", "1,1"},  // the same record twice
      {"--garbage-before", ""},
      {"--corrupt-header", "2:crc"},
      {"--sequence-step", "2:1"},  // a step of 1 is no fault
      {"--sequence-step", "2:-1"},
      {"--position-gap", "2:0"},
      {"--position-gap", "2:99999999999999999999"},
      {"--producer-drop", "2:0"},
      {"--producer-drop", "2:4294967296"},
      {"--producer-drop", "x:1"},
      {"--flash", "0,0,8,8"},  // a flash area without times
  };
  for (auto arguments : bad) {
    std::string shown;
    for (const auto& a : arguments) {
      shown += a + " ";
    }
    arguments.insert(arguments.begin(), "--renderer-pcm");
    EXPECT_NE(parseOptions(arguments).error, "") << shown;
  }
  // Flash times with the window alone need the window's flash area.
  EXPECT_NE(parseOptions({"--window", "--flash-at", "1"}).error, "");
  // No role is named here, so the window role applies by default and the same rule holds.
  EXPECT_NE(parseOptions({"--flash-at", "1"}).error, "");
}

TEST(RendererPcmOptions, HelpNamesEveryOption) {
  const std::string usage = usageText();
  for (const char* name :
       {"--renderer-pcm", "--pipe-name", "--record-frames", "--tone-hz", "--level-dbfs",
        "--silence", "--burst-dbfs", "--records", "--disconnect-after", "--reconnect-delay-ms",
        "--write-size", "--garbage-before", "--corrupt-header", "--sequence-step",
        "--position-gap", "--producer-drop", "--pcm-log", "--pcm-summary", "--duration",
        "\\\\.\\pipe\\talovin2-kestova-audio-v1"}) {
    // This is a plain substring search, so a name that is the beginning of a longer option would
    // be found there too; "--records" is not hidden in this way by "--record-frames".
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace kestova::host_stand_in
