/*
 * Shows NV12 textures shared by another producer in a window: it opens them on the adapter that
 * owns them, converts them to BGRA and presents the result. The setup steps build on each other:
 * first the device, then the shared fences and textures, then the surface and converter. Each
 * returns an empty string on success and an error text otherwise. For a frame there are calls to
 * wait on the ready fence, convert a slot into the back buffer, present it and signal the release
 * fence. release() drops everything again.
 */
#include "shared_gpu_graphics.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "kestova/platform/errors.hpp"
#include "kestova/platform/shared_gpu.hpp"

namespace media_poc {

namespace {

namespace platform = kestova::platform;

constexpr poc::HResult kFail = poc::kEFail;
// The standard E_NOTIMPL code, reported when the device cannot take NV12 in or give BGRA out.
constexpr poc::HResult kNotImplemented = static_cast<poc::HResult>(0x80004001u);

poc::HResult asHResult(std::uint32_t code) { return static_cast<poc::HResult>(code); }

// A failure that left its code at 0 would read as success, so E_FAIL is put in its place.
std::string failed(std::string_view operation, std::uint32_t code) {
  return poc::formatSharedTextureHResult(operation, asHResult(code != 0 ? code : 0x80004005u));
}

class SharedGpuGraphics final : public PresenterGraphics {
 public:
  explicit SharedGpuGraphics(platform::OwnWindow& window) : window_(window) {}
  ~SharedGpuGraphics() override { release(); }

  std::string createPresenterDevice(const poc::SharedTexturePool& pool) override {
    // The adapter that owns the producer's textures, as the first texture's header names it.
    platform::AdapterLuid owner;
    // Only the first texture is asked for its adapter; the other slots are first touched when
    // openSharedObjects opens them.
    if (const std::uint32_t code = platform::sharedTextureAdapterLuid(pool.textureHandles[0], owner);
        code != platform::kGpuOk) {
      return failed("query shared texture adapter LUID", code);
    }
    const platform::AdapterLuid named{pool.adapterLuidLowPart, pool.adapterLuidHighPart};
    // Three sources must agree: the texture, the pool descriptor and the adapter present. The
    // device is then created on exactly that adapter, so that the shared handles can be opened on
    // it.
    if (owner != named) {
      return "shared texture adapter LUID does not match pool descriptor";
    }
    // This machine has one adapter: the one of this boot.
    std::uint32_t error = 0;
    const std::optional<platform::AdapterLuid> available = platform::bootAdapterLuid(&error);
    if (!available) {
      return failed("create DXGI factory", platform::hresultFromWin32(error));
    }
    if (*available != owner) {
      return "producer D3D11 adapter is not available to presenter";
    }
    platform::GpuDeviceOptions options;
    options.adapterLuid = owner;
    std::uint32_t code = 0;
    device_ = platform::GpuDevice::create(options, &code);
    if (!device_) {
      return failed("create presenter D3D11 device", code);
    }
    return {};
  }

  // Needs the device from createPresenterDevice. After a failure the objects opened so far stay in
  // their members until release() drops them.
  std::string openSharedObjects(const poc::SharedTexturePool& pool) override {
    std::uint32_t code = 0;
    readyFence_ = device_->openSharedFence(pool.readyFenceHandle, &code);
    if (!readyFence_) {
      return failed("open Program shared D3D11 object", code);
    }
    releaseFence_ = device_->openSharedFence(pool.releaseFenceHandle, &code);
    if (!releaseFence_) {
      return failed("open Program shared D3D11 object", code);
    }
    for (std::size_t slot = 0; slot < textures_.size(); ++slot) {
      textures_[slot] = device_->openSharedTexture(pool.textureHandles[slot], &code);
      if (!textures_[slot]) {
        return failed("open Program shared D3D11 object", code);
      }
    }
    for (const auto& texture : textures_) {
      const platform::TextureDesc& desc = texture->desc();
      // The converter is later built from the pool's size, so a texture that differs from the
      // descriptor has to be refused here and not at the first frame.
      if (desc.width != pool.width || desc.height != pool.height || desc.mipLevels != 1 ||
          desc.arraySize != 1 || desc.format != platform::PixelFormat::nv12 ||
          desc.sampleCount != 1 || (desc.bindFlags & platform::kBindRenderTarget) == 0 ||
          (desc.miscFlags & platform::kMiscSharedNtHandle) == 0) {
        return "opened Program shared texture descriptor mismatch";
      }
    }
    return {};
  }

