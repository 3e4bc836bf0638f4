// Parses arbitrary argument vectors as the program receives them.
//
// Input: the arguments after the program name, separated by NUL bytes, as raw bytes that are
// decoded the way the program decodes its argv (UTF-8, U+FFFD for invalid sequences). Every input
// must end in one of three ways: options that satisfy every cross-check, the help outcome, or an
// exception carrying one of the documented messages. Anything else (another exception type or
// text, a crash, an accepted value that a check should have refused) is a fault.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/common/text.hpp"
#include "kestova/input_adapter/options.hpp"

namespace {

constexpr std::string_view kExactMessages[] = {
    "invalid stoull argument",
    "stoull argument out of range",
    "invalid stoi argument",
    "stoi argument out of range",
    "invalid stod argument",
    "stod argument out of range",
    "invalid stoul argument",
    "stoul argument out of range",
    "--audio-source must be renderer-pipe or process-loopback",
    "frame rate must be 60000/1001 or 60/1",
    "invalid frame rate",
    "Input Adapter accepts 24/1 or the 59.94/60 cadence family",
    "--duration must be between 5 and 3600 seconds",
    "--hwnd or --title-contains is required",
    "tone frequency must be below 24 kHz",
    "--audio-timeline-offset-ms must be between -500 and 500",
    "--audio-pid is required for --audio-source process-loopback",
    "Program shared options require --input-adapter",
    "--endpoint is required with --input-adapter",
    "Input Adapter requires renderer final-mix PCM",
    "KESTOVA Input Adapter requires --fps 24/1",
    "--program-shared-endpoint and --program-shared-consumer-pid must be supplied together",
    "--program-shared-required needs --program-shared-endpoint",
};

constexpr std::string_view kMessagePrefixes[] = {
    "invalid integer: ",
    "unknown option: ",
    "missing option value after --",
};

bool isDocumented(std::string_view message) {
  for (const auto exact : kExactMessages) {
    if (message == exact) {
      return true;
    }
  }
  for (const auto prefix : kMessagePrefixes) {
    if (message.substr(0, prefix.size()) == prefix) {
      return true;
    }
  }
  return false;
}

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "command line fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) {
    fault("accepted options break a check", what);
  }
}

bool validTone(double hz) { return 0.0 <= hz && hz < 24000.0; }

void checkAccepted(const poc::InputAdapterOptions& o) {
  check(o.durationSeconds >= 5 && o.durationSeconds <= 3600, "duration");
  check(o.hwnd.has_value() || o.titleContains.has_value() || o.listWindows, "target");
  check(validTone(o.expectedToneHz) && validTone(o.isolationProbeHz) &&
            validTone(o.externalToneHz),
        "tone");
  check(!o.audioTimelineOffsetMs.has_value() ||
            (std::isfinite(*o.audioTimelineOffsetMs) && std::fabs(*o.audioTimelineOffsetMs) <= 500),
        "offset");
  check(o.audioSource != poc::AudioSourceKind::processLoopback || o.audioPid != 0, "loopback");
  check(o.frameRate.numerator != 0 && o.frameRate.denominator != 0, "frame rate");
  const double rate = poc::frameRateToDouble(o.frameRate);
  check(rate == 24.0 || (rate >= 59.0 && rate <= 60.1), "cadence family");
  check(o.outputDirectory.is_absolute(), "output folder");
  if (!o.inputAdapter) {
    check(o.programSharedEndpoint.empty() && o.programSharedConsumerPid == 0 &&
              !o.programSharedRequired,
          "shared options");
    return;
  }
  check(!o.endpoint.empty(), "endpoint");
  check(o.audioSource == poc::AudioSourceKind::rendererPipe, "renderer audio");
  check(!o.frameRateAuto && o.frameRate == poc::FrameRate{24, 1}, "24/1");
  check(o.programSharedEndpoint.empty() == (o.programSharedConsumerPid == 0), "shared pair");
  check(!o.programSharedRequired || !o.programSharedEndpoint.empty(), "shared required");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::u16string> argv{u"talovin2-input-poc"};
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    argv.push_back(poc::toUtf16Lenient(bytes.substr(start, end - start)));
    start = end + 1;
  }
  if (size == 0) {
    argv.pop_back();  // no arguments at all
  }
  try {
    const poc::ParsedCommandLine parsed = poc::parseCommandLine(argv);
    if (!parsed.helpRequested) {
      checkAccepted(parsed.options);
    }
  } catch (const std::filesystem::filesystem_error& error) {
    // Only --output can fail this way: a folder that cannot be made absolute.
    if (std::string_view(error.what()).find("absolute") == std::string_view::npos) {
      fault("undocumented filesystem error", error.what());
    }
  } catch (const std::logic_error& error) {
    // std::invalid_argument and std::out_of_range.
    if (!isDocumented(error.what())) {
      fault("undocumented message", error.what());
    }
  } catch (const std::exception& error) {
    fault("unexpected exception", error.what());
  }
  return 0;
}
