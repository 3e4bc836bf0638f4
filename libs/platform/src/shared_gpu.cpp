/*
 * Implements a GPU-style device in ordinary CPU memory, where copies, maps and colour conversions
 * have finished by the time the call returns. GpuDevice::create gives the device its identity; the
 * device then checks each descriptor and builds textures and processors that hold a shared
 * reference to it. GpuContext moves pixels between textures under one mutex, which the blt calls
 * take as well, while the convert calls work on caller memory without it. A texture that is mapped
 * is refused by copies, blt and readNv12 until unmap. NV12 pictures are stored as height rows of
 * luma followed by height / 2 rows of interleaved UV at the same pitch, and the row arithmetic
 * here depends on that.
 */
#include "kestova/platform/shared_gpu.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "bgra_to_nv12.hpp"
#include "kestova/platform/errors.hpp"
#include "nv12_to_bgra.hpp"
#include "shared_gpu_storage.hpp"

namespace kestova::platform {

// ---- Adapter identity ---------------------------------------------------------------------------

std::optional<AdapterLuid> adapterLuidFromBootId(std::string_view bootId) {
  // Packs the first 16 hex digits, most significant first, and skips dashes:
  // "0123abcd-4567-89ef-..." gives 0x0123abcd456789ef.
  std::uint64_t value = 0;
  int digits = 0;
  for (const char c : bootId) {
    // Stopping at 16 digits keeps the value within 64 bits and leaves the rest of the text
    // unexamined, so the newline that ends the kernel's file does no harm.
    if (digits == 16) {
      break;
    }
    if (c == '-') {
      continue;
    }
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint64_t>(nibble);
    ++digits;
  }
  // Text that ends early is refused rather than padded, since a partial id would give a LUID that
  // other readers of the full id do not compute.
  if (digits < 16) {
    return std::nullopt;
  }
  // A LUID of 0 means "no adapter" to its readers.
  return AdapterLuid::fromValue(value == 0 ? 1 : value);
}

// The kernel keeps one boot id until the next restart, so processes on the same running system
// derive the same LUID. The error pointer may be null; otherwise it receives a Win32 code, or 0 on
// success.
std::optional<AdapterLuid> bootAdapterLuid(std::uint32_t* error) {
  auto fail = [error](std::uint32_t code) -> std::optional<AdapterLuid> {
    if (error != nullptr) {
      *error = code;
    }
    return std::nullopt;
  };
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(win32ErrorFromErrno(errno));
  }
  // Room for the 36 characters of a UUID and its newline, so one successful read is enough.
  char text[64];
  ssize_t length;
  do {
    length = ::read(fd, text, sizeof text);
  } while (length < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int readErrno = errno;
  ::close(fd);
  if (length < 0) {
    return fail(win32ErrorFromErrno(readErrno));
  }
  const std::optional<AdapterLuid> luid =
      adapterLuidFromBootId(std::string_view(text, static_cast<std::size_t>(length)));
  // An empty read ends here too: no digits means no LUID, and errno has nothing to report for it.
  if (!luid) {
    return fail(kErrorGenFailure);
  }
  if (error != nullptr) {
    *error = 0;
  }
  return luid;
}

// ---- Textures -----------------------------------------------------------------------------------

namespace detail {

namespace {

// The pitch is a multiple of 64 as well, so with this alignment each row of a heap texture starts
// on a 64-byte boundary. Allocation and deletion must use the same value.
constexpr std::align_val_t kStorageAlignment{64};

// Backs textures that stay inside this process. It owns the block that bytes_ points to and frees
// it when the texture goes away.
class HeapTextureStorage final : public TextureStorage {
 public:
  // Zero-filled; null bytes() when memory ran out.
  explicit HeapTextureStorage(std::size_t size) {
    // The nothrow form turns exhausted memory into a null pointer, which createTexture checks
    // through bytes() and reports as kGpuOutOfMemory.
    bytes_ = static_cast<std::uint8_t*>(::operator new(size, kStorageAlignment, std::nothrow));
    if (bytes_ != nullptr) {
      std::memset(bytes_, 0, size);
    }
  }
  ~HeapTextureStorage() override {
    if (bytes_ != nullptr) {
      ::operator delete(bytes_, kStorageAlignment);
    }
  }
  // A copy would hold the same pointer and free the block twice.
  HeapTextureStorage(const HeapTextureStorage&) = delete;
  HeapTextureStorage& operator=(const HeapTextureStorage&) = delete;
};

}  // namespace

}  // namespace detail

namespace {

using detail::TextureAccess;

constexpr std::uint32_t kKnownBindFlags = kBindShaderResource | kBindRenderTarget |
                                          kBindUnorderedAccess | kBindDecoder | kBindVideoEncoder;
// One of these flags is enough to make createTexture use a shared file instead of heap memory.
constexpr std::uint32_t kSharingFlags = kMiscShared | kMiscSharedKeyedMutex | kMiscSharedNtHandle;

// For NV12 this counts one byte per pixel of a row, which holds for both planes: a UV row has two
// bytes for every two pixels. The extra chroma rows are counted by storageRows.
std::uint32_t bytesPerPixel(PixelFormat format) { return format == PixelFormat::bgra8 ? 4 : 1; }

bool isNv12(const GpuTexture& texture) { return texture.format() == PixelFormat::nv12; }

// Bytes of one row's pixels (not the pitch).
std::size_t rowBytes(const GpuTexture& texture, std::uint32_t pixels) {
  return std::size_t{pixels} * bytesPerPixel(texture.format());
}

}  // namespace

// Checks run from basic shape to sharing, and the first failure decides the code.
// kGpuInvalidArgument marks a descriptor that contradicts the rules, kGpuNotImplemented a sharing
// request this device does not offer, such as a BGRA texture with kMiscShared.
std::uint32_t validateTextureDesc(const TextureDesc& desc) {
  if (desc.width == 0 || desc.height == 0 || desc.width > kMaxTextureDimension ||
      desc.height > kMaxTextureDimension) {
    return kGpuInvalidArgument;
  }
  if (desc.format != PixelFormat::bgra8 && desc.format != PixelFormat::nv12) {
    return kGpuInvalidArgument;
  }
  // Chroma covers 2x2 blocks: an NV12 picture has whole blocks only.
  if (desc.format == PixelFormat::nv12 && (desc.width % 2 != 0 || desc.height % 2 != 0)) {
    return kGpuInvalidArgument;
  }
  // There is one subresource per texture, which is why copies and maps accept index 0 only.
  if (desc.mipLevels != 1 || desc.arraySize != 1 || desc.sampleCount != 1) {
    return kGpuInvalidArgument;
  }
  if ((desc.bindFlags & ~kKnownBindFlags) != 0 ||
      (desc.cpuAccessFlags & ~(kCpuAccessRead | kCpuAccessWrite)) != 0) {
    return kGpuInvalidArgument;
  }
  // The two usages exclude each other's flags: a gpu texture has no CPU access and so can never be
  // mapped, and a staging texture has no bind flags but needs at least one CPU access flag.
  switch (desc.usage) {
    case TextureUsage::gpu:
      if (desc.cpuAccessFlags != 0) {
        return kGpuInvalidArgument;
      }
      break;
    case TextureUsage::staging:
      if (desc.bindFlags != 0 || desc.cpuAccessFlags == 0) {
        return kGpuInvalidArgument;
      }
      break;
    // Catches a number cast to the enum that matches no enumerator.
    default:
      return kGpuInvalidArgument;
  }
  if ((desc.miscFlags & ~kSharingFlags) != 0) {
    return kGpuInvalidArgument;
  }
  if ((desc.miscFlags & kSharingFlags) != 0) {
    // Other processes read the file layout, which holds NV12 pictures only.
    if ((desc.miscFlags & kMiscSharedKeyedMutex) != 0 || desc.format != PixelFormat::nv12) {
      return kGpuNotImplemented;
    }
    // Reached only by NV12 without a keyed mutex; a staging texture cannot be shared.
    if (desc.usage != TextureUsage::gpu) {
      return kGpuInvalidArgument;
    }
  }
  return kGpuOk;
}

// Rounds the row up to a multiple of 64 and adds another 64, so each row is followed by at least
// 64 bytes of padding. NV12 at width 1920 gives 1920 + 64 = 1984; BGRA at width 100 has 400 bytes,
// rounded to 448, and gives 512. A width out of range gives 0.
std::uint32_t textureRowPitch(PixelFormat format, std::uint32_t width) {
  if (width == 0 || width > kMaxTextureDimension) {
    return 0;
  }
  const std::uint32_t bytes = width * bytesPerPixel(format);
  return (bytes + 63) / 64 * 64 + 64;
}

GpuTexture::GpuTexture(std::shared_ptr<GpuDevice> device, const TextureDesc& desc,
                       std::uint32_t rowPitch, std::unique_ptr<detail::TextureStorage> storage)
    : device_(std::move(device)), desc_(desc), rowPitch_(rowPitch), storage_(std::move(storage)) {}

// Defined here because deleting the storage needs its complete type.
GpuTexture::~GpuTexture() = default;

// Decided by the storage, not by miscFlags: a texture opened from another process counts as shared
// whatever flags its header carries.
bool GpuTexture::shared() const { return storage_->sharedFile() != nullptr; }

// Rows in memory, not picture rows: an NV12 picture 1080 high has 1080 + 540 = 1620. The height is
// even for NV12, so the halving is exact.
std::uint32_t GpuTexture::storageRows() const {
  return desc_.format == PixelFormat::nv12 ? desc_.height + desc_.height / 2 : desc_.height;
}

// ---- Context ------------------------------------------------------------------------------------

namespace {

// Rows are storage rows, so a caller reaches the UV plane by starting at the picture height.
// Nothing is checked here: the caller holds the context lock and has proved that both ranges lie
// inside their textures.
void copyRows(const GpuTexture& source, std::uint32_t srcRow, std::uint32_t srcByte,
              GpuTexture& destination, std::uint32_t dstRow, std::uint32_t dstByte,
              std::uint32_t rows, std::size_t bytes) {
  const std::uint8_t* from =
      TextureAccess::bytes(source) + std::size_t{srcRow} * source.rowPitch() + srcByte;
  std::uint8_t* to =
      TextureAccess::bytes(destination) + std::size_t{dstRow} * destination.rowPitch() + dstByte;
  // The rows > 0 test keeps rows - 1 from wrapping. For a 1920x1080 luma plane at pitch 1984 the
  // block is 1079 * 1984 + 1920 bytes, ending at the last pixel rather than at the end of its
  // padding.
  if (rows > 0 && source.rowPitch() == destination.rowPitch() && srcByte == 0 && dstByte == 0 &&
      bytes == rowBytes(source, source.width()) &&
      bytes == rowBytes(destination, destination.width())) {
    // Whole rows of both at the same pitch: one block, the padding between rows copied along
    // (nobody reads it), which is what a whole-frame copy into a pool slot is.
    std::memcpy(to, from, std::size_t{rows - 1} * source.rowPitch() + bytes);
    return;
  }
  // Part of a row, or rows at different pitches: copying only the pixels leaves everything outside
  // the rectangle as it was.
  for (std::uint32_t i = 0; i < rows; ++i) {
    std::memcpy(to + std::size_t{i} * destination.rowPitch(),
                from + std::size_t{i} * source.rowPitch(), bytes);
  }
}

}  // namespace

// Copies a whole picture, both planes for NV12. Both textures must belong to this device, be
// different objects of the same format and size, and be unmapped; otherwise nothing is written.
std::uint32_t GpuContext::copyResource(GpuTexture& destination, const GpuTexture& source) {
  std::lock_guard lock(mutex_);
  if (destination.device() != &device_ || source.device() != &device_ || &destination == &source ||
      destination.format() != source.format() || destination.width() != source.width() ||
      destination.height() != source.height() || TextureAccess::mapped(destination) ||
      TextureAccess::mapped(source)) {
    return kGpuInvalidArgument;
  }
  // Textures made by createTexture with the same format and width have equal pitches. One opened
  // from another process takes its pitch from the file header, which may be any multiple of 64
  // that is at least the width, so the row-by-row branch is needed as well.
  if (destination.rowPitch() == source.rowPitch()) {
    std::memcpy(TextureAccess::bytes(destination), TextureAccess::bytes(source),
                std::size_t{source.rowPitch()} * source.storageRows());
  } else {
    copyRows(source, 0, 0, destination, 0, 0, source.storageRows(),
             rowBytes(source, source.width()));
  }
  return kGpuOk;
}

// Copies a rectangle to (dstX, dstY), with coordinates in pixels of the luma plane for NV12. A
// rectangle that does not fit is refused as a whole, never clipped.
std::uint32_t GpuContext::copySubresourceRegion(GpuTexture& destination,
                                                std::uint32_t dstSubresource, std::uint32_t dstX,
                                                std::uint32_t dstY, std::uint32_t dstZ,
                                                const GpuTexture& source,
                                                std::uint32_t srcSubresource,
                                                const TextureBox* box) {
  std::lock_guard lock(mutex_);
  if (destination.device() != &device_ || source.device() != &device_ || &destination == &source ||
      destination.format() != source.format() || dstSubresource != 0 || srcSubresource != 0 ||
      dstZ != 0 || TextureAccess::mapped(destination) || TextureAccess::mapped(source)) {
    return kGpuInvalidArgument;
  }
  const TextureBox whole{0, 0, 0, source.width(), source.height(), 1};
  const TextureBox& b = box != nullptr ? *box : whole;
  // Must come before the subtractions below, which would wrap for reversed edges. As it also
  // precedes the bounds checks, an empty box that lies outside the source still succeeds.
  if (b.left >= b.right || b.top >= b.bottom || b.front >= b.back) {
    return kGpuOk;  // an empty box copies nothing
  }
  // 64-bit sums: a destination offset near 2^32 must not wrap into the texture.
  const std::uint64_t width = b.right - b.left;
  const std::uint64_t height = b.bottom - b.top;
  // With dstX 4294967294 and width 4 the sum is 4294967298 and is refused; in 32 bits it would be
  // 2 and pass. Once this test passes, the values are within texture dimensions, so the narrowing
  // casts below lose nothing.
  if (b.right > source.width() || b.bottom > source.height() || b.front != 0 || b.back != 1 ||
      dstX + width > destination.width() || dstY + height > destination.height()) {
    return kGpuInvalidArgument;
  }
  // The OR has its low bit set as soon as one of the six values is odd. Even edges also make width
  // and height even, so the chroma halves below are exact.
  if (isNv12(source) && ((b.left | b.top | b.right | b.bottom | dstX | dstY) & 1u) != 0) {
    return kGpuInvalidArgument;
  }
  const std::size_t bytes = rowBytes(source, static_cast<std::uint32_t>(width));
  const std::uint32_t srcByte = static_cast<std::uint32_t>(rowBytes(source, b.left));
  const std::uint32_t dstByte = static_cast<std::uint32_t>(rowBytes(source, dstX));
  copyRows(source, b.top, srcByte, destination, dstY, dstByte, static_cast<std::uint32_t>(height),
           bytes);
  // For a source 720 high and a box from (64, 32) to (192, 96), luma copies 64 rows from row 32
  // and chroma copies 32 rows from storage row 720 + 16 = 736, both 128 bytes wide from byte 64.
  if (isNv12(source)) {
    // The UV plane: one row per two picture rows; a U,V byte pair per two pixels, so its byte
    // columns are the pixel columns.
    copyRows(source, source.height() + b.top / 2, srcByte, destination,
             destination.height() + dstY / 2, dstByte, static_cast<std::uint32_t>(height / 2),
             bytes);
  }
  return kGpuOk;
}

// Hands out a pointer straight into the texture's storage, with no copy made. On failure the
// mapped argument is left untouched.
std::uint32_t GpuContext::map(GpuTexture& texture, std::uint32_t subresource, MapMode mode,
                              MappedTexture& mapped) {
  std::lock_guard lock(mutex_);
  const TextureDesc& desc = texture.desc();
  std::uint32_t needed = 0;
  switch (mode) {
    case MapMode::read:
      needed = kCpuAccessRead;
      break;
    case MapMode::write:
      needed = kCpuAccessWrite;
      break;
    case MapMode::readWrite:
      needed = kCpuAccessRead | kCpuAccessWrite;
      break;
    default:
      return kGpuInvalidArgument;
  }
  // All needed access bits must be present, so readWrite is refused on a texture that has only
  // read access. A second map before unmap is refused too.
  if (texture.device() != &device_ || subresource != 0 || desc.usage != TextureUsage::staging ||
      (desc.cpuAccessFlags & needed) != needed || TextureAccess::mapped(texture)) {
    return kGpuInvalidArgument;
  }
  // Set under the lock that the other operations take before they test it, so none of them can
  // start on this texture while the caller holds the pointer.
  TextureAccess::mapped(texture) = true;
  mapped.data = TextureAccess::bytes(texture);
  mapped.rowPitch = texture.rowPitch();
  // Spans all storage rows: 1984 * 1620 = 3214080 for NV12 at 1920x1080. The UV plane starts at
  // rowPitch times the picture height.
  mapped.depthPitch = texture.rowPitch() * texture.storageRows();
  return kGpuOk;
}

// Ends the caller's right to use the mapped pointer, since other operations may touch the storage
// from here on. A texture of another device or a nonzero subresource is ignored, and unmapping
// twice changes nothing.
void GpuContext::unmap(GpuTexture& texture, std::uint32_t subresource) {
  std::lock_guard lock(mutex_);
  if (texture.device() == &device_ && subresource == 0) {
    TextureAccess::mapped(texture) = false;
  }
}

std::uint32_t GpuContext::signal(GpuFence& fence, std::uint64_t value) {
  // Waiting for the lock lets a copy or blt running on another thread finish before the fence
  // value is published.
  std::lock_guard lock(mutex_);
  if (fence.device() != &device_) {
    return kGpuInvalidArgument;
  }
  // Everything this context did before has finished (work is synchronous); the release store in
  // signal() publishes it.
  fence.signal(value);
  return kGpuOk;
}

// Blocks the calling thread until the fence reaches the value, or returns kGpuWaitTimeout after
// kFenceWaitLimitMs. Since signal() takes the context lock, holding it here would keep such a
// signal from ever arriving.
std::uint32_t GpuContext::wait(const GpuFence& fence, std::uint64_t value) {
  // No context lock: another thread of this process may be the one that signals.
  if (fence.device() != &device_) {
    return kGpuInvalidArgument;
  }
  return fence.waitFor(value, kFenceWaitLimitMs);
}

// Gives a view of both planes without copying, and unlike map it accepts gpu textures. The lock
// covers only the checks and the texture is not marked as mapped, so the caller must keep the
// texture alive and unwritten while it uses the view.
std::uint32_t GpuContext::readNv12(const GpuTexture& texture, Nv12ConstImageView& planes) {
  std::lock_guard lock(mutex_);
  if (texture.device() != &device_ || !isNv12(texture) || TextureAccess::mapped(texture)) {
    return kGpuInvalidArgument;
  }
  const std::uint8_t* bytes = TextureAccess::bytes(texture);
  planes = {bytes,
            texture.rowPitch(),
            bytes + std::size_t{texture.height()} * texture.rowPitch(),
            texture.rowPitch(),
            texture.width(),
            texture.height()};
  return kGpuOk;
}

// ---- Converter paths ----------------------------------------------------------------------------

std::string_view converterPathName(ConverterPath path) {
  switch (path) {
    case ConverterPath::scalar:
      return "scalar";
    case ConverterPath::sse2:
      return "sse2";
    case ConverterPath::avx2:
      return "avx2";
    case ConverterPath::avx512:
      return "avx512";
  }
  // Reached only for a number that matches no enumerator.
  return "unknown";
}

std::span<const ConverterPath> converterPathsOnThisCpu() {
  // Built once, on the first call, and thread-safe as a function-local static. The returned span
  // points into this vector, so it stays valid after the call. The order of the list matters:
  // activeConverterPath takes its last entry.
  static const std::vector<ConverterPath> paths = [] {
    std::vector<ConverterPath> found;
    for (const ConverterPath path :
         {ConverterPath::scalar, ConverterPath::sse2, ConverterPath::avx2, ConverterPath::avx512}) {
      if (detail::kernelsFor(path) != nullptr) {
        found.push_back(path);
      }
    }
    return found;
  }();
  return paths;
}

ConverterPath activeConverterPath() {
  // The last entry is the widest instruction set that has kernels here, and the choice stays fixed
  // for the life of the process. back() relies on the list holding at least one path.
  static const ConverterPath path = converterPathsOnThisCpu().back();
  return path;
}

// ---- Video processor ----------------------------------------------------------------------------

VideoProcessor::VideoProcessor(std::shared_ptr<GpuDevice> device, const VideoProcessorDesc& desc)
    : device_(std::move(device)),
      desc_(desc),
      converter_(std::make_unique<detail::BgraToNv12Converter>(
          desc.inputWidth, desc.inputHeight, desc.outputWidth, desc.outputHeight)) {}

VideoProcessor::~VideoProcessor() = default;

namespace {

// The input may be larger than the descriptor asks for, but not smaller. The row size is computed
// in 64 bits: a width of 2^30 times 4 would become 0 in 32 bits and let any pitch pass.
bool inputFits(const BgraImageView& input, const VideoProcessorDesc& desc) {
  return input.data != nullptr && input.width >= desc.inputWidth &&
         input.height >= desc.inputHeight &&
         std::uint64_t{input.rowPitch} >= std::uint64_t{input.width} * 4;
}

// Unlike the input, the output must match the descriptor exactly.
bool outputFits(const Nv12ImageView& output, const VideoProcessorDesc& desc) {
  return output.luma != nullptr && output.chroma != nullptr && output.width == desc.outputWidth &&
         output.height == desc.outputHeight && output.lumaPitch >= output.width &&
         output.chromaPitch >= output.width;
}

}  // namespace

std::uint32_t VideoProcessor::blt(GpuContext& context, const GpuTexture& input,
                                  GpuTexture& output) {
  // Held until the conversion is done, so no map or copy through this context can touch either
  // texture meanwhile.
  std::lock_guard lock(context);
  if (input.device() != device_.get() || input.format() != PixelFormat::bgra8 ||
      TextureAccess::mapped(input)) {
    return kGpuInvalidArgument;
  }
  const BgraImageView view{TextureAccess::bytes(input), input.width(), input.height(),
                           input.rowPitch()};
  return bltLocked(context, view, output);
}

// Takes its input from caller memory. The lock guards the output texture only, so the caller must
// keep the input pixels unchanged during the call.
std::uint32_t VideoProcessor::blt(GpuContext& context, const BgraImageView& input,
                                  GpuTexture& output) {
  std::lock_guard lock(context);
  return bltLocked(context, input, output);
}

// Both blt overloads end here with the context lock already held. It checks the context, the
// output and the input size, and the texture overload adds the checks on its input texture.
std::uint32_t VideoProcessor::bltLocked(GpuContext& context, const BgraImageView& input,
                                        GpuTexture& output) {
  if (&context.device() != device_.get() || output.device() != device_.get() ||
      output.format() != PixelFormat::nv12 || output.width() != desc_.outputWidth ||
      output.height() != desc_.outputHeight || (output.desc().bindFlags & kBindRenderTarget) == 0 ||
      TextureAccess::mapped(output) || !inputFits(input, desc_)) {
    return kGpuInvalidArgument;
  }
  std::uint8_t* bytes = TextureAccess::bytes(output);
  const Nv12ImageView planes{bytes,
                             output.rowPitch(),
                             bytes + std::size_t{output.height()} * output.rowPitch(),
                             output.rowPitch(),
                             output.width(),
                             output.height()};
  // The active path comes from a list that holds only paths with kernels, so the pointer is not
  // null here.
  converter_->run(*detail::kernelsFor(activeConverterPath()), input, planes);
  return kGpuOk;
}

// Works on plain memory with a path of the caller's choice and takes no context lock. A path
// without kernels on this CPU gives kGpuInvalidArgument here, whereas the other two processors
// answer kGpuNotImplemented.
std::uint32_t VideoProcessor::convert(const BgraImageView& input, const Nv12ImageView& output,
                                      ConverterPath path) {
  const detail::Kernels* kernels = detail::kernelsFor(path);
  if (kernels == nullptr || !inputFits(input, desc_) || !outputFits(output, desc_)) {
    return kGpuInvalidArgument;
  }
  converter_->run(*kernels, input, output);
  return kGpuOk;
}

// ---- NV12 to BGRA -------------------------------------------------------------------------------

PixelRect fitRectangle(std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                       std::uint32_t clientWidth, std::uint32_t clientHeight) {
  if (sourceWidth == 0 || sourceHeight == 0 || clientWidth == 0 || clientHeight == 0) {
    return {};  // nothing to fit; the empty rectangle is refused wherever it is used
  }
  // Cross-multiplying compares the two aspect ratios without division, and 64 bits hold the full
  // products. A larger clientTall means the client is taller in shape than the source.
  const std::uint64_t clientTall = std::uint64_t{clientHeight} * sourceWidth;
  const std::uint64_t clientWide = std::uint64_t{clientWidth} * sourceHeight;
  // Full width with bars above and below. A 1920x1080 source in a 1000x1000 client gives 1080000 /
  // 1920 = 562 rows and top 219, so the picture spans rows 219 to 781. The minimum of 1 keeps a
  // very flat source from vanishing.
  if (clientTall > clientWide) {
    // Below clientHeight, as clientWide / sourceWidth < clientHeight.
    const auto scaled =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, clientWide / sourceWidth));
    const std::uint32_t top = (clientHeight - scaled) / 2;
    return {0, top, clientWidth, top + scaled};
  }
  // Full height with bars left and right. A 1920x1080 source in a 2560x1080 client keeps 1920
  // columns and starts at column 320. When the spare width is odd, the extra column goes to the
  // right.
  if (clientTall < clientWide) {
    const auto scaled =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, clientTall / sourceHeight));
    const std::uint32_t left = (clientWidth - scaled) / 2;
    return {left, 0, left + scaled, clientHeight};
  }
  return {0, 0, clientWidth, clientHeight};
}