  // The two output sizes are written only on success; after an error the caller's values are
  // unchanged.
  std::string createSwapChainAndProcessor(const poc::SharedTexturePool& pool,
                                          std::uint32_t& presentationWidth,
                                          std::uint32_t& presentationHeight) override {
    if (!window_.alive()) {
      return "Program shared-texture presenter window is unavailable";
    }
    // Read once and used for both surface and converter, so the two agree even if the window is
    // resized in between.
    const std::uint32_t width = window_.width();
    const std::uint32_t height = window_.height();
    if (width == 0 || height == 0 || width > platform::kMaxTextureDimension ||
        height > platform::kMaxTextureDimension) {
      return "Program shared-texture presenter client area is unavailable";
    }
    surface_ = window_.createPresentSurface(width, height);
    if (!surface_) {
      return failed("create Program flip swap chain", static_cast<std::uint32_t>(kFail));
    }
    if (!device_->videoProcessorFormatSupport(platform::PixelFormat::nv12).input ||
        !device_->videoProcessorFormatSupport(platform::PixelFormat::bgra8).output) {
      return failed("create D3D11 VideoProcessor", static_cast<std::uint32_t>(kNotImplemented));
    }
    platform::Nv12ToBgraDesc desc;
    desc.inputWidth = pool.width;
    desc.inputHeight = pool.height;
    desc.outputWidth = width;
    desc.outputHeight = height;
    desc.target = platform::fitRectangle(pool.width, pool.height, width, height);
    // Only the value 1 selects BT.709, and likewise studio range below. Any other value falls to
    // BT.601 and full range.
    desc.matrix = pool.colorMatrix == 1 ? platform::YcbcrMatrix::bt709 : platform::YcbcrMatrix::bt601;
    desc.range = pool.nominalRange == 1 ? platform::NominalRange::studio : platform::NominalRange::full;
    std::uint32_t code = 0;
    processor_ = device_->createNv12ToBgraProcessor(desc, &code);
    if (!processor_) {
      return failed("create D3D11 VideoProcessor", code);
    }
    // A converter that quietly fell back to another colour space would show wrong colours for the
    // whole run: what it keeps must be what was asked.
    if (processor_->matrix() != desc.matrix || processor_->range() != desc.range) {
      return "D3D11 VideoProcessor did not retain the requested color space";
    }
    presentationWidth = width;
    presentationHeight = height;
    return {};
  }

  poc::HResult waitReady(std::uint64_t value) override {
    if (!device_ || !readyFence_) {
      return kUnexpectedCall;
    }
    return asHResult(device_->immediateContext().wait(*readyFence_, value));
  }

  // The second argument is not used. A missing object or a slot beyond the texture array gives
  // kUnexpectedCall before anything is touched.
  poc::HResult blit(std::uint32_t slot, std::uint64_t) override {
    if (!device_ || !processor_ || !surface_ || slot >= textures_.size() || !textures_[slot]) {
      return kUnexpectedCall;
    }
    platform::GpuContext& context = device_->immediateContext();
    // Held from reading the planes until the conversion is done, so other users of the context
    // that take the guard cannot come between the two.
    platform::GpuContext::Guard guard(context);
    platform::Nv12ConstImageView planes;
    if (const std::uint32_t code = context.readNv12(*textures_[slot], planes);
        code != platform::kGpuOk) {
      return asHResult(code);
    }
    return asHResult(processor_->convert(planes, surface_->backBuffer()));
  }

