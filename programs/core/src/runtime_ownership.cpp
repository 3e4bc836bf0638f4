/*
 * Claims a runtime directory for one Core process through an exclusive lock, clears what the last
 * run left there, and writes the records that lead other programs to the state document. The order
 * is lock, stale-file removal, owner record, and release at the end, because files may be deleted
 * or replaced only while the lock is held. Failed removals are ignored during the start, whereas
 * removeRuntimeFile collects them in cleanupFailures.
 */
#include "runtime_ownership.hpp"

#include <system_error>
#include <utility>

#include "json_text.hpp"
#include "kestova/common/runtime_path.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/file_io.hpp"
#include "telemetry.hpp"

namespace kestova::core {

namespace fs = std::filesystem;

namespace {

void removeStaleTempFilesIn(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A folder that cannot be opened sets ec and ends the loop before its first pass, and a failing
  // increment ends it early, so an unreadable folder only keeps its files.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) {
      continue;
    }
    const std::string name = it->path().filename().string();
    if (name.size() >= 5 && name.find(".tmp.") != std::string::npos) {
      std::error_code removeEc;
      fs::remove(it->path(), removeEc);
    }
  }
}

}  // namespace

bool acquireRuntimeOwnership(RunState& run) {
  const std::uint32_t code = run.lock.acquire(run.paths.lock);
  // Code 33 is treated like a sharing violation; that reason makes runCoreCommand return 7 instead
  // of 5.
  if (code != 0) {
    run.failureReason = code == platform::kErrorSharingViolation || code == 33
                            ? "runtime_already_owned"
                            : "runtime_owner_failed";
    run.failureDetail = "cannot acquire exclusive runtime owner lock: " + std::to_string(code);
    return false;
  }

  // A foreign or damaged document only loses the previous instance id; it never stops a run.
  Json document;
  // owner.json holds the id under the flat key that publishOwnerRecord writes, while the state
  // document nests it inside "core". Both must be read before this run replaces them.
  if (readJsonObjectFile(run.paths.ownerRecord, document)) {
    run.previousInstanceId = telemetryText(&document, "core.instanceId", "");
  }
  if (run.previousInstanceId.empty() && readJsonObjectFile(run.paths.stateDocument, document)) {
    run.previousInstanceId = telemetryText(telemetryMember(&document, "core"), "instanceId", "");
  }
  if (run.previousInstanceId == run.instanceId) {
    run.previousInstanceId.clear();
  }

  run.job = std::make_unique<platform::Job>();
  return true;
}

void removeStaleTempFiles(const RunState& run) {
  std::error_code ec;
  // A leftover stop.request would end the new run as soon as runUntilStopped looks for it, and old
  // telemetry could be taken for a report of the new runtime.
  fs::remove(run.paths.stopRequest, ec);
  fs::remove(run.paths.mediaRuntimeStop, ec);
  fs::remove(run.paths.mediaRuntimeTelemetry, ec);
  removeStaleTempFilesIn(run.paths.runtimeDirectory);
  // A state document in a folder of its own leaves its temporaries there.
  const fs::path stateFolder = run.paths.stateDocument.parent_path();
  if (stateFolder.lexically_normal() != run.paths.runtimeDirectory.lexically_normal()) {
    removeStaleTempFilesIn(stateFolder);
  }
}

bool publishOwnerRecord(RunState& run) {
  Json pointer = Json::object();
  pointer["schemaVersion"] = 1;
  pointer["stateRelativePath"] = run.stateRelativePath;
  if (!replaceFileAtomically(run.paths.statePointer, serializeDocument(pointer))) {
    run.failureReason = "runtime_owner_failed";
    run.failureDetail = "cannot publish state path pointer";
    return false;
  }

  Json owner = Json::object();
  owner["schemaVersion"] = 1;
  owner["ownerState"] = "active";
  owner["core.instanceId"] = run.instanceId;
  owner["previousInstanceId"] =
      run.previousInstanceId.empty() ? Json(nullptr) : Json(run.previousInstanceId);
  owner["processId"] = static_cast<std::uint32_t>(platform::currentProcessId());
  owner["startedAtUtc"] = run.startedAtUtc;
  owner["statePath"] = run.paths.stateDocument.string();
  owner["stateRelativePath"] = run.stateRelativePath;
  owner["processContainment"] = "windows_job_kill_on_close";
  if (!replaceFileAtomically(run.paths.ownerRecord, serializeDocument(owner))) {
    run.failureReason = "runtime_owner_failed";
    run.failureDetail = "cannot publish owner record";
    return false;
  }
  return true;
}

fs::path coreTemporaryPath(const fs::path& target) {
  fs::path temporary = target.parent_path() / target.filename();
  // For "state.json" and process 4120 this gives "state.json.tmp.4120". It contains the ".tmp."
  // that removeStaleTempFilesIn looks for, so the next start clears it after a crash.
  temporary += ".tmp." + std::to_string(platform::currentProcessId());
  return temporary;
}

bool replaceFileAtomically(const fs::path& path, std::string_view text, std::uint32_t* error) {
  std::error_code ec;
  // The result is not tested: if the folder is still missing, the write below fails and reports
  // its own code.
  fs::create_directories(path.parent_path(), ec);
  return platform::replaceFileAtomically(path, coreTemporaryPath(path), text, error);
}

std::string describeSystemError(std::uint32_t code) {
  const std::string text = platform::systemMessage(code);
  return text.empty() ? std::string() : " (" + text + ")";
}

bool writeWholeFile(const fs::path& path, std::string_view text, std::uint32_t* error) {
  return platform::writeWholeFile(path, text, error);
}

void removeRuntimeFile(RunState& run, const fs::path& path, std::string_view label) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return;
  }
  if (fs::remove(path, ec) && !ec) {
    return;
  }
  std::string message;
  if (ec) {
    message = platform::systemMessage(platform::win32ErrorFromErrno(ec.value()));
  }
  run.cleanupFailures.push_back(std::string(label) + ": " +
                                (message.empty() ? std::string("remove failed") : message));
}

void releaseRuntimeOwnership(RunState& run) {
  // The job goes first. With the lock released earlier, a second Core could own the directory
  // while children of this one were still running.
  run.job.reset();
  run.lock.release();
}

}  // namespace kestova::core
