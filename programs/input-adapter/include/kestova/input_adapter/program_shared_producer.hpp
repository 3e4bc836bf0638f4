#pragma once
// The producer side of the Program shared-texture link, as the Core input publisher uses it.
//
// When the Input Adapter runs with a Program shared endpoint, the publisher hands every converted
// NV12 frame to one producer as well, which copies it into a pool of shared textures that the
// Program Thru presenter reads. This header is the contract between the two: the configuration,
// the four operations the publisher calls, their results and the status it mirrors. The producer
// of this build comes from `createProgramSharedProducer`; tests plug fakes in through
// `ProgramSharedProducerFactory`.
//
// Contract every implementation keeps:
// - `start`, `submitFrame`, `status` and `stop` are called from one thread at a time (the
//   publisher holds its mutex across every call); the producer may run threads of its own.
// - `submitFrame` never blocks for long and never throws for link or GPU failures: a consumer
//   that falls behind costs a dropped frame (`noFreeSlot`), never a stall of the video path.
// - `stop` is idempotent and also ends a start that is still connecting.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestova/input_adapter/gpu_handles.hpp"

namespace poc {

struct ProgramSharedProducerConfig {
  std::string endpoint = "kestova-program-thru-video";  // loopback endpoint name of the presenter
  std::uint32_t consumerPid = 0;                        // the only process accepted as consumer
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t frameRateNumerator = 60;
  std::uint32_t frameRateDenominator = 1;
  std::uint32_t colorMatrix = 1;   // 0 BT.601, 1 BT.709
  std::uint32_t nominalRange = 1;  // 1 studio, 2 full
  std::uint32_t reconnectIntervalMs = 100;
  // Bracket the producer's GPU work when the capture's immediate context is shared with other
  // threads. Either both are set or neither is.
  void (*lockDevice)(void* context) = nullptr;
  void (*unlockDevice)(void* context) = nullptr;
  void* deviceLockContext = nullptr;
};

// The values that travel with a frame's shared texture, so that the consumer can pair the texture
// with the frame of the media stream.
struct SharedFrameMetadata {
  std::uint64_t sharedSessionId = 0;
  std::uint64_t sequence = 0;
  std::uint64_t ptsNs = 0;
  std::uint64_t durationNs = 0;
  std::uint32_t flags = 0;
};

enum class SharedSubmitResult : int {
  sent = 0,        // the consumer has the frame
  noSession = 1,   // no consumer connected, or the send to it failed
  noFreeSlot = 2,  // every pool texture is still in use by the consumer; the frame is dropped
  error = 3,       // refused (wrong texture, not started ...); the error text says why
};

struct ProgramSharedProducerStatus {
  bool started = false;
  bool connected = false;
  bool poolReady = false;
  std::uint64_t framesPublished = 0;      // frames the consumer was told about
  std::uint64_t droppedDisconnected = 0;  // not sent for want of a session (failed sends too)
  std::uint64_t droppedNoFreeSlot = 0;    // frames dropped for want of a free pool texture
  std::uint64_t rejectedFrames = 0;       // frames refused
  std::string error;                      // the last failure, empty when none
};

class ProgramSharedProducer {
 public:
  virtual ~ProgramSharedProducer() = default;

  // Starts sharing on the capture's device and immediate context (neither is owned). False with
  // the reason in `error` (possibly empty) when it cannot.
  virtual bool start(CaptureDevice* device, CaptureContext* context,
                     const ProgramSharedProducerConfig& config, std::string& error) = 0;

  // Hands one frame over. `error` is cleared first and holds the reason of an `error` result.
  virtual SharedSubmitResult submitFrame(CaptureTexture* texture, std::uint32_t subresource,
                                         const SharedFrameMetadata& metadata,
                                         std::string& error) = 0;

  virtual ProgramSharedProducerStatus status() = 0;

  virtual void stop() = 0;
};

// True when a producer may start with `config`: an endpoint name, a consumer process id, an even
// picture of 1 to 8192 in each direction, both frame-rate terms non-zero with at most 240 frames
// per second (a 64-bit product, so no denominator can wrap the check), colorMatrix 0 or 1,
// nominalRange 1 or 2, a non-zero reconnect interval, and the device lock functions either both
// set or both unset. A producer refuses any other configuration with
// kInvalidProducerConfigurationText (shared_texture_link.hpp).
bool programSharedProducerConfigValid(const ProgramSharedProducerConfig& config);

// Makes a producer; the publisher calls it once, when the shared path is first started. A factory
// that returns null counts as a producer that failed to start.
using ProgramSharedProducerFactory = std::function<std::unique_ptr<ProgramSharedProducer>()>;

// Seams of the producer of this build that tests use to reach states a run takes hours to reach.
struct ProgramSharedProducerTestHooks {
  // The pool identifier counter before the first pool (each pool takes the next value, never 0).
  // Unset: drawn from the process id, the clock and a stack address.
  std::optional<std::uint64_t> poolIdCounter;
  // The ready and release counters of every new pool (the first frame carries this + 1).
  std::uint64_t firstFenceValues = 0;
};

// The producer of this build: a pool of 8 shared NV12 textures on the capture's device, a ready
// and a release fence, and a loopback connection to the presenter that listens on the endpoint.
// A session thread connects, authenticates the presenter's process, hands it the pool and watches
// the connection; it reconnects after every end, so a presenter may come and go during a run.
// Its `start` refuses, with the text in `error`: a configuration outside
// programSharedProducerConfigValid or a missing device or context
// (kInvalidProducerConfigurationText), a context of another device ("Program shared-texture
// device/context do not match") and a device without shared NV12 textures ("D3D11 adapter does
// not support shared NV12 textures"). The failures of a session are kept in the status' error;
// it is cleared when a pool is accepted and never holds a refusal caused by `stop` itself.
std::unique_ptr<ProgramSharedProducer> createProgramSharedProducer();
std::unique_ptr<ProgramSharedProducer> createProgramSharedProducer(
    const ProgramSharedProducerTestHooks& hooks);

}  // namespace poc
