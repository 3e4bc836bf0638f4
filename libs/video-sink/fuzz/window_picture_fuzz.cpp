// The video sink's drawing over picture and window sizes: any picture the route allows (NV12 or
// BGRA, rows padded or not, at most 8,388,608 bytes) drawn into any window from 1x1 to 7680x4320,
// with any pixel shape. Every buffer ends exactly where its last row ends, so a read or write
// outside it is a sanitizer report; the placement must lie inside the window.
//
// Input: format and padding byte, picture width and height (16 bits each), window width and
// height (16 bits each), pixel shape (two bytes). Missing bytes count as 0.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kestova/video_sink/window_picture.hpp"

namespace {

constexpr std::uint64_t kMaxPayload = 8'388'608;  // the route's largest picture
constexpr std::uint32_t kMaxWindowWidth = 7680;
constexpr std::uint32_t kMaxWindowHeight = 4320;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint32_t byte() { return at < size ? data[at++] : 0; }
  std::uint32_t word() { return byte() | (byte() << 8); }
};

// A buffer of exactly `bytes` bytes with a recognisable content.
std::vector<std::uint8_t> plane(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    v[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::video_sink;
  Reader in{data, size};
  const std::uint32_t flags = in.byte();
  const bool nv12 = (flags & 1) == 0;
  const std::uint32_t padding = (flags >> 1) * 3 % 97;  // bytes after each row
  const std::uint32_t bytesPerPixel = nv12 ? 1 : 4;
  // The picture: at most the route's payload, so the height follows the width.
  std::uint32_t width = 1 + in.word() % kMaxPictureSide;
  const std::uint64_t rowBytes = std::uint64_t{width} * bytesPerPixel + padding;
  const std::uint64_t rowsAllowed = kMaxPayload / (nv12 ? rowBytes * 3 / 2 + 1 : rowBytes);
  if (rowsAllowed == 0) {
    return 0;
  }
  std::uint32_t height = 1 + in.word() % static_cast<std::uint32_t>(
                                             std::min<std::uint64_t>(rowsAllowed, kMaxPictureSide));
  if (nv12 && (flags & 0x80) == 0) {
    // Mostly the even sizes NV12 has; now and then an odd one, which must be refused.
    width += width % 2 != 0 && width < kMaxPictureSide ? 1 : 0;
    height -= height % 2 != 0 && height > 1 ? 1 : 0;
  }
  const std::uint32_t windowWidth = 1 + in.word() % kMaxWindowWidth;
  const std::uint32_t windowHeight = 1 + in.word() % kMaxWindowHeight;
  PictureLayout layout;
  layout.format = nv12 ? PictureFormat::nv12 : PictureFormat::bgra;
  layout.width = width;
  layout.height = height;
  layout.parNumerator = in.byte();
  layout.parDenominator = in.byte();

  WindowPicture picture;
  if (!picture.configure(layout, windowWidth, windowHeight)) {
    if (!nv12 || (width % 2 == 0 && height % 2 == 0)) {
      std::abort();  // a picture the route allows, of sizes the sink takes, was refused
    }
    return 0;
  }
  const Rect& r = picture.placement();
  if (r.width == 0 || r.height == 0 || r.x + r.width > windowWidth ||
      r.y + r.height > windowHeight) {
    std::abort();
  }
  const std::uint32_t stride = width * bytesPerPixel + padding;
  // Each plane ends right after its last row's pixels.
  const std::vector<std::uint8_t> luma =
      plane(std::size_t{stride} * (height - 1) + std::size_t{width} * bytesPerPixel, 16);
  std::vector<std::uint8_t> chroma;
  PicturePlanes planes;
  planes.data[0] = luma.data();
  planes.stride[0] = stride;
  if (nv12) {
    chroma = plane(std::size_t{stride} * (height / 2 - 1) + width, 128);
    planes.data[1] = chroma.data();
    planes.stride[1] = stride;
  }
  const std::uint32_t windowPitch = windowWidth * 4 + (flags & 0x40 ? 8 : 0);
  std::vector<std::uint8_t> window(std::size_t{windowPitch} * (windowHeight - 1) +
                                   std::size_t{windowWidth} * 4);
  if (!picture.draw(planes, {window.data(), windowWidth, windowHeight, windowPitch})) {
    std::abort();
  }
  return 0;
}
