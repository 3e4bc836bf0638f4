#pragma once
// The command line of kestova-core and every command except the body of `run`.

#include <filesystem>
#include <string>

namespace kestova::core {

struct CommandLine {
  std::string command;                     // the first argument; empty when there is none
  std::filesystem::path configPath;        // --config, empty when not given
  std::filesystem::path runtimeDirectory;  // --runtime-directory, empty when not given
};

// The first argument is the command word; later "--config" and "--runtime-directory" take the
// next argument whatever it looks like (empty when they come last); everything else is ignored.
CommandLine parseCommandLine(int argc, const char* const* argv);

void printUsage();

// A path made absolute against the current directory and normalised lexically, without looking
// at the file system.
std::filesystem::path makeAbsolute(const std::filesystem::path& path);

// The current state document of a runtime directory: state-pointer.json's stateRelativePath,
// then owner.json's stateRelativePath, then owner.json's statePath, else state.json. A pointer
// member of the wrong type throws the JSON library's type error.
std::filesystem::path readStatePointer(const std::filesystem::path& runtimeDirectory);

int runStatusCommand(const std::filesystem::path& runtimeDirectory);
// Prints the state document whenever it changes until a stop signal arrives; returns 0.
int runWatchCommand(const std::filesystem::path& runtimeDirectory);
// Puts "stop\n" in <runtime directory>/stop.request, creating missing folders; 0 when the request
// is in place whole. When it cannot be written whole nothing of it is left (neither the file nor
// the folders this command created), "kestova-core: cannot write stop request" goes to standard
// error and the result is 3.
int runStopCommand(const std::filesystem::path& runtimeDirectory);

// The whole program: signal set-up, parsing, dispatch; returns the exit code.
int coreMain(int argc, const char* const* argv);

}  // namespace kestova::core
