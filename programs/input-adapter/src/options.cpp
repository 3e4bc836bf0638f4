/*
 * Turns the command line into a checked set of options, and supplies the usage text and default
 * paths that go with it. Arguments arrive as UTF-16, either directly or through decodeCommandLine,
 * and one loop in parseCommandLine matches them by exact name. Numbers pass through small wrappers
 * around the C conversions, which report bad text and range errors as exceptions. Rules that span
 * several options are tested only after the loop, so the order of options does not matter to them.
 * The default output directory is filled in last, once those checks have passed.
 */
#include "kestova/input_adapter/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "kestova/common/hresult.hpp"
#include "kestova/common/text.hpp"
#include "kestova/platform/process.hpp"

namespace poc {

namespace {

// Blanks that the C library's conversions skip before a number (the "C" locale's isspace).
bool isCBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether the number that a C conversion would read starts with a minus sign.
bool hasMinusSign(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isCBlank(text[i])) {
    ++i;
  }
  // The size test comes first because empty or all-blank text leaves i at the end of the view.
  return i < text.size() && text[i] == '-';
}

[[noreturn]] void throwInvalid(const char* name) {
  throw std::invalid_argument(std::string("invalid ") + name + " argument");
}

[[noreturn]] void throwOutOfRange(const char* name) {
  throw std::out_of_range(std::string(name) + " argument out of range");
}

std::string messageText(std::u16string_view text) { return toUtf8Lenient(text); }

// A 32-bit field: the option's number, and the same error as trailing text when it does not fit.
std::uint32_t parseUnsignedOption32(std::u16string_view value) {
  // Signs and trailing text are already refused by this call, so only the size is left to check:
  // 4294967295 passes and 4294967296 does not.
  const std::uint64_t number = parseUnsignedOption(value);
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("invalid integer: " + messageText(value));
  }
  return static_cast<std::uint32_t>(number);
}

double parseDoubleOption(std::u16string_view value) { return parseStod(messageText(value)); }

std::filesystem::path absoluteOutputDirectory(std::u16string_view value) {
  const std::filesystem::path given(toUtf8(value));
  std::error_code error;
  // A relative path is resolved against the current directory at parse time, so a later change of
  // directory does not move the output.
  std::filesystem::path full = std::filesystem::absolute(given, error);
  if (error) {
    throw std::filesystem::filesystem_error("absolute", given, error);
  }
  // Works on the text alone, so "a/../b" becomes "b" without looking at the disk or following
  // links.
  return full.lexically_normal();
}

void require(bool condition, const char* message) {
  if (!condition) {
    throw std::invalid_argument(message);
  }
}

// Zero passes and 24000 itself does not.
bool isToneFrequencyValid(double hz) {
  // Written so that NaN fails too.
  return 0.0 <= hz && hz < 24000.0;
}