  poc::HResult signalRelease(std::uint64_t value) override {
    if (!device_ || !releaseFence_) {
      return kUnexpectedCall;
    }
    return asHResult(device_->immediateContext().signal(*releaseFence_, value));
  }

  // A frame never waits for a frame before it: a busy surface drops it. A black picture, though,
  // stands for a present that waits for the vertical blank, which the window system does not
  // give here: its wait is taken at the next present instead, so the first frame of a new target
  // is not dropped for the black picture that announced it.
  poc::HResult present() override { return presentSurface(std::exchange(blackPending_, false)); }

  bool canPresentBlack() const override { return surface_ != nullptr; }

  poc::HResult presentBlack() override {
    if (!surface_) {
      return kUnexpectedCall;
    }
    const platform::BgraMutableImageView back = surface_->backBuffer();
    for (std::uint32_t y = 0; y < back.height; ++y) {
      // Rows are found through rowPitch, which may be larger than width * 4. The offset is
      // computed as size_t so that y * rowPitch does not wrap in 32 bits.
      std::uint8_t* row = back.data + static_cast<std::size_t>(y) * back.rowPitch;
      for (std::uint32_t x = 0; x < back.width; ++x) {
        row[x * 4 + 0] = 0;
        row[x * 4 + 1] = 0;
        row[x * 4 + 2] = 0;
        // Pixels are in B, G, R, A order; 255 makes the black opaque.
        row[x * 4 + 3] = 255;
      }
    }
    // Waits for the previous present, so the black picture is not dropped as an ordinary frame
    // would be. After success the next present() also waits once and clears the flag; the one
    // after that may again return kPresentStillDrawing.
    const poc::HResult result = presentSurface(true);
    blackPending_ = result == poc::kSOk;
    return result;
  }

  // Can be called repeatedly: a second call finds no surface and leaves the window alone. The
  // device goes last, after the objects made from it.
  void release() override {
    const bool hadSurface = surface_ != nullptr;
    blackPending_ = false;
    processor_.reset();
    surface_.reset();
    for (auto& texture : textures_) {
      texture.reset();
    }
    readyFence_.reset();
    releaseFence_.reset();
    device_.reset();
    if (hadSurface) {
      // Without its surface the window repaints from its own contents: make those black.
      window_.present(platform::BgraImageView{});
    }
  }

 private:
  poc::HResult presentSurface(bool waitForPrevious) {
    if (!surface_) {
      return kUnexpectedCall;
    }
    switch (surface_->present(waitForPrevious)) {
      case platform::PresentSurface::Result::ok:
        return poc::kSOk;
      // Kept apart from failure so that the caller can tell a dropped frame from a broken surface.
      case platform::PresentSurface::Result::stillDrawing:
        return kPresentStillDrawing;
      case platform::PresentSurface::Result::failed:
        break;
    }
    return kFail;
  }

  // Must outlive this object, because the destructor calls release(), which may still paint the
  // window black.
  platform::OwnWindow& window_;
  std::shared_ptr<platform::GpuDevice> device_;
  std::unique_ptr<platform::GpuFence> readyFence_;
  std::unique_ptr<platform::GpuFence> releaseFence_;
  std::array<std::unique_ptr<platform::GpuTexture>, poc::kSharedTextureCount> textures_;
  std::unique_ptr<platform::PresentSurface> surface_;
  std::unique_ptr<platform::Nv12ToBgraProcessor> processor_;
  bool blackPending_ = false;  // the last present was black and may still be on its way
};

}  // namespace

std::unique_ptr<PresenterGraphics> createSharedGpuGraphics(kestova::platform::OwnWindow& window) {
  return std::make_unique<SharedGpuGraphics>(window);
}

}  // namespace media_poc
