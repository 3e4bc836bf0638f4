/*
 * Turns the command line into `SinkOptions`, checks the result and derives the Program Thru
 * configuration from it. Parsing does not stop at a bad number: it notes the option's name, and
 * `sinkOptionError` later turns that into a message. `makeProgramThruConfig` does no checking
 * itself, so the error check belongs before it.
 */
#include "kestova/output_window/options.hpp"

#include <limits>
#include <vector>

namespace media_poc {
namespace {

// A fixed list, so the result does not depend on the C locale.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void takeNumeric(const std::string& option, const std::string& value, std::int32_t& field,
                 SinkOptions& options) {
  // A refused value leaves the field as it was. Only the first refused option is remembered, and a
  // later valid value for the same option does not clear it.
  if (const auto converted = convertSigned32(value)) {
    field = *converted;
  } else if (options.rejectedNumericOption.empty()) {
    options.rejectedNumericOption = option;
  }
}

}  // namespace

// Reads optional blanks, at most one sign and then digits, and ignores whatever follows the
// digits: " -12ms" gives -12. Text without a digit at that place, such as "", "-" or "+-5", gives
// no value.
std::optional<std::int32_t> convertSigned32(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && isBlank(text[at])) {
    ++at;
  }
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  if (at >= text.size() || text[at] < '0' || text[at] > '9') {
    return std::nullopt;
  }
  // Accumulate in 64 bits and stop as soon as the value leaves the 32-bit range, so any number
  // of digits is safe.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                      : std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    if (value > limit) {
      return std::nullopt;
    }
  }
  // `value` is at most `limit` here, so neither the negation nor the narrowing can overflow.
  return static_cast<std::int32_t>(negative ? -value : value);
}

// Starts at index 1 because the first argument is the program name. Unknown arguments are skipped
// without a message, and when an option is repeated the last value wins.
SinkOptions parseSinkOptions(std::span<const std::string> arguments) {
  SinkOptions options;
  const auto count = arguments.size();
  for (std::size_t i = 1; i < count; ++i) {
    const std::string& argument = arguments[i];
    // Advances `i`, so the loop does not read the value as an option again. The next argument is
    // taken whatever it looks like: "--name --headless" sets the name to "--headless" and leaves
    // `headless` alone. A missing value at the end becomes empty text, which a numeric option then
    // refuses.
    auto next = [&]() -> std::string {
      if (i + 1 < count) {
        return arguments[++i];
      }
      return {};
    };
    if (argument == "--endpoint") {
      options.endpoint = next();
    } else if (argument == "--name") {
      options.name = next();
    } else if (argument == "--consumer-session-id") {
      options.consumerSessionId = next();
    } else if (argument == "--profile") {
      options.profile = next();
    } else if (argument == "--consume-delay-ms") {
      takeNumeric(argument, next(), options.consumeDelayMs, options);
    } else if (argument == "--measurement-boundary-after-ms") {
      takeNumeric(argument, next(), options.measurementBoundaryAfterMs, options);
    } else if (argument == "--summary-path") {
      options.summaryPath = next();
    } else if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--headless-playback") {
      options.headlessPlayback = true;
    } else if (argument == "--diagnostics") {
      options.diagnostics = true;
    } else if (argument == "--audio-output") {
      options.audioOutput = next();
    } else if (argument.size() >= 15 && argument.starts_with("--audio-output=")) {
      // The prefix is 15 characters long, so "--audio-output=fake" leaves "fake". Nothing after
      // the equals sign leaves empty text, which `sinkOptionError` refuses.
      options.audioOutput = argument.substr(15);
    } else if (argument == "--disable-audio-output") {
      options.audioOutput = "fake";
    } else if (argument == "--manual-direct-video-path" || argument == "--direct-video-path") {
      options.directVideoPath = true;
    } else if (argument == "--ultra-low-latency") {
      options.ultraLowLatency = true;
    } else if (argument == "--window-title") {
      options.windowTitle = next();
    } else if (argument == "--cadence-warmup-seconds") {
      takeNumeric(argument, next(), options.cadenceWarmupSeconds, options);
    } else if (argument == "--cadence-measurement-seconds") {
      takeNumeric(argument, next(), options.cadenceMeasurementSeconds, options);
    } else if (argument == "--program-shared-endpoint") {
      options.programSharedEndpoint = next();
    } else if (argument == "--program-shared-required") {
      options.programSharedRequired = true;
    }
  }
  // Negative seconds are valid numbers, so they become 0 here rather than an error.
  if (options.cadenceWarmupSeconds < 0) {
    options.cadenceWarmupSeconds = 0;
  }
  if (options.cadenceMeasurementSeconds < 0) {
    options.cadenceMeasurementSeconds = 0;
  }
  return options;
}

SinkOptions parseSinkOptions(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    // A null entry becomes empty text, since building a `std::string` from a null pointer is
    // undefined; the other arguments keep their positions.
    arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  return parseSinkOptions(arguments);
}

std::optional<std::string> sinkOptionError(const SinkOptions& options) {
  // The checks run in order and only the first failure is reported, with a refused number ahead of
  // the rest.
  if (!options.rejectedNumericOption.empty()) {
    return "sink: " + options.rejectedNumericOption + " needs a signed 32-bit decimal value\n";
  }
  if (options.audioOutput != "wasapi" && options.audioOutput != "fake") {
    return std::string("sink: --audio-output must be wasapi or fake\n");
  }
  // An empty profile passes, so leaving the option out is allowed.
  if (!options.profile.empty() && options.profile != "live" && options.profile != "high-quality" &&
      options.profile != "program-thru") {
    return std::string("sink: --profile must be live, high-quality, or program-thru\n");
  }
  if (options.programSharedRequired && options.programSharedEndpoint.empty()) {
    return std::string("sink: --program-shared-required needs --program-shared-endpoint\n");
  }
  // Together with the check above, requiring shared output also implies the program-thru profile.
  if (!options.programSharedEndpoint.empty() && options.profile != "program-thru") {
    return std::string("sink: shared texture output requires --profile program-thru\n");
  }
  return std::nullopt;
}

ProgramThruConfig makeProgramThruConfig(const SinkOptions& options) {
  ProgramThruConfig config;
  config.endpoint = options.endpoint;
  config.sharedEndpoint = options.programSharedEndpoint;
  config.name = options.name;
  config.consumerSessionId = options.consumerSessionId;
  config.windowTitle = options.windowTitle;
  config.summaryPath = options.summaryPath;
  config.required = options.programSharedRequired;
  // Either headless option hides the window.
  config.windowVisible = !options.headless && !options.headlessPlayback;
  // After `sinkOptionError` has passed, false can only mean "fake".
  config.useWasapi = options.audioOutput == "wasapi";
  return config;
}

}  // namespace media_poc
