#pragma once
// The host stand-in as a child process of a test or a benchmark, and what it writes: the
// "window=0x<id> kind=<kind>" line it prints for each window once that window is mapped, the
// frame log it keeps with --log, and the renderer audio's log and summary (--pcm-log,
// --pcm-summary).
//
// The display is always passed with the stand-in's --display option, so a test that changes its
// own DISPLAY never changes where the stand-in draws.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace kestova::testing {

class StandInChild {
 public:
  // Starts talovin2-host-stand-in with --display `display` before `arguments`; its output goes to
  // <name>.stdout / .stderr in `folder`.
  StandInChild(const std::string& display, std::vector<std::string> arguments,
               const std::filesystem::path& folder, const std::string& name);

  ChildProcess& child() { return child_; }
  const ChildProcess& child() const { return child_; }
  int pid() const { return child_.pid(); }

  // The id printed for the window of `kind` ("main", "second", "child"); 0 when none came within
  // `timeoutMs` or the stand-in ended without one. A timeout of 0 looks once, without waiting.
  std::uint64_t windowId(const std::string& kind = "main", std::int64_t timeoutMs = 20000);

  // Waits until `count` windows have been printed; false when the stand-in ended or the time ran
  // out before.
  bool waitForWindows(std::size_t count, std::int64_t timeoutMs);

  // Waits until the frame log `log` (the stand-in's --log) holds `count` drawn pictures: a window
  // is mapped before its first picture is drawn, so a test that needs the picture on the screen
  // waits for this, not for the window line. False when the stand-in ended or the time ran out
  // before.
  bool waitForPictures(const std::filesystem::path& log, std::size_t count,
                       std::int64_t timeoutMs);

 private:
  std::vector<std::string> windowLines() const;

  ChildProcess child_;
};

// One line of the stand-in's frame log: a picture it drew and the monotonic time after the server
// had it.
struct StandInFrame {
  std::uint32_t frame = 0;
  std::int64_t drawnNs = 0;
  bool flash = false;  // a marker flash was showing
};

// The lines of a frame log written so far; lines not in the log's exact form, and a last line
// still being written, are left out.
std::vector<StandInFrame> readStandInFrameLog(const std::filesystem::path& path);

// One whole record the renderer audio wrote (a "record=" line of its --pcm-log).
struct StandInPcmRecord {
  std::uint64_t record = 0;  // 1 = the first of the run
  std::uint64_t connection = 0;
  std::uint64_t sequence = 0;
  std::uint64_t position = 0;
  std::uint32_t frames = 0;
  std::int64_t timestampNs = 0;  // the end of the record on the monotonic clock
  std::int64_t writtenNs = 0;    // when its last byte went out
  std::uint32_t dropped = 0;     // producerDroppedFrames
  std::uint32_t garbage = 0;     // foreign bytes written before it
  std::string corrupt;           // the corrupt header field, empty for a good header
  bool burst = false;
};

// One connection to the renderer pipe ("connected=" and "disconnected=" lines).
struct StandInPcmConnection {
  std::uint64_t number = 0;
  std::int64_t connectedNs = 0;
  std::int64_t disconnectedNs = -1;  // -1 while it lasts
  std::uint64_t records = 0;         // once it ended
  std::string reason;                // once it ended
};

struct StandInPcmLog {
  std::vector<StandInPcmRecord> records;
  std::vector<StandInPcmConnection> connections;
};

// The whole lines of a PCM log written so far (a last line still being written is left out).
StandInPcmLog readStandInPcmLog(const std::filesystem::path& path);

// The key=value lines of the PCM summary; empty until the stand-in has written it (at its end).
std::map<std::string, std::string> readStandInPcmSummary(const std::filesystem::path& path);

}  // namespace kestova::testing
