#pragma once
// The command line of kestova-output-window: the option record, its parser and the checks that
// decide between an option error (exit 2), the standard mode and the Program Thru shared mode.
//
// Arguments are matched whole and case-sensitively from the second one on; unknown arguments and
// bare values are ignored, and an option that takes a value takes the next argument (the empty
// text when it is the last). Numeric values follow a signed 32-bit decimal conversion (leading
// blanks and a sign accepted, trailing text ignored, so "12abc" is 12). A value that conversion
// rejects (no leading number, or outside the signed 32-bit range) is an option error: it never
// wraps into some other number.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace media_poc {

struct SinkOptions {
  std::string endpoint = "kestova-egress";
  std::string name = "sink";
  std::string consumerSessionId;
  std::string profile;  // empty: any route profile is accepted
  std::int32_t consumeDelayMs = 0;
  std::int32_t measurementBoundaryAfterMs = 0;
  std::string summaryPath;
  bool headless = false;
  bool headlessPlayback = false;
  bool diagnostics = false;
  std::string audioOutput = "wasapi";
  bool directVideoPath = false;
  bool ultraLowLatency = false;
  std::string windowTitle;
  std::int32_t cadenceWarmupSeconds = 0;       // never below 0 after parsing
  std::int32_t cadenceMeasurementSeconds = 0;  // never below 0 after parsing; 0 disables cadence
  std::string programSharedEndpoint;
  bool programSharedRequired = false;

  // The first numeric option whose value the conversion rejected ("--consume-delay-ms", ...);
  // empty when every numeric value was taken.
  std::string rejectedNumericOption;
};

// Fills the record from argv (argv[0] is skipped). Never throws for any argument text.
SinkOptions parseSinkOptions(std::span<const std::string> arguments);
SinkOptions parseSinkOptions(int argc, const char* const* argv);

// The signed 32-bit decimal conversion of the numeric options: leading blanks, then an optional
// sign, then at least one digit; the digits end at the first non-digit. Nothing when there is no
// leading number or the value lies outside the signed 32-bit range.
std::optional<std::int32_t> convertSigned32(std::string_view text);

// The option error of the parsed record, as the full line for standard error ("sink: ...\n"), or
// nothing when the options are usable. Checked in this order: a rejected numeric value, the audio
// output, the profile, the required shared endpoint, and (shared mode only) the profile that the
// shared mode needs.
std::optional<std::string> sinkOptionError(const SinkOptions& options);

// What the Program Thru shared mode receives, in the order the entry fills it.
struct ProgramThruConfig {
  std::string endpoint;
  std::string sharedEndpoint;
  std::string name;
  std::string consumerSessionId;
  std::string windowTitle;
  std::string summaryPath;
  bool required = false;
  bool windowVisible = true;  // neither --headless nor --headless-playback
  bool useWasapi = true;      // audio output "wasapi"
};

ProgramThruConfig makeProgramThruConfig(const SinkOptions& options);

}  // namespace media_poc
