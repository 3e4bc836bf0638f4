#include "shared_gpu_graphics.hpp"

namespace media_poc {

namespace {

// Until the converter and the present surface exist, every pool is refused.
class UnavailableGraphics final : public PresenterGraphics {
 public:
  std::string createPresenterDevice(const poc::SharedTexturePool&) override {
    return poc::formatSharedTextureHResult("create presenter D3D11 device",
                                           static_cast<poc::HResult>(0x80004001u));
  }
  std::string openSharedObjects(const poc::SharedTexturePool&) override { return {}; }
  std::string createSwapChainAndProcessor(const poc::SharedTexturePool&, std::uint32_t&,
                                          std::uint32_t&) override {
    return {};
  }
  poc::HResult waitReady(std::uint64_t) override { return kUnexpectedCall; }
  poc::HResult blit(std::uint32_t, std::uint64_t) override { return kUnexpectedCall; }
  poc::HResult signalRelease(std::uint64_t) override { return kUnexpectedCall; }
  poc::HResult present() override { return kUnexpectedCall; }
  bool canPresentBlack() const override { return false; }
  poc::HResult presentBlack() override { return kUnexpectedCall; }
  void release() override {}
};

}  // namespace

std::unique_ptr<PresenterGraphics> createSharedGpuGraphics(kestova::platform::OwnWindow&) {
  return std::make_unique<UnavailableGraphics>();
}

}  // namespace media_poc