// Holds the converter between calls, so it is set up once per processor and not for each picture.
struct Nv12ToBgraProcessor::Scratch {
  explicit Scratch(const Nv12ToBgraDesc& desc) : converter(desc) {}
  detail::Nv12ToBgraConverter converter;
};

Nv12ToBgraProcessor::Nv12ToBgraProcessor(std::shared_ptr<GpuDevice> device,
                                         const Nv12ToBgraDesc& desc)
    : device_(std::move(device)), desc_(desc), scratch_(std::make_unique<Scratch>(desc)) {}

Nv12ToBgraProcessor::~Nv12ToBgraProcessor() = default;

namespace {

// The size must match exactly, as the converter was built for the descriptor's dimensions.
bool nv12InputFits(const Nv12ConstImageView& input, const Nv12ToBgraDesc& desc) {
  return input.luma != nullptr && input.chroma != nullptr && input.width == desc.inputWidth &&
         input.height == desc.inputHeight && input.lumaPitch >= input.width &&
         input.chromaPitch >= input.width;
}

bool bgraOutputFits(const BgraMutableImageView& output, const Nv12ToBgraDesc& desc) {
  return output.data != nullptr && output.width == desc.outputWidth &&
         output.height == desc.outputHeight &&
         std::uint64_t{output.rowPitch} >= std::uint64_t{output.width} * 4;
}

// Separates a number that is no path at all, which is an invalid argument, from a real path that
// this CPU lacks.
bool knownPath(ConverterPath path) {
  switch (path) {
    case ConverterPath::scalar:
    case ConverterPath::sse2:
    case ConverterPath::avx2:
    case ConverterPath::avx512:
      return true;
  }
  return false;
}

// The kernels of a path this CPU runs; null for one it lacks.
const detail::Nv12Kernels* nv12KernelsOnThisCpu(ConverterPath path) {
  // Goes through the list of available paths first, so nv12KernelsFor is asked only about a path
  // already found to run here.
  for (const ConverterPath available : converterPathsOnThisCpu()) {
    if (available == path) {
      return detail::nv12KernelsFor(path);
    }
  }
  return nullptr;
}

}  // namespace

