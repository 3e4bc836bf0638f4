/*
 * Feeds argument lists to the command-line parser and checks its three outcomes: a filled options
 * record, a help request, or an exception with an exact message. parse() builds the argv for the
 * tests, and parseOptions() adds the check that no help was asked for. Most cases start from a
 * valid controller pid and, where needed, one of the two complete worker sets, so that just the
 * option under test can fail. makeWorkerSpecs then turns a record into the ordered list of
 * workers. The last tests cover path handling, where one changes the current directory of the
 * process, and the usage text.
 */
#include "kestova/addon_host/host_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "kestova/platform/process.hpp"

namespace {

using namespace kestova::addon_host;
namespace fs = std::filesystem;

const std::string kProgram = "talovin2-kestova-addon-host";

HostCommandLine parse(const std::vector<std::string>& arguments) {
  // The array only borrows its pointers from kProgram and from the caller's strings, so both must
  // outlive the parse call.
  std::vector<const char*> argv{kProgram.c_str()};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  // Ends with a null like the argv of main, and the null is not counted: for "--controller-pid 42"
  // the array has 4 entries and argc is 3.
  argv.push_back(nullptr);
  return parseHostOptions(static_cast<int>(argv.size()) - 1, argv.data());
}

// For command lines that should be accepted. A parser exception is not caught here and reaches the
// calling test.
HostOptions parseOptions(const std::vector<std::string>& arguments) {
  HostCommandLine commandLine = parse(arguments);
  EXPECT_FALSE(commandLine.helpRequested);
  return commandLine.options;
}

// The pid is required, so without it a case would end in the missing-pid error before the worker
// checks are reached. It is placed in front, which leaves the end of the line free for cases whose
// last option lacks its value.
std::vector<std::string> withPid(std::initializer_list<std::string> arguments) {
  std::vector<std::string> all{"--controller-pid", "42"};
  all.insert(all.end(), arguments);
  return all;
}

// The first complete set: input, core and output. Fewer of these, or one mixed with the second
// set, is an error.
const std::vector<std::string> kSetA = {"--input-worker", "/w/in", "--core-worker", "/w/core",
                                        "--output-worker", "/w/out"};
// The second complete set, where ndi and operator-monitor together take the place of output.
const std::vector<std::string> kSetB = {"--input-worker",           "/w/in",
                                        "--core-worker",            "/w/core",
                                        "--ndi-worker",             "/w/ndi",
                                        "--operator-monitor-worker", "/w/osd"};

// Takes the first list by value and appends to that copy, so the shared sets are never changed.
// The case's own options come before those of the set.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Errors -----------------------------------------------------------------------------------

enum class Kind { invalidArgument, outOfRange };

// One command line that must fail. The message is compared in full, and kind is named only in the
// rows where the number does not fit into 64 bits.
struct ErrorCase {
  std::string label;
  std::vector<std::string> arguments;
  std::string message;
  Kind kind = Kind::invalidArgument;
};

// For text that starts as a number but is no valid pid. Text with no digits to read fails earlier,
// in the conversion: "12x" gives this message, "abc" gives "invalid stoull argument".
const std::string kInvalidPid = "--controller-pid must be a valid process ID";
// Reported whenever component options are present but the workers given are not exactly one of the
// two sets, even if the only such option is a restart limit or an argument.
const std::string kBadSets = "configure input/core/output or input/core/ndi/operator-monitor workers";
const std::string kCombined = "--worker cannot be combined with component workers";

// Many rows sit just outside a limit. 4294967296 is one more than 32 bits can hold. For the
// timeouts, -9223372036854775808 still converts and so fails the range check, while one less fails
// the conversion. The restart rows play one given value against a default: a core backoff of 2000
// exceeds the default maximum of 1000, and an input maximum of 50 is below the default backoff of
// 100. "sets before delays" breaks both rules at once, to show which one is reported.
std::vector<ErrorCase> errorCases() {
  // Nine characters long, so 232 more make a name of 241, one above the limit.
  const std::string prefix = R"(\\.\pipe\)";
  return {
      {"no arguments", {}, "--controller-pid is required"},
      {"pid last", {"--controller-pid"}, "missing option value"},
      {"pid zero", {"--controller-pid", "0"}, kInvalidPid},
      {"pid above 32 bits", {"--controller-pid", "4294967296"}, kInvalidPid},
      {"pid with trailing text", {"--controller-pid", "12x"}, kInvalidPid},
      {"pid with trailing space", {"--controller-pid", "42 "}, kInvalidPid},
      // A negated value must not wrap around to process 1.
      {"pid negated wrap", {"--controller-pid", "-18446744073709551615"}, kInvalidPid},
      {"pid negative", {"--controller-pid", "-1"}, kInvalidPid},
      {"pid leading space", {"--controller-pid", " 42"}, kInvalidPid},
      {"pid leading tab", {"--controller-pid", "\t42"}, kInvalidPid},
      {"pid plus sign", {"--controller-pid", "+42"}, kInvalidPid},
      {"pid hex", {"--controller-pid", "0x2A"}, kInvalidPid},
      {"pid empty", {"--controller-pid", ""}, "invalid stoull argument"},
      {"pid no digits", {"--controller-pid", "abc"}, "invalid stoull argument"},
      {"pid non-ASCII digits", {"--controller-pid", "\xd9\xa4\xd9\xa2"}, "invalid stoull argument"},
      {"pid beyond 64 bits", {"--controller-pid", "18446744073709551616"},
       "stoull argument out of range", Kind::outOfRange},
      {"pipe bare prefix", withPid({"--pipe-name", prefix}), "invalid local pipe name"},
      {"pipe prefix in capitals", withPid({"--pipe-name", R"(\\.\PIPE\abcd)"}),
       "invalid local pipe name"},
      {"pipe forward slashes", withPid({"--pipe-name", "//./pipe/abcd"}),
       "invalid local pipe name"},
      {"pipe 241 characters", withPid({"--pipe-name", prefix + std::string(232, 'n')}),
       "invalid local pipe name"},
      {"pipe name last", withPid({"--pipe-name"}), "missing option value"},
      {"unknown option", withPid({"--bogus"}), "unknown or incomplete option"},
      {"names are case-sensitive", withPid({"--Worker", "/w"}), "unknown or incomplete option"},
      {"no inline values", withPid({"--worker=/w"}), "unknown or incomplete option"},
      {"bare argument", withPid({"worker"}), "unknown or incomplete option"},
      {"misspelt component option", withPid({"--input-wroker", "/w"}),
       "unknown or incomplete option"},
      {"no restart options for ndi", concat(withPid({"--ndi-restart-limit", "1"}), kSetB),
       "unknown or incomplete option"},
      {"worker path last", withPid({"--worker"}), "missing option value"},
      {"ready below", withPid({"--ready-timeout-ms", "99"}),
       "--ready-timeout-ms must be between 100 and 60000"},
      {"ready above", withPid({"--ready-timeout-ms", "60001"}),
       "--ready-timeout-ms must be between 100 and 60000"},
      {"ready with unit", withPid({"--ready-timeout-ms", "100ms"}),
       "--ready-timeout-ms must be between 100 and 60000"},
      {"ready empty", withPid({"--ready-timeout-ms", ""}), "invalid stoll argument"},
      {"ready sign only", withPid({"--ready-timeout-ms", "-"}), "invalid stoll argument"},
      {"ready beyond 64 bits", withPid({"--ready-timeout-ms", "99999999999999999999"}),
       "stoll argument out of range", Kind::outOfRange},
      {"ready below 64 bits", withPid({"--ready-timeout-ms", "-9223372036854775809"}),
       "stoll argument out of range", Kind::outOfRange},
      {"ready smallest 64-bit", withPid({"--ready-timeout-ms", "-9223372036854775808"}),
       "--ready-timeout-ms must be between 100 and 60000"},
      {"heartbeat above", withPid({"--heartbeat-timeout-ms", "30001"}),
       "--heartbeat-timeout-ms must be between 100 and 30000"},
      {"stop below", withPid({"--stop-timeout-ms", "99"}),
       "--stop-timeout-ms must be between 100 and 30000"},
      {"input limit 11", concat(withPid({"--input-restart-limit", "11"}), kSetA),
       "--input-restart-limit must be between 0 and 10"},
      {"output limit negative", concat(withPid({"--output-restart-limit", "-1"}), kSetA),
       "--output-restart-limit must be between 0 and 10"},
      {"core backoff below", concat(withPid({"--core-restart-backoff-ms", "9"}), kSetA),
       "--core-restart-backoff-ms must be between 10 and 30000"},
      {"output backoff max above",
       concat(withPid({"--output-restart-backoff-max-ms", "30001"}), kSetA),
       "--output-restart-backoff-max-ms must be between 10 and 30000"},
      {"restart option without workers", withPid({"--input-restart-limit", "1"}), kBadSets},
      {"component argument alone", withPid({"--core-worker-arg", "x"}), kBadSets},
      {"input and core only", withPid({"--input-worker", "/a", "--core-worker", "/b"}), kBadSets},
      {"set A plus ndi", concat(withPid({"--ndi-worker", "/n"}), kSetA), kBadSets},
      {"set B plus output", concat(withPid({"--output-worker", "/o"}), kSetB), kBadSets},
      {"set B without monitor",
       withPid({"--input-worker", "/a", "--core-worker", "/b", "--ndi-worker", "/n"}), kBadSets},
      {"generic with component argument",
       withPid({"--worker", "/w", "--core-worker-arg", "x"}), kCombined},
      {"generic with a whole set", concat(withPid({"--worker", "/w"}), kSetA), kCombined},
      {"generic with a restart option", withPid({"--worker", "/w", "--input-restart-limit", "1"}),
       kCombined},
      {"core backoff above its maximum", concat(withPid({"--core-restart-backoff-ms", "2000"}), kSetA),
       "restart backoff maximum must not be smaller than the initial delay"},
      {"input maximum below its backoff",
       concat(withPid({"--input-restart-backoff-max-ms", "50"}), kSetB),
       "restart backoff maximum must not be smaller than the initial delay"},
      // The scan stops at the first error, so a later --help is never reached.
      {"help after an unknown option", withPid({"--bogus", "--help"}),
       "unknown or incomplete option"},
      {"help after a range error", withPid({"--stop-timeout-ms", "1", "-h"}),
       "--stop-timeout-ms must be between 100 and 30000"},
      // Validation order: the pipe name is checked before the controller pid, the pid before
      // the worker sets, the sets before the delays.
      {"pipe before pid", {"--pipe-name", "x"}, "invalid local pipe name"},
      {"pid before sets", {"--input-worker", "/a"}, "--controller-pid is required"},
      {"sets before delays", withPid({"--input-restart-backoff-ms", "2000"}), kBadSets},
  };
}

TEST(HostOptionsTest, ErrorsCarryTheirMessage) {
  for (const ErrorCase& c : errorCases()) {
    SCOPED_TRACE(c.label);
    try {
      (void)parse(c.arguments);
      // Reached only when parse returns normally.
      ADD_FAILURE() << "no error, expected: " << c.message;
    } catch (const std::out_of_range& error) {
      // Neither of the two exception types derives from the other, so the order of the handlers
      // does not matter. Any other type leaves the test and is reported by the framework as a
      // failure.
      EXPECT_EQ(error.what(), c.message);
      // The message alone would not show that the right type was thrown, so the type is checked as
      // well.
      EXPECT_EQ(c.kind, Kind::outOfRange);
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.message);
      EXPECT_EQ(c.kind, Kind::invalidArgument);
    }
  }
}

