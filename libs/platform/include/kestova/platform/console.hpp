#pragma once
// The process's standard descriptors as a console: is one a terminal, write one message to it,
// and make sure 0-2 are open before anything else can take their numbers.
//
// Rules every user can rely on:
// - "Console" means a terminal (isatty). A program decides from `isTerminal` whether to check or
//   replace what it shows; this module never changes the bytes it is given.
// - `writeStandardStream` hands the whole message to one write call, so a line from one process
//   is not cut into pieces that interleave with another's. Only when the system takes part of it
//   (a full disk, a signal) is the rest written by further calls. A closed or failing descriptor
//   is reported as false; nothing is raised, and SIGPIPE is the caller's to ignore (every program
//   ignores it at entry).
// - `reopenClosedStandardDescriptors` runs first thing in main: Linux hands out the lowest free
//   number, so a closed descriptor 1 or 2 would otherwise become the first socket or file the
//   program opens, and its output lines would land in a control connection or a configuration
//   file. The reopened descriptors lead to /dev/null and are not close-on-exec, as inherited
//   ones are not.

#include <string_view>

namespace kestova::platform {

enum class StandardStream { input = 0, output = 1, error = 2 };

// True when `descriptor` is open and refers to a terminal.
bool isTerminal(int descriptor);
bool isTerminal(StandardStream stream);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed (0 for reading, 1 and 2
// for writing). Descriptors that are open are left alone. False when one could not be opened.
bool reopenClosedStandardDescriptors();

// Writes every byte of `bytes` to standard output or standard error, in one call unless the
// system takes only part of it. An empty text succeeds without a call. False on a failure (a
// closed descriptor, a broken pipe, a file that may grow no further).
bool writeStandardStream(StandardStream stream, std::string_view bytes);

}  // namespace kestova::platform
