/*
 * Prepares a GPU processor for one pairing of picture layout and window size, then draws pictures
 * through it. configure() fixes the sizes and the letterbox rectangle inside the processor, so a
 * change to the layout or the window needs another configure() before the next draw(). At most one
 * of the two processors exists at a time, and draw() takes its path from whichever is set.
 */
#include "kestova/video_sink/window_picture.hpp"

namespace kestova::video_sink {

namespace {

bool within(std::uint32_t side) { return side >= 1 && side <= kMaxPictureSide; }

}  // namespace

WindowPicture::WindowPicture() = default;
WindowPicture::~WindowPicture() = default;

bool WindowPicture::configured() const { return nv12_ != nullptr || bgra_ != nullptr; }

void WindowPicture::reset() {
  nv12_.reset();
  bgra_.reset();
  placement_ = {};
}

bool WindowPicture::configure(const PictureLayout& layout, std::uint32_t windowWidth,
                              std::uint32_t windowHeight) {
  // Drops the old processor before anything can fail, so after a false return draw() also returns
  // false and does not use outdated sizes.
  reset();
  if (!within(layout.width) || !within(layout.height) || !within(windowWidth) ||
      !within(windowHeight)) {
    return false;
  }
  // The device survives reset() and is reused by later calls; if creation fails, the next
  // configure() tries again.
  if (!device_) {
    device_ = platform::GpuDevice::create();
    if (!device_) {
      return false;
    }
  }
  const Rect rect = letterbox(layout.width, layout.height, layout.parNumerator,
                              layout.parDenominator, windowWidth, windowHeight);
  // Position and size become two corners: {0, 60, 640, 360} turns into 0, 60, 640, 420.
  const platform::PixelRect target{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
  if (layout.format == PictureFormat::nv12) {
    platform::Nv12ToBgraDesc desc;
    desc.inputWidth = layout.width;
    desc.inputHeight = layout.height;
    desc.outputWidth = windowWidth;
    desc.outputHeight = windowHeight;
    desc.target = target;
    desc.matrix = layout.matrix;
    desc.range = layout.range;
    nv12_ = device_->createNv12ToBgraProcessor(desc);  // refuses odd sizes and unknown spaces
  } else {
    platform::BgraScaleDesc desc;
    desc.inputWidth = layout.width;
    desc.inputHeight = layout.height;
    desc.outputWidth = windowWidth;
    desc.outputHeight = windowHeight;
    desc.target = target;
    bgra_ = device_->createBgraScaleProcessor(desc);
  }
  if (!configured()) {
    return false;
  }
  layout_ = layout;
  placement_ = rect;
  return true;
}

bool WindowPicture::draw(const PicturePlanes& planes,
                         const platform::BgraMutableImageView& window) {
  if (nv12_) {
    const platform::Nv12ConstImageView input{planes.data[0],   planes.stride[0], planes.data[1],
                                             planes.stride[1], layout_.width,    layout_.height};
    return nv12_->convert(input, window) == platform::kGpuOk;
  }
  if (bgra_) {
    const platform::BgraImageView input{planes.data[0], layout_.width, layout_.height,
                                        planes.stride[0]};
    return bgra_->convert(input, window) == platform::kGpuOk;
  }
  return false;
}

}  // namespace kestova::video_sink
