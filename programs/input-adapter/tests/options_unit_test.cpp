/*
 * Checks how the command line is turned into options or an error message. Small helpers build the
 * argument vector, run the parser and return the message of an exception as text, so tables can
 * list inputs beside results. The parser scans arguments from left to right, converting each value
 * as it meets it, and stops at the first error or at a help request. Rules that join several
 * options run after the scan, in a fixed order, which decides the message when several are broken.
 * The tests compare messages exactly, so rewording one breaks them.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/common/text.hpp"
#include "kestova/input_adapter/options.hpp"
#include "kestova/platform/process.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::u16string> argv(std::initializer_list<std::string> arguments) {
  // The first element takes the place of the program name, which the parser does not read as an
  // option.
  std::vector<std::u16string> out{u"talovin2-input-poc"};
  for (const std::string& argument : arguments) {
    // Table values are UTF-8. The lenient conversion replaces invalid bytes instead of refusing
    // them, so a test can pass such bytes to the parser.
    out.push_back(poc::toUtf16Lenient(argument));
  }
  return out;
}

poc::ParsedCommandLine parse(std::initializer_list<std::string> arguments) {
  const auto vector = argv(arguments);
  return poc::parseCommandLine(vector);
}

// The message of whatever the parse throws; "" when it succeeds.
std::string parseError(std::initializer_list<std::string> arguments) {
  // Any standard exception is accepted and its type is lost; a test that cares about the type has
  // to catch it itself.
  try {
    parse(arguments);
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

std::string describe(std::initializer_list<std::string> arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    // The brackets make an empty argument or an outer space visible in a failure message.
    text += "[" + argument + "]";
  }
  return text;
}

TEST(CommandLine, HelpIsAnOutcomeReachedInScanOrder) {
  struct Row {
    // The array behind each braced list lives as long as `rows`, because the rows are initialised
    // in place. An initializer_list does not own its strings, so copying a Row elsewhere would not
    // carry them along.
    std::initializer_list<std::string> arguments;
    bool help;
    const char* error;
  };
  // In the third row the duration of 2 is below the minimum and "--bogus" is unknown, yet help
  // wins, because the scan ends there and the later checks do not run. With "--endpoint --help"
  // the second word is taken as the endpoint's value, and the missing window selector is what gets
  // reported.
  const Row rows[] = {
      {{"--help"}, true, ""},
      {{"-h"}, true, ""},
      // Nothing after the help is looked at, not even the cross-checks.
      {{"--duration", "2", "-h", "--bogus"}, true, ""},
      // An error in an earlier argument wins.
      {{"--hwnd", "zz", "--help"}, false, "invalid stoull argument"},
      {{"--bogus", "--help"}, false, "unknown option: --bogus"},
      // A value option takes the next word, whatever it looks like.
      {{"--endpoint", "--help"}, false, "--hwnd or --title-contains is required"},
      {{"--HELP"}, false, "unknown option: --HELP"},
      {{"-help"}, false, "unknown option: -help"},
  };
  for (const Row& row : rows) {
    std::string error;
    // Stays false when the parse throws, which is why every row with an error expects no help.
    bool help = false;
    try {
      help = parse(row.arguments).helpRequested;
    } catch (const std::exception& caught) {
      error = caught.what();
    }
    EXPECT_EQ(help, row.help) << describe(row.arguments);
    EXPECT_EQ(error, row.error) << describe(row.arguments);
  }
}

TEST(CommandLine, UsageTextMatchesTheGoldenFileByteForByte) {
  // Opened in binary mode so that no line ending is translated before the comparison. The folder
  // macro has to be a string literal, since the file name is joined to it at compile time.
  std::ifstream file(KESTOVA_INPUT_ADAPTER_TEST_DIR "/usage.txt", std::ios::binary);
  ASSERT_TRUE(file) << "missing golden usage file";
  // The empty braces make the end-of-stream iterator. Braces around the whole keep the line from
  // being read as a function declaration.
  const std::string golden{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(std::string(poc::usageText()), golden);
  std::ostringstream printed;
  // The printed form is compared as well, so printing may not add a line feed or leave one out.
  poc::printUsage(printed);
  EXPECT_EQ(printed.str(), golden);
  // 41 text lines and 4 blank lines, each ended by a line feed.
  EXPECT_EQ(std::count(golden.begin(), golden.end(), '\n'), 45);
  // Together with the count of line feeds this shows that the last line is ended too, so the 45
  // line feeds stand for 45 complete lines.
  EXPECT_EQ(golden.back(), '\n');
}

TEST(CommandLine, EveryOptionSetsItsFieldAndTheLastOneWins) {
  // --hwnd and --fps are given twice with different values, so the earlier ones must leave no
  // trace: 0x10 gives way to 0x1f, which is 31. The numbers for the other options differ from each
  // other, so two fields that were swapped would show up.
  const auto parsed = parse({"--hwnd", "0x10", "--hwnd", "0x1f", "--window-pid", "42",
                             "--title-contains", "TALOVIN2", "--audio-pid", "43",
                             "--audio-pipe-name", "\\\\.\\pipe\\other", "--audio-timeline-offset-ms",
                             "-12.5", "--fps", "24", "--fps", "60/1", "--duration", "3600",
                             "--output", "/tmp/x/../results", "--no-wav", "--marker-analysis",
                             "--marker-x", "1", "--marker-y", "2", "--marker-width", "3",
                             "--marker-height", "4", "--expected-tone-hz", "1000",
                             "--isolation-probe-hz", "1500.5", "--external-tone-hz", "997.5",
                             "--external-tone-level-dbfs", "-20.25", "--stop-event",
                             "Local\\stop", "--list-windows", "--audio-source", "process-loopback"});
  ASSERT_FALSE(parsed.helpRequested);
  const poc::InputAdapterOptions& o = parsed.options;
  EXPECT_EQ(o.hwnd, 31u);
  EXPECT_EQ(o.windowPid, 42u);
  EXPECT_EQ(o.titleContains, u"TALOVIN2");
  EXPECT_EQ(o.audioPid, 43u);
  EXPECT_EQ(o.audioPipeName, u"\\\\.\\pipe\\other");
  EXPECT_EQ(o.audioTimelineOffsetMs, -12.5);
  EXPECT_EQ(o.frameRate, (poc::FrameRate{60, 1}));
  // Naming a rate explicitly turns automatic choice off; the default run below has it on.
  EXPECT_FALSE(o.frameRateAuto);
  EXPECT_EQ(o.durationSeconds, 3600);
  // The ".." is resolved in the text of the path, so /tmp/x need not exist.
  EXPECT_EQ(o.outputDirectory, fs::path("/tmp/results"));
  EXPECT_FALSE(o.writeWav);
  EXPECT_TRUE(o.markerAnalysis);
  EXPECT_EQ(o.markerX, 1u);
  EXPECT_EQ(o.markerY, 2u);
  EXPECT_EQ(o.markerWidth, 3u);
  EXPECT_EQ(o.markerHeight, 4u);
  EXPECT_EQ(o.expectedToneHz, 1000.0);
  EXPECT_EQ(o.isolationProbeHz, 1500.5);
  EXPECT_EQ(o.externalToneHz, 997.5);
  EXPECT_EQ(o.externalToneLevelDbfs, -20.25);
  EXPECT_EQ(o.stopEventName, u"Local\\stop");
  EXPECT_TRUE(o.listWindows);
  EXPECT_EQ(o.audioSource, poc::AudioSourceKind::processLoopback);
  // An offset given on the command line takes precedence over the default of the audio source,
  // which for process loopback would be 0.
  EXPECT_EQ(poc::effectiveAudioTimelineOffsetMs(o), -12.5);

  // The last --fps follows an "auto", so it has to undo both parts of that choice: the rate and
  // the automatic flag. The title here is given but empty, and that still counts as a window
  // selector.
  const auto adapter = parse({"--title-contains", "", "--input-adapter", "--endpoint", "5000",
                              "--fps", "24/1", "--program-shared-endpoint", "5001",
                              "--program-shared-consumer-pid", "77", "--program-shared-required",
                              "--fps", "auto", "--fps", "24"});
  EXPECT_TRUE(adapter.options.inputAdapter);
  EXPECT_EQ(adapter.options.titleContains, u"");
  EXPECT_EQ(adapter.options.endpoint, "5000");
  EXPECT_EQ(adapter.options.programSharedEndpoint, "5001");
  EXPECT_EQ(adapter.options.programSharedConsumerPid, 77u);
  EXPECT_TRUE(adapter.options.programSharedRequired);
  EXPECT_EQ(adapter.options.frameRate, (poc::FrameRate{24, 1}));
  EXPECT_FALSE(adapter.options.frameRateAuto);
}

TEST(CommandLine, DefaultsAndTheEffectiveAudioOffset) {
  const poc::InputAdapterOptions o = parse({"--title-contains", "T"}).options;
  // The handle is optional rather than 0 by default, because "--hwnd 0" is accepted as a selector
  // and has to be told apart from no handle.
  EXPECT_FALSE(o.hwnd.has_value());
  EXPECT_FALSE(o.windowPid.has_value());
  EXPECT_EQ(o.audioPid, 0u);
  EXPECT_EQ(o.frameRate, (poc::FrameRate{60000, 1001}));
  EXPECT_TRUE(o.frameRateAuto);
  EXPECT_EQ(o.durationSeconds, 60);
  EXPECT_TRUE(o.writeWav);
  EXPECT_EQ(o.markerWidth, 16u);
  EXPECT_EQ(o.markerHeight, 16u);
  EXPECT_EQ(o.markerRiseLuma, 180.0);
  EXPECT_EQ(o.markerRearmLuma, 80.0);
  EXPECT_EQ(o.markerMinRiseIntervalMs, 500.0);
  EXPECT_EQ(o.externalToneLevelDbfs, -12.0);
  EXPECT_EQ(o.audioSource, poc::AudioSourceKind::rendererPipe);
  EXPECT_EQ(o.audioPipeName, u"\\\\.\\pipe\\talovin2-kestova-audio-v1");
  // The unset option is kept as such and not filled with a number. The effective value depends on
  // the audio source, which may come later on the command line.
  EXPECT_FALSE(o.audioTimelineOffsetMs.has_value());
  // The renderer pipe brings its own default of 68 ms, while process loopback, checked below, uses
  // 0.
  EXPECT_EQ(poc::effectiveAudioTimelineOffsetMs(o), 68.0);
  EXPECT_FALSE(o.inputAdapter);
  EXPECT_TRUE(o.endpoint.empty());
  EXPECT_TRUE(o.stopEventName.empty());

  const auto loopback =
      parse({"--title-contains", "T", "--audio-source", "process-loopback", "--audio-pid", "9"});
  EXPECT_EQ(poc::effectiveAudioTimelineOffsetMs(loopback.options), 0.0);

  // The default results folder: the working directory, "results", the local time.
  EXPECT_EQ(o.outputDirectory.parent_path(), fs::current_path() / "results");
  // The name depends on the clock, so only its shape is checked here; the exact digits are checked
  // with a fixed time below.
  EXPECT_TRUE(std::regex_match(o.outputDirectory.filename().string(),
                               std::regex(R"(\d{8}-\d{6})")))
      << o.outputDirectory;
  // Month, day and the time fields are padded to two digits. The final 7 does not appear, so two
  // runs within the same second get the same name.
  EXPECT_EQ(poc::outputDirectoryName({2027, 3, 1, 4, 5, 6, 7}), "20270301-040506");
}

// Three kinds of error must stay distinct: no digits at all, a number beyond 64 bits, and text
// that is left over or carries a minus sign.
TEST(CommandLine, UnsignedValuesAcceptEveryBaseAndRefuseWhatWouldWrap) {
  struct Row {
    std::string value;
    std::uint64_t number;
    const char* error;
  };
  // The base follows the prefix, so 037 is octal: 3 x 8 + 7 = 31. White space is allowed in front
  // but not behind. "0x" reads the 0 and leaves the x, which makes it an invalid integer and not a
  // missing one. The size is judged before the sign, so -18446744073709551616 is reported as out
  // of range.
  const Row rows[] = {
      {"0x1f", 31, ""},
      {"0X1F", 31, ""},
      {"31", 31, ""},
      {"037", 31, ""},
      {"+31", 31, ""},
      {" \t31", 31, ""},
      {"0", 0, ""},
      {"0xFFFFFFFFFFFFFFFF", 18446744073709551615u, ""},
      {"12ab", 0, "invalid integer: 12ab"},
      {"31 ", 0, "invalid integer: 31 "},
      {"0x", 0, "invalid integer: 0x"},
      {"08", 0, "invalid integer: 08"},  // octal has no 8
      {"", 0, "invalid stoull argument"},
      {"zz", 0, "invalid stoull argument"},
      {"-", 0, "invalid stoull argument"},
      {"18446744073709551616", 0, "stoull argument out of range"},
      {"-18446744073709551616", 0, "stoull argument out of range"},
      // The C conversion would negate these into huge or tiny values.
      {"-1", 0, "invalid integer: -1"},
      {" -1", 0, "invalid integer:  -1"},
      {"-0", 0, "invalid integer: -0"},
      {"-18446744073709551615", 0, "invalid integer: -18446744073709551615"},
  };
  for (const Row& row : rows) {
    std::string error;
    // Stays 0 when the conversion throws, which is the number the failing rows list.
    std::uint64_t number = 0;
    try {
      number = poc::parseUnsignedOption(poc::toUtf16Lenient(row.value));
    } catch (const std::exception& caught) {
      error = caught.what();
    }
    EXPECT_EQ(error, row.error) << "[" << row.value << "]";
    EXPECT_EQ(number, row.number) << "[" << row.value << "]";
    // --hwnd is the 64-bit field and takes the same path.
    EXPECT_EQ(parseError({"--hwnd", row.value}), row.error) << "[" << row.value << "]";
  }
}

// These options go through the 64-bit conversion first and are then narrowed, so a value that fits
// into 64 bits but not into 32 must be caught between the two steps.
TEST(CommandLine, ThirtyTwoBitFieldsRefuseValuesBeyondThirtyTwoBits) {
  using Field = std::function<std::uint32_t(const poc::InputAdapterOptions&)>;
  struct Row {
    const char* option;
    Field field;
  };
  const Row rows[] = {
      {"--window-pid", [](const auto& o) { return o.windowPid.value_or(0); }},
      {"--audio-pid", [](const auto& o) { return o.audioPid; }},
      {"--marker-x", [](const auto& o) { return o.markerX; }},
      {"--marker-y", [](const auto& o) { return o.markerY; }},
      {"--marker-width", [](const auto& o) { return o.markerWidth; }},
      {"--marker-height", [](const auto& o) { return o.markerHeight; }},
      {"--program-shared-consumer-pid", [](const auto& o) { return o.programSharedConsumerPid; }},
  };
  for (const Row& row : rows) {
    // --program-shared-consumer-pid needs the Input Adapter and its partner option.
    const auto withOption = [&](const std::string& value) {
      // The extra options only satisfy the cross-checks. Without them the parse would fail for a
      // reason that has nothing to do with the value under test.
      return std::string(row.option) == "--program-shared-consumer-pid"
                 ? argv({"--title-contains", "T", "--input-adapter", "--endpoint", "5000", "--fps",
                         "24/1", "--program-shared-endpoint", "5001", row.option, value})
                 : argv({"--title-contains", "T", row.option, value});
    };
    const auto accepted = poc::parseCommandLine(withOption("0xFFFFFFFF"));
    // The largest 32-bit value must arrive unchanged. This also shows that the parser sets no
    // tighter limit on the marker position or size.
    EXPECT_EQ(row.field(accepted.options), 4294967295u) << row.option;
    // Cut to 32 bits, 4294967296 would become 0 and 4294967297 would become 1, both plausible
    // numbers. Each value must therefore be refused and not shortened.
    for (const std::string value : {"4294967296", "4294967297", "-1", "0x100000000"}) {
      try {
        poc::parseCommandLine(withOption(value));
        ADD_FAILURE() << row.option << " " << value << " accepted";
      } catch (const std::invalid_argument& error) {
        // A value too large for the field gets the same message as a malformed one, and
        // std::invalid_argument as its type, not std::out_of_range.
        EXPECT_EQ(std::string(error.what()), "invalid integer: " + value) << row.option;
      }
    }
  }
}

// Each text is tried directly and again through --fps, so both ways must give the same rate or the
// same message.
TEST(CommandLine, FrameRates) {
  struct Row {
    std::string text;
    poc::FrameRate rate;
    const char* error;
  };
  // Besides 24, a fraction must lie between 59 and 60.1: 59/1 and 601/10 pass, 58.99 and 60.11 do
  // not. Without a slash only the fixed spellings are known, so "59.94" works and "59.940" does
  // not. 257698037760/4294967296 is exactly 60, yet its terms exceed 32 bits and are refused
  // before any division.
  const Row rows[] = {
      {"59.94", {60000, 1001}, ""},
      {"60000/1001", {60000, 1001}, ""},
      {"60", {60, 1}, ""},
      {"60/1", {60, 1}, ""},
      {"24", {24, 1}, ""},
      {"24/1", {24, 1}, ""},
      {"120/2", {120, 2}, ""},   // kept unreduced
      {"48/2", {48, 2}, ""},
      {"601/10", {601, 10}, ""},  // 60.1 is the upper bound
      {"59/1", {59, 1}, ""},
      {"60/1xyz", {60, 1}, ""},   // characters after a term are ignored
      {"60/1/2", {60, 1}, ""},
      {"6011/100", {}, "Input Adapter accepts 24/1 or the 59.94/60 cadence family"},
      {"30/1", {}, "Input Adapter accepts 24/1 or the 59.94/60 cadence family"},
      {"5899/100", {}, "Input Adapter accepts 24/1 or the 59.94/60 cadence family"},
      {"60000/0", {}, "invalid frame rate"},
      {"0/1", {}, "invalid frame rate"},
      {"25", {}, "frame rate must be 60000/1001 or 60/1"},
      {"59.940", {}, "frame rate must be 60000/1001 or 60/1"},
      {"", {}, "frame rate must be 60000/1001 or 60/1"},
      {"/1", {}, "invalid stoul argument"},
      {"60/", {}, "invalid stoul argument"},
      {"x/1", {}, "invalid stoul argument"},
      // Terms are 32-bit and never negative: no wrap into an accepted rate.
      {"4294967296/1", {}, "stoul argument out of range"},
      {"-1/1", {}, "stoul argument out of range"},
      {"60/-1", {}, "stoul argument out of range"},
      {"257698037760/4294967296", {}, "stoul argument out of range"},
      {"99999999999999999999999/1", {}, "stoul argument out of range"},
  };
  for (const Row& row : rows) {
    std::string error;
    poc::FrameRate rate{};
    try {
      rate = poc::parseFrameRate(row.text);
    } catch (const std::exception& caught) {
      error = caught.what();
    }
    EXPECT_EQ(error, row.error) << row.text;
    // An empty error text marks the rows that must succeed; only these have a rate worth
    // comparing.
    if (*row.error == '\0') {
      EXPECT_EQ(rate, row.rate) << row.text;
      const auto options = parse({"--title-contains", "T", "--fps", row.text}).options;
      EXPECT_EQ(options.frameRate, row.rate) << row.text;
      EXPECT_FALSE(options.frameRateAuto);
    } else {
      // The option hands the message on unchanged, without adding its own name.
      EXPECT_EQ(parseError({"--title-contains", "T", "--fps", row.text}), row.error) << row.text;
    }
  }
}

// Signed and floating-point options are laxer than the unsigned ones: text after the number is
// ignored, so "10s" is 10, while "12ab" is refused for a handle.
TEST(CommandLine, NumbersUseTheStandardConversionTexts) {
  struct Row {
    const char* option;
    std::string value;
    double number;  // NaN: the parse fails
    const char* error;
  };
  // NaN serves as the mark for failure because no row expects it as a parsed value.
  const double fail = std::nan("");
  // The limits of --duration here are those of a 32-bit int; the range of 5 to 3600 is a later
  // check with another message. Floating-point values may be hexadecimal, so -0x10 is -16. Reading
  // "1,5" as 1 shows that a comma ends the number.
  const Row rows[] = {
      {"--duration", "10s", 10, ""},
      {"--duration", " +10", 10, ""},
      {"--duration", "", fail, "invalid stoi argument"},
      {"--duration", "s10", fail, "invalid stoi argument"},
      {"--duration", "2147483648", fail, "stoi argument out of range"},
      {"--duration", "-2147483649", fail, "stoi argument out of range"},
      {"--duration", "99999999999999999999", fail, "stoi argument out of range"},
      {"--audio-timeline-offset-ms", "12.5ms", 12.5, ""},
      {"--audio-timeline-offset-ms", "-0x10", -16, ""},
      {"--audio-timeline-offset-ms", "", fail, "invalid stod argument"},
      {"--audio-timeline-offset-ms", "ms", fail, "invalid stod argument"},
      {"--audio-timeline-offset-ms", "1e999", fail, "stod argument out of range"},
      {"--expected-tone-hz", "1000", 1000, ""},
      {"--expected-tone-hz", "x", fail, "invalid stod argument"},
      {"--isolation-probe-hz", "-1e999", fail, "stod argument out of range"},
      {"--external-tone-hz", "1,5", 1, ""},  // the "C" locale: a comma is not a decimal point
      // The level is not range-checked.
      {"--external-tone-level-dbfs", "-1e300", -1e300, ""},
      {"--external-tone-level-dbfs", "+40", 40, ""},
  };
  for (const Row& row : rows) {
    std::string error;
    poc::InputAdapterOptions options;
    try {
      options = parse({"--title-contains", "T", row.option, row.value}).options;
    } catch (const std::exception& caught) {
      error = caught.what();
    }
    EXPECT_EQ(error, row.error) << row.option << " [" << row.value << "]";
    // After a failure the options still hold their initial values, so there is no number to
    // compare.
    if (std::isnan(row.number)) {
      continue;
    }
    const std::string option = row.option;
    // Anything not named here is read as the external tone level. --isolation-probe-hz is missing
    // because its only row fails and never gets this far; a successful row for it, or for another
    // option, needs its own branch. An offset that was not set becomes NaN, which is equal to
    // nothing and so fails the comparison.
    const double got = option == "--duration"                    ? options.durationSeconds
                       : option == "--audio-timeline-offset-ms" ? options.audioTimelineOffsetMs.value_or(fail)
                       : option == "--expected-tone-hz"         ? options.expectedToneHz
                       : option == "--external-tone-hz"         ? options.externalToneHz
                                                                : options.externalToneLevelDbfs;
    EXPECT_EQ(got, row.number) << row.option << " [" << row.value << "]";
  }
}

// The numbered groups follow the order in which the rules run. When several are broken the
// earliest one is reported: "--list-windows --duration 2" complains about the duration, although
// listing needs no window selector.
TEST(CommandLine, CrossChecksRunInOrderAfterTheScan) {
  struct Row {
    std::initializer_list<std::string> arguments;
    const char* error;
  };
  const char* const kCadence = "KESTOVA Input Adapter requires --fps 24/1";
  const char* const kTone = "tone frequency must be below 24 kHz";
  const char* const kOffset = "--audio-timeline-offset-ms must be between -500 and 500";
  const char* const kDuration = "--duration must be between 5 and 3600 seconds";
  // Both ends of the duration and of the offset are allowed, while 24000 is the first tone
  // frequency refused. NaN needs care because every ordering comparison with it is false, so a
  // test for "too low or too high" alone would let it through. 48/2 equals 24 and is a valid rate,
  // but the adapter compares the terms and wants exactly 24/1.
  const Row rows[] = {
      // 1. duration
      {{"--title-contains", "T", "--duration", "4"}, kDuration},
      {{"--title-contains", "T", "--duration", "3601"}, kDuration},
      {{"--title-contains", "T", "--duration", "-2147483648"}, kDuration},
      {{"--title-contains", "T", "--duration", "5"}, ""},
      {{"--title-contains", "T", "--duration", "3600"}, ""},
      // ...and it comes before the window selector, even when listing.
      {{"--duration", "4"}, kDuration},
      {{"--list-windows", "--duration", "2"}, kDuration},
      // 2. a target selector, unless listing
      {{}, "--hwnd or --title-contains is required"},
      {{"--window-pid", "5"}, "--hwnd or --title-contains is required"},
      {{"--list-windows"}, ""},
      {{"--hwnd", "0"}, ""},
      // 3. tones: 0 <= f < 24000, and NaN is no frequency
      {{"--title-contains", "T", "--expected-tone-hz", "-1"}, kTone},
      {{"--title-contains", "T", "--expected-tone-hz", "24000"}, kTone},
      {{"--title-contains", "T", "--expected-tone-hz", "nan"}, kTone},
      {{"--title-contains", "T", "--isolation-probe-hz", "inf"}, kTone},
      {{"--title-contains", "T", "--external-tone-hz", "-nan"}, kTone},
      {{"--title-contains", "T", "--expected-tone-hz", "23999.999"}, ""},
      {{"--title-contains", "T", "--external-tone-level-dbfs", "nan"}, ""},
      // 4. the audio offset, NaN and infinities included
      {{"--title-contains", "T", "--audio-timeline-offset-ms", "-500"}, ""},
      {{"--title-contains", "T", "--audio-timeline-offset-ms", "500"}, ""},
      {{"--title-contains", "T", "--audio-timeline-offset-ms", "500.5"}, kOffset},
      {{"--title-contains", "T", "--audio-timeline-offset-ms", "-500.0001"}, kOffset},
      {{"--title-contains", "T", "--audio-timeline-offset-ms", "nan"}, kOffset},
      {{"--title-contains", "T", "--audio-timeline-offset-ms", "-inf"}, kOffset},
      // 5. process loopback needs a process
      {{"--title-contains", "T", "--audio-source", "process-loopback"},
       "--audio-pid is required for --audio-source process-loopback"},
      {{"--title-contains", "T", "--audio-source", "renderer"},
       "--audio-source must be renderer-pipe or process-loopback"},
      // 6. Program shared options need the Input Adapter
      {{"--title-contains", "T", "--program-shared-required"},
       "Program shared options require --input-adapter"},
      {{"--title-contains", "T", "--program-shared-endpoint", "x"},
       "Program shared options require --input-adapter"},
      {{"--title-contains", "T", "--program-shared-consumer-pid", "7"},
       "Program shared options require --input-adapter"},
      {{"--title-contains", "T", "--program-shared-endpoint", ""}, ""},
      // 7. before 9: the endpoint is named first
      {{"--title-contains", "T", "--input-adapter", "--fps", "24/1"},
       "--endpoint is required with --input-adapter"},
      // 8. renderer audio
      {{"--title-contains", "T", "--input-adapter", "--endpoint", "5000", "--fps", "24/1",
        "--audio-source", "process-loopback", "--audio-pid", "9"},
       "Input Adapter requires renderer final-mix PCM"},
      // 9. exactly 24/1
      {{"--title-contains", "T", "--input-adapter", "--endpoint", "5000"}, kCadence},
      {{"--title-contains", "T", "--input-adapter", "--endpoint", "5000", "--fps", "48/2"},
       kCadence},
      {{"--title-contains", "T", "--input-adapter", "--endpoint", "5000", "--fps", "24/1", "--fps",
        "auto"},
       kCadence},
      {{"--title-contains", "T", "--input-adapter", "--endpoint", "5000", "--fps", "24"}, ""},
      // 10. shared endpoint and consumer together
      {{"--title-contains", "T", "--input-adapter", "--endpoint", "5000", "--fps", "24/1",
        "--program-shared-endpoint", "x"},
       "--program-shared-endpoint and --program-shared-consumer-pid must be supplied together"},
      {{"--title-contains", "T", "--input-adapter", "--endpoint", "5000", "--fps", "24/1",
        "--program-shared-consumer-pid", "7"},
       "--program-shared-endpoint and --program-shared-consumer-pid must be supplied together"},
      // 11. required needs the endpoint
      {{"--title-contains", "T", "--input-adapter", "--endpoint", "5000", "--fps", "24/1",
        "--program-shared-required"},
       "--program-shared-required needs --program-shared-endpoint"},
      {{"--title-contains", "T", "--input-adapter", "--endpoint", "5000", "--fps", "24/1",
        "--program-shared-endpoint", "x", "--program-shared-consumer-pid", "7",
        "--program-shared-required"},
       ""},
  };
  // Only the message is compared, so an empty text means that the whole command line was accepted.
  for (const Row& row : rows) {
    EXPECT_EQ(parseError(row.arguments), row.error) << describe(row.arguments);
  }
}

TEST(CommandLine, ValueOptionsAtTheEndAndUnknownWords) {
  // The options that take the next word as their value. Switches such as --no-wav are not listed
  // because they may stand last. A new option with a value belongs here too.
  const char* const valueOptions[] = {
      "--hwnd",           "--window-pid",        "--title-contains",
      "--audio-pid",      "--audio-source",      "--audio-pipe-name",
      "--audio-timeline-offset-ms", "--fps",     "--duration",
      "--output",         "--marker-x",          "--marker-y",
      "--marker-width",   "--marker-height",     "--expected-tone-hz",
      "--isolation-probe-hz", "--external-tone-hz", "--external-tone-level-dbfs",
      "--endpoint",       "--program-shared-endpoint", "--program-shared-consumer-pid",
      "--stop-event"};
  for (const char* option : valueOptions) {
    // A window selector comes first, and the option stands last with nothing behind it. The error
    // arises during the scan, before any cross-check can report something else.
    EXPECT_EQ(parseError({"--title-contains", "T", option}),
              std::string("missing option value after ") + option);
  }
  struct Row {
    std::string word;
    std::string error;
  };
  // Names are compared with their case, and a value cannot be attached with "=": the whole word,
  // value included, is reported as unknown.
  const Row rows[] = {
      {"positional", "unknown option: positional"},
      {"--HWND", "unknown option: --HWND"},
      {"--hwnd=31", "unknown option: --hwnd=31"},
      {"", "unknown option: "},
      {"\xC3\xBC", "unknown option: \xC3\xBC"},
      // Bytes that are not UTF-8 reach the message as replacement characters.
      {"--\xFF", "unknown option: --\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parseError({"--title-contains", "T", row.word}), row.error);
  }
}

// The path is worked out from its text alone: it is made absolute against the working directory,
// then "." and ".." are removed. None of the folders in the table has to exist.
TEST(CommandLine, OutputIsMadeAbsoluteAndNormal) {
  const fs::path cwd = fs::current_path();
  struct Row {
    std::string value;
    fs::path expected;
  };
  // Separators at the end are kept, and fs::path treats "/tmp/a/b" and "/tmp/a/b/" as different.
  // That is why "." is expected as the working directory with an empty last part, which adds the
  // separator.
  const Row rows[] = {
      {"out", cwd / "out"},
      {"out/../x/./y", cwd / "x" / "y"},
      {"/tmp//a/./b", "/tmp/a/b"},
      {"/tmp/a/b/", "/tmp/a/b/"},
      {".", cwd / ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse({"--title-contains", "T", "--output", row.value}).options.outputDirectory,
              row.expected)
        << row.value;
  }
  try {
    // An empty value is not taken as the working directory. It ends in a filesystem error whose
    // text must name the step that failed.
    parse({"--title-contains", "T", "--output", ""});
    ADD_FAILURE() << "an empty output folder was accepted";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("absolute"), std::string::npos) << error.what();
  }
}

TEST(CommandLine, ArgumentsAreDecodedLeniently) {
  // 0xFF is never valid in UTF-8 and must become one replacement character, while E6 AD A3 is the
  // valid encoding of U+6B63 and must be decoded. The text around the invalid byte has to survive.
  const char* raw[] = {"talovin2-input-poc", "--title-contains", "Full\xFFscreen \xE6\xAD\xA3"};
  const auto decoded = poc::decodeCommandLine(3, raw);
  // Stops the test here if the count is wrong, since the next line reads the third element.
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[2], u"Full\uFFFDscreen \u6B63");
  EXPECT_EQ(poc::parseCommandLine(decoded).options.titleContains, u"Full\uFFFDscreen \u6B63");

  // Arguments that are UTF-16 already have an overload of their own, which takes the count and the
  // pointers without a separate decoding step.
  const char16_t* wide[] = {u"talovin2-input-poc", u"--hwnd", u"0x1f"};
  EXPECT_EQ(poc::parseCommandLine(3, wide).options.hwnd, 31u);
}

TEST(CommandLine, ExecutablePathIsTheRunningProgram) {
  const fs::path path = poc::executablePath();
  EXPECT_TRUE(path.is_absolute());
  // Compared with the platform library's own answer, so the two ways of finding the program cannot
  // drift apart.
  EXPECT_EQ(path, fs::path(kestova::platform::selfExecutablePath()));
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
