#pragma once
// Stop requests from the terminal and the system: SIGINT (Ctrl+C), SIGQUIT (Ctrl+Break),
// SIGHUP (the terminal went away) and SIGTERM (shutdown).
//
// The handlers only set an atomic flag, remember the signal and write an eventfd, which is all a
// signal handler may safely do; the program reacts on its own threads. A program installs them
// for the console events its own stop handler takes; the others keep their default action.

#include <atomic>
#include <cstdint>

namespace kestova::platform {

// Ignores SIGPIPE for the whole process. Every program calls it first thing in main, so that a
// write to a closed pipe or socket is an ordinary error instead of the end of the program.
void ignoreBrokenPipeSignal();

// The console events a program's stop handler takes, each with the signal that stands for it.
enum class StopEvents : unsigned {
  none = 0,
  interrupt = 1u << 0,  // SIGINT: Ctrl+C
  quit = 1u << 1,       // SIGQUIT: Ctrl+Break
  hangup = 1u << 2,     // SIGHUP: the console (terminal) was closed
  terminate = 1u << 3,  // SIGTERM: shutdown
  all = interrupt | quit | hangup | terminate,
};
constexpr StopEvents operator|(StopEvents a, StopEvents b) {
  return static_cast<StopEvents>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool containsEvent(StopEvents set, StopEvents event) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(event)) != 0;
}

// Installs the stop handlers for SIGINT, SIGQUIT, SIGHUP and SIGTERM. Calling it again is harmless.
// False when a handler could not be installed.
bool installStopSignalHandlers();

// Installs the stop handler only for the signals of `events`: a program whose own handler declines
// a console event leaves that signal alone, so it keeps its default action (SIGTERM still ends the
// process, SIGQUIT still dumps core). Signals outside the set are not touched. Calling it again
// adds signals. False when a handler could not be installed.
bool installStopSignalHandlers(StopEvents events);

// A program's own stop flag, set to true by every stop signal from now on (null: none). Publish
// it before installing the handlers, and keep it alive for the rest of the program.
void publishStopFlag(std::atomic<bool>* flag);

// True once any stop signal has arrived since start (or since resetStopSignal).
bool stopSignalled();

// The number of the first stop signal that arrived, 0 when none did.
int stopSignalNumber();

// Waits up to timeoutMs (< 0: without limit) for a stop signal; true when one has arrived.
bool waitForStopSignal(std::int64_t timeoutMs);

// An eventfd that becomes readable when a stop signal arrives, for other platform modules that
// wait on several descriptors at once. Valid after installStopSignalHandlers.
int stopSignalEventHandle();

// Forgets an earlier stop signal (tests, and programs that handle one and go on).
void resetStopSignal();

// Blocks the stop signals in the calling thread while it lives, so that they are handled on
// another thread (the main thread). Threads started while a guard is alive inherit the mask, which
// is the usual way to keep every worker thread free of them. The previous mask comes back when the
// guard ends.
class StopSignalBlock {
 public:
  StopSignalBlock();
  ~StopSignalBlock();
  StopSignalBlock(const StopSignalBlock&) = delete;
  StopSignalBlock& operator=(const StopSignalBlock&) = delete;

 private:
  unsigned char previous_[128];  // the thread's earlier signal mask (a sigset_t)
};

// Blocks the stop signals in the calling thread for the rest of its life.
void blockStopSignalsInThisThread();

}  // namespace kestova::platform
