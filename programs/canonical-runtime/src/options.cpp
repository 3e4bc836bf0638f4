/*
 * Turns command-line arguments and one environment value into RuntimeOptions, then judges whether
 * they can be used. parseRuntimeOptions does not stop at a bad combination but stores a message in
 * errorText, which checkRuntimeOptions returns ahead of its own findings. An empty endpoint means
 * that endpoint is not configured.
 */
#include "kestova/canonical/options.hpp"

#include <algorithm>

namespace kestova::canonical {

RuntimeOptions parseRuntimeOptions(const std::vector<std::string>& arguments,
                                   const std::optional<std::string>& readyFramesVariable) {
  RuntimeOptions options;
  const std::size_t count = arguments.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& argument = arguments[i];
    // An option that takes a value takes the next argument whatever it looks like, or the empty
    // text when it is the last one.
    auto nextValue = [&]() -> std::string {
      // Advances the loop's own index, so the value is not read again as an option. For
      // "--state-path --stop-file x", statePath becomes "--stop-file" and x is ignored.
      if (i + 1 < count) {
        ++i;
        return arguments[i];
      }
      return std::string();
    };
    if (argument == "--input-endpoint") {
      options.inputEndpoint = nextValue();
    } else if (argument == "--live-endpoint") {
      options.liveEndpoint = nextValue();
    } else if (argument == "--high-quality-endpoint") {
      options.highQualityEndpoint = nextValue();
    } else if (argument == "--disable-live") {
      // Arguments apply in order: a later --live-endpoint sets the endpoint again.
      options.liveEndpoint.clear();
    } else if (argument == "--program-thru-endpoint") {
      options.programThruEndpoint = nextValue();
    } else if (argument == "--low-latency-endpoint") {
      options.lowLatencyEndpoint = nextValue();
    } else if (argument == "--program-thru-only") {
      options.programThruOnly = true;
    } else if (argument == "--disable-high-quality") {
      options.highQualityEndpoint.clear();
    } else if (argument == "--low-latency-live") {
      options.lowLatencyLive = true;
    } else if (argument == "--program-shared-fast-path") {
      options.programSharedFastPath = true;
    } else if (argument == "--state-path") {
      options.statePath = nextValue();
    } else if (argument == "--summary-path") {
      options.summaryPath = nextValue();
    } else if (argument == "--stop-file") {
      options.stopFile = nextValue();
    }
    // Anything else is ignored.
  }

  // An empty variable counts as unset and gives no error.
  if (readyFramesVariable && !readyFramesVariable->empty()) {
    const std::string& value = *readyFramesVariable;
    if (value == "1" || value == "2" || value == "4") {
      // The value is a single digit here, so "4" gives '4' - '0' = 4.
      options.configuredReadyVideoFrames = static_cast<std::uint32_t>(value[0] - '0');
      options.diagnosticOverride = true;
    } else {
      options.errorText = std::string(kReadyVideoFramesVariable) + " must be exactly 1, 2, or 4";
    }
  }

  // Runs after the loop, so its place on the command line does not matter. It also runs before the
  // next check, so combining it with --low-latency-live is reported as Live not being enabled.
  if (options.programThruOnly) {
    options.liveEndpoint.clear();
    options.highQualityEndpoint.clear();
  }

  if (options.lowLatencyLive) {
    if (options.liveEndpoint.empty() || !options.highQualityEndpoint.empty()) {
      options.errorText = "--low-latency-live requires Live enabled and High Quality disabled";
    } else if (!options.lowLatencyEndpoint.empty()) {
      // The low-latency route would take the latest-frame path while Live is never bound to the
      // canonical staging, so every input generation would fail; refuse the pair up front.
      options.errorText = "--low-latency-live cannot be combined with --low-latency-endpoint";
    }
  }
  return options;
}

// Returns the first problem found, or an empty string when the options are usable.
std::string checkRuntimeOptions(const RuntimeOptions& options) {
  if (!options.errorText.empty()) {
    return options.errorText;
  }
  if (options.inputEndpoint.empty() || options.statePath.empty() || options.stopFile.empty()) {
    return "--input-endpoint, --state-path, and --stop-file are required";
  }
  // The input endpoint goes in first, so fewer than two names means no output is set, and an
  // output equal to the input is caught as a duplicate.
  std::vector<std::string> names{options.inputEndpoint};
  for (const std::string* endpoint : {&options.liveEndpoint, &options.highQualityEndpoint,
                                      &options.programThruEndpoint, &options.lowLatencyEndpoint}) {
    if (!endpoint->empty()) {
      names.push_back(*endpoint);
    }
  }
  if (names.size() < 2) {
    return "at least one output endpoint is required";
  }
  // Sorting puts equal names side by side, which is all adjacent_find detects: a, b, a becomes a,
  // a, b.
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return "endpoints must be distinct";
  }
  return std::string();
}

}  // namespace kestova::canonical