std::uint32_t Nv12ToBgraProcessor::convert(const Nv12ConstImageView& input,
                                           const BgraMutableImageView& output) {
  return convert(input, output, activeConverterPath());
}

// Bad arguments are reported before a missing path: a wrong size on an unavailable path gives
// kGpuInvalidArgument, and only a well-formed call can get kGpuNotImplemented.
std::uint32_t Nv12ToBgraProcessor::convert(const Nv12ConstImageView& input,
                                           const BgraMutableImageView& output, ConverterPath path) {
  if (!knownPath(path) || !nv12InputFits(input, desc_) || !bgraOutputFits(output, desc_)) {
    return kGpuInvalidArgument;
  }
  const detail::Nv12Kernels* kernels = nv12KernelsOnThisCpu(path);
  if (kernels == nullptr) {
    return kGpuNotImplemented;
  }
  scratch_->converter.run(*kernels, input, output);
  return kGpuOk;
}

// ---- BGRA scaling -------------------------------------------------------------------------------

struct BgraScaleProcessor::Scratch {
  explicit Scratch(const BgraScaleDesc& desc) : converter(desc) {}
  detail::BgraScaleConverter converter;
};

BgraScaleProcessor::BgraScaleProcessor(std::shared_ptr<GpuDevice> device, const BgraScaleDesc& desc)
    : device_(std::move(device)), desc_(desc), scratch_(std::make_unique<Scratch>(desc)) {}

