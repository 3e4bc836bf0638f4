#pragma once
// Tones for tests of audio capture: a raw S16LE 48 kHz stereo sine file that `pacat` plays
// through a test's own sound server, and the level of one frequency in captured samples.
// Header-only; starts nothing by itself.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "kestova/platform/process.hpp"

namespace kestova::testing {

// Writes `seconds` of a sine of `hz` at `levelDbfs` peak (both channels) to `path`.
inline bool writeToneFile(const std::string& path, double hz, double levelDbfs, double seconds) {
  const double amplitude = 32767.0 * std::pow(10.0, levelDbfs / 20.0);
  const auto frames = static_cast<std::size_t>(seconds * 48000.0);
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double value = amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / 48000.0);
    samples[2 * i] = samples[2 * i + 1] = static_cast<std::int16_t>(std::lround(value));
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
  return static_cast<bool>(file.flush());
}

// The `pacat` command line that plays such a file, with a short buffer so that the sound starts
// soon after the player.
inline std::vector<std::string> pacatArguments(const std::string& path) {
  return {"--playback",
          "--raw",
          "--format=s16le",
          "--rate=48000",
          "--channels=2",
          "--latency-msec=50",
          "--client-name=kestova-test-tone",
          path};
}

// The same as one line of shell.
inline std::string pacatCommand(const std::string& path) {
  std::string command = "/usr/bin/pacat";
  for (const std::string& argument : pacatArguments(path)) {
    command += " '" + argument + "'";
  }
  return command;
}

// Starts `executable` with `arguments`, PULSE_SERVER set to `server`, output discarded.
inline std::optional<platform::Process> startAudioChild(const std::string& server,
                                                        std::string executable,
                                                        std::vector<std::string> arguments) {
  platform::ProcessOptions options;
  options.executable = std::move(executable);
  options.arguments = std::move(arguments);
  options.standardInput = platform::ChildStdio::null();
  options.standardOutput = platform::ChildStdio::null();
  options.standardError = platform::ChildStdio::null();
  options.environment = {{"PULSE_SERVER", server}};
  options.killWithParent = true;
  platform::StartError error;
  return platform::Process::start(options, nullptr, &error);
}

// The peak level (dBFS) of the `hz` component of the left channel of interleaved stereo
// samples, by a single-bin transform over whole samples; minus infinity for no samples.
inline double toneLevelDbfs(const std::vector<std::int16_t>& samples, double hz) {
  const std::size_t frames = samples.size() / 2;
  if (frames == 0) {
    return -INFINITY;
  }
  double re = 0.0;
  double im = 0.0;
  const double step = 2.0 * std::numbers::pi * hz / 48000.0;
  for (std::size_t i = 0; i < frames; ++i) {
    re += samples[2 * i] * std::cos(step * double(i));
    im -= samples[2 * i] * std::sin(step * double(i));
  }
  const double amplitude = 2.0 * std::hypot(re, im) / double(frames);
  return 20.0 * std::log10(std::max(amplitude, 1e-9) / 32767.0);
}

// The level (dBFS) of the `hz` component of the left channel in each whole block of 480 frames
// (10 ms) of interleaved stereo samples, in order. A block is whole when no two frames in a row
// are silent in both channels: a player or a capture that a loaded machine holds back leaves
// holes of silence in a sound, and those tell nothing of its level. The level of what was
// delivered whole is what lateness cannot change.
inline std::vector<double> wholeBlockToneLevels(const std::vector<std::int16_t>& samples,
                                                double hz) {
  constexpr std::size_t kBlockSamples = 480 * 2;
  std::vector<double> levels;
  for (std::size_t start = 0; start + kBlockSamples <= samples.size(); start += kBlockSamples) {
    bool whole = true;
    for (std::size_t i = start + 2; i < start + kBlockSamples && whole; i += 2) {
      whole = samples[i - 2] != 0 || samples[i - 1] != 0 || samples[i] != 0 || samples[i + 1] != 0;
    }
    if (whole) {
      levels.push_back(
          toneLevelDbfs(std::vector<std::int16_t>(
                            samples.begin() + static_cast<std::ptrdiff_t>(start),
                            samples.begin() + static_cast<std::ptrdiff_t>(start + kBlockSamples)),
                        hz));
    }
  }
  return levels;
}

// The middle value of `values` (the upper one of the two middle values of an even count); minus
// infinity for none.
inline double medianOf(std::vector<double> values) {
  if (values.empty()) {
    return -INFINITY;
  }
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace kestova::testing
