#pragma once
// The Core's state document: the one public picture of a run, rebuilt from the run state (and
// the runtime's last telemetry) at every publication and replaced atomically.

#include <cstdint>
#include <string_view>

#include "configuration.hpp"
#include "run_state.hpp"

namespace kestova::core {

// Counts the publication (stateRevision) and builds the document; changes nothing else.
Json buildStateDocument(RunState& run, bool final);

// Builds, serialises and replaces the state document; false when the write failed, the previous
// document then stays whole and the run goes on. The first failure after a success (or at the
// start) prints "kestova-core: state_publish_failed path=<path> error=<code> (<text>)" on standard
// error, the first success after failures "kestova-core: state_publish_recovered path=<path>
// failedPublications=<n>"; the attempts in between print nothing.
bool publishStateDocument(RunState& run, bool final);

Json buildProcessStateEntry(const ManagedProcessSpec& spec);

// instanceId + ":" + kind + "-g" + generation; null for generation 0.
Json makeGenerationId(const RunState& run, std::string_view kind, std::uint64_t generation);

}  // namespace kestova::core
