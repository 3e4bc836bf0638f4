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

// Builds, serialises and replaces the state document. A failed write prints
// "kestova-core: state_publish_failed path=<path>" on standard error and returns false; the
// previous document stays whole and the run goes on.
bool publishStateDocument(RunState& run, bool final);

Json buildProcessStateEntry(const ManagedProcessSpec& spec);

// instanceId + ":" + kind + "-g" + generation; null for generation 0.
Json makeGenerationId(const RunState& run, std::string_view kind, std::uint64_t generation);

}  // namespace kestova::core