BgraScaleProcessor::~BgraScaleProcessor() = default;

std::uint32_t BgraScaleProcessor::convert(const BgraImageView& input,
                                          const BgraMutableImageView& output) {
  return convert(input, output, activeConverterPath());
}

std::uint32_t BgraScaleProcessor::convert(const BgraImageView& input,
                                          const BgraMutableImageView& output, ConverterPath path) {
  // These two locals hide the functions of the same names above, and the input rule differs: here
  // the size must match exactly, while VideoProcessor accepts a larger input.
  const bool inputFits = input.data != nullptr && input.width == desc_.inputWidth &&
                         input.height == desc_.inputHeight &&
                         std::uint64_t{input.rowPitch} >= std::uint64_t{input.width} * 4;
  const bool outputFits = output.data != nullptr && output.width == desc_.outputWidth &&
                          output.height == desc_.outputHeight &&
                          std::uint64_t{output.rowPitch} >= std::uint64_t{output.width} * 4;
  if (!knownPath(path) || !inputFits || !outputFits) {
    return kGpuInvalidArgument;
  }
  // Uses the same kernel set as VideoProcessor, not the NV12 one.
  const detail::Kernels* kernels = detail::kernelsFor(path);
  if (kernels == nullptr) {
    return kGpuNotImplemented;
  }
  scratch_->converter.run(*kernels, input, output);
  return kGpuOk;
}

