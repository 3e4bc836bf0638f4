#pragma once
// The NDI adapter's engine: an input thread that receives one route's egress stream into the
// MediaQueue, and a sender thread that publishes the queue through the NDI runtime.
//
// Rules every user can rely on:
// - A lost, refused or rejected connection only ends that connection: the input loop waits and
//   connects again, reading the runtime directory anew, until `stop`. The NDI sender stays up.
// - `stop` returns promptly from every wait of the input loop (connect, receive, backoff) and
//   joins both threads; the destructor stops.
// - Everything the status shows comes from one RuntimeSnapshot, copied under one mutex.
// - `start` and `stop` may be called from any thread; a `start` while a stop is still joining
//   answers "adapter is already running".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kestova/output_ndi/media.hpp"

namespace kestova::output_ndi {

// Freed heap the host keeps mapped (platform keepLargeBuffersResident): the largest queue plus its
// working buffers, so that frame buffers are reused instead of mapped and faulted in anew for
// every frame.
inline constexpr std::size_t kResidentHeapBytes = std::size_t{128} * 1024 * 1024;

struct AdapterOptions {
  std::string sourceName = "KESTOVA";
  std::string profile = "live";
  std::string runtimeDirectory;
  std::string endpointOverride;
  std::uint64_t queueCapacityBytes = 67108864;  // 64 MiB
  bool verbose = false;
};

struct RuntimeSnapshot {
  std::string adapterState = "stopped";            // stopped starting running failed stopping
  std::string kestovaConnectionState = "disconnected";  // disconnected connecting connected reconnecting
  std::string ndiSenderState = "stopped";          // stopped starting active error
  std::string profile = "live";
  std::uint32_t generation = 0;
  VideoDescriptor videoFormat;
  AudioDescriptor audioFormat;
  std::uint64_t receivedVideoFrames = 0;
  std::uint64_t sentVideoFrames = 0;
  std::uint64_t droppedVideoFrames = 0;
  std::uint64_t receivedAudioSamples = 0;
  std::uint64_t sentAudioSamples = 0;
  std::uint64_t droppedAudioBlocks = 0;
  std::uint64_t staleGenerationDrops = 0;
  std::uint64_t reconnectCount = 0;
  std::uint64_t queueBytes = 0;
  std::uint64_t queueCapacityBytes = 0;
  std::string lastError;
};

class AdapterRuntime {
 public:
  AdapterRuntime();
  ~AdapterRuntime();
  AdapterRuntime(const AdapterRuntime&) = delete;
  AdapterRuntime& operator=(const AdapterRuntime&) = delete;

  // True when the adapter runs; on false `error` is a reason a person can read.
  bool start(const AdapterOptions& options, std::string& error);
  // Harmless when not running.
  void stop();
  bool isRunning() const;
  RuntimeSnapshot snapshot() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestova::output_ndi
