// The stand-in's reading of its command line and environment: the launcher's shell prefix must
// never be mistaken for worker options, and a misbehaviour asked for must be the one applied.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "worker_options.hpp"

namespace kestova::pwsh_stand_in {
namespace {

using Environment = std::map<std::string, std::string>;

// Runs the parser with a lookup that answers from the map alone. A name missing from the map gives
// nullopt, so an unset variable stays distinct from one set to an empty string.
ParseResult parse(const std::vector<std::string>& arguments, const Environment& environment = {}) {
  return parseWorkerOptions(arguments, [&](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) {
      return std::nullopt;
    }
    return found->second;
  });
}

// The prefix ends with a complete "--role input" pair, so whatever a test appends starts as a
// fresh option. The role filter cases below also depend on this role being "input".
const std::vector<std::string> kLauncherPrefix = {
    "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
    "-File", "C:/addon/worker.ps1", "--role", "input"};

std::vector<std::string> withPrefix(std::vector<std::string> tail) {
  std::vector<std::string> all = kLauncherPrefix;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

TEST(PwshStandInOptions, ReadsTheLauncherPrefixAndTheLifecycleOptions) {
  const ParseResult parsed = parse(withPrefix(
      {"--stop-event", "Local\\talovin2-addon-input-stop-42-1", "--ready-event",
       "Local\\talovin2-addon-input-ready-42-1", "--heartbeat-event",
       "Local\\talovin2-addon-input-heartbeat-42-1"}));
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.script, "C:/addon/worker.ps1");
  EXPECT_EQ(parsed.options.role, "input");
  EXPECT_EQ(parsed.options.stopEvent, "Local\\talovin2-addon-input-stop-42-1");
  EXPECT_EQ(parsed.options.readyEvent, "Local\\talovin2-addon-input-ready-42-1");
  EXPECT_EQ(parsed.options.heartbeatEvent, "Local\\talovin2-addon-input-heartbeat-42-1");
  // Well behaved unless asked otherwise.
  EXPECT_EQ(parsed.options.readyAfterMs, 0);
  EXPECT_FALSE(parsed.options.neverReady);
  EXPECT_FALSE(parsed.options.ignoreStop);
  // This and the next are optionals, so the check is that no time is set at all. A time of 0 would
  // be a value and would fail here.
  EXPECT_FALSE(parsed.options.exitAfterMs);
  EXPECT_FALSE(parsed.options.stopPulsingAfterMs);
}

// Without the shell prefix nothing names a script, so it stays empty while the worker options read
// as usual.
TEST(PwshStandInOptions, StartedBareReadsTheSameOptions) {
  const ParseResult parsed = parse({"--stop-event", "s", "--ready-event", "r", "--never-ready"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.script, "");
  EXPECT_EQ(parsed.options.stopEvent, "s");
  EXPECT_EQ(parsed.options.readyEvent, "r");
  EXPECT_TRUE(parsed.options.neverReady);
}

// A switch that takes a value consumes the next argument whatever it looks like:
// "-ExecutionPolicy" takes "--never-ready", and "-File" takes "--ignore-stop" as the script.
// Reading then goes on at "--role", which shows that the positions did not slip.
TEST(PwshStandInOptions, ShellSwitchValuesAreNotWorkerArguments) {
  // "-ExecutionPolicy --never-ready" is a (strange) policy name, not the stand-in's flag.
  const ParseResult parsed =
      parse({"-ExecutionPolicy", "--never-ready", "-File", "--ignore-stop", "--role", "core"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_FALSE(parsed.options.neverReady);
  EXPECT_EQ(parsed.options.script, "--ignore-stop");
  EXPECT_FALSE(parsed.options.ignoreStop);
  EXPECT_EQ(parsed.options.role, "core");
}

// Each row gives flags, variables or both, and a check on the result. The rows go behind the
// launcher prefix, so their role is "input": the list "core,output" keeps KESTOVA_PWSH_IGNORE_STOP
// out, while "core,input" lets it in.
TEST(PwshStandInOptions, EachMisbehaviourFromAFlagOrAVariable) {
  struct Case {
    std::vector<std::string> flags;
    Environment environment;
    std::function<bool(const WorkerOptions&)> check;
  };
  // The row for "--stop-pulsing-after-ms 0" compares with an optional that holds 0, so an ignored
  // option, which leaves nullopt, would fail it. The row with KESTOVA_PWSH_NEVER_READY at "0"
  // shows that the variable's presence alone does not switch the behaviour on.
  const std::vector<Case> cases = {
      {{"--ready-after-ms", "250"}, {}, [](auto& o) { return o.readyAfterMs == 250; }},
      {{}, {{"KESTOVA_PWSH_READY_AFTER_MS", "250"}}, [](auto& o) { return o.readyAfterMs == 250; }},
      {{}, {{"KESTOVA_PWSH_NEVER_READY", "1"}}, [](auto& o) { return o.neverReady; }},
      {{}, {{"KESTOVA_PWSH_NEVER_READY", "0"}}, [](auto& o) { return !o.neverReady; }},
      {{"--heartbeat-ms", "7"}, {}, [](auto& o) { return o.heartbeatPeriodMs == 7; }},
      {{"--stop-pulsing-after-ms", "0"}, {},
       [](auto& o) { return o.stopPulsingAfterMs == std::optional<std::int64_t>(0); }},
      {{"--exit-after-ms", "10", "--exit-code", "3"}, {},
       [](auto& o) { return o.exitAfterMs == std::optional<std::int64_t>(10) && o.exitCode == 3; }},
      {{}, {{"KESTOVA_PWSH_EXIT_CODE", "255"}}, [](auto& o) { return o.exitCode == 255; }},
      {{"--ignore-stop"}, {}, [](auto& o) { return o.ignoreStop; }},
      {{}, {{"KESTOVA_PWSH_STOP_DELAY_MS", "400"}}, [](auto& o) { return o.stopDelayMs == 400; }},
      {{"--stop-exit-code", "9"}, {}, [](auto& o) { return o.stopExitCode == 9; }},
      {{}, {{"KESTOVA_PWSH_SPAWN_GRANDCHILD", "1"}}, [](auto& o) { return o.spawnGrandchild; }},
      {{"--log", "/tmp/x.log"}, {}, [](auto& o) { return o.logPath == "/tmp/x.log"; }},
      // A flag wins over its variable.
      {{"--exit-code", "4"}, {{"KESTOVA_PWSH_EXIT_CODE", "5"}},
       [](auto& o) { return o.exitCode == 4; }},
      // The role filter: variables reach only the listed roles; the log reaches every role.
      {{}, {{"KESTOVA_PWSH_ROLES", "core,output"}, {"KESTOVA_PWSH_IGNORE_STOP", "1"}},
       [](auto& o) { return !o.ignoreStop; }},
      {{}, {{"KESTOVA_PWSH_ROLES", "core,input"}, {"KESTOVA_PWSH_IGNORE_STOP", "1"}},
       [](auto& o) { return o.ignoreStop; }},
      {{}, {{"KESTOVA_PWSH_ROLES", "core"}, {"KESTOVA_PWSH_LOG", "/tmp/y.log"}},
       [](auto& o) { return o.logPath == "/tmp/y.log"; }},
      // The script's own arguments are left alone.
      {{"--unknown", "--ignore-stop"}, {}, [](auto& o) { return o.ignoreStop; }},
  };
  for (const Case& c : cases) {
    // The check function has no readable form, so a failing row is identified by its inputs.
    const std::string label = ::testing::PrintToString(c.flags) + " " +
                              ::testing::PrintToString(c.environment);
    const ParseResult parsed = parse(withPrefix(c.flags), c.environment);
    EXPECT_EQ(parsed.error, "") << label;
    EXPECT_TRUE(c.check(parsed.options)) << label;
  }
}

// A bad value must give an error and not be clamped or cut short: "5ms" is not read as 5, and 256
// is just past the 255 accepted above. The long row of nines exceeds even an unsigned 64-bit
// integer, whose largest value is 18446744073709551615.
TEST(PwshStandInOptions, RefusesValuesThatWouldMisbehaveDifferently) {
  // An empty value and a missing one are separate rows. A flag alone lacks its value because
  // withPrefix puts it at the very end.
  const std::vector<std::pair<std::vector<std::string>, Environment>> cases = {
      {{"--ready-after-ms", "-5"}, {}},
      {{"--ready-after-ms", "5ms"}, {}},
      {{"--ready-after-ms", " 5"}, {}},
      {{"--ready-after-ms", ""}, {}},
      {{"--ready-after-ms", "99999999999999999999"}, {}},
      {{"--exit-code", "256"}, {}},
      {{"--heartbeat-ms", "0"}, {}},
      {{"--ready-after-ms"}, {}},
      {{"--stop-event"}, {}},
      {{}, {{"KESTOVA_PWSH_NEVER_READY", "yes"}}},
      {{}, {{"KESTOVA_PWSH_EXIT_CODE", "+1"}}},
  };
  // Only the presence of an error is checked, so its wording can change without touching this
  // test.
  for (const auto& [flags, environment] : cases) {
    EXPECT_NE(parse(withPrefix(flags), environment).error, "")
        << ::testing::PrintToString(flags) << " " << ::testing::PrintToString(environment);
  }
  // Parsed without the prefix, so "-File" is both the first and the last argument and has no
  // script to take.
  EXPECT_NE(parse({"-File"}).error, "");
}

TEST(PwshStandInOptions, RunnerModeTakesEveryComponentArgumentWhole) {
  // The component's arguments may look like the stand-in's own options; they must reach the
  // component and change nothing in the stand-in.
  const ParseResult parsed = parse(withPrefix(
      {"--run-component", "/opt/osd", "--component-arg", "--log", "--component-arg", "",
       "--component-arg", "--ignore-stop", "--component-arg", "a b", "--stop-event", "S"}));
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.runComponent, "/opt/osd");
  // Each "--component-arg" takes exactly the one argument after it. The values keep their order,
  // with the empty one and the space in "a b" intact.
  EXPECT_EQ(parsed.options.componentArguments,
            (std::vector<std::string>{"--log", "", "--ignore-stop", "a b"}));
  EXPECT_EQ(parsed.options.logPath, "");
  EXPECT_FALSE(parsed.options.ignoreStop);
  EXPECT_EQ(parsed.options.stopEvent, "S");
}

// "--component-arg x" has its value, so what it lacks is "--run-component"; the same goes for
// "--component-stop-only". An empty program path is refused like a missing one.
TEST(PwshStandInOptions, RunnerModeRefusals) {
  const std::vector<std::vector<std::string>> cases = {
      {"--run-component"},       {"--run-component", ""},
      {"--component-arg", "x"},  {"--run-component", "/opt/osd", "--component-arg"},
      {"--component-stop-only"},
  };
  for (const auto& flags : cases) {
    EXPECT_NE(parse(withPrefix(flags)).error, "") << ::testing::PrintToString(flags);
  }
}

TEST(PwshStandInComponentCommand, ExpandsTheWindowAndAppendsTheHostsEvents) {
  struct Case {
    std::vector<std::string> arguments;
    bool stop, ready;
    std::vector<std::string> expected;
    // Expected calls to the window lookup, not placeholders replaced: the row with three
    // placeholders expects 1.
    int lookups;
    bool stopOnly = false;  // a component that never opens the ready event
  };
  // The text "{controller-window" lacks its closing brace, so it is no placeholder and passes
  // through without a lookup.
  const std::vector<Case> cases = {
      // No placeholder: no lookup at all (it may wait for a display).
      {{"--pipe-name", "P"},
       true,
       true,
       {"--pipe-name", "P", "--stop-event", "S", "--ready-event", "R"},
       0},
      // Every occurrence, in any argument, from one lookup.
      {{"--target-hwnd", "{controller-window}", "x{controller-window}{controller-window}y"},
       false,
       true,
       {"--target-hwnd", "4194305", "x41943054194305y", "--ready-event", "R"},
       1},
      // An empty argument stays an argument; events only when the host gave them.
      {{""}, false, false, {""}, 0},
      {{"{controller-window"}, true, false, {"{controller-window", "--stop-event", "S"}, 0},
      // The stand-in sets ready itself: the component gets the stop event alone.
      {{"--input-adapter"}, true, true, {"--input-adapter", "--stop-event", "S"}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    WorkerOptions o;
    o.runComponent = "/opt/osd";
    o.componentArguments = c.arguments;
    // An empty name stands for an event the host did not give, and its option is then left out.
    o.stopEvent = c.stop ? "S" : "";
    o.readyEvent = c.ready ? "R" : "";
    o.componentStopOnly = c.stopOnly;
    int lookups = 0;
    const ComponentCommand command =
        componentCommand(o, [&](std::string&) -> std::optional<std::uint64_t> {
          ++lookups;
          // 0x400001 is 4194305 in decimal, the form in which the expected arguments carry the
          // window.
          return 0x400001;
        });
    EXPECT_EQ(command.error, "");
    EXPECT_EQ(command.arguments, c.expected);
    EXPECT_EQ(lookups, c.lookups);
  }
}

// The lookup's message must come through unchanged. The argument list stays empty although a stop
// event was given, so a caller gets no half-built command.
TEST(PwshStandInComponentCommand, AWindowNotFoundIsAnError) {
  WorkerOptions o;
  o.runComponent = "/opt/osd";
  o.componentArguments = {"--target-hwnd", "{controller-window}"};
  o.stopEvent = "S";
  const ComponentCommand command =
      componentCommand(o, [](std::string& error) -> std::optional<std::uint64_t> {
        error = "process 7 has no top-level window";
        return std::nullopt;
      });
  EXPECT_EQ(command.error, "process 7 has no top-level window");
  EXPECT_TRUE(command.arguments.empty());
}

}  // namespace
}  // namespace kestova::pwsh_stand_in
