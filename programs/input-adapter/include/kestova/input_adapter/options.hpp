#pragma once
// The command line of talovin2-input-poc: the option record, the parser and the usage text.
//
// The program reads nothing but its command line. `parseCommandLine` fills `InputAdapterOptions`
// or throws the exception whose text the program prints after "Input Adapter error: " (exit 1):
// std::invalid_argument or std::out_of_range for option errors, std::filesystem::filesystem_error
// when --output cannot be made absolute. Nothing is printed by the parser; `--help` / `-h` is an
// outcome handed back, so the caller prints the usage and ends with 0.
//
// Values never wrap or truncate silently: a minus sign where a number is unsigned, a 32-bit field
// above 0xFFFFFFFF and a non-finite offset or tone are errors with the option's message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/common/frame_rate.hpp"
#include "kestova/platform/clock.hpp"

namespace poc {

enum class AudioSourceKind : std::uint32_t {
  rendererPipe = 0,     // the host renderer's final mix over the PCM pipe
  processLoopback = 1,  // the target process's own audio
};

inline constexpr std::u16string_view kDefaultAudioPipeName = u"\\\\.\\pipe\\talovin2-kestova-audio-v1";

struct InputAdapterOptions {
  std::optional<std::uint64_t> hwnd;
  std::optional<std::uint32_t> windowPid;
  std::optional<std::u16string> titleContains;
  std::uint32_t audioPid = 0;  // 0: none
  FrameRate frameRate{60000, 1001};
  bool frameRateAuto = true;
  std::int32_t durationSeconds = 60;
  std::filesystem::path outputDirectory;  // absolute; defaultOutputDirectory() when not given
  bool listWindows = false;
  bool writeWav = true;
  bool markerAnalysis = false;
  std::uint32_t markerX = 0;
  std::uint32_t markerY = 0;
  std::uint32_t markerWidth = 16;
  std::uint32_t markerHeight = 16;
  // Flash detection of the marker rectangle; fixed, not settable from the command line.
  double markerRiseLuma = 180.0;          // luma at or above which the marker counts as a flash
  double markerRearmLuma = 80.0;          // luma at or below which the detector re-arms
  double markerMinRiseIntervalMs = 500.0;  // least spacing of two detected flashes
  double expectedToneHz = 0.0;    // 0: none
  double isolationProbeHz = 0.0;  // 0: none
  double externalToneHz = 0.0;    // 0: none
  double externalToneLevelDbfs = -12.0;
  AudioSourceKind audioSource = AudioSourceKind::rendererPipe;
  std::u16string audioPipeName{kDefaultAudioPipeName};
  std::optional<double> audioTimelineOffsetMs;
  bool inputAdapter = false;
  std::string endpoint;               // UTF-8
  std::string programSharedEndpoint;  // UTF-8
  std::uint32_t programSharedConsumerPid = 0;  // 0: none
  bool programSharedRequired = false;
  std::u16string stopEventName;
};

// The audio timeline offset the audio paths apply: the given value, else 68 ms for the renderer
// pipe (its known latency) and 0 for process loopback.
double effectiveAudioTimelineOffsetMs(const InputAdapterOptions& options);

struct ParsedCommandLine {
  // --help or -h was reached: print the usage and end with 0. `options` is then incomplete.
  bool helpRequested = false;
  InputAdapterOptions options;
};

// Parses the argument vector; argv[0] (the program) is skipped. Options are exact, case-sensitive
// words; a repeated option overwrites the earlier value. The scan stops at --help / -h, so an
// error in an earlier argument wins over the help. The cross-checks run after the scan, in a fixed
// order; the first failure is thrown.
ParsedCommandLine parseCommandLine(std::span<const std::u16string> argv);
ParsedCommandLine parseCommandLine(int argc, const char16_t* const* argv);

// The program's arguments, decoded from UTF-8 with U+FFFD for every invalid sequence.
std::vector<std::u16string> decodeCommandLine(int argc, const char* const* argv);

// The unsigned number of an option value: automatic base ("0x"/"0X" hexadecimal, a leading "0"
// octal, else decimal). No digits: "invalid stoull argument"; beyond 64 bits: "stoull argument out
// of range"; a minus sign or characters after the number: "invalid integer: " + the value.
std::uint64_t parseUnsignedOption(std::u16string_view value);

// The argument after argv[index], advancing index to it; when there is none,
// std::invalid_argument "missing option value after " + the option name.
const std::u16string& requireOptionValue(std::span<const std::u16string> argv, std::size_t& index,
                                         std::u16string_view option);

// "59.94", "60000/1001" -> 60000/1001; "60", "60/1" -> 60/1; "24", "24/1" -> 24/1; otherwise
// "N/D" with 32-bit decimal terms, kept unreduced, whose rate is 24 exactly or within 59..60.1.
FrameRate parseFrameRate(std::string_view text);

// The working directory joined with "results" and the local time as "YYYYMMDD-HHMMSS".
std::filesystem::path defaultOutputDirectory();
std::string outputDirectoryName(const kestova::platform::LocalTime& time);

// The full path of the running executable; HResultError "GetModuleFileNameW" when it cannot be
// read.
std::filesystem::path executablePath();

// The usage text, every line ended by a line feed.
std::string_view usageText();
void printUsage(std::ostream& out);
void printUsage();  // to standard output

// The standard conversions with the standard exception texts, independent of the library's own
// texts: no digits gives std::invalid_argument "invalid <name> argument", a value beyond the type
// gives std::out_of_range "<name> argument out of range". Leading blanks and a sign are accepted;
// `consumed`, when given, receives the number of bytes read. Numbers are read in the "C" locale.
std::uint64_t parseStoull(std::string_view text, std::size_t* consumed, int base);
std::int32_t parseStoi(std::string_view text);  // base 10
double parseStod(std::string_view text);
// 32-bit unsigned, base 10; any minus sign is out of range (never a wrapped value).
std::uint32_t parseStoul32(std::string_view text);

}  // namespace poc
