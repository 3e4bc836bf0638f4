// Feeds arbitrary command lines to the host's option parser. The input is split at NUL bytes into
// arguments. The parser may only answer with a record that passes its own rules or with one of
// the errors it documents; anything else (another exception, a crash, a record that names no
// controller or an impossible worker set) aborts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/addon_host/host_options.hpp"

namespace {

using namespace kestova::addon_host;

// The text goes to stderr before the abort, which the fuzzer records as a crash. The precision
// argument bounds `detail`, since a string_view need not end in a NUL.
[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "host options fuzz: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Fixed messages must match in full, so rewording one in the parser means changing it here too, or
// the run aborts with "undocumented error".
bool documentedError(std::string_view message) {
  static const std::string_view fixed[] = {
      "missing option value",
      "unknown or incomplete option",
      "--controller-pid must be a valid process ID",
      "invalid local pipe name",
      "--controller-pid is required",
      "--worker cannot be combined with component workers",
      "configure input/core/output or input/core/ndi/operator-monitor workers",
      "restart backoff maximum must not be smaller than the initial delay",
      "invalid stoll argument",
      "invalid stoull argument",
      "stoll argument out of range",
      "stoull argument out of range",
  };
  for (std::string_view text : fixed) {
    if (message == text) return true;
  }
  // Range messages vary with the option and its bounds, so only their shape is tested: "--x must
  // be between 1 and 5" passes.
  return message.starts_with("--") && message.find(" must be between ") != std::string_view::npos;
}

void checkAccepted(const HostOptions& options) {
  if (options.controllerPid == 0) fault("accepted without a controller");
  if (!options.pipeName.starts_with(R"(\\.\pipe\)")) fault("accepted a bad pipe name");
  const std::vector<WorkerSpec> specs = makeWorkerSpecs(options);
  if (specs.empty()) fault("no worker spec");
  // A lone spec must be the generic worker, with no component option seen; two or more specs pass
  // this test whatever their kind.
  if (specs.size() == 1 && (!specs[0].isGenericWorker || options.componentOptionSeen)) {
    fault("generic worker mixed with components");
  }
  for (const WorkerSpec& spec : specs) {
    // An empty path is accepted; any other must start at the root.
    if (!spec.executable.empty() && spec.executable.front() != '/') {
      fault("relative executable", spec.executable);
    }
    if (spec.readyTimeoutMs < 100 || spec.readyTimeoutMs > 60000) fault("ready timeout");
    if (spec.heartbeatTimeoutMs < 100 || spec.heartbeatTimeoutMs > 30000) fault("heartbeat");
    if (spec.stopTimeoutMs < 100 || spec.stopTimeoutMs > 30000) fault("stop timeout");
    if (spec.restartLimit > 10) fault("restart limit");
    // Equal delays pass, and the generic worker is exempt from this rule.
    if (!spec.isGenericWorker && spec.restartBackoffMaxMs < spec.restartBackoffMs) {
      fault("back-off maximum below its start");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments{"talovin2-kestova-addon-host"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    // Each NUL ends an argument, even an empty one: bytes a, NUL, NUL, b give "a", "", "b". A
    // final NUL adds nothing after it.
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) arguments.push_back(current);
  // These pointers refer into the strings of `arguments`, which must stay unchanged until parsing
  // is over.
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  // The filesystem handler has to come first, because its type derives from std::exception.
  // Exceptions from `makeWorkerSpecs` land here too and are judged by the same list.
  try {
    const HostCommandLine commandLine =
        parseHostOptions(static_cast<int>(arguments.size()), argv.data());
    if (!commandLine.helpRequested) checkAccepted(commandLine.options);
  } catch (const std::filesystem::filesystem_error&) {
    // The current directory vanished: not reachable from the input.
    fault("filesystem error");
  } catch (const std::exception& error) {
    if (!documentedError(error.what())) fault("undocumented error", error.what());
  }
  return 0;
}
