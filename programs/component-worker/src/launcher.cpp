// The worker launcher: role from its own name, the install layout, and the shell started for the
// worker script.

#include "kestova/component_worker/launcher.hpp"

#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "kestova/component_worker/window_control.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::component_worker {

std::string roleFromExecutableName(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  for (const RoleName& entry : kRoleNames) {
    if (name == entry.fileName) {
      return std::string(entry.role);
    }
  }
  throw std::runtime_error("unrecognized product component worker name");
}

std::string quoteCommandLineArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote is doubled, and the quote itself escaped.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += c;
    backslashes = 0;
  }
  // The closing quote follows: a trailing run must not escape it.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

ShellLaunch prepareShellLaunch(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments) {
  ShellLaunch launch;
  launch.root = executable.parent_path().parent_path();
  launch.script = launch.root / kScriptFolder / kScriptName;
  // The throwing form raises only for a failure other than absence (a loop of links, a folder
  // that may not be searched); its text is the message.
  const std::filesystem::file_status status = std::filesystem::status(launch.script);
  if (status.type() != std::filesystem::file_type::regular) {
    throw std::runtime_error("product component worker script is missing");
  }
  launch.role = roleFromExecutableName(executable);
  launch.shellArguments = {"-NoLogo",          "-NoProfile",  "-NonInteractive",
                           "-ExecutionPolicy", "Bypass",      "-File",
                           launch.script.string(), "--role", launch.role};
  launch.shellArguments.insert(launch.shellArguments.end(), arguments.begin(), arguments.end());
  launch.commandLine = std::string(kShellName);
  for (std::size_t i = 0; i < launch.shellArguments.size(); ++i) {
    // The switches before the script are fixed words, written as they are.
    launch.commandLine += ' ';
    launch.commandLine += i < 6 ? launch.shellArguments[i]
                                : quoteCommandLineArgument(launch.shellArguments[i]);
  }
  return launch;
}

namespace {

int runWorkerScript(const std::vector<std::string>& arguments) {
  std::uint32_t pathError = 0;
  const std::string self = platform::selfExecutablePath(pathError);
  if (self.empty()) {
    throw std::runtime_error("GetModuleFileNameW failed");
  }
  const ShellLaunch launch = prepareShellLaunch(self, arguments);

  // Found before the fork, so that a missing shell is this program's error, not a child's.
  const auto shell = platform::findExecutableOnPath(kShellName);
  if (!shell) {
    throw std::runtime_error("CreateProcessW(powershell worker) failed");
  }
  platform::ProcessOptions options;
  options.executable = *shell;
  options.arguments = launch.shellArguments;
  options.workingDirectory = launch.root.string();
  // No job and no group of its own: the shell and whatever the script starts stay in this
  // launcher's process group, which the add-on host's job kills as a whole. The parent-death
  // signal covers this launcher's own abrupt end; this thread lives as long as the launcher, so
  // the signal is armed from it.
  options.killWithParent = true;
  options.forkOnCallingThread = true;
  platform::StartError error;
  auto child = platform::Process::start(options, nullptr, &error);
  if (!child) {
    throw std::runtime_error("CreateProcessW(powershell worker) failed");
  }
  return child->waitForExit(-1).value_or(1);
}

}  // namespace

int runComponentWorker(const std::vector<std::string>& arguments) {
  if (!arguments.empty() && arguments.front() == "--window-control") {
    const auto windows = openDisplayWindowSystem();
    return runWindowControl(arguments, *windows, std::cout);
  }
  return runWorkerScript(arguments);
}

int componentWorkerMain(int argc, char** argv) {
  try {
    // An inherited ignored SIGCHLD would lose the script's exit code.
    platform::prepareSupervisorProcess();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
      arguments.emplace_back(argv[i]);
    }
    const int code = runComponentWorker(arguments);
    std::cout.flush();
    return code;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << kErrorPrefix << e.what() << '\n';
    std::cerr.flush();
    return 1;
  }
}

}  // namespace kestova::component_worker
