#include "kestova/input_adapter/program_shared_producer.hpp"

#include "kestova/common/shared_texture_link.hpp"

namespace poc {

namespace {

// Stands in for the texture-sharing producer until this build has one. Refusing to start (rather
// than pretending to share) makes a run that asks for the shared path end its start with a clear
// message; the publisher never submits to a producer that did not start.
class UnavailableProgramSharedProducer final : public ProgramSharedProducer {
 public:
  bool start(CaptureDevice*, CaptureContext*, const ProgramSharedProducerConfig&,
             std::string& error) override {
    error = "Program shared producer start failed";
    lastError_ = error;
    return false;
  }

  SharedSubmitResult submitFrame(CaptureTexture*, std::uint32_t, const SharedFrameMetadata&,
                                 std::string& error) override {
    error = "Program shared-texture producer is not started or texture is null";
    ++rejectedFrames_;
    return SharedSubmitResult::error;
  }

  ProgramSharedProducerStatus status() override {
    ProgramSharedProducerStatus status;
    status.rejectedFrames = rejectedFrames_;
    status.error = lastError_;
    return status;
  }

  void stop() override {}

 private:
  std::uint64_t rejectedFrames_ = 0;
  std::string lastError_;
};

}  // namespace

bool programSharedProducerConfigValid(const ProgramSharedProducerConfig& config) {
  const bool lockPaired = (config.lockDevice == nullptr) == (config.unlockDevice == nullptr);
  return !config.endpoint.empty() && config.consumerPid != 0 &&
         sharedTexturePictureValid(config.width, config.height, config.frameRateNumerator,
                                   config.frameRateDenominator, config.colorMatrix,
                                   config.nominalRange) &&
         config.reconnectIntervalMs != 0 && lockPaired;
}

std::unique_ptr<ProgramSharedProducer> createProgramSharedProducer() {
  return std::make_unique<UnavailableProgramSharedProducer>();
}

}  // namespace poc