// The first rule that fails throws, so the order here decides which message the user sees when
// several options are wrong.
void checkOptions(const InputAdapterOptions& o) {
  // Compared in int: "unsigned after subtracting 5" would overflow for the lowest int.
  require(!(o.durationSeconds < 5 || o.durationSeconds > 3600),
          "--duration must be between 5 and 3600 seconds");
  // Listing windows needs no target, but the duration, tone and audio rules still apply to it.
  require(o.hwnd.has_value() || o.titleContains.has_value() || o.listWindows,
          "--hwnd or --title-contains is required");
  require(isToneFrequencyValid(o.expectedToneHz) && isToneFrequencyValid(o.isolationProbeHz) &&
              isToneFrequencyValid(o.externalToneHz),
          "tone frequency must be below 24 kHz");
  // A NaN offset would turn every audio time into garbage; it fails like an offset out of range.
  require(!o.audioTimelineOffsetMs.has_value() ||
              (std::isfinite(*o.audioTimelineOffsetMs) && std::fabs(*o.audioTimelineOffsetMs) <= 500.0),
          "--audio-timeline-offset-ms must be between -500 and 500");
  // Zero stands for "no PID", so giving --audio-pid 0 fails just like leaving it out.
  require(!(o.audioSource == AudioSourceKind::processLoopback && o.audioPid == 0),
          "--audio-pid is required for --audio-source process-loopback");
  // Without the adapter, a leftover Program shared option is an error instead of being ignored,
  // and the adapter rules below are skipped.
  if (!o.inputAdapter) {
    require(o.programSharedEndpoint.empty() && o.programSharedConsumerPid == 0 &&
                !o.programSharedRequired,
            "Program shared options require --input-adapter");
    return;
  }
  require(!o.endpoint.empty(), "--endpoint is required with --input-adapter");
  require(o.audioSource == AudioSourceKind::rendererPipe,
          "Input Adapter requires renderer final-mix PCM");
  // The auto flag is tested on its own, so an automatic rate is refused whatever value frameRate
  // holds.
  require(!o.frameRateAuto && o.frameRate == FrameRate{24, 1},
          "KESTOVA Input Adapter requires --fps 24/1");
  // Compares two "not given" answers: both true or both false passes. An endpoint with PID 0 gives
  // false == true and fails.
  require(o.programSharedEndpoint.empty() == (o.programSharedConsumerPid == 0),
          "--program-shared-endpoint and --program-shared-consumer-pid must be supplied together");
  require(!o.programSharedRequired || !o.programSharedEndpoint.empty(),
          "--program-shared-required needs --program-shared-endpoint");
}

// The defaults printed here are plain text, not taken from the code. The 68 must be kept in step
// with effectiveAudioTimelineOffsetMs.
constexpr std::string_view kUsage =
    "TALOVIN2 Fullscreen -> KESTOVA Input Adapter\n"
    "\n"
    "Usage:\n"
    "  talovin2-input-poc --hwnd 0x12345 [options]\n"
    "  talovin2-input-poc --title-contains \"Fullscreen\" [options]\n"
    "  talovin2-input-poc --list-windows\n"
    "\n"
    "Required target:\n"
    "  --hwnd VALUE             Fullscreen HWND (hex or decimal)\n"
    "  --title-contains TEXT    unique Fullscreen title selector\n"
    "  --window-pid PID         optional window-owner filter\n"
    "  --audio-source renderer-pipe|process-loopback\n"
    "                            default: renderer-pipe\n"
    "  --audio-pipe-name NAME   default: \\\\.\\pipe\\talovin2-kestova-audio-v1\n"
    "  --audio-timeline-offset-ms MS\n"
    "                            canonical audio alignment; renderer default: 68\n"
    "  --audio-pid PID          required only for process-loopback;\n"
    "                            optional load-sampling PID for renderer-pipe\n"
    "\n"
    "Measurement:\n"
    "  --fps auto|60000/1001|60/1   default: auto from target display\n"
    "                            24/1 is reserved for --input-adapter\n"
    "  --duration SECONDS           default: 60\n"
    "  --output DIRECTORY           default: results/<timestamp>\n"
    "  --no-wav                     do not write captured audio.wav\n"
    "  --marker-analysis            detect white flash + audio rise\n"
    "  --marker-x PIXELS            marker sample left edge; default: 0\n"
    "  --marker-y PIXELS            marker sample top edge; default: 0\n"
    "  --marker-width PIXELS        marker sample width; default: 16\n"
    "  --marker-height PIXELS       marker sample height; default: 16\n"
    "  --expected-tone-hz HZ        target renderer marker tone\n"
    "  --isolation-probe-hz HZ      analyze an externally managed silent probe\n"
    "  --external-tone-hz HZ        spawn out-of-process isolation tone\n"
    "  --external-tone-level-dbfs DB default: -12\n"
    "\n"
    "Input Adapter:\n"
    "  --input-adapter          publish captured A/V to KESTOVA Core\n"
    "  --endpoint NAME         Core input endpoint; required with --input-adapter\n"
    "  --program-shared-endpoint NAME\n"
    "                          D3D11 Program shared endpoint for ultra-low-latency\n"
    "  --program-shared-consumer-pid PID\n"
    "                          authorized hidden Program Consumer process\n"
    "  --program-shared-required\n"
    "                          fail if the shared texture path is unavailable\n"
    "  --stop-event NAME       optional inherited RODIZ stop event\n";

}  // namespace