// ---- Device -------------------------------------------------------------------------------------

GpuDevice::GpuDevice(PrivateTag, AdapterLuid luid, bool sharedNv12)
    : luid_(luid),
      sharedNv12_(sharedNv12),
      description_("Kestova software device (" +
                   std::string(converterPathName(activeConverterPath())) + ")"),
      context_(*this) {}

GpuDevice::~GpuDevice() = default;

std::shared_ptr<GpuDevice> GpuDevice::create(std::uint32_t* result) {
  return create(GpuDeviceOptions{}, result);
}

std::shared_ptr<GpuDevice> GpuDevice::create(const GpuDeviceOptions& options,
                                             std::uint32_t* result) {
  // Start-up of a program that meets others on shared objects: names that a dead producer never
  // closed would otherwise stay in /dev/shm until the next boot.
  static std::once_flag staleNamesRemoved;
  // Runs once per process, before its first device exists; other threads that call create
  // meanwhile wait for it to finish.
  std::call_once(staleNamesRemoved, [] { removeStaleSharedHandleNames(); });
  std::uint32_t error = 0;
  // Read even when the options supply a LUID, so an unreadable boot id fails creation in either
  // case.
  const std::optional<AdapterLuid> luid = bootAdapterLuid(&error);
  if (!luid) {
    if (result != nullptr) {
      *result = hresultFromWin32(error);
    }
    return nullptr;
  }
  if (result != nullptr) {
    *result = kGpuOk;
  }
  // The device must be owned by a shared_ptr, because the create methods below call
  // shared_from_this().
  return std::make_shared<GpuDevice>(PrivateTag{}, options.adapterLuid.value_or(*luid),
                                     options.sharedNv12);
}