// --- Accepted values --------------------------------------------------------------------------

TEST(HostOptionsTest, ControllerPidAcceptsPlainDigitsInRange) {
  // Leading zeros are allowed and do not mean octal: "007" is 7. The last row is the largest value
  // that fits into 32 bits.
  const struct {
    std::string text;
    std::uint32_t pid;
  } cases[] = {{"1", 1}, {"42", 42}, {"007", 7}, {"4294967295", 4294967295u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseOptions({"--controller-pid", c.text}).controllerPid, c.pid);
  }
}

TEST(HostOptionsTest, PipeNameLengthLimits) {
  // Nine characters, so 231 more reach the limit of 240 exactly.
  const std::string prefix = R"(\\.\pipe\)";
  const struct {
    std::string label;
    std::string name;
  } accepted[] = {
      {"ten characters", prefix + "x"},
      {"240 characters", prefix + std::string(231, 'n')},
      // Counted in characters as the other side counts them, not in UTF-8 bytes: 240 characters
      // of which 231 take two bytes each.
      {"240 non-ASCII characters", [&] {
         std::string name = prefix;
         // Each round adds one character in two bytes. The name ends up with 9 + 462 = 471 bytes
         // but only 240 characters, so a limit counted in bytes would reject it.
         for (int i = 0; i < 231; ++i) name += "\xc3\xa9";
         return name;
       }()},
      {"value that looks like an option", prefix + "--exit-on-disconnect"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.label);
    // The name must come back exactly as given, with no change of case or encoding.
    EXPECT_EQ(parseOptions(withPid({"--pipe-name", c.name})).pipeName, c.name);
  }
  // Without the option a default name applies.
  EXPECT_EQ(parseOptions(withPid({})).pipeName, R"(\\.\pipe\talovin2-kestova-addon-control)");
}