// Base 0 lets the prefix choose: 0x for hex, a leading 0 for octal, otherwise decimal. The
// consumed count includes leading blanks and is written only on success, so callers can compare it
// with the text size to find trailing characters.
std::uint64_t parseStoull(std::string_view text, std::size_t* consumed, int base) {
  // A string_view need not end in a null character, which the C conversion requires.
  const std::string copy(text);
  char* end = nullptr;
  // A successful conversion leaves errno alone, so an old ERANGE would otherwise be taken for a
  // new one.
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, base);
  // An unmoved end pointer means that no digits were found, as with empty text or "abc".
  if (end == copy.c_str()) {
    throwInvalid("stoull");
  }
  if (errno == ERANGE) {
    throwOutOfRange("stoull");
  }
  if (consumed != nullptr) {
    *consumed = static_cast<std::size_t>(end - copy.c_str());
  }
  return value;
}

// Decimal only, with a sign allowed. Reading stops at the first character that is not part of the
// number, and what follows is not examined.
std::int32_t parseStoi(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(copy.c_str(), &end, 10);
  if (end == copy.c_str()) {
    throwInvalid("stoi");
  }
  // long is 64-bit here: the int range needs its own check.
  if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throwOutOfRange("stoi");
  }
  return static_cast<std::int32_t>(value);
}

// The conversion also accepts "nan" and "inf" without an error, so callers that need a finite
// value must test for it, as checkOptions does for the audio offset. The decimal point follows the
// current C locale.
double parseStod(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str()) {
    throwInvalid("stod");
  }
  if (errno == ERANGE) {
    throwOutOfRange("stod");
  }
  return value;
}

// Reads one term of a frame rate. The value is converted in the wider type first, so 4294967296 is
// seen as too large instead of being cut to 0.
std::uint32_t parseStoul32(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, 10);
  if (end == copy.c_str()) {
    throwInvalid("stoul");
  }
  // The C conversion negates "-1" into a huge value; a rate term is never negative.
  if (errno == ERANGE || hasMinusSign(copy) || value > std::numeric_limits<std::uint32_t>::max()) {
    throwOutOfRange("stoul");
  }
  return static_cast<std::uint32_t>(value);
}

double effectiveAudioTimelineOffsetMs(const InputAdapterOptions& options) {
  // An explicit value wins even when it is 0, which is why the option is stored as an optional and
  // not compared with zero.
  if (options.audioTimelineOffsetMs.has_value()) {
    return *options.audioTimelineOffsetMs;
  }
  return options.audioSource == AudioSourceKind::rendererPipe ? 68.0 : 0.0;
}

// Accepts hex, octal and decimal: "0x12345" gives 74565 and "010" gives 8. The whole text must be
// used up, so "12abc" is refused, and so is a trailing blank.
std::uint64_t parseUnsignedOption(std::u16string_view value) {
  const std::string text = messageText(value);
  std::size_t consumed = 0;
  const std::uint64_t number = parseStoull(text, &consumed, 0);
  // The C conversion turns "-1" into 18446744073709551615: a negative value is refused instead.
  if (consumed != text.size() || hasMinusSign(text)) {
    throw std::invalid_argument("invalid integer: " + text);
  }
  return number;
}

// Moves the caller's index onto the value, so the loop's own increment then steps past it. The
// next argument is taken whatever it looks like, even if it starts with dashes. The returned
// reference points into argv and lives only as long as those strings.
const std::u16string& requireOptionValue(std::span<const std::u16string> argv, std::size_t& index,
                                         std::u16string_view option) {
  if (index + 1 >= argv.size()) {
    throw std::invalid_argument("missing option value after " + messageText(option));
  }
  ++index;
  return argv[index];
}

