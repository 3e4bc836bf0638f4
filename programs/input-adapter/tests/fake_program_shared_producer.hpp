#pragma once
// A Program shared producer for tests: it shares nothing, answers as scripted and records every
// call. The publisher owns the producer it makes, so the script and the record live in a shared
// state that the test keeps too.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestova/input_adapter/program_shared_producer.hpp"

namespace poc::testing {

struct FakeProducerState {
  std::mutex mutex;
  // Script.
  bool startSucceeds = true;
  std::string startError;                 // given with a failed start
  bool poolReady = true;                  // reported once started
  SharedSubmitResult submitResult = SharedSubmitResult::sent;
  std::string submitError;                // given with every submit
  std::string statusError;                // the status' last error
  ProgramSharedProducerStatus counters;   // counters reported by status()
  // Record.
  int created = 0;
  int starts = 0;
  int stops = 0;
  CaptureDevice* device = nullptr;
  CaptureContext* context = nullptr;
  ProgramSharedProducerConfig config;
  std::vector<SharedFrameMetadata> submitted;
  std::vector<CaptureTexture*> textures;
  std::vector<std::uint32_t> subresources;
};

class FakeProgramSharedProducer final : public ProgramSharedProducer {
 public:
  explicit FakeProgramSharedProducer(std::shared_ptr<FakeProducerState> state)
      : state_(std::move(state)) {}

  bool start(CaptureDevice* device, CaptureContext* context,
             const ProgramSharedProducerConfig& config, std::string& error) override {
    std::lock_guard lock(state_->mutex);
    ++state_->starts;
    state_->device = device;
    state_->context = context;
    state_->config = config;
    started_ = state_->startSucceeds;
    if (!started_) {
      error = state_->startError;
    }
    return started_;
  }

  SharedSubmitResult submitFrame(CaptureTexture* texture, std::uint32_t subresource,
                                 const SharedFrameMetadata& metadata,
                                 std::string& error) override {
    std::lock_guard lock(state_->mutex);
    state_->submitted.push_back(metadata);
    state_->textures.push_back(texture);
    state_->subresources.push_back(subresource);
    error = state_->submitError;
    return state_->submitResult;
  }

  ProgramSharedProducerStatus status() override {
    std::lock_guard lock(state_->mutex);
    ProgramSharedProducerStatus status = state_->counters;
    status.started = started_;
    status.connected = started_ && state_->poolReady;
    status.poolReady = started_ && state_->poolReady;
    status.error = state_->statusError;
    return status;
  }

  void stop() override {
    std::lock_guard lock(state_->mutex);
    ++state_->stops;
    started_ = false;
  }

 private:
  std::shared_ptr<FakeProducerState> state_;
  bool started_ = false;
};

inline ProgramSharedProducerFactory fakeProducerFactory(std::shared_ptr<FakeProducerState> state) {
  return [state]() -> std::unique_ptr<ProgramSharedProducer> {
    {
      std::lock_guard lock(state->mutex);
      ++state->created;
    }
    return std::make_unique<FakeProgramSharedProducer>(state);
  };
}

}  // namespace poc::testing
