#pragma once
// The program: its entry after the process set-up, host mode and client mode.
//
// Exit codes: 0 usage shown, host ended in order (also after a failed autoStart), or a client
// answer holding "\"ok\":true"; 2 an argument, command or configuration error; 3 the control
// pipe could not be served (host) or reached (client); 4 a client answer without "\"ok\":true".

#include <span>
#include <string>

#include "kestova/output_ndi/command_line.hpp"

namespace kestova::output_ndi {

// Everything after the process set-up of main: `arguments` are the ones after the program name.
int runAdapterProgram(std::span<const std::string> arguments);

// The long-running host: serves the control pipe until a stop signal or the end of --run-seconds.
// It installs the stop-signal handlers (only host mode takes those signals).
int runHost(const CommandLineOptions& options);
// One request to a running host; prints the answer.
int runClientCommand(const CommandLineOptions& options);

}  // namespace kestova::output_ndi
