/*
 * Builds the shared runtime state from the options and supplies the small operations with which
 * threads change it. The constructor fills each route from a fixed table, the audio ring buffer
 * holds bytes between append and take, and the socket slot lets another thread wake a blocked
 * sender. Functions ending in Locked expect the caller to hold runtime.mutex, while
 * copyRouteSignal and failRuntime take it themselves.
 */
#include "kestova/canonical/runtime_model.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kestova/canonical/canonical_staging.hpp"

namespace kestova::canonical {

namespace {

struct RouteTableRow {
  const char* profileId;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t frameRateNumerator;
  std::uint64_t capacityBytes;
  bool rejectNewest;
};

// Rows are found by route index, so their order must match the endpoint array in the constructor.
// The first and last rows share a profile id, so the id alone does not identify a route.
constexpr RouteTableRow kRouteTable[kRouteCount] = {
    {"live", 1280, 720, 24, 16'777'216, false},
    {"high-quality", 1920, 1080, 24, 67'108'864, true},
    {"program-thru", 1920, 1080, 60, 33'554'432, true},
    {"live", 1280, 720, 24, 8'388'608, false},
};

// Text and newline go out in one write, so a line from another thread cannot land between them.
void writeWholeLine(std::FILE* stream, const std::string& line) {
  std::string text = line;
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

AudioByteFifo::AudioByteFifo(std::size_t capacity) : bytes_(capacity) {}

// Takes only what fits and returns that count. With capacity 10, head 8 and size 1, four bytes go
// in as one at index 9 and three from index 0.
std::size_t AudioByteFifo::append(const std::uint8_t* bytes, std::size_t length) {
  const std::size_t capacity = bytes_.size();
  const std::size_t taken = std::min(length, capacity - size_);
  // A zero capacity would make this a division by zero; the loop below is then skipped because
  // nothing is taken.
  std::size_t tail = (head_ + size_) % (capacity == 0 ? 1 : capacity);
  std::size_t done = 0;
  while (done < taken) {
    const std::size_t run = std::min(taken - done, capacity - tail);
    std::memcpy(bytes_.data() + tail, bytes + done, run);
    done += run;
    tail = (tail + run) % capacity;
  }
  size_ += taken;
  return taken;
}

void AudioByteFifo::discardFront(std::size_t n) {
  n = std::min(n, size_);
  if (n != 0) {
    head_ = (head_ + n) % bytes_.size();
    size_ -= n;
  }
}

// All or nothing: when fewer than n bytes are held, neither the destination nor the buffer
// changes.
bool AudioByteFifo::takeFront(std::uint8_t* destination, std::size_t n) {
  if (n > size_) {
    return false;
  }
  const std::size_t capacity = bytes_.size();
  std::size_t done = 0;
  while (done < n) {
    const std::size_t run = std::min(n - done, capacity - head_);
    std::memcpy(destination + done, bytes_.data() + head_, run);
    done += run;
    head_ = (head_ + run) % capacity;
  }
  size_ -= n;
  return true;
}

CanonicalStaging::CanonicalStaging() : audioFifo(kStagingAudioBytes) {}

void writeStdoutLine(const std::string& line) { writeWholeLine(stdout, line); }
void writeStderrLine(const std::string& line) { writeWholeLine(stderr, line); }

void RouteSocketSlot::publish(platform::SocketHandle handle) {
  std::lock_guard lock(mutex_);
  handle_ = handle;
}

// Clears the slot only if it still holds this handle, so a late withdrawal cannot remove a newer
// connection's socket.
void RouteSocketSlot::withdraw(platform::SocketHandle handle) {
  std::lock_guard lock(mutex_);
  if (handle_ == handle) {
    handle_ = platform::kInvalidSocket;
  }
}

// The lock is held during the shutdown, so a concurrent withdraw returns only after it. The handle
// stays published.
bool RouteSocketSlot::shutdownFromOutside() {
  std::lock_guard lock(mutex_);
  if (handle_ == platform::kInvalidSocket) {
    return false;
  }
  platform::shutdownSocket(handle_);
  return true;
}

bool RouteSocketSlot::published() const {
  std::lock_guard lock(mutex_);
  return handle_ != platform::kInvalidSocket;
}

CanonicalRuntime::CanonicalRuntime(const RuntimeOptions& runtimeOptions)
    : options(runtimeOptions),
      configuredReadyVideoFrames(runtimeOptions.configuredReadyVideoFrames),
      programSharedFastPath(runtimeOptions.programSharedFastPath),
      lowLatencyLive(runtimeOptions.lowLatencyLive),
      out(writeStdoutLine),
      err(writeStderrLine) {
  signal.state = "black_silence";
  signal.reason = "core_start";
  programThruSignal.state = "waiting_input";
  programThruSignal.reason = "core_start";
  lowLatencySignal.state = "black_silence";
  lowLatencySignal.reason = "core_start";

  const std::string* endpoints[kRouteCount] = {&options.liveEndpoint, &options.highQualityEndpoint,
                                               &options.programThruEndpoint,
                                               &options.lowLatencyEndpoint};
  for (int i = 0; i < kRouteCount; ++i) {
    const RouteTableRow& row = kRouteTable[i];
    OutputRoute& route = routes[i];
    route.profileId = row.profileId;
    route.picture.width = row.width;
    route.picture.height = row.height;
    // NV12 has one byte per luma sample, so rows are packed without padding.
    route.picture.strideBytes = row.width;
    route.picture.frameRateNumerator = row.frameRateNumerator;
    route.picture.frameRateDenominator = 1;
    route.picture.pixelFormat = "NV12";
    route.endpoint = *endpoints[i];
    route.queue.configure(row.capacityBytes, row.rejectNewest);
    route.policyName = row.rejectNewest ? "reject-newest" : "drop-oldest-video";
    route.index = i;
    route.lowLatency = (i == kLowLatency);
    // An empty endpoint is what turns a route off.
    route.enabled = !route.endpoint.empty();
    outputs[i].state = route.enabled ? "waiting" : "disabled";
  }
}

void CanonicalRuntime::logOut(const std::string& line) const {
  if (out) {
    out(line);
  }
}

void CanonicalRuntime::logErr(const std::string& line) const {
  if (err) {
    err(line);
  }
}

// The returned reference is into shared state and is for use under the lock; copyRouteSignal gives
// a copy that outlives it.
const RouteSignalRecord& routeSignalLocked(const CanonicalRuntime& runtime, int routeIndex) {
  if (routeIndex == kProgramThru) {
    return runtime.programThruSignal;
  }
  if (routeIndex == kLowLatency) {
    return runtime.lowLatencySignal;
  }
  return runtime.signal;
}

RouteSignalRecord copyRouteSignal(CanonicalRuntime& runtime, int routeIndex) {
  std::lock_guard lock(runtime.mutex);
  return routeSignalLocked(runtime, routeIndex);
}

// Once the core has failed, a route can no longer leave the failed state through here.
void setRouteStateLocked(CanonicalRuntime& runtime, int routeIndex, const std::string& state) {
  if (runtime.core.state == "failed") {
    runtime.outputs[routeIndex].state = "failed";
    return;
  }
  runtime.outputs[routeIndex].state = state;
}

// Signal state and generation are recorded even without a connection; only the displayed state
// depends on it.
void applyTransitionToRouteLocked(CanonicalRuntime& runtime, int routeIndex,
                                  const RouteSignalRecord& signal) {
  RouteStatusRecord& status = runtime.outputs[routeIndex];
  status.signalState = signal.state;
  status.currentGeneration = signal.generation;
  if (status.connected) {
    setRouteStateLocked(runtime, routeIndex, signal.state);
  } else if (status.connections > 0) {
    setRouteStateLocked(runtime, routeIndex, "disconnected");
  } else {
    setRouteStateLocked(runtime, routeIndex, "waiting");
  }
}

OutputGenerationRecord* newestGenerationLocked(CanonicalRuntime& runtime) {
  return runtime.generations.empty() ? nullptr : &runtime.generations.back();
}

void appendInputStateLocked(CanonicalRuntime& runtime, InputStateEntry entry) {
  runtime.inputStateHistory.push_back(std::move(entry));
  while (runtime.inputStateHistory.size() > kInputStateHistoryLimit) {
    runtime.inputStateHistory.pop_front();
  }
}

// The failed state is set before running is cleared, so the stop sequence finds it and keeps this
// reason instead of writing its own. Logging waits until the mutex is released.
void failRuntime(CanonicalRuntime& runtime, const std::string& reason) {
  {
    std::lock_guard lock(runtime.mutex);
    runtime.core.state = "failed";
    runtime.core.exitReason = reason;
    for (RouteStatusRecord& status : runtime.outputs) {
      status.state = "failed";
    }
    runtime.core.updatedAtNs = media::nowNs();
  }
  runtime.logErr("core: fatal failure: " + reason);
  runtime.running.store(false);
}

}  // namespace kestova::canonical
