#pragma once
// Feeding the route queues: single packets, generation barriers, route statistics and the
// end-of-stream at shutdown.

#include <cstdint>
#include <string>
#include <vector>

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

// Wraps one packet in a batch of the given generation and kind.
QueueAdmission enqueueRoutePacket(OutputRoute& route, std::uint32_t generation, BatchKind kind,
                                  SharedMediaPacket packet, SenderWake wake = SenderWake::now);
QueueAdmission enqueueRoutePacketWaiting(OutputRoute& route, std::uint32_t generation,
                                         BatchKind kind, SharedMediaPacket packet);

// videoFormat, audioFormat and signalState of one route generation. All three carry the signal's
// generation; the video descriptor is the given picture.
RoutePackets buildGenerationBarrier(const std::string& profileId, const RoutePicture& picture,
                                    const RouteSignalRecord& signal);
// The same with the route's current picture (caller holds the route's send mutex where the
// picture can change).
RoutePackets buildGenerationBarrier(const OutputRoute& route, const RouteSignalRecord& signal);

// Adds the drops of an admission to the route's statistics and to the newest output generation
// record. Takes the runtime mutex; call it without holding a queue mutex.
void countRouteAdmission(CanonicalRuntime& runtime, int routeIndex, const QueueAdmission& admission);

// Counts one media batch that a sender gave up: stale, or dropped (and disconnected when it was
// dropped for want of a connection). Barriers and control batches are not counted.
void countRouteDrop(CanonicalRuntime& runtime, int routeIndex, BatchKind kind, bool stale,
                    bool disconnected);

// Queues an eof on every served route at its current generation (called under the transition
// mutex by the stop sequence). False when a served Live, High Quality or Program Thru route did
// not admit it; a route that is not served counts as admitted.
bool enqueueShutdownEof(CanonicalRuntime& runtime);

}  // namespace kestova::canonical
