#pragma once
// The adapter's command line: host mode ("--config <path>") or one client command
// ("--command status|start|stop|configure").
//
// Arguments are the bytes the program was given; nothing is converted. A value is always the next
// argument, whatever it holds, so "--config --help" names a file called "--help". Parsing stops at
// the first error, but "--help" anywhere before it still wins (the entry looks at it first).

#include <cstdint>
#include <span>
#include <string>

namespace kestova::output_ndi {

struct CommandLineOptions {
  std::string configPath;   // "--config"; empty when not given
  std::string command;      // "--command"; empty (also when given empty) means host mode
  std::uint32_t runSeconds = 0;  // "--run-seconds"; 0 when not given
  bool help = false;        // "--help", "-h" or "/?"
  std::string error;        // the first argument error; empty when none
};

// `arguments` are the ones after the program name.
CommandLineOptions parseArguments(std::span<const std::string> arguments);

// The six usage lines joined by line feeds, without the last one (writeOutputLine adds it).
std::string usageText();

}  // namespace kestova::output_ndi