TEST(HostOptionsTest, BoundedIntegersAtTheirLimitsApplyToEverySpec) {
  // Unlike the controller pid, these numbers may carry a plus sign or a leading space.
  const struct {
    std::vector<std::string> arguments;
    // A pointer to the member, so that one loop can check whichever timeout the row sets.
    std::int64_t WorkerSpec::*field;
    std::int64_t value;
  } cases[] = {
      {{"--ready-timeout-ms", "100"}, &WorkerSpec::readyTimeoutMs, 100},
      {{"--ready-timeout-ms", "60000"}, &WorkerSpec::readyTimeoutMs, 60000},
      {{"--ready-timeout-ms", "+250"}, &WorkerSpec::readyTimeoutMs, 250},
      {{"--ready-timeout-ms", " 250"}, &WorkerSpec::readyTimeoutMs, 250},
      {{"--heartbeat-timeout-ms", "100"}, &WorkerSpec::heartbeatTimeoutMs, 100},
      {{"--heartbeat-timeout-ms", "30000"}, &WorkerSpec::heartbeatTimeoutMs, 30000},
      {{"--stop-timeout-ms", "100"}, &WorkerSpec::stopTimeoutMs, 100},
      {{"--stop-timeout-ms", "30000"}, &WorkerSpec::stopTimeoutMs, 30000},
      // A scalar option given twice keeps the last value.
      {{"--stop-timeout-ms", "500", "--stop-timeout-ms", "700"}, &WorkerSpec::stopTimeoutMs, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    std::vector<std::string> arguments{"--controller-pid", "9"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const HostOptions options = parseOptions(arguments);
    EXPECT_EQ(options.genericWorker.*c.field, c.value);
    // The timeouts are shared: they reach the component specs even though no worker is configured
    // on this command line.
    for (const WorkerSpec& spec : options.componentWorkers) {
      EXPECT_EQ(spec.*c.field, c.value) << spec.name;
    }
  }
}

TEST(HostOptionsTest, RestartOptionsReachOnlyTheirComponent) {
  // In each row one of limit and delay is null, and the other names the field that the option must
  // change.
  const struct {
    std::string option;
    ComponentWorker which;
    std::uint32_t WorkerSpec::*limit;
    std::int64_t WorkerSpec::*delay;
    std::string value;
  } cases[] = {
      {"--input-restart-limit", ComponentWorker::input, &WorkerSpec::restartLimit, nullptr, "0"},
      {"--core-restart-limit", ComponentWorker::core, &WorkerSpec::restartLimit, nullptr, "10"},
      {"--output-restart-limit", ComponentWorker::output, &WorkerSpec::restartLimit, nullptr, "7"},
      {"--input-restart-backoff-ms", ComponentWorker::input, nullptr,
       &WorkerSpec::restartBackoffMs, "10"},
      {"--core-restart-backoff-ms", ComponentWorker::core, nullptr, &WorkerSpec::restartBackoffMs,
       "1000"},
      {"--output-restart-backoff-max-ms", ComponentWorker::output, nullptr,
       &WorkerSpec::restartBackoffMaxMs, "30000"},
      {"--input-restart-backoff-max-ms", ComponentWorker::input, nullptr,
       &WorkerSpec::restartBackoffMaxMs, "100"},
  };
  // The values that an untouched component must still have.
  const WorkerSpec defaults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.value);
    // The restart options are valid only with a complete set, and set A has the three components
    // that the rows name. The core backoff of 1000 equals the default maximum, and the input
    // maximum of 100 equals the default backoff, so the rows also show that equal delays are
    // accepted.
    const HostOptions options = parseOptions(concat(withPid({c.option, c.value}), kSetA));
    const auto expected = std::stoll(c.value);
    for (std::size_t i = 0; i < componentWorkerCount; ++i) {
      const WorkerSpec& spec = options.componentWorkers[i];
      // The enum value doubles as the index into componentWorkers, so the two orders must stay the
      // same.
      const bool target = i == static_cast<std::size_t>(c.which);
      if (c.limit != nullptr) {
        EXPECT_EQ(spec.*c.limit, target ? expected : defaults.restartLimit) << spec.name;
      } else {
        EXPECT_EQ(spec.*c.delay, target ? expected : defaults.*c.delay) << spec.name;
      }
    }
    // Component restart options must not leak into the generic worker, whose limit stays 0.
    EXPECT_EQ(options.genericWorker.restartLimit, 0u);
  }
}

