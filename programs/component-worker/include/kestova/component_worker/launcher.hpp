#pragma once
// talovin2-product-component-worker: one executable shipped under four role names. It learns its
// role from its own file name and runs the worker script for that role through `pwsh`, handing on
// every argument unchanged, and returns the script's exit code. With "--window-control" as its
// first argument it controls the output window instead (window_control.hpp).
//
// Every failure is a std::runtime_error (or the file-system library's error) whose text the entry
// prints after "product component worker: ", with exit code 1.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::component_worker {

inline constexpr std::string_view kErrorPrefix = "product component worker: ";
inline constexpr std::string_view kScriptFolder = "scripts";
inline constexpr std::string_view kScriptName = "Talovin2-ProductComponentWorker.ps1";
inline constexpr std::string_view kShellName = "pwsh";

// The four file names the executable is shipped under, and the role each one plays.
struct RoleName {
  std::string_view fileName;
  std::string_view role;
};
inline constexpr RoleName kRoleNames[] = {
    {"talovin2-input-worker", "input"},
    {"kestova-core-worker", "core"},
    {"kestova-output-ndi-worker", "ndi"},
    {"talovin2-operator-monitor-worker", "operatorMonitor"},
};

// The role of the program at `path`, from its file name compared exactly (letter case counts).
// Raises "unrecognized product component worker name" for any other name.
std::string roleFromExecutableName(const std::filesystem::path& path);

// `argument` as it would appear on a Windows command line. Used only for the command line text
// shown in diagnostics: the shell is started from an argument vector, never from this text. An
// empty argument is written as a pair of double quotes.
std::string quoteCommandLineArgument(std::string_view argument);

// What the launcher starts: the shell found on PATH, its arguments, its working directory.
struct ShellLaunch {
  std::filesystem::path root;    // the install root
  std::filesystem::path script;  // root/scripts/Talovin2-ProductComponentWorker.ps1
  std::string role;
  std::vector<std::string> shellArguments;  // after the shell's own name
  std::string commandLine;                  // the whole call as one line of text, for logs
};

// Checks the install layout and the name of `executable` (the script first, then the role) and
// builds the shell's arguments for `arguments` (the launcher's own, after its name). Raises the
// file-system library's error for a script status that fails for another reason than absence,
// "product component worker script is missing" when the script is not a regular file, and the
// role error.
ShellLaunch prepareShellLaunch(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments);

// The whole program after its name: window control or the worker script. Raises on failure.
int runComponentWorker(const std::vector<std::string>& arguments);

// The entry: runComponentWorker inside the one error handler (message on standard error, exit
// code 1).
int componentWorkerMain(int argc, char** argv);

}  // namespace kestova::component_worker
