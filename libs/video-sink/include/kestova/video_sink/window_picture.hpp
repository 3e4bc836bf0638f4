#pragma once
// A route's picture drawn into a window-sized picture of the screen's bytes (B, G, R, then alpha
// or padding): placed by `letterbox`, scaled into that rectangle, black around it. This is the
// video sink's drawing, apart from GStreamer so that it can be tested and fuzzed on its own.
//
// Rules every user can rely on:
// - NV12 (even sizes; a BT.601 or BT.709 matrix at studio or full range) and BGRA pictures of
//   1 to kMaxPictureSide pixels a side are drawn into windows of 1 to kMaxPictureSide pixels a
//   side; `configure` refuses anything else and the caller draws it another way.
// - Scaling is bilinear with pixel centres aligned and edges clamped, the platform's converters
//   (the Program Thru presenter and the capture use the same ones): a flat colour stays exactly the
//   colour the 1:1 conversion gives, and an edge moves by less than a pixel of the larger picture.
// - `draw` reads only the planes it is given (rows of width bytes, or width x 4 for BGRA, at
//   their strides) and writes only the output rows' first width x 4 bytes.

#include <cstdint>
#include <memory>

#include "kestova/platform/image.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/video_sink/letterbox.hpp"

namespace kestova::video_sink {

inline constexpr std::uint32_t kMaxPictureSide = platform::kMaxTextureDimension;

enum class PictureFormat { nv12, bgra };

struct PictureLayout {
  PictureFormat format = PictureFormat::nv12;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t parNumerator = 1;  // the pixels' shape, as `letterbox` takes it
  std::uint32_t parDenominator = 1;
  platform::YcbcrMatrix matrix = platform::YcbcrMatrix::bt709;  // NV12 only
  platform::NominalRange range = platform::NominalRange::studio;
};

// The planes of one picture: NV12 has the luma plane and the interleaved chroma plane
// (height / 2 rows of width bytes); BGRA has one plane.
struct PicturePlanes {
  const std::uint8_t* data[2] = {nullptr, nullptr};
  std::uint32_t stride[2] = {0, 0};
};

class WindowPicture {
 public:
  WindowPicture();
  ~WindowPicture();
  WindowPicture(const WindowPicture&) = delete;
  WindowPicture& operator=(const WindowPicture&) = delete;

  // Prepares drawing pictures of `layout` into windows of the size. False (and nothing
  // prepared) for what the rules above refuse or when the converters cannot be made.
  bool configure(const PictureLayout& layout, std::uint32_t windowWidth,
                 std::uint32_t windowHeight);
  bool configured() const;
  // Forgets the configuration (a new stream, or a window of another size coming).
  void reset();
  // Where the picture lands in the window (valid once configured).
  const Rect& placement() const { return placement_; }

  // Draws one picture of the configured layout into `window` (exactly the configured window
  // size). False, with nothing written, when the planes or the window do not fit.
  bool draw(const PicturePlanes& planes, const platform::BgraMutableImageView& window);

 private:
  std::shared_ptr<platform::GpuDevice> device_;
  std::unique_ptr<platform::Nv12ToBgraProcessor> nv12_;
  std::unique_ptr<platform::BgraScaleProcessor> bgra_;
  PictureLayout layout_;
  Rect placement_;
};

}  // namespace kestova::video_sink
