#pragma once
// The whole run of talovin2-input-poc: read the command line, select the target window, start the
// publisher, the capture and the audio source in a fixed order, pace the output on the main
// thread until the duration has passed or a stop arrives, stop everything in reverse, and print
// the verdict line. Every error ends here as "Input Adapter error: <message>" and exit code 1.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/common/frame_rate.hpp"
#include "kestova/input_adapter/audio_source.hpp"
#include "kestova/input_adapter/measurement_results.hpp"
#include "kestova/input_adapter/options.hpp"
#include "kestova/input_adapter/video_capture.hpp"
#include "kestova/input_adapter/window_selection.hpp"

namespace poc {

class CorePublisher;

// The program: arguments as main receives them (UTF-8 bytes); returns the exit code.
int runInputAdapter(int argc, const char* const* argv);

// The visible, unowned, titled top-level windows of the display named by DISPLAY, top-most
// first. Throws HResultError "EnumWindows" when the display cannot be listed.
std::vector<WindowCandidate> collectWindowCandidates();

// Opens the process for a moment: 0, or the Win32-equivalent code of the failure.
std::uint32_t openProcessProbe(std::uint32_t processId);

// The frame rate a run uses on a display of `refresh`: with `automatic` the nearer of 60/1 and
// 60000/1001 (60000/1001 on a tie), else `requested`. A measurement run (not Input Adapter mode)
// refuses a rate more than 0.1 frames per second away from the display's.
FrameRate chooseFrameRate(bool automatic, FrameRate requested, FrameRate refresh,
                          bool inputAdapterMode);

// The capture and audio configurations of a run on `target`, as the run builds them. With a
// publisher (Input Adapter mode) the frame and audio sinks hand every picture and block to it; the
// publisher must outlive every object the configurations are given to.
VideoCaptureConfig videoCaptureConfigFor(const InputAdapterOptions& options,
                                         const WindowCandidate& target, FrameRate frameRate,
                                         CorePublisher* publisher);
AudioConfiguration audioConfigurationFor(const InputAdapterOptions& options,
                                         const WindowCandidate& target, CorePublisher* publisher);

// What the run knows at its end about itself, beyond the recorder and the two snapshots.
struct RunEndFacts {
  std::string startedAt;              // UTC text of the start
  std::int64_t elapsedNs = 0;         // steady time from the start to the capture's stop
  bool isolationToneRunning = false;  // a tone program was started and still ran at the stop
};

// The results input of a run: in Input Adapter mode the duration is the elapsed time rounded up
// to whole seconds (at least 1), in a measurement run the requested duration. The isolation
// frequency is the probe's when one is given, else the external tone's; it is valid with a probe,
// or when the tone program was still running at the stop.
ResultsInput resultsInputFor(const InputAdapterOptions& options, const WindowCandidate& target,
                             FrameRate frameRate, const RunEndFacts& facts);

// "完了: overall=... video=... cadence=... freshness=... audio=... audio_present=... av_sync=...
// isolation=..." without the line feed.
std::string verdictLine(const ResultVerdicts& verdicts);

// The exit code of a completed run: 3 when the publisher's transport failed, whatever the
// verdict; else 0 for "pass", 2 for "partial" and 3 for anything else.
int exitCodeForRun(bool publisherPresent, bool transportFailed, std::string_view overall);

}  // namespace poc
