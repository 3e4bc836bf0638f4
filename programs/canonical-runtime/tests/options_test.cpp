/*
 * Runs tables of argument lists through the option parser and the start-up check. Parsing turns
 * the arguments and an optional environment value, handed in as a parameter, into RuntimeOptions,
 * and keeps a problem it finds in errorText. The check then takes those options and returns one
 * problem text, or an empty one when start-up may go on. The first two tests look at the parsed
 * fields alone; the last one runs both steps, because the order in which problems win depends on
 * both.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestova/canonical/options.hpp"

using kestova::canonical::checkRuntimeOptions;
using kestova::canonical::parseRuntimeOptions;
using kestova::canonical::RuntimeOptions;

namespace {
// The two options that have no usable default. The input endpoint is also required but has a
// default, so it is missing only when set to empty text.
const std::vector<std::string> kRequired = {"--state-path", "s.json", "--stop-file", "stop"};

// The required options go at the end, so a list must not finish with an option that still needs
// its value: it would swallow "--state-path" as that value.
std::vector<std::string> with(std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), kRequired.begin(), kRequired.end());
  return arguments;
}
}  // namespace

// Arguments are applied from left to right and the last one wins, with empty text standing for a
// disabled route. The exception is --program-thru-only: Live stays disabled even though
// --live-endpoint comes after it.
TEST(RuntimeOptions, ArgumentsOverwriteInOrderAndValuesAreTakenVerbatim) {
  struct Row {
    std::vector<std::string> arguments;
    std::string live;
    std::string highQuality;
    std::string programThru;
  };
  const Row rows[] = {
      {{}, "kestova-live-ingress", "kestova-high-quality-ingress", ""},
      {{"--disable-live"}, "", "kestova-high-quality-ingress", ""},
      {{"--disable-live", "--live-endpoint", "L"}, "L", "kestova-high-quality-ingress", ""},
      {{"--live-endpoint", "L", "--disable-live"}, "", "kestova-high-quality-ingress", ""},
      // A value that looks like an option is still the value.
      {{"--live-endpoint", "--disable-high-quality"}, "--disable-high-quality",
       "kestova-high-quality-ingress", ""},
      // A trailing value option takes the empty text and so disables its route.
      {{"--live-endpoint"}, "", "kestova-high-quality-ingress", ""},
      {{"--program-thru-endpoint", "P", "--program-thru-only", "--live-endpoint", "L"}, "", "",
       "P"},
      // Unknown and wrong-case options are ignored.
      {{"--LIVE-ENDPOINT", "x", "--bogus"}, "kestova-live-ingress", "kestova-high-quality-ingress",
       ""},
  };
  for (const Row& row : rows) {
    const RuntimeOptions o = parseRuntimeOptions(row.arguments, std::nullopt);
    EXPECT_EQ(o.liveEndpoint, row.live);
    EXPECT_EQ(o.highQualityEndpoint, row.highQuality);
    EXPECT_EQ(o.programThruEndpoint, row.programThru);
    // The required options are missing from these rows, yet parsing reports nothing; that is left
    // to the start-up check.
    EXPECT_EQ(o.errorText, "");
  }
}

// The value is compared as text, so "04" and " 4" are refused although they would read as 4. A
// refused value leaves the default of 4 and no override. Setting "4" gives the same count as
// leaving it unset, but is marked as an override; empty text counts as unset.
TEST(RuntimeOptions, ReadyFramesVariable) {
  struct Row {
    std::optional<std::string> value;
    std::uint32_t frames;
    bool overridden;
    bool error;
  };
  const Row rows[] = {
      {std::nullopt, 4, false, false}, {std::string(""), 4, false, false},
      {std::string("1"), 1, true, false}, {std::string("2"), 2, true, false},
      {std::string("4"), 4, true, false}, {std::string("3"), 4, false, true},
      {std::string("04"), 4, false, true}, {std::string(" 4"), 4, false, true},
      {std::string("4 "), 4, false, true},
  };
  for (const Row& row : rows) {
    const RuntimeOptions o = parseRuntimeOptions(kRequired, row.value);
    EXPECT_EQ(o.configuredReadyVideoFrames, row.frames) << row.value.value_or("<unset>");
    EXPECT_EQ(o.diagnosticOverride, row.overridden) << row.value.value_or("<unset>");
    EXPECT_EQ(o.errorText, row.error ? "KESTOVA_DIAGNOSTIC_READY_VIDEO_FRAMES must be exactly 1, "
                                       "2, or 4"
                                     : "")
        << row.value.value_or("<unset>");
  }
}

// Rows with two problems fix which one is reported: a low-latency conflict replaces an environment
// error, and either comes before missing options. Endpoints are compared as text, defaults
// included, so naming Program Thru "kestova-live-ingress" clashes with the untouched Live default.
// Disabled routes do not clash with each other, although both names are empty.
TEST(RuntimeOptions, StartUpChecksInOrder) {
  struct Row {
    std::vector<std::string> arguments;
    std::optional<std::string> variable;
    std::string problem;
  };
  const std::string required = "--input-endpoint, --state-path, and --stop-file are required";
  const std::string lowLatencyLive =
      "--low-latency-live requires Live enabled and High Quality disabled";
  const Row rows[] = {
      {{}, std::nullopt, required},
      {{"--state-path", "s"}, std::nullopt, required},
      {with({"--input-endpoint", ""}), std::nullopt, required},
      {with({}), std::nullopt, ""},
      {with({"--program-thru-only"}), std::nullopt, "at least one output endpoint is required"},
      {with({"--disable-live", "--disable-high-quality", "--low-latency-endpoint", "X"}),
       std::nullopt, ""},
      {with({"--input-endpoint", "A", "--live-endpoint", "A"}), std::nullopt,
       "endpoints must be distinct"},
      {with({"--program-thru-endpoint", "kestova-live-ingress"}), std::nullopt,
       "endpoints must be distinct"},
      // Different names that share a port are not detected here.
      {with({"--input-endpoint", "5000", "--live-endpoint", "05000"}), std::nullopt, ""},
      {with({"--low-latency-live"}), std::nullopt, lowLatencyLive},
      {with({"--low-latency-live", "--disable-live", "--disable-high-quality"}), std::nullopt,
       lowLatencyLive},
      {with({"--low-latency-live", "--disable-high-quality"}), std::nullopt, ""},
      // The low-latency check replaces an environment error.
      {with({"--low-latency-live"}), std::string("3"), lowLatencyLive},
      {with({"--low-latency-live", "--disable-high-quality", "--low-latency-endpoint", "X"}),
       std::nullopt, "--low-latency-live cannot be combined with --low-latency-endpoint"},
      {with({"--low-latency-live", "--disable-high-quality", "--low-latency-endpoint", "X"}),
       std::string("9"), "--low-latency-live cannot be combined with --low-latency-endpoint"},
      // Option errors come before the required-option check.
      {{}, std::string("7"), "KESTOVA_DIAGNOSTIC_READY_VIDEO_FRAMES must be exactly 1, 2, or 4"},
  };
  for (const Row& row : rows) {
    // Names the row when a check fails. The environment value is not part of it, so rows that
    // differ only in that value print the same text.
    std::string joined;
    for (const auto& a : row.arguments) {
      joined += a + " ";
    }
    EXPECT_EQ(checkRuntimeOptions(parseRuntimeOptions(row.arguments, row.variable)), row.problem)
        << joined;
  }
}
