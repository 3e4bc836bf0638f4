/*
 * Turns an absolute runtime directory and the configured relative paths into the full set of file
 * locations that the ownership, supervision and publishing code reads from RunState.
 */
#include "run_state.hpp"

#include "kestova/common/runtime_path.hpp"

namespace kestova::core {

RuntimeDirectory makeRuntimeDirectory(const std::filesystem::path& absoluteRuntimeDirectory,
                              const CoreConfiguration& configuration) {
  RuntimeDirectory paths;
  paths.runtimeDirectory = absoluteRuntimeDirectory;
  // The two configurable paths go through joinRuntimeRelative because they may lie in subfolders;
  // the fixed names sit directly in the directory itself.
  paths.stateDocument =
      common::joinRuntimeRelative(absoluteRuntimeDirectory, configuration.statePath);
  paths.statePointer = absoluteRuntimeDirectory / "state-pointer.json";
  paths.diagnostics =
      common::joinRuntimeRelative(absoluteRuntimeDirectory, configuration.diagnosticsPath);
  paths.ownerRecord = absoluteRuntimeDirectory / "owner.json";
  paths.lock = absoluteRuntimeDirectory / "core.lock";
  paths.stopRequest = absoluteRuntimeDirectory / "stop.request";
  paths.mediaRuntimeTelemetry = absoluteRuntimeDirectory / "media-runtime.telemetry.json";
  paths.mediaRuntimeStop = absoluteRuntimeDirectory / "media-runtime.stop";
  return paths;
}

}  // namespace kestova::core