TEST(HostOptionsTest, DefaultsOfTheRecord) {
  // Only the pid is given, so everything else in the record is a default.
  const HostOptions options = parseOptions(withPid({}));
  EXPECT_FALSE(options.genericWorkerGiven);
  EXPECT_FALSE(options.componentOptionSeen);
  EXPECT_FALSE(options.exitOnDisconnect);

  const WorkerSpec& generic = options.genericWorker;
  EXPECT_EQ(generic.name, "worker");
  EXPECT_TRUE(generic.isGenericWorker);
  // The generic worker starts with a limit of 0, while the components below start with 2.
  EXPECT_EQ(generic.restartLimit, 0u);
  EXPECT_EQ(generic.readyTimeoutMs, 2000);
  EXPECT_EQ(generic.heartbeatTimeoutMs, 1000);
  EXPECT_EQ(generic.stopTimeoutMs, 1500);
  // No value at all means that the option was not given. An option given with an empty path yields
  // an empty string instead, as the path test shows.
  EXPECT_FALSE(generic.workingDirectory.has_value());

  // In the order of the ComponentWorker values. The last name is written differently from its
  // option, which is spelled operator-monitor.
  const char* const names[] = {"input", "core", "output", "ndi", "operatorMonitor"};
  for (std::size_t i = 0; i < componentWorkerCount; ++i) {
    const WorkerSpec& spec = options.componentWorkers[i];
    EXPECT_EQ(spec.name, names[i]);
    EXPECT_FALSE(spec.isGenericWorker);
    EXPECT_EQ(spec.restartLimit, 2u);
    EXPECT_EQ(spec.restartBackoffMs, 100);
    EXPECT_EQ(spec.restartBackoffMaxMs, 1000);
    EXPECT_TRUE(spec.executable.empty());
  }
}