// Returns null on failure and, if result is given, the code that explains it. The new texture
// shares ownership of the device, so the device outlives it.
std::unique_ptr<GpuTexture> GpuDevice::createTexture(const TextureDesc& desc,
                                                     std::uint32_t* result) {
  auto fail = [result](std::uint32_t code) -> std::unique_ptr<GpuTexture> {
    if (result != nullptr) {
      *result = code;
    }
    return nullptr;
  };
  if (const std::uint32_t code = validateTextureDesc(desc); code != kGpuOk) {
    return fail(code);
  }
  const std::uint32_t pitch = textureRowPitch(desc.format, desc.width);
  // The same count as GpuTexture::storageRows, needed here before a texture exists to ask.
  const std::uint32_t rows =
      desc.format == PixelFormat::nv12 ? desc.height + desc.height / 2 : desc.height;
  std::unique_ptr<detail::TextureStorage> storage;
  if ((desc.miscFlags & kSharingFlags) != 0) {
    // The descriptor was valid, but this device was created without sharing, so the answer is
    // kGpuNotImplemented rather than an invalid argument.
    if (!sharedNv12_) {
      return fail(kGpuNotImplemented);
    }
    std::uint32_t code = kGpuOk;
    storage = detail::createSharedTextureStorage(desc, luid_, pitch, &code);
    if (!storage) {
      return fail(code);
    }
  } else {
    // Multiplied as size_t, so the byte count is not cut to 32 bits.
    storage = std::make_unique<detail::HeapTextureStorage>(std::size_t{pitch} * rows);
    if (storage->bytes() == nullptr) {
      return fail(kGpuOutOfMemory);
    }
  }
  if (result != nullptr) {
    *result = kGpuOk;
  }
  return std::unique_ptr<GpuTexture>(
      new GpuTexture(shared_from_this(), desc, pitch, std::move(storage)));
}

