#include "commands.hpp"

#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "configuration.hpp"
#include "kestova/common/runtime_path.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "run_command.hpp"
#include "runtime_ownership.hpp"
#include "version.hpp"

namespace kestova::core {

namespace fs = std::filesystem;

namespace {
constexpr std::int64_t kWatchIntervalMs = 200;

// The runtime-relative pointer member of a runtime document, when it is present and safe.
bool pointerTarget(const Json& document, const fs::path& runtimeDirectory, fs::path& target) {
  const auto it = document.find("stateRelativePath");
  if (it == document.end()) {
    return false;
  }
  const auto text = it->get<std::string>();  // another type throws, as it should
  if (!common::isSafeRuntimeRelativePath(text)) {
    return false;
  }
  target = common::joinRuntimeRelative(runtimeDirectory, text);
  return true;
}

int reportInvalidConfiguration(const ConfigurationValidationResult& result) {
  std::cerr << "configuration_invalid: " << result.errors.size() << " error(s)\n";
  for (const auto& error : result.errors) {
    std::cerr << "- " << error << "\n";
  }
  return 2;
}

// The Core's own path: argv[0] made absolute when it names a folder, else the running
// executable itself (a program found through PATH has no folder in argv[0]).
fs::path programPath(const char* argv0) {
  const fs::path given = argv0 != nullptr ? fs::path(argv0) : fs::path();
  if (given.has_parent_path()) {
    return makeAbsolute(given);
  }
  return fs::path(platform::selfExecutablePath());
}
}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  if (argc >= 2 && argv[1] != nullptr) {
    line.command = argv[1];
  }
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    fs::path* target = nullptr;
    if (arg == "--config") {
      target = &line.configPath;
    } else if (arg == "--runtime-directory") {
      target = &line.runtimeDirectory;
    } else {
      continue;
    }
    if (i + 1 < argc) {
      *target = argv[++i];
    } else {
      target->clear();
    }
  }
  return line;
}

void printUsage() {
  std::cout << "KESTOVA Core " << kCoreVersion << "\n"
            << "usage:\n"
            << "  kestova-core validate --config FILE [--runtime-directory DIR]\n"
            << "  kestova-core run --config FILE --runtime-directory DIR\n"
            << "  kestova-core status --runtime-directory DIR\n"
            << "  kestova-core watch --runtime-directory DIR\n"
            << "  kestova-core stop --runtime-directory DIR\n"
            << "  kestova-core version\n";
}

fs::path makeAbsolute(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

fs::path readStatePointer(const fs::path& runtimeDirectory) {
  Json document;
  fs::path target;
  if (readJsonObjectFile(runtimeDirectory / "state-pointer.json", document) &&
      pointerTarget(document, runtimeDirectory, target)) {
    return target;
  }
  if (readJsonObjectFile(runtimeDirectory / "owner.json", document)) {
    if (pointerTarget(document, runtimeDirectory, target)) {
      return target;
    }
    const auto it = document.find("statePath");
    if (it != document.end()) {
      return fs::path(it->get<std::string>());
    }
  }
  return runtimeDirectory / "state.json";
}

int runStatusCommand(const fs::path& runtimeDirectory) {
  try {
    const std::string text = readWholeFile(readStatePointer(runtimeDirectory));
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kestova-core: " << e.what() << "\n";
    return 3;
  }
}

int runWatchCommand(const fs::path& runtimeDirectory) {
  std::string lastPrinted;
  while (!platform::stopSignalled()) {
    try {
      const std::string text = readWholeFile(readStatePointer(runtimeDirectory));
      if (text != lastPrinted) {
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::cout.put('\n');
        std::cout.flush();
        if (!std::cout) {
          return 0;  // the reader has gone: nobody is left to watch
        }
        lastPrinted = text;
      }
    } catch (const std::exception&) {
      // A missing or unreadable document is simply not printed in this pass.
    }
    platform::waitForStopSignal(kWatchIntervalMs);
  }
  return 0;
}

int runStopCommand(const fs::path& runtimeDirectory) {
  const fs::path directory = makeAbsolute(runtimeDirectory);
  // The folders this command creates, the deepest first, so that a failure leaves none behind.
  std::vector<fs::path> created;
  std::error_code ec;
  for (fs::path folder = directory; folder.has_relative_path(); folder = folder.parent_path()) {
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (ec && status.type() != fs::file_type::not_found) {
      break;
    }
    if (fs::exists(status)) {
      break;
    }
    created.push_back(folder);
  }
  fs::create_directories(directory, ec);  // a failure shows as the failed write below
  // The running Core stops as soon as the file exists, whatever it holds. Written in place, a
  // request cut short (disk full) would stop it although this command reports a failure; put in
  // place whole by rename, the request either exists complete or not at all.
  std::uint32_t error = 0;
  if (!replaceFileAtomically(directory / "stop.request", "stop\n", &error)) {
    for (const fs::path& folder : created) {
      fs::remove(folder, ec);  // only an empty folder goes; one that gained content stays
    }
    std::cerr << "kestova-core: cannot write stop request\n";
    return 3;
  }
  std::cout << "stop requested\n";
  return 0;
}

int coreMain(int argc, const char* const* argv) {
  // Whatever started us may have left the stop signals blocked (watch would never end), SIGCHLD
  // ignored (every child's exit code lost) or a standard descriptor closed (the next file opened,
  // core.lock or a log, would take its number and receive our output).
  platform::prepareSupervisorProcess();
  platform::ignoreBrokenPipeSignal();
  platform::installStopSignalHandlers();
  try {
    const CommandLine line = parseCommandLine(argc, argv);
    const std::string& command = line.command;
    if (command == "version") {
      std::cout << kCoreVersion << "\n";
      return 0;
    }
    if (command == "status" || command == "watch" || command == "stop") {
      if (line.runtimeDirectory.empty()) {
        printUsage();
        return 2;
      }
      if (command == "stop") {
        return runStopCommand(line.runtimeDirectory);
      }
      const fs::path directory = makeAbsolute(line.runtimeDirectory);
      return command == "status" ? runStatusCommand(directory) : runWatchCommand(directory);
    }
    if (command == "validate" || command == "run") {
      if (line.configPath.empty()) {
        std::cerr << "kestova-core: --config is required\n";
        return 2;
      }
      ConfigurationValidationResult result = validateConfiguration(line.configPath);
      if (!result.errors.empty()) {
        return reportInvalidConfiguration(result);
      }
      if (command == "validate") {
        std::cout << "valid schemaVersion=1 configSha256=" << computeConfigSha256(result.sourceText)
                  << "\n";
        return 0;
      }
      if (line.runtimeDirectory.empty()) {
        std::cerr << "kestova-core: --runtime-directory is required for run\n";
        return 2;
      }
      return runCoreCommand(line, result, programPath(argc > 0 ? argv[0] : nullptr));
    }
    printUsage();
    return command.empty() || command == "help" ? 0 : 2;
  } catch (const std::exception& e) {
    // Errors no command handles itself (a failing file-system query, a JSON type error in a
    // runtime document) end the program with a report instead of an abort.
    std::cerr << "kestova-core: " << e.what() << "\n";
    return 3;
  }
}

}  // namespace kestova::core
