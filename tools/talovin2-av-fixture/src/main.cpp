// talovin2-av-fixture (stand-in): the tone program that a measurement run starts beside itself to
// check audio isolation, and that tests start as a process whose sound a capture should (or
// should not) hear.
//
//   talovin2-av-fixture --audio-only --tone-hz F --level-dbfs L --duration S
//
// It plays a sine of F Hz (0 < F < 24000) whose peak is L dBFS (L <= 0) for S seconds (0 < S <=
// 86400) through the sound server (PULSE_SERVER when set), as one stream of 48 kHz stereo S16
// carrying its own process id, then exits 0. Without a server, or when the server goes away
// while it plays, it stays alive silently until S seconds have passed since its start, so a
// caller that checks whether it still runs sees the same either way. `--audio-only` is accepted
// and changes nothing (the stand-in has no picture). Options may come in any order; the last of
// a repeated option wins.
//
// Environment:
//   TALOVIN2_AV_FIXTURE_LOG  a file to which it appends one line per start, before anything else:
//                            "<pid>\t<working directory>\t<arguments after the program name,
//                            separated by single spaces>". Each line is one append, so several
//                            fixtures may share a file.
//
// Exit codes: 0 after the duration; 1 when the log cannot be written; 2 for a bad option
// (a message on standard error).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/platform/audio_playback.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/file_io.hpp"
#include "kestova/platform/process.hpp"

namespace platform = kestova::platform;

namespace {

constexpr char kLogVariable[] = "TALOVIN2_AV_FIXTURE_LOG";
constexpr std::uint32_t kSampleRate = 48000;
constexpr std::uint32_t kFramesPerBlock = 480;  // 10 ms
constexpr double kPi = 3.14159265358979323846;

struct FixtureOptions {
  double toneHz = 1000.0;
  double levelDbfs = -12.0;
  double durationSeconds = 0.0;
};

// A whole finite number in "C" notation, nothing after it.
std::optional<double> parseNumber(const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<FixtureOptions> parseOptions(const std::vector<std::string>& arguments,
                                           std::string& error) {
  FixtureOptions options;
  bool durationGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--audio-only") {
      continue;
    }
    if (name != "--tone-hz" && name != "--level-dbfs" && name != "--duration") {
      error = "unknown option: " + name;
      return std::nullopt;
    }
    if (i + 1 >= arguments.size()) {
      error = "missing value after " + name;
      return std::nullopt;
    }
    const std::optional<double> value = parseNumber(arguments[++i]);
    if (name == "--tone-hz") {
      if (!value || !(*value > 0.0 && *value < kSampleRate / 2.0)) {
        error = "--tone-hz must be above 0 and below 24000";
        return std::nullopt;
      }
      options.toneHz = *value;
    } else if (name == "--level-dbfs") {
      if (!value || *value > 0.0) {
        error = "--level-dbfs must be a number of 0 or less";
        return std::nullopt;
      }
      options.levelDbfs = *value;
    } else {
      if (!value || !(*value > 0.0 && *value <= 86400.0)) {
        error = "--duration must be above 0 and at most 86400 seconds";
        return std::nullopt;
      }
      options.durationSeconds = *value;
      durationGiven = true;
    }
  }
  if (!durationGiven) {
    error = "--duration is required";
    return std::nullopt;
  }
  return options;
}

bool appendStartRecord(const std::string& logPath, const std::vector<std::string>& arguments) {
  std::error_code ignored;
  std::string line = std::to_string(platform::currentProcessId()) + "\t" +
                     std::filesystem::current_path(ignored).string() + "\t";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    line += (i == 0 ? "" : " ") + arguments[i];
  }
  line += '\n';
  return platform::appendToFile(logPath, line);
}

// Plays the tone until `frames` frames have been taken by the server. False when the server
// cannot be reached or went away.
bool playTone(const FixtureOptions& options, std::uint64_t frames) {
  platform::AudioPlaybackOptions playbackOptions;
  playbackOptions.applicationName = "talovin2-av-fixture";
  playbackOptions.streamName = "isolation tone";
  playbackOptions.sampleRate = kSampleRate;
  playbackOptions.channels = 2;
  // A quarter of a second ahead of the sink: a late writer on a loaded machine leaves no gaps.
  playbackOptions.bufferMs = 250;
  std::optional<platform::AudioPlayback> playback =
      platform::AudioPlayback::open(playbackOptions, nullptr);
  if (!playback) {
    return false;
  }
  const double amplitude = 32767.0 * std::pow(10.0, options.levelDbfs / 20.0);
  const double step = 2.0 * kPi * options.toneHz / kSampleRate;
  std::vector<std::int16_t> block(kFramesPerBlock * 2);
  std::uint64_t written = 0;
  while (written < frames) {
    const std::uint64_t count = std::min<std::uint64_t>(kFramesPerBlock, frames - written);
    for (std::uint64_t i = 0; i < count; ++i) {
      // The phase from the frame number itself, so it never drifts over a long tone.
      const double phase = std::fmod(static_cast<double>(written + i) * step, 2.0 * kPi);
      const auto sample = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
      block[2 * i] = sample;
      block[2 * i + 1] = sample;
    }
    if (!playback->write(std::span<const std::int16_t>(block.data(), count * 2))) {
      return false;
    }
    written += count;
  }
  return playback->drain();
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t startNs = platform::nowNs();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const std::optional<std::string> log = platform::environmentVariable(kLogVariable);
      log && !log->empty() && !appendStartRecord(*log, arguments)) {
    std::fprintf(stderr, "talovin2-av-fixture: cannot append to %s\n", log->c_str());
    return 1;
  }
  std::string error;
  const std::optional<FixtureOptions> options = parseOptions(arguments, error);
  if (!options) {
    std::fprintf(stderr, "talovin2-av-fixture: %s\n", error.c_str());
    return 2;
  }
  const std::uint64_t frames =
      static_cast<std::uint64_t>(std::llround(options->durationSeconds * kSampleRate));
  playTone(*options, frames);
  // Without sound (no server, or one lost midway) it still lasts the whole duration.
  platform::sleepUntilNs(startNs +
                         static_cast<std::int64_t>(std::llround(options->durationSeconds * 1e9)));
  return 0;
}