VideoFormatSupport GpuDevice::videoProcessorFormatSupport(PixelFormat format) const {
  switch (format) {
    case PixelFormat::bgra8:
    case PixelFormat::nv12:
      return {true, true};
  }
  // A format outside the enum gets a value-initialised answer.
  return {};
}

// Output sizes must be even because NV12 chroma covers 2x2 blocks, while input sizes may be odd.
// 1365x767 into 1920x1080 is accepted; an output width of 1919 is not.
std::unique_ptr<VideoProcessor> GpuDevice::createVideoProcessor(const VideoProcessorDesc& desc,
                                                                std::uint32_t* result) {
  // Stretching only enlarges: the capture never delivers content larger than its texture.
  const bool valid = desc.outputWidth >= 2 && desc.outputHeight >= 2 && desc.outputWidth % 2 == 0 &&
                     desc.outputHeight % 2 == 0 && desc.outputWidth <= kMaxTextureDimension &&
                     desc.outputHeight <= kMaxTextureDimension && desc.inputWidth >= 1 &&
                     desc.inputHeight >= 1 && desc.inputWidth <= desc.outputWidth &&
                     desc.inputHeight <= desc.outputHeight;
  if (!valid) {
    if (result != nullptr) {
      *result = kGpuInvalidArgument;
    }
    return nullptr;
  }
  if (result != nullptr) {
    *result = kGpuOk;
  }
  return std::unique_ptr<VideoProcessor>(new VideoProcessor(shared_from_this(), desc));
}

