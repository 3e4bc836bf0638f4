#pragma once
// Ownership of the runtime directory for one run, and the two writers every Core file goes
// through: an atomic replace for documents that other programs read while the Core runs, and a
// plain write for the stop files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "run_state.hpp"

namespace kestova::core {

// Takes core.lock exclusively, works out previousInstanceId from owner.json or the previous
// state document, and creates the job that contains every child. On false, failureReason and
// failureDetail say why ("runtime_already_owned" when another Core holds the lock).
bool acquireRuntimeOwnership(RunState& run);

// Removes what an earlier run left: the stop files and the telemetry, and every regular file whose
// name holds ".tmp." in the runtime directory and in the state document's folder. Never fails.
void removeStaleTempFiles(const RunState& run);

// Writes state-pointer.json, then owner.json. On false, failureReason and failureDetail are set.
bool publishOwnerRecord(RunState& run);

// The Core's temporary name for an atomic replace: "<file name>.tmp.<Core process id>" in the
// target's folder. Two processes writing one document never share a temporary file.
std::filesystem::path coreTemporaryPath(const std::filesystem::path& target);

// Replaces the file atomically through coreTemporaryPath, creating missing folders first. True
// when the target holds exactly `text`; on false the previous content is still whole and
// `error` (when given) holds the Win32-equivalent code of the failure.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view text,
                           std::uint32_t* error = nullptr);

// " (<the system's text for code>)", or nothing for a code without a text: the tail of a report
// line that names a failure's code.
std::string describeSystemError(std::uint32_t code);

// Creates or truncates the file and writes `text` (not atomic).
bool writeWholeFile(const std::filesystem::path& path, std::string_view text,
                    std::uint32_t* error = nullptr);

// Removes the file if it exists; a removal that fails appends "<label>: <system message>" to
// cleanupFailures.
void removeRuntimeFile(RunState& run, const std::filesystem::path& path, std::string_view label);

// Ends ownership: closes the job (ending any child still alive), then the lock.
void releaseRuntimeOwnership(RunState& run);

}  // namespace kestova::core