// Common spellings map straight to exact fractions, so "59.94" becomes 60000/1001 and not a
// rounded decimal. Other fractions are parsed and then judged by their value.
FrameRate parseFrameRate(std::string_view text) {
  if (text == "59.94" || text == "60000/1001") {
    return {60000, 1001};
  }
  if (text == "60" || text == "60/1") {
    return {60, 1};
  }
  if (text == "24" || text == "24/1") {
    return {24, 1};
  }
  const auto slash = text.find('/');
  // The accepted short forms were handled above, so a bare number such as "30" ends here.
  if (slash == std::string_view::npos) {
    throw std::invalid_argument("frame rate must be 60000/1001 or 60/1");
  }
  const FrameRate rate{parseStoul32(text.substr(0, slash)), parseStoul32(text.substr(slash + 1))};
  // Must come before the conversion to double, which needs a nonzero denominator.
  if (rate.numerator == 0 || rate.denominator == 0) {
    throw std::invalid_argument("invalid frame rate");
  }
  const double value = frameRateToDouble(rate);
  // 24 must match exactly, so 24000/1001, about 23.976, is refused, while the upper family has a
  // tolerance from 59.0 to 60.1. The negated form refuses NaN too.
  if (!(value == 24.0 || (value >= 59.0 && value <= 60.1))) {
    throw std::invalid_argument("Input Adapter accepts 24/1 or the 59.94/60 cadence family");
  }
  return rate;
}

// Starts at index 1 because the first entry is the program name. When an option with a value is
// repeated, the last one wins; the on/off switches can only be set, not cleared. The first bad
// argument ends parsing with an exception.
ParsedCommandLine parseCommandLine(std::span<const std::u16string> argv) {
  ParsedCommandLine parsed;
  InputAdapterOptions& o = parsed.options;
  bool outputGiven = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::u16string_view arg = argv[i];
    // Captures i by reference, so each call consumes one argument. The view in arg was taken
    // before that and still names the option when the value is missing.
    const auto value = [&]() -> const std::u16string& { return requireOptionValue(argv, i, arg); };
    if (arg == u"--hwnd") {
      o.hwnd = parseUnsignedOption(value());
    } else if (arg == u"--window-pid") {
      o.windowPid = parseUnsignedOption32(value());
    } else if (arg == u"--title-contains") {
      o.titleContains = value();
    } else if (arg == u"--audio-pid") {
      o.audioPid = parseUnsignedOption32(value());
    } else if (arg == u"--audio-source") {
      // Held in a variable because a second call to value() would consume another argument.
      const std::u16string& kind = value();
      if (kind == u"renderer-pipe") {
        o.audioSource = AudioSourceKind::rendererPipe;
      } else if (kind == u"process-loopback") {
        o.audioSource = AudioSourceKind::processLoopback;
      } else {
        throw std::invalid_argument("--audio-source must be renderer-pipe or process-loopback");
      }
    } else if (arg == u"--audio-pipe-name") {
      o.audioPipeName = value();
    } else if (arg == u"--audio-timeline-offset-ms") {
      o.audioTimelineOffsetMs = parseDoubleOption(value());
    } else if (arg == u"--fps") {
      const std::u16string& rate = value();
      if (rate == u"auto") {
        // frameRate keeps its earlier value here, so readers must look at the flag first.
        o.frameRateAuto = true;
      } else {
        o.frameRate = parseFrameRate(toUtf8(rate));
        o.frameRateAuto = false;
      }
    } else if (arg == u"--duration") {
      o.durationSeconds = parseStoi(messageText(value()));
    } else if (arg == u"--output") {
      o.outputDirectory = absoluteOutputDirectory(value());
      outputGiven = true;
    } else if (arg == u"--no-wav") {
      o.writeWav = false;
    } else if (arg == u"--marker-analysis") {
      o.markerAnalysis = true;
    } else if (arg == u"--marker-x") {
      o.markerX = parseUnsignedOption32(value());
    } else if (arg == u"--marker-y") {
      o.markerY = parseUnsignedOption32(value());
    } else if (arg == u"--marker-width") {
      o.markerWidth = parseUnsignedOption32(value());
    } else if (arg == u"--marker-height") {
      o.markerHeight = parseUnsignedOption32(value());
    } else if (arg == u"--expected-tone-hz") {
      o.expectedToneHz = parseDoubleOption(value());
    } else if (arg == u"--isolation-probe-hz") {
      o.isolationProbeHz = parseDoubleOption(value());
    } else if (arg == u"--external-tone-hz") {
      o.externalToneHz = parseDoubleOption(value());
    } else if (arg == u"--external-tone-level-dbfs") {
      o.externalToneLevelDbfs = parseDoubleOption(value());
    } else if (arg == u"--input-adapter") {
      o.inputAdapter = true;
    } else if (arg == u"--endpoint") {
      o.endpoint = toUtf8(value());
    } else if (arg == u"--program-shared-endpoint") {
      o.programSharedEndpoint = toUtf8(value());
    } else if (arg == u"--program-shared-consumer-pid") {
      o.programSharedConsumerPid = parseUnsignedOption32(value());
    } else if (arg == u"--program-shared-required") {
      o.programSharedRequired = true;
    } else if (arg == u"--stop-event") {
      o.stopEventName = value();
    } else if (arg == u"--list-windows") {
      o.listWindows = true;
    } else if (arg == u"--help" || arg == u"-h") {
      // Returns before the cross-option checks, so --help works without a target window. Arguments
      // after it are not read, but a bad one before it has already thrown.
      parsed.helpRequested = true;
      return parsed;
    } else {
      throw std::invalid_argument("unknown option: " + messageText(arg));
    }
  }
  checkOptions(o);
  // A separate flag records whether --output was seen, so the clock and current directory are
  // consulted only when no directory was given.
  if (!outputGiven) {
    o.outputDirectory = defaultOutputDirectory();
  }
  return parsed;
}