std::unique_ptr<Nv12ToBgraProcessor> GpuDevice::createNv12ToBgraProcessor(
    const Nv12ToBgraDesc& desc, std::uint32_t* result) {
  auto within = [](std::uint32_t size) { return size >= 1 && size <= kMaxTextureDimension; };
  const PixelRect& target = desc.target;
  // Only the NV12 input has to be even; the target rectangle in the BGRA output may have odd
  // edges. Since left < right and right <= outputWidth, checking the right and bottom edges also
  // bounds the left and top ones. An empty rectangle, as fitRectangle returns for a zero size, is
  // refused.
  const bool valid = within(desc.inputWidth) && within(desc.inputHeight) &&
                     desc.inputWidth % 2 == 0 && desc.inputHeight % 2 == 0 &&
                     within(desc.outputWidth) && within(desc.outputHeight) &&
                     target.left < target.right && target.top < target.bottom &&
                     target.right <= desc.outputWidth && target.bottom <= desc.outputHeight &&
                     (desc.matrix == YcbcrMatrix::bt601 || desc.matrix == YcbcrMatrix::bt709) &&
                     (desc.range == NominalRange::studio || desc.range == NominalRange::full);
  if (!valid) {
    if (result != nullptr) {
      *result = kGpuInvalidArgument;
    }
    return nullptr;
  }
  if (result != nullptr) {
    *result = kGpuOk;
  }
  return std::unique_ptr<Nv12ToBgraProcessor>(new Nv12ToBgraProcessor(shared_from_this(), desc));
}

std::unique_ptr<BgraScaleProcessor> GpuDevice::createBgraScaleProcessor(const BgraScaleDesc& desc,
                                                                        std::uint32_t* result) {
  auto within = [](std::uint32_t size) { return size >= 1 && size <= kMaxTextureDimension; };
  const PixelRect& target = desc.target;
  // Neither side has chroma, so odd sizes are accepted, and unlike createVideoProcessor this
  // allows an input larger than its output.
  const bool valid = within(desc.inputWidth) && within(desc.inputHeight) &&
                     within(desc.outputWidth) && within(desc.outputHeight) &&
                     target.left < target.right && target.top < target.bottom &&
                     target.right <= desc.outputWidth && target.bottom <= desc.outputHeight;
  if (!valid) {
    if (result != nullptr) {
      *result = kGpuInvalidArgument;
    }
    return nullptr;
  }
  if (result != nullptr) {
    *result = kGpuOk;
  }
  return std::unique_ptr<BgraScaleProcessor>(new BgraScaleProcessor(shared_from_this(), desc));
}

}  // namespace kestova::platform
