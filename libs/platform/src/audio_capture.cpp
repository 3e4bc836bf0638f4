#include "kestova/platform/audio_capture.hpp"

#include "kestova/platform/errors.hpp"

namespace kestova::platform {

struct ProcessLoopbackCapture::State {};

ProcessLoopbackCapture::ProcessLoopbackCapture(std::shared_ptr<State> state)
    : state_(std::move(state)) {}
ProcessLoopbackCapture::~ProcessLoopbackCapture() = default;

std::unique_ptr<ProcessLoopbackCapture> ProcessLoopbackCapture::activate(
    pid_t, LoopbackActivationHandler, std::uint32_t* error) {
  *error = kErrorGenFailure;
  return nullptr;
}
std::uint32_t ProcessLoopbackCapture::setReadyEvent(LocalEvent*) { return kErrorInvalidParameter; }
std::uint32_t ProcessLoopbackCapture::start() { return kErrorInvalidParameter; }
void ProcessLoopbackCapture::stop() {}
std::uint32_t ProcessLoopbackCapture::nextPacketFrames(std::uint32_t* frames) {
  *frames = 0;
  return kErrorInvalidParameter;
}
std::uint32_t ProcessLoopbackCapture::readPacket(LoopbackPacket&) { return kErrorInvalidParameter; }
std::size_t ProcessLoopbackCapture::recordedStreams() const { return 0; }
bool processIsInTree(pid_t, pid_t) { return false; }

}  // namespace kestova::platform
