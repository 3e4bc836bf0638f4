/*
 * Checks how command-line arguments become options, which error text a bad set of options gives,
 * and how the program-thru configuration is derived from them. Most tests go through one helper
 * that parses a list of arguments, then look at the fields or pass the result on. Parsing itself
 * returns options even for bad values; the error check afterwards is what reports them, so the two
 * steps are tested in that order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestova/output_window/options.hpp"

namespace media_poc {
namespace {

SinkOptions parse(std::vector<std::string> arguments) {
  // The parser expects the program name in front, as in argv, so the tests can list just the
  // arguments under test.
  arguments.insert(arguments.begin(), "kestova-output-window");
  return parseSinkOptions(arguments);
}

TEST(SinkOptions, NoArgumentsGiveTheDefaults) {
  const SinkOptions options = parse({});
  EXPECT_EQ(options.endpoint, "kestova-egress");
  EXPECT_EQ(options.name, "sink");
  EXPECT_EQ(options.audioOutput, "wasapi");
  // An empty profile means that none was chosen, and the error check below accepts it.
  EXPECT_TRUE(options.profile.empty());
  EXPECT_TRUE(options.programSharedEndpoint.empty());
  EXPECT_FALSE(sinkOptionError(options).has_value());
}

TEST(SinkOptions, ValuesAndFlags) {
  struct Case {
    std::vector<std::string> arguments;
    std::string audioOutput;
    std::string endpoint;
    bool directVideoPath;
  };
  // Options apply from left to right and the last one wins, so --disable-audio-output can be
  // undone by a later --audio-output. An option at the end without its value stores an empty text
  // instead of its default, and a stray word is passed over.
  const Case cases[] = {
      {{"--audio-output=fake"}, "fake", "kestova-egress", false},
      {{"--audio-output", "fake"}, "fake", "kestova-egress", false},
      {{"--audio-output", "wasapi", "--disable-audio-output"}, "fake", "kestova-egress", false},
      {{"--disable-audio-output", "--audio-output", "wasapi"}, "wasapi", "kestova-egress", false},
      {{"--endpoint"}, "wasapi", "", false},
      {{"--endpoint", "e1", "stray", "--endpoint", "e2"}, "wasapi", "e2", false},
      {{"--manual-direct-video-path"}, "wasapi", "kestova-egress", true},
      {{"--direct-video-path"}, "wasapi", "kestova-egress", true},
      // Matched whole and case-sensitively.
      {{"--Direct-video-path", "--direct-video-path=1"}, "wasapi", "kestova-egress", false},
  };
  for (const auto& c : cases) {
    const SinkOptions options = parse(c.arguments);
    // The message prints the first argument, so every row of the table needs at least one.
    EXPECT_EQ(options.audioOutput, c.audioOutput) << c.arguments[0];
    EXPECT_EQ(options.endpoint, c.endpoint) << c.arguments[0];
    EXPECT_EQ(options.directVideoPath, c.directVideoPath) << c.arguments[0];
  }
}

TEST(SinkOptions, SignedDecimalConversion) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  // Leading spaces and one sign are taken and reading stops at the first non-digit, so 12abc gives
  // 12. Without a digit right after the sign there is no value, and one step past either 32-bit
  // limit gives none instead of a clamped number.
  const Case cases[] = {
      {"12", 12},
      {"  +7", 7},
      {"-5", -5},
      {"12abc", 12},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" - 5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convertSigned32(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(SinkOptions, CadenceValuesBelowZeroBecomeZeroOthersKeepTheirSign) {
  // The values follow their options as separate arguments, so a value that begins with a dash must
  // not be taken for another option.
  const SinkOptions options =
      parse({"--cadence-measurement-seconds", "-5", "--cadence-warmup-seconds", "-1",
             "--consume-delay-ms", "-3", "--measurement-boundary-after-ms", "-9"});
  // The two cadence lengths are raised to zero, while the delay and the boundary keep the negative
  // number for later code to interpret.
  EXPECT_EQ(options.cadenceMeasurementSeconds, 0);
  EXPECT_EQ(options.cadenceWarmupSeconds, 0);
  EXPECT_EQ(options.consumeDelayMs, -3);
  EXPECT_EQ(options.measurementBoundaryAfterMs, -9);
}

TEST(SinkOptions, OptionErrorsInTheirOrder) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> error;
  };
  const std::string audio = "sink: --audio-output must be wasapi or fake\n";
  const std::string profile = "sink: --profile must be live, high-quality, or program-thru\n";
  // The rows also fix which check speaks first: a rejected number, then the audio output, then the
  // profile. A missing value acts like an empty one, which is an error for the audio output and
  // the numbers but not for the profile. A shared endpoint needs the program-thru profile, and an
  // empty profile does not meet that.
  const Case cases[] = {
      {{"--audio-output", "mp3"}, audio},
      {{"--audio-output="}, audio},
      {{"--audio-output"}, audio},
      {{"--profile", "foo"}, profile},
      {{"--profile", "LIVE"}, profile},
      {{"--profile", ""}, std::nullopt},
      {{"--profile", "program-thru"}, std::nullopt},
      {{"--program-shared-required"},
       "sink: --program-shared-required needs --program-shared-endpoint\n"},
      {{"--profile", "high-quality", "--program-shared-endpoint", "47001"},
       "sink: shared texture output requires --profile program-thru\n"},
      {{"--program-shared-endpoint", "47001"},
       "sink: shared texture output requires --profile program-thru\n"},
      {{"--profile", "program-thru", "--program-shared-endpoint", "47001",
        "--program-shared-required"},
       std::nullopt},
      {{"--consume-delay-ms", "abc"}, "sink: --consume-delay-ms needs a signed 32-bit decimal value\n"},
      {{"--cadence-warmup-seconds", "2147483648"},
       "sink: --cadence-warmup-seconds needs a signed 32-bit decimal value\n"},
      {{"--measurement-boundary-after-ms"},
       "sink: --measurement-boundary-after-ms needs a signed 32-bit decimal value\n"},
      // The first rejected value is named, and it comes before the other checks.
      {{"--cadence-measurement-seconds", "x", "--consume-delay-ms", "y", "--audio-output", "z"},
       "sink: --cadence-measurement-seconds needs a signed 32-bit decimal value\n"},
      {{"--audio-output", "x", "--profile", "y"}, audio},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sinkOptionError(parse(c.arguments)), c.error) << c.arguments[0];
  }
}

TEST(SinkOptions, ProgramThruConfigFollowsTheOptions) {
  struct Case {
    std::vector<std::string> extra;
    bool windowVisible;
    bool useWasapi;
  };
  // Both headless options hide the window but leave WASAPI in use; only disabling the audio output
  // turns that off.
  const Case cases[] = {
      {{}, true, true},
      {{"--headless"}, false, true},
      {{"--headless-playback"}, false, true},
      {{"--disable-audio-output"}, true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--profile", "program-thru", "--program-shared-endpoint",
                                          "p", "--endpoint", "e", "--name", "w1",
                                          "--consumer-session-id", "42", "--window-title", "T",
                                          "--summary-path", "s.json", "--program-shared-required"};
    // The extra options go last, so they act on top of the full set of base arguments.
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const ProgramThruConfig config = makeProgramThruConfig(parse(arguments));
    EXPECT_EQ(config.endpoint, "e");
    EXPECT_EQ(config.sharedEndpoint, "p");
    EXPECT_EQ(config.name, "w1");
    EXPECT_EQ(config.consumerSessionId, "42");
    EXPECT_EQ(config.windowTitle, "T");
    EXPECT_EQ(config.summaryPath, "s.json");
    EXPECT_TRUE(config.required);
    EXPECT_EQ(config.windowVisible, c.windowVisible);
    EXPECT_EQ(config.useWasapi, c.useWasapi);
  }
}

}  // namespace
}  // namespace media_poc
