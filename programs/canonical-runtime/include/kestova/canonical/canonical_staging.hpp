#pragma once
// Canonical staging: the hand-over between the input session and the output clock. A video FIFO
// of at most 8 pictures and an audio byte FIFO of at most 2 s, bound to one input generation at a
// time. An input generation is activated by moving its whole ready reservoir (the packets staged
// while it negotiated) into staging at once, so the clock starts from a filled FIFO.

#include <cstdint>
#include <deque>

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

inline constexpr std::size_t kStagingVideoFrames = 8;
inline constexpr std::size_t kStagingAudioBytes = 384'000;

// One picture (a shared-reference frame counts as its full picture) or audio block into the
// staging of its generation. False when staging is bound to no generation or another one.
// The packet's payload is shared, not copied.
bool pushCanonicalStaging(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                          SharedMediaPacket packet);

// Binds staging to the generation and moves the batch in (reference frames are dropped). False,
// with staging released, when a push was refused.
bool activateCanonicalOutputs(CanonicalRuntime& runtime, std::uint32_t inputGeneration,
                              std::deque<SharedMediaPacket>& batch, ActivationFigures& figures);

// Empties and unbinds staging when it belongs to the generation; generation 0 releases it
// whatever it belongs to.
void releaseCanonicalStaging(CanonicalRuntime& runtime, std::uint32_t inputGeneration);

}  // namespace kestova::canonical
