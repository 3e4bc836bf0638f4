#pragma once
// The stand-in's command line: which roles run and how each behaves.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon_control.hpp"
#include "sideband_client.hpp"

namespace kestova::host_stand_in {

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Colour&) const = default;
};

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Area&) const = default;
};

// Something the window role does to its main window at a time after start.
struct WindowAction {
  enum class Kind { resize, unmap, map, destroy };
  Kind kind = Kind::resize;
  std::int64_t atNs = 0;  // after start
  int width = 0;          // resize only
  int height = 0;
  bool operator==(const WindowAction&) const = default;
};

struct WindowRoleOptions {
  std::string display;  // empty: DISPLAY
  std::string title = "TALOVIN2 Fullscreen";
  int width = 1920;
  int height = 1080;
  int x = 0;
  int y = 0;
  bool hidden = false;
  // Pictures per second as numerator / denominator.
  std::uint32_t rateNumerator = 24;
  std::uint32_t rateDenominator = 1;
  enum class Picture { pattern, solid, still };
  Picture picture = Picture::pattern;
  Colour solid;
  // Where the white flash shows at the schedule's flash times (none: the window never flashes).
  std::optional<Area> flashArea;
  std::vector<WindowAction> actions;  // sorted by time
  std::optional<std::string> secondTitle;
  bool transientChild = false;
  std::string logPath;
};

// The times shared by all roles: the window's flashes, the renderer audio's bursts and the window
// actions count from one start.
struct ScheduleOptions {
  std::vector<std::int64_t> flashAtNs;  // sorted, after the start
  std::int64_t flashDurationNs = 100'000'000;
  // When set, the times count from the moment this file exists (looked for at every picture tick
  // and every audio record) instead of from the start, so that whoever runs the stand-in decides
  // when its schedule begins.
  std::string fromPath;
};

// What the renderer PCM writer does to the header of a record on purpose, so that the reader
// must skip it.
enum class CorruptField {
  magic,          // "KAU2"
  version,        // 2
  headerBytes,    // 60
  payloadBytes,   // frameCount x 8 + 8
  sampleRate,     // 44100
  channels,       // 1
  sampleFormat,   // 2
  frameCount,     // 0
};

inline constexpr const char* kDefaultRendererPipe = "\\\\.\\pipe\\talovin2-kestova-audio-v1";

struct RendererPcmOptions {
  std::string pipeName = kDefaultRendererPipe;
  std::uint32_t recordFrames = 480;  // 10 ms at 48 kHz
  bool silence = false;
  double toneHz = 1000.0;
  double levelDbfs = -20.0;  // peak level of the tone
  double burstDbfs = -1.0;   // peak level of the tone while a flash is on
  std::optional<std::uint64_t> recordLimit;  // whole records to write, then the role ends
  std::uint64_t disconnectAfter = 0;         // records per connection; 0: never disconnect
  std::int64_t reconnectDelayNs = 0;
  std::size_t writeSize = 0;  // bytes per write call; 0: a record in one write
  // Faults, keyed by record number (1 = the first whole record the role writes in the run).
  std::map<std::uint64_t, std::uint32_t> garbageBefore;  // bytes before the record
  std::map<std::uint64_t, CorruptField> corruptHeaders;
  std::map<std::uint64_t, std::uint64_t> sequenceSteps;  // sequence = previous + step (wraps)
  std::map<std::uint64_t, std::int64_t> positionGaps;    // samplePosition moves by this too
  std::map<std::uint64_t, std::uint32_t> producerDrops;  // producerDroppedFrames
  std::string logPath;
  std::string summaryPath;
};

struct Options {
  bool help = false;
  bool windowRole = false;
  bool rendererPcmRole = false;
  bool addonControlRole = false;
  bool sidebandRole = false;
  bool serverAudioRole = false;  // the tone and bursts through the sound server
  WindowRoleOptions window;
  RendererPcmOptions rendererPcm;
  AddonControlOptions addonControl;
  SidebandClientOptions sideband;
  ScheduleOptions schedule;
  std::optional<std::int64_t> durationNs;  // the program ends after this long
};

// The option text of a corrupt header field ("sample-rate"), and back.
const char* corruptFieldName(CorruptField field);
std::optional<CorruptField> corruptFieldFromName(std::string_view name);

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is good
};

// Parses the arguments after the program name. Without any role option the window role runs.
// Roles may be combined: --window --renderer-pcm runs both in one process.
ParseResult parseOptions(const std::vector<std::string>& arguments);

std::string usageText();

}  // namespace kestova::host_stand_in