ParsedCommandLine parseCommandLine(int argc, const char16_t* const* argv) {
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) {
    // A null entry becomes an empty string so that later arguments keep their positions.
    arguments.emplace_back(argv[i] != nullptr ? argv[i] : u"");
  }
  return parseCommandLine(std::span<const std::u16string>(arguments));
}

// Produces the UTF-16 list that the span overload of parseCommandLine takes, with the program name
// still in first place.
std::vector<std::u16string> decodeCommandLine(int argc, const char* const* argv) {
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(toUtf16Lenient(argv[i] != nullptr ? argv[i] : ""));
  }
  return arguments;
}

// Fields are padded with zeros, so 7 March 2024 at 09:05:02 gives "20240307-090502" and names sort
// by time. Two calls within the same second give the same name.
std::string outputDirectoryName(const kestova::platform::LocalTime& time) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
  return buffer;
}

// Only builds the path; no directory is created here.
std::filesystem::path defaultOutputDirectory() {
  return std::filesystem::current_path() / "results" /
         outputDirectoryName(kestova::platform::localNow());
}

std::filesystem::path executablePath() {
  std::uint32_t error = 0;
  std::string path = kestova::platform::selfExecutablePath(error);
  // An empty path signals failure, and error then carries the platform's code into the exception.
  if (path.empty()) {
    throwLastError(false, "GetModuleFileNameW", error);
  }
  return path;
}

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view usageText() { return kUsage; }

void printUsage(std::ostream& out) { out << kUsage; }

void printUsage() {
  printUsage(std::cout);
  // Pushes the text out now instead of leaving it in the stream buffer.
  std::cout.flush();
}

}  // namespace poc