TEST(HostOptionsTest, ValuesAreTakenWhateverTheyLookLike) {
  // An option that takes a value consumes the next argument, even one that names an option.
  const HostOptions options =
      parseOptions(withPid({"--worker", "/w", "--worker-arg", "--exit-on-disconnect",
                            "--worker-arg", "", "--worker-arg", "-h", "--worker-arg", "a b"}));
  // Here the flag's name was used up as the value of --worker-arg, so the flag itself must stay
  // off.
  EXPECT_FALSE(options.exitOnDisconnect);
  // Repeated arguments are added in order and an empty one is kept, unlike a scalar option, where
  // the last value wins. The "-h" in the list asks for no help.
  EXPECT_EQ(options.genericWorker.arguments,
            (std::vector<std::string>{"--exit-on-disconnect", "", "-h", "a b"}));
  // The same text where an option is expected does set the flag.
  EXPECT_TRUE(parseOptions(withPid({"--exit-on-disconnect"})).exitOnDisconnect);
}

TEST(HostOptionsTest, HelpIsReportedAndStopsTheScan) {
  // The rest of the command line is not read, so what follows may be anything.
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"--help", "--bogus"}, {"-h", "--controller-pid"},
      {"--pipe-name", "x", "--help"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    // Help wins over checks that run after the scan: no pid is needed, and the bad pipe name "x"
    // in the last row goes unreported. An error met during the scan itself, before --help, still
    // wins, as the error table shows.
    EXPECT_TRUE(parse(arguments).helpRequested);
  }
  EXPECT_FALSE(parse(withPid({})).helpRequested);
  // Only the whole argument counts.
  EXPECT_THROW((void)parse(withPid({"--HELP"})), std::invalid_argument);
}

