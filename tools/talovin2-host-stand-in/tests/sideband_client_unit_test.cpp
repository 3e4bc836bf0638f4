// The sideband client's pure parts: the generated countdown, its state lines (read back with the
// OSD's own parser) and the role's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestova/operator_monitor_osd/sideband.hpp"
#include "options.hpp"
#include "sideband_client.hpp"

namespace kestova::host_stand_in {
namespace {

// The index argument stays 0 here, so remaining time and colour can only follow the elapsed
// seconds.
TEST(SidebandCountdown, CountsDownTurningOrangeThenRedAndStartsAgain) {
  SidebandClientOptions options;
  options.countdownSeconds = 30;
  struct Case {
    std::uint64_t elapsed;
    std::uint32_t remain;
    const char* colour;
  };
  // The pairs sit on both sides of each change: 11 left is green and 10 orange, 6 left is orange
  // and 5 red. Zero is shown for a second of its own, so one round of a 30 second countdown takes
  // 31 seconds: 31 elapsed shows 30 again, and 56 elapsed is 25 into the second round, which
  // leaves 5.
  const std::vector<Case> cases = {
      {0, 30, "green"},  {19, 11, "green"}, {20, 10, "orange"}, {24, 6, "orange"},
      {25, 5, "red"},    {30, 0, "red"},    {31, 30, "green"},  {56, 5, "red"},
  };
  for (const Case& c : cases) {
    const CountdownView view = countdownView(options, 0, c.elapsed);
    EXPECT_EQ(view.remainSeconds, c.remain) << c.elapsed;
    EXPECT_EQ(view.remainColor, c.colour) << c.elapsed;
  }
}

// The options keep their default schema version for the first part, so that default has to be one
// that carries the flags.
TEST(SidebandCountdown, FlagsToggleOnlyInSchemaTwo) {
  SidebandClientOptions options;
  std::vector<bool> ftb;
  std::vector<bool> dsk;
  for (std::uint64_t second = 0; second < 12; ++second) {
    const CountdownView view = countdownView(options, second, second);
    ftb.push_back(view.ftbActive);
    dsk.push_back(view.dskActive);
  }
  // The two flags change at different paces, FTB every 4 steps and DSK every 6, so twelve steps
  // show off/off, on/off, on/on and off/on.
  EXPECT_EQ(ftb, (std::vector<bool>{false, false, false, false, true, true, true, true, false,
                                     false, false, false}));
  EXPECT_EQ(dsk, (std::vector<bool>{false, false, false, false, false, false, true, true, true,
                                     true, true, true}));
  // Steps 5 and 7 are chosen because schema 2 has FTB on at 5 and DSK on at 7, as the lists above
  // show. Only the schema version can turn them off here.
  options.schemaVersion = 1;
  EXPECT_FALSE(countdownView(options, 5, 5).ftbActive);
  EXPECT_FALSE(countdownView(options, 7, 7).dskActive);
}

// Writer and parser are checked against each other: what goes into a line as a view must come out
// of the OSD's parser with the same values, in both schemas.
TEST(SidebandCountdown, EveryLineIsAStateTheOsdTakes) {
  for (std::uint32_t schema : {1u, 2u}) {
    SidebandClientOptions options;
    options.schemaVersion = schema;
    options.firstRevision = 41;
    options.countdownSeconds = 7;
    std::uint64_t lastRevision = 0;
    for (std::uint64_t index = 0; index < 20; ++index) {
      // Two states share each elapsed second, so the revision has to rise with the index and not
      // with the clock. Elapsed time reaches 9, which takes the 7 second countdown past its end.
      const CountdownView view = countdownView(options, index, index / 2);
      const std::string line = countdownStateLine(options, view);
      std::string error;
      const auto state = osd::parseSidebandState(line, error);
      // This must stop the test on failure, since the lines below read through the optional.
      ASSERT_TRUE(state.has_value()) << line << ": " << error;
      EXPECT_GT(state->revision, lastRevision);
      lastRevision = state->revision;
      EXPECT_EQ(state->remain, clockText(view.remainSeconds));
      // The duration is the full countdown length and stays the same while the remaining time
      // falls.
      EXPECT_EQ(state->duration, "00:00:07");
      EXPECT_EQ(osd::remainColorName(state->remainColor), view.remainColor);
      EXPECT_EQ(state->ftbActive, view.ftbActive);
      EXPECT_EQ(state->dskActive, view.dskActive);
    }
    // Revisions start at 41 and rise by one per line, so the twentieth is 41 + 19 = 60.
    EXPECT_EQ(lastRevision, 60u);
  }
}

TEST(SidebandCountdown, ClockText) {
  // Hours, minutes and seconds are always two digits. 359,999 is 99 * 3600 + 59 * 60 + 59, the
  // largest value that two hour digits can show.
  EXPECT_EQ(clockText(0), "00:00:00");
  EXPECT_EQ(clockText(75), "00:01:15");
  EXPECT_EQ(clockText(359'999), "99:59:59");
}

TEST(SidebandOptions, ReadsTheRoleAlone) {
  const ParseResult parsed =
      parseOptions({"--osd-sideband", "--sideband-pipe", "\\\\.\\pipe\\osd-x", "--sideband-schema",
                    "1", "--sideband-rate", "25", "--sideband-states", "100",
                    "--sideband-first-revision", "7", "--sideband-countdown", "12",
                    "--sideband-once"});
  ASSERT_EQ(parsed.error, "");
  const Options& options = parsed.options;
  EXPECT_TRUE(options.sidebandRole);
  EXPECT_FALSE(options.windowRole);  // a role was named, so the window is not the default
  // The backslashes are doubled for C++ only; the option holds \\.\pipe\osd-x.
  EXPECT_EQ(options.sideband.pipeName, "\\\\.\\pipe\\osd-x");
  EXPECT_EQ(options.sideband.schemaVersion, 1u);
  EXPECT_EQ(options.sideband.statesPerSecond, 25.0);
  EXPECT_EQ(options.sideband.stateLimit, 100u);
  EXPECT_EQ(options.sideband.firstRevision, 7u);
  EXPECT_EQ(options.sideband.countdownSeconds, 12u);
  // Set by --sideband-once.
  EXPECT_FALSE(options.sideband.reconnect);
  EXPECT_FALSE(options.sideband.fromStandardInput);

  // Naming the window role as well keeps both; a role option adds to the others and does not
  // replace them.
  const ParseResult beside = parseOptions({"--window", "--osd-sideband", "--sideband-stdin"});
  ASSERT_EQ(beside.error, "");
  EXPECT_TRUE(beside.options.windowRole && beside.options.sidebandRole);
  EXPECT_TRUE(beside.options.sideband.fromStandardInput);
}

TEST(SidebandOptions, RefusesValuesThatMeanNothing) {
  const std::vector<std::vector<std::string>> bad = {
      {"--osd-sideband", "--sideband-pipe", "pipe"},
      {"--osd-sideband", "--sideband-pipe", "\\\\.\\pipe\\"},
      {"--osd-sideband", "--sideband-schema", "3"},
      {"--osd-sideband", "--sideband-schema", "0"},
      {"--osd-sideband", "--sideband-rate", "0"},
      {"--osd-sideband", "--sideband-rate", "-1"},
      {"--osd-sideband", "--sideband-rate", "nan"},
      {"--osd-sideband", "--sideband-rate", "5000"},
      {"--osd-sideband", "--sideband-states", "0"},
      {"--osd-sideband", "--sideband-first-revision", "0"},
      // Above 2^53 the OSD's double would no longer hold the revision exactly.
      {"--osd-sideband", "--sideband-first-revision", "9007199254740993"},
      {"--osd-sideband", "--sideband-countdown", "0"},
      {"--osd-sideband", "--sideband-countdown", "-5"},
      {"--osd-sideband", "--sideband-stdin", "--addon-control", "--stdin"},
  };
  for (const auto& arguments : bad) {
    std::string shown;
    for (const auto& a : arguments) shown += a + " ";
    EXPECT_NE(parseOptions(arguments).error, "") << shown;
  }
}

TEST(SidebandOptions, HelpNamesEveryOption) {
  const std::string usage = usageText();
  for (const char* name :
       {"--osd-sideband", "--sideband-pipe", "--sideband-schema", "--sideband-rate",
        "--sideband-states", "--sideband-first-revision", "--sideband-countdown",
        "--sideband-stdin", "--sideband-once"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace kestova::host_stand_in
