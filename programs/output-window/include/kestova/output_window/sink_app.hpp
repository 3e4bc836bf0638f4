#pragma once
// The entry of kestova-output-window: options, the choice of mode, the standard mode's run (player,
// receiver thread, window pump, summary) and the exit code.
//
// Exit codes: 2 option error; 4 the player or the receiver thread could not start; after a run,
// 0 when at least one videoFrame and one audioBlock arrived and the run did not fail, else 3.
// The shared mode returns what `runProgramThruShared` returns (0, 3 or 4).

#include <functional>
#include <span>
#include <string>
#include <thread>

#include "kestova/output_window/options.hpp"
#include "kestova/output_window/playback.hpp"
#include "kestova/output_window/receiver.hpp"
#include "kestova/output_window/run_status.hpp"

namespace media_poc {

struct SinkConsole {
  LineWriter out;  // standard output
  LineWriter err;  // standard error
};

// The console of the process: each text goes out in one write and is flushed at once.
SinkConsole processConsole();

struct SinkHooks {
  PlaybackFactory makePlayback = makeSinkPlayback;
  std::function<int(const ProgramThruConfig&, const SinkConsole&)> runProgramThruShared;
  // Starts the receiver thread; may throw std::system_error like std::thread.
  std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

// Program Thru shared mode (program_thru.hpp): presenter, audio player and route until the route
// ends or fails. Returns 0, 3 or 4. Start-up failures write the summary file only; a finished run
// also prints "<name> summary " and the document.
int runProgramThruShared(const ProgramThruConfig& config, const SinkConsole& console);

// The exit code of a finished standard run.
int sinkExitCode(const SinkRunData& snapshot);

int runSink(std::span<const std::string> arguments, const SinkConsole& console,
            const SinkHooks& hooks = {});

}  // namespace media_poc