// --- Worker sets ------------------------------------------------------------------------------

TEST(HostOptionsTest, WorkerSetsSelectTheirSpecsInOrder) {
  // The specs follow a fixed order, not the order of the options: the last row gives set B
  // backwards and expects the same list as the row before it.
  const struct {
    std::string label;
    std::vector<std::string> arguments;
    std::vector<std::string> names;
    std::vector<std::string> executables;
  } cases[] = {
      {"no worker option", withPid({}), {"worker"}, {""}},
      {"generic", withPid({"--worker", "/w/generic"}), {"worker"}, {"/w/generic"}},
      {"set A", concat(withPid({}), kSetA), {"input", "core", "output"},
       {"/w/in", "/w/core", "/w/out"}},
      {"set B", concat(withPid({}), kSetB), {"input", "core", "ndi", "operatorMonitor"},
       {"/w/in", "/w/core", "/w/ndi", "/w/osd"}},
      {"set B in another order",
       withPid({"--operator-monitor-worker", "/w/osd", "--ndi-worker", "/w/ndi", "--core-worker",
                "/w/core", "--input-worker", "/w/in"}),
       {"input", "core", "ndi", "operatorMonitor"},
       {"/w/in", "/w/core", "/w/ndi", "/w/osd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<WorkerSpec> specs = makeWorkerSpecs(parseOptions(c.arguments));
    // Stops here on a wrong count, because the loop below indexes both expected lists by the
    // number of specs.
    ASSERT_EQ(specs.size(), c.names.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      EXPECT_EQ(specs[i].name, c.names[i]);
      EXPECT_EQ(specs[i].executable, c.executables[i]);
      EXPECT_EQ(specs[i].isGenericWorker, c.names[i] == "worker");
    }
  }
}

TEST(HostOptionsTest, ComponentArgumentsAndDirectoriesStayWithTheirComponent) {
  const struct {
    // The part of the option name before "-worker". It is not always the spec's name:
    // "operator-monitor" belongs to operatorMonitor.
    std::string stem;
    ComponentWorker which;
  } components[] = {{"input", ComponentWorker::input},
                    {"core", ComponentWorker::core},
                    {"output", ComponentWorker::output},
                    {"ndi", ComponentWorker::ndi},
                    {"operator-monitor", ComponentWorker::operatorMonitor}};
  for (const auto& c : components) {
    SCOPED_TRACE(c.stem);
    // Picks the set that contains the component under test, as a mix of the two sets would be
    // rejected.
    const bool inSetA = c.which != ComponentWorker::ndi && c.which != ComponentWorker::operatorMonitor;
    std::vector<std::string> valid = concat(withPid({}), inSetA ? kSetA : kSetB);
    // The argument option is given twice to check that values are appended, and the directory
    // contains ".." to check that it is normalised: "/d/x/../y" becomes "/d/y".
    valid.insert(valid.end(), {"--" + c.stem + "-worker-arg", "one",
                               "--" + c.stem + "-worker-arg", "two",
                               "--" + c.stem + "-worker-working-directory", "/d/x/../y"});
    const HostOptions options = parseOptions(valid);
    for (std::size_t i = 0; i < componentWorkerCount; ++i) {
      const WorkerSpec& spec = options.componentWorkers[i];
      if (i == static_cast<std::size_t>(c.which)) {
        EXPECT_EQ(spec.arguments, (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(spec.workingDirectory, std::optional<std::string>("/d/y"));
      } else {
        // The other components, in or out of the chosen set, must be left alone.
        EXPECT_TRUE(spec.arguments.empty()) << spec.name;
        EXPECT_FALSE(spec.workingDirectory.has_value()) << spec.name;
      }
    }
    EXPECT_TRUE(options.genericWorker.arguments.empty());
  }
}

TEST(HostOptionsTest, SelectionFollowsTheGivenFlags) {
  // makeWorkerSpecs reads the flags alone: ndi wins over output, output over generic.
  HostOptions options;
  options.ndiWorkerGiven = true;
  options.outputWorkerGiven = true;
  // Input, core, ndi and operator monitor: four specs although only the ndi flag of that set is
  // on.
  EXPECT_EQ(makeWorkerSpecs(options).size(), 4u);
  options.ndiWorkerGiven = false;
  // With ndi off, the output flag selects input, core and output.
  EXPECT_EQ(makeWorkerSpecs(options).size(), 3u);
  options.outputWorkerGiven = false;
  options.genericWorkerGiven = true;
  ASSERT_EQ(makeWorkerSpecs(options).size(), 1u);
  EXPECT_EQ(makeWorkerSpecs(options)[0].name, "worker");
}

// --- Paths ------------------------------------------------------------------------------------

TEST(HostOptionsTest, PathsBecomeAbsoluteAndNormal) {
  // Relative values are resolved against the current directory, so the expected paths are built
  // from it.
  const fs::path cwd = fs::current_path();
  // Normalising works on the text of the path, and none of the named files need to exist. An empty
  // value must stay empty and not turn into the current directory. The byte \xff is not valid
  // UTF-8 and must still pass through unchanged.
  const struct {
    std::string value;
    std::string expected;
  } cases[] = {
      {"bin/worker", (cwd / "bin/worker").string()},
      {"./bin/../tools/w", (cwd / "tools/w").string()},
      {"a//b", (cwd / "a/b").string()},
      {"/opt/x/../y/./w", "/opt/y/w"},
      {"/already/absolute", "/already/absolute"},
      {"/caf\xc3\xa9/w\xff", "/caf\xc3\xa9/w\xff"},  // bytes kept as given
      {"", ""},                                      // stays empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same value is used as executable, directory and argument, so one parse shows that the
    // first two are converted and the third is not.
    const HostOptions generic = parseOptions(
        withPid({"--worker", c.value, "--worker-working-directory", c.value, "--worker-arg", c.value}));
    EXPECT_TRUE(generic.genericWorkerGiven);
    EXPECT_EQ(generic.genericWorker.executable, c.expected);
    // Compared with a filled optional, so for the empty value the directory must be present and
    // empty, not absent.
    EXPECT_EQ(generic.genericWorker.workingDirectory, std::optional<std::string>(c.expected));
    // Arguments are passed on unchanged.
    EXPECT_EQ(generic.genericWorker.arguments, std::vector<std::string>{c.value});

    // Component executables have to go through the same conversion as the generic one.
    const HostOptions set = parseOptions(withPid({"--input-worker", c.value, "--core-worker", "/c",
                                                  "--output-worker", "/o"}));
    EXPECT_TRUE(set.inputWorkerGiven);
    EXPECT_EQ(set.component(ComponentWorker::input).executable, c.expected);
  }
}

TEST(HostOptionsTest, PathWithoutACurrentDirectoryIsAFilesystemError) {
  // The current directory belongs to the whole process, so it must be put back or later tests
  // would fail on relative paths.
  const fs::path original = fs::current_path();
  // The process id keeps test runs that happen at the same time out of each other's directory.
  const fs::path doomed =
      fs::temp_directory_path() /
      ("kestova-host-options-" + std::to_string(kestova::platform::currentProcessId()));
  fs::create_directories(doomed);
  fs::current_path(doomed);
  // Removing the directory while it is current leaves the process without a valid one, so a
  // relative path can no longer be made absolute.
  fs::remove(doomed);
  // Recorded and checked only at the end, so that no failing check comes before the directory is
  // restored.
  bool thrown = false;
  try {
    (void)parse(withPid({"--worker", "relative/worker"}));
  } catch (const fs::filesystem_error& error) {
    thrown = true;
    // The message must name the operation that failed, and path1 below must be the value as the
    // user typed it.
    EXPECT_NE(std::string(error.what()).find("absolute"), std::string::npos) << error.what();
    EXPECT_EQ(error.path1(), fs::path("relative/worker"));
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected error: " << error.what();
  }
  // Both handlers fall through to this line, so the directory is restored whichever of these
  // errors was caught.
  fs::current_path(original);
  EXPECT_TRUE(thrown);
}

// --- Usage ------------------------------------------------------------------------------------

TEST(HostOptionsTest, UsageText) {
  // One entry for each line, without its newline. The text is compared exactly, so any new option
  // or changed range in the usage has to be repeated here.
  const std::vector<std::string> expected = {
      "talovin2-kestova-addon-host",
      "",
      "Usage:",
      R"(  talovin2-kestova-addon-host [--pipe-name \\.\pipe\NAME])",
      "      --controller-pid PID",
      "      [--worker PATH --worker-arg VALUE ...]",
      "    or",
      "      --input-worker PATH --core-worker PATH --output-worker PATH",
      "    or",
      "      --input-worker PATH --core-worker PATH --ndi-worker PATH --operator-monitor-worker PATH",
      "      [--input-worker-arg VALUE ...]",
      "      [--core-worker-arg VALUE ...]",
      "      [--output-worker-arg VALUE ...]",
      "      [--ndi-worker-arg VALUE ...]",
      "      [--operator-monitor-worker-arg VALUE ...]",
      "      [--ready-timeout-ms 100..60000]",
      "      [--heartbeat-timeout-ms 100..30000]",
      "      [--stop-timeout-ms 100..30000]",
      "      [--COMPONENT-restart-limit 0..10]",
      "      [--COMPONENT-restart-backoff-ms 10..30000]",
      "      [--COMPONENT-restart-backoff-max-ms 10..30000]",
      "      [--exit-on-disconnect]",
  };
  std::string joined;
  // The last line gets a newline too.
  for (const std::string& line : expected) joined += line + "\n";
  EXPECT_EQ(hostUsageText(), joined);

  ::testing::internal::CaptureStdout();
  // Output is captured from just before this call, so it must print the same text once and nothing
  // else.
  printHostUsage();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), joined);
}

}  // namespace
