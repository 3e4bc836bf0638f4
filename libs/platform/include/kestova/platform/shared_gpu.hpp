#pragma once
// A software graphics device: the parts of a Direct3D 11 device that the capture side and the
// presenter use, done on the CPU. A device with an adapter identity, textures that carry a
// descriptor, an immediate context (copies, Map/Unmap, Flush) and video processors that convert
// BGRA pictures to NV12 (capture) and NV12 pictures to BGRA (presentation).
//
// Rules every user can rely on:
// - Work is synchronous. A copy or a conversion has finished when its call returns; Flush has
//   nothing left to wait for.
// - Every failing call returns an HRESULT-style code (kGpuOk = 0 on success) and changes nothing:
//   a copy or conversion that cannot be done is refused with a code, never dropped silently.
// - A device is shared (std::shared_ptr). Every texture and processor keeps its device alive, so
//   the device a texture names as its owner exists as long as the texture.
// - A texture owns its storage, one 64-byte-aligned block, zero-filled at creation. Rows are
//   `rowPitch` bytes apart. The pitch is the width in bytes rounded up to a multiple of 64, plus
//   64, so it is always above the width in bytes (NV12 1920 wide: 1984; BGRA 1920 wide: 7744):
//   code that forgets the pitch shows a skewed picture in the tests instead of passing by luck,
//   as hardware pads rows too. NV12 is the Y plane (height rows) followed at once by the
//   interleaved UV plane (height / 2 rows) at the same pitch.
// - Texture bytes are reached only through the context (copies, Map) and the video processor.
//   Each of these calls takes the context lock, a recursive mutex that stands for the device's
//   multithread protection; a caller holds `GpuContext::Guard` to make several calls one step for
//   other threads (copy, then map and read, for example). The lock never waits on anything else.
// - A mapped texture is neither copied to or from nor written by a conversion until it is
//   unmapped, so a CPU reader never sees the picture change under it.
// - CPU-specific converters (SSE2, AVX2, AVX-512) are chosen at first use; each writes exactly the
//   bytes of the scalar converter.
// - Shared textures and fences live in shared-memory files (O_TMPFILE in /dev/shm, else /tmp,
//   mode 0600) that start with a 64-byte little-endian header; that layout is the contract
//   between the processes (and any tool) that meet on them:
//     texture: u32 magic "KTEX" (0x5845544B), u32 version 1, u32 kind 1, u32 format 103 (NV12),
//              u64 adapter LUID, u32 width, u32 height, u32 mip levels, u32 array size,
//              u32 sample count, u32 row pitch (at least the width, a multiple of 64),
//              u32 bind flags, u32 misc flags, u64 reserved 0; then the Y plane (height rows) and
//              the UV plane (height / 2 rows), both at the row pitch.
//     fence:   u32 magic "KFNC" (0x434E464B), u32 version 1, u32 kind 2, u32 reserved 0,
//              u64 adapter LUID, u64 value, u32 futex word, u32 reserved, 24 reserved bytes.
// - A fence value is stored with release ordering and read with acquire ordering, so everything
//   written before a signal (a copy into a slot) is visible to whoever sees the value. Every
//   signal then increments the futex word and wakes all waiters in every process. CPU waits end
//   after at most kFenceWaitLimitMs (1000 ms) with kGpuWaitTimeout.
// - Giving a shared object to process P links it under the name kestova-h-<P>-<token> (decimal,
//   no leading zeros) beside its file, with a random token that is never 0 or all ones and never
//   the token of another name of P that exists. The token is the handle value that travels to P;
//   P opens the object by that token alone. A received value is only ever a name part, never a
//   descriptor number. Closing the handle in P removes the name; mappings already made stay
//   valid. An object removes the names it made that are still there when it is destroyed, and a
//   device's creation removes names left for processes that no longer exist.
// - Opening by token checks, before mapping anything, that the name is a regular file of this
//   user that nobody else may read or write, and that its header and size describe exactly the
//   object asked for on this device's adapter; anything else is refused with a code.
//
// The adapter identity (LUID) is one fixed value per boot, read from
// /proc/sys/kernel/random/boot_id, so that two processes on this machine name the same adapter.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestova/platform/image.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::platform {

// ---- Result codes (HRESULT values)
// ---------------------------------------------------------------

inline constexpr std::uint32_t kGpuOk = 0;
inline constexpr std::uint32_t kGpuNotImplemented = 0x80004001;   // E_NOTIMPL
inline constexpr std::uint32_t kGpuOutOfMemory = 0x8007000E;      // E_OUTOFMEMORY
inline constexpr std::uint32_t kGpuInvalidArgument = 0x80070057;  // E_INVALIDARG
inline constexpr std::uint32_t kGpuAccessDenied = 0x80070005;     // E_ACCESSDENIED
inline constexpr std::uint32_t kGpuInvalidHandle = 0x80070006;    // E_HANDLE
inline constexpr std::uint32_t kGpuFileNotFound = 0x80070002;     // no object under that token
inline constexpr std::uint32_t kGpuWaitTimeout = 0x800705B4;      // HRESULT of ERROR_TIMEOUT

// ---- Adapter identity
// -----------------------------------------------------------------------------

struct AdapterLuid {
  std::uint32_t lowPart = 0;
  std::int32_t highPart = 0;

  std::uint64_t value() const {
    return (std::uint64_t{static_cast<std::uint32_t>(highPart)} << 32) | lowPart;
  }
  static AdapterLuid fromValue(std::uint64_t value) {
    return {static_cast<std::uint32_t>(value), static_cast<std::int32_t>(value >> 32)};
  }
  friend bool operator==(const AdapterLuid&, const AdapterLuid&) = default;
};

// The LUID a boot id text gives: its first 16 hexadecimal digits (dashes skipped) read as a 64-bit
// number, 1 when that number is 0. None when the text has fewer than 16 digits before anything
// that is neither a digit nor a dash (white space after the digits is fine).
std::optional<AdapterLuid> adapterLuidFromBootId(std::string_view bootId);

// The LUID of this boot. None, with the Win32-equivalent code in *error, when the boot id cannot
// be read or parsed.
std::optional<AdapterLuid> bootAdapterLuid(std::uint32_t* error = nullptr);

// ---- Texture descriptors
// --------------------------------------------------------------------------

// DXGI format numbers.
enum class PixelFormat : std::uint32_t {
  bgra8 = 87,  // DXGI_FORMAT_B8G8R8A8_UNORM: bytes B, G, R, A
  nv12 = 103,  // DXGI_FORMAT_NV12
};

enum class TextureUsage : std::uint32_t {
  gpu = 0,      // D3D11_USAGE_DEFAULT: reached by copies and the video processor only
  staging = 3,  // D3D11_USAGE_STAGING: copy target or source that the CPU maps
};

// Bind flags (D3D11_BIND_*).
inline constexpr std::uint32_t kBindShaderResource = 0x8;
inline constexpr std::uint32_t kBindRenderTarget = 0x20;
inline constexpr std::uint32_t kBindUnorderedAccess = 0x80;
inline constexpr std::uint32_t kBindDecoder = 0x200;
inline constexpr std::uint32_t kBindVideoEncoder = 0x400;
// CPU access flags (D3D11_CPU_ACCESS_*).
inline constexpr std::uint32_t kCpuAccessWrite = 0x10000;
inline constexpr std::uint32_t kCpuAccessRead = 0x20000;
// Misc flags (D3D11_RESOURCE_MISC_*). kMiscShared or kMiscSharedNtHandle makes a texture that
// other processes can open: NV12 of default (gpu) usage only. Keyed mutexes are not made.
inline constexpr std::uint32_t kMiscShared = 0x2;
inline constexpr std::uint32_t kMiscSharedKeyedMutex = 0x100;
inline constexpr std::uint32_t kMiscSharedNtHandle = 0x800;

inline constexpr std::uint32_t kMaxTextureDimension = 16384;

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::bgra8;
  std::uint32_t mipLevels = 1;
  std::uint32_t arraySize = 1;
  std::uint32_t sampleCount = 1;
  TextureUsage usage = TextureUsage::gpu;
  std::uint32_t bindFlags = 0;
  std::uint32_t cpuAccessFlags = 0;
  std::uint32_t miscFlags = 0;
};

// kGpuOk for a descriptor the device can create, otherwise the code createTexture gives:
// kGpuInvalidArgument for a zero or too large size, an odd NV12 width or height, another format,
// more than one mip level, array slice or sample, unknown bind flags, a staging texture with bind
// flags or without CPU access, a GPU texture with CPU access, a shared staging texture;
// kGpuNotImplemented for a keyed mutex or a shared texture of another format than NV12.
std::uint32_t validateTextureDesc(const TextureDesc& desc);

// The row pitch this device gives a texture of the format and width (see the rules above); 0 for
// a width of 0 or above kMaxTextureDimension.
std::uint32_t textureRowPitch(PixelFormat format, std::uint32_t width);

class GpuDevice;
class GpuContext;
class GpuFence;
class VideoProcessor;
namespace detail {
struct TextureAccess;
class TextureStorage;
class SharedObjectFile;
class BgraToNv12Converter;
}  // namespace detail

// One 2D texture: one mip level, one array slice, so subresource 0 is the whole texture. Its bytes
// sit behind a storage object, so that a texture kept in a shared-memory file (a header, then the
// planes at the same pitch rule) can take the place of process memory without changing users.
class GpuTexture {
 public:
  ~GpuTexture();
  GpuTexture(const GpuTexture&) = delete;
  GpuTexture& operator=(const GpuTexture&) = delete;

  const TextureDesc& desc() const { return desc_; }
  std::uint32_t width() const { return desc_.width; }
  std::uint32_t height() const { return desc_.height; }
  PixelFormat format() const { return desc_.format; }
  // The device that created the texture (identity for "same device" checks).
  const GpuDevice* device() const { return device_.get(); }
  std::uint32_t rowPitch() const { return rowPitch_; }
  // Rows of storage: height, plus height / 2 for NV12.
  std::uint32_t storageRows() const;
  // Whether other processes can open it (created with a sharing flag, or opened by token).
  bool shared() const;

 private:
  friend class GpuDevice;
  friend struct detail::TextureAccess;
  GpuTexture(std::shared_ptr<GpuDevice> device, const TextureDesc& desc, std::uint32_t rowPitch,
             std::unique_ptr<detail::TextureStorage> storage);

  std::shared_ptr<GpuDevice> device_;
  TextureDesc desc_;
  std::uint32_t rowPitch_ = 0;
  std::unique_ptr<detail::TextureStorage> storage_;
  bool mapped_ = false;  // guarded by the device's context lock
};

// An NV12 picture in memory: Y plane and interleaved UV plane, each with its own pitch.
struct Nv12ImageView {
  std::uint8_t* luma = nullptr;
  std::uint32_t lumaPitch = 0;
  std::uint8_t* chroma = nullptr;  // height / 2 rows of width bytes (U, V, U, V ...)
  std::uint32_t chromaPitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The same for reading.
struct Nv12ConstImageView {
  const std::uint8_t* luma = nullptr;
  std::uint32_t lumaPitch = 0;
  const std::uint8_t* chroma = nullptr;
  std::uint32_t chromaPitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// ---- Immediate context
// ----------------------------------------------------------------------------

// A region of a texture in pixels: [left, right) x [top, bottom) x [front, back).
struct TextureBox {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t front = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint32_t back = 1;
};

enum class MapMode : std::uint32_t {
  read = 1,       // D3D11_MAP_READ: needs kCpuAccessRead
  write = 2,      // D3D11_MAP_WRITE: needs kCpuAccessWrite
  readWrite = 3,  // D3D11_MAP_READ_WRITE: needs both
};

struct MappedTexture {
  std::uint8_t* data = nullptr;  // row 0 of the Y plane (NV12) or of the picture (BGRA)
  std::uint32_t rowPitch = 0;
  std::uint32_t depthPitch = 0;  // bytes of the whole subresource
};

class GpuContext {
 public:
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;

  // The multithread protection. Lockable, so std::lock_guard / std::unique_lock work; the lock
  // is recursive, so a holder may go on calling the context's operations.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }
  using Guard = std::lock_guard<GpuContext>;

  GpuDevice& device() const { return device_; }

  // Copies the whole of `source` into `destination`: same device, format and size, neither
  // mapped, not the same texture. kGpuInvalidArgument otherwise (nothing copied).
  std::uint32_t copyResource(GpuTexture& destination, const GpuTexture& source);

  // Copies `box` of `source` (the whole texture when null) to (dstX, dstY, dstZ) of
  // `destination`. Subresources must be 0 and dstZ 0; the box must lie inside the source and its
  // copy inside the destination; NV12 coordinates and sizes must be even. An empty box copies
  // nothing and succeeds. Same device and format, neither mapped, not the same texture.
  std::uint32_t copySubresourceRegion(GpuTexture& destination, std::uint32_t dstSubresource,
                                      std::uint32_t dstX, std::uint32_t dstY, std::uint32_t dstZ,
                                      const GpuTexture& source, std::uint32_t srcSubresource,
                                      const TextureBox* box);

  // Maps subresource 0 of a staging texture whose CPU access allows `mode`. The bytes stay
  // valid until unmap (or the texture's destruction). A texture that is mapped already is
  // refused.
  std::uint32_t map(GpuTexture& texture, std::uint32_t subresource, MapMode mode,
                    MappedTexture& mapped);
  // Ends a map; a texture that is not mapped is left alone.
  void unmap(GpuTexture& texture, std::uint32_t subresource);

  // Work is synchronous, so there is nothing to submit; kept so callers read like the device's.
  void flush() {}

  // Sets a fence of this device to `value` once the work before has finished: at once, since
  // work is synchronous. kGpuInvalidArgument for another device's fence.
  std::uint32_t signal(GpuFence& fence, std::uint64_t value);
  // Waits (on the CPU, at most kFenceWaitLimitMs) until a fence of this device reaches `value`;
  // kGpuWaitTimeout when it does not. Holds no lock while it waits.
  std::uint32_t wait(const GpuFence& fence, std::uint64_t value);

  // The planes of an NV12 texture of this device for reading on the CPU (a presenter converting
  // a slot). The pointers stay valid while the texture lives; a caller that must not see a copy
  // land halfway holds the Guard while it reads. kGpuInvalidArgument for another device's
  // texture, another format or a mapped texture.
  std::uint32_t readNv12(const GpuTexture& texture, Nv12ConstImageView& planes);

 private:
  friend class GpuDevice;
  explicit GpuContext(GpuDevice& device) : device_(device) {}

  GpuDevice& device_;
  std::recursive_mutex mutex_;
};

// ---- Video processor
// ------------------------------------------------------------------------------

// Converter implementations. The scalar one exists everywhere; the others where the CPU has them.
enum class ConverterPath : std::uint8_t { scalar, sse2, avx2, avx512 };

std::string_view converterPathName(ConverterPath path);
// Every path this CPU runs, scalar first.
std::span<const ConverterPath> converterPathsOnThisCpu();
// The fastest of them: the one every conversion uses, fixed at first use.
ConverterPath activeConverterPath();

struct VideoFormatSupport {
  bool input = false;
  bool output = false;
};

struct VideoProcessorDesc {
  std::uint32_t inputWidth = 0;  // the source rectangle (0, 0, inputWidth, inputHeight)
  std::uint32_t inputHeight = 0;
  std::uint32_t outputWidth = 1920;  // the destination: the whole output
  std::uint32_t outputHeight = 1080;
};

// Converts a BGRA picture of the input size into an NV12 picture of the output size: BT.709,
// limited range (Y 16-235, U and V 16-240; white 235/128/128, black 16/128/128, red 63/102/240,
// green 173/42/26, blue 32/240/118). U and V of each 2x2 block are taken from the mean of its four
// pixels; alpha is ignored. A smaller input is stretched to the output bilinearly (pixel centres
// aligned, edges clamped), so a flat colour stays exactly that colour.
//
// A processor keeps scratch rows for scaling: one conversion at a time. `blt` runs under its
// context's lock, which gives that for free.
class VideoProcessor {
 public:
  ~VideoProcessor();
  VideoProcessor(const VideoProcessor&) = delete;
  VideoProcessor& operator=(const VideoProcessor&) = delete;

  const VideoProcessorDesc& desc() const { return desc_; }
  const GpuDevice* device() const { return device_.get(); }

  // Converts the top-left input-size rectangle of `input` (BGRA, this device, at least the input
  // size) into `output` (NV12, this device, exactly the output size, bindable as a render
  // target). Neither may be mapped; `context` must be this device's.
  std::uint32_t blt(GpuContext& context, const GpuTexture& input, GpuTexture& output);
  // The same from a picture in memory: at least the input size, row pitch at least width x 4.
  std::uint32_t blt(GpuContext& context, const BgraImageView& input, GpuTexture& output);

  // The conversion alone, on memory, with a chosen path (tests and benchmarks compare the paths).
  // The output must be exactly the output size. A path this CPU lacks is refused.
  std::uint32_t convert(const BgraImageView& input, const Nv12ImageView& output,
                        ConverterPath path);

 private:
  friend class GpuDevice;
  VideoProcessor(std::shared_ptr<GpuDevice> device, const VideoProcessorDesc& desc);
  std::uint32_t bltLocked(GpuContext& context, const BgraImageView& input, GpuTexture& output);

  std::shared_ptr<GpuDevice> device_;
  VideoProcessorDesc desc_;
  std::unique_ptr<detail::BgraToNv12Converter> converter_;
};

// ---- NV12 to BGRA (the presenter's video processor) ---------------------------------------------

enum class YcbcrMatrix : std::uint32_t { bt601 = 0, bt709 = 1 };
enum class NominalRange : std::uint32_t { studio = 1, full = 2 };  // 16-235 / 0-255

// A rectangle in pixels: [left, right) x [top, bottom).
struct PixelRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint32_t width() const { return right - left; }
  std::uint32_t height() const { return bottom - top; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Where a source of sourceWidth x sourceHeight lands, aspect ratio kept, centred in a client area
// of clientWidth x clientHeight: a letterbox (full width) when the client is relatively taller, a
// pillarbox (full height) when it is relatively wider, else the whole area. Products in 64 bits;
// the scaled side is at least 1 pixel; offsets truncate. Every size must be at least 1 (a zero
// size gives the empty rectangle, which no processor accepts).
PixelRect fitRectangle(std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                       std::uint32_t clientWidth, std::uint32_t clientHeight);

struct Nv12ToBgraDesc {
  std::uint32_t inputWidth = 0;  // the NV12 source, even sizes
  std::uint32_t inputHeight = 0;
  std::uint32_t outputWidth = 0;  // the BGRA picture written (the swap chain's size)
  std::uint32_t outputHeight = 0;
  PixelRect target;  // where the source lands inside the output; the rest of the output is black
  YcbcrMatrix matrix = YcbcrMatrix::bt709;
  NominalRange range = NominalRange::studio;
};

// Converts NV12 pictures of the input size into BGRA pictures of the output size: the source
// scaled to the target rectangle (bilinear, pixel centres aligned, edges clamped, so a flat colour
// stays exactly that colour and an edge moves by less than a pixel), opaque black around it, alpha
// 255 everywhere. Every matrix and range pair is kept as asked. Each U, V pair serves a 2x2 block
// of the picture written: at 1:1 the source's own pairs; scaled, the chroma plane scaled on its
// own to half the target size, with each sample at the centre of its block (the last column or
// row of an odd target has blocks one pixel wide or high). Reduced by exactly 2 both ways, the
// source's pairs lie at the target's pixel centres and each pixel takes its own. Each colour is
// within 1 of the exact conversion of its Y, U, V. One conversion at a time per processor
// (scratch rows).
class Nv12ToBgraProcessor {
 public:
  ~Nv12ToBgraProcessor();
  Nv12ToBgraProcessor(const Nv12ToBgraProcessor&) = delete;
  Nv12ToBgraProcessor& operator=(const Nv12ToBgraProcessor&) = delete;

  const Nv12ToBgraDesc& desc() const { return desc_; }
  const GpuDevice* device() const { return device_.get(); }
  // The colour space in force, read back as a caller checks that what it set was kept.
  YcbcrMatrix matrix() const { return desc_.matrix; }
  NominalRange range() const { return desc_.range; }

  // `input` must be exactly the input size and `output` exactly the output size (row pitches at
  // least the widths). kGpuInvalidArgument otherwise, nothing written.
  std::uint32_t convert(const Nv12ConstImageView& input, const BgraMutableImageView& output);
  // The same with a chosen path (tests and benchmarks compare the paths); a path this CPU lacks
  // is refused with kGpuNotImplemented.
  std::uint32_t convert(const Nv12ConstImageView& input, const BgraMutableImageView& output,
                        ConverterPath path);

 private:
  friend class GpuDevice;
  struct Scratch;
  Nv12ToBgraProcessor(std::shared_ptr<GpuDevice> device, const Nv12ToBgraDesc& desc);

  std::shared_ptr<GpuDevice> device_;
  Nv12ToBgraDesc desc_;
  std::unique_ptr<Scratch> scratch_;
};

// ---- BGRA scaling (a picture into a window) -----------------------------------------------------

struct BgraScaleDesc {
  std::uint32_t inputWidth = 0;  // the BGRA source
  std::uint32_t inputHeight = 0;
  std::uint32_t outputWidth = 0;  // the BGRA picture written
  std::uint32_t outputHeight = 0;
  PixelRect target;  // where the source lands inside the output; the rest of the output is black
};

// Scales BGRA pictures of the input size into BGRA pictures of the output size: the source
// stretched to the target rectangle with the bilinear rules of the other processors (pixel
// centres aligned, edges clamped, so a flat colour stays exactly that colour), each of the four
// bytes on its own, opaque black around it. At 1:1 the pixels are copied as they are. One
// conversion at a time per processor (scratch rows).
class BgraScaleProcessor {
 public:
  ~BgraScaleProcessor();
  BgraScaleProcessor(const BgraScaleProcessor&) = delete;
  BgraScaleProcessor& operator=(const BgraScaleProcessor&) = delete;

  const BgraScaleDesc& desc() const { return desc_; }

  // `input` must be exactly the input size and `output` exactly the output size (row pitches at
  // least the widths x 4). kGpuInvalidArgument otherwise, nothing written.
  std::uint32_t convert(const BgraImageView& input, const BgraMutableImageView& output);
  // The same with a chosen path; a path this CPU lacks is refused with kGpuNotImplemented.
  std::uint32_t convert(const BgraImageView& input, const BgraMutableImageView& output,
                        ConverterPath path);

 private:
  friend class GpuDevice;
  struct Scratch;
  BgraScaleProcessor(std::shared_ptr<GpuDevice> device, const BgraScaleDesc& desc);

  std::shared_ptr<GpuDevice> device_;
  BgraScaleDesc desc_;
  std::unique_ptr<Scratch> scratch_;
};

// ---- Fences
// ---------------------------------------------------------------------------------------

// The longest CPU wait on a fence; a GPU that never signals must not hang its waiter.
inline constexpr std::int64_t kFenceWaitLimitMs = 1000;

// A 64-bit fence value in memory that several processes may map. One process usually signals it
// (the producer its ready fence, the presenter its release fence) and the other waits on it.
class GpuFence {
 public:
  ~GpuFence();
  GpuFence(const GpuFence&) = delete;
  GpuFence& operator=(const GpuFence&) = delete;

  const GpuDevice* device() const { return device_.get(); }
  bool shared() const { return file_ != nullptr; }

  // The value reached so far (acquire: what was written before the signal is visible).
  std::uint64_t completedValue() const;
  // Stores the value (release) and wakes every waiter. Like its GPU model it may also lower the
  // value; callers keep their values rising.
  void signal(std::uint64_t value);
  // Waits until the value is at least `value`, at most min(timeoutMs, kFenceWaitLimitMs) (a
  // negative timeout means the limit). kGpuOk or kGpuWaitTimeout. A signal (Unix) that
  // interrupts the wait resumes it with the time that is left.
  std::uint32_t waitFor(std::uint64_t value, std::int64_t timeoutMs = kFenceWaitLimitMs) const;

 private:
  friend class GpuDevice;
  friend std::uint32_t duplicateSharedHandle(const GpuFence&, const ProcessHandle&, std::uint64_t&);
  GpuFence(std::shared_ptr<GpuDevice> device, std::unique_ptr<detail::SharedObjectFile> file,
           std::uint8_t* words);

  std::shared_ptr<GpuDevice> device_;
  std::unique_ptr<detail::SharedObjectFile> file_;  // null for a fence of this process only
  std::unique_ptr<std::uint64_t[]> local_;          // the 64 bytes of a fence of this process
  std::uint8_t* words_ = nullptr;                   // the 64-byte fence layout
};

// ---- Handles in other processes
// -------------------------------------------------------------------

// The name under which process `pid` finds the object of `token`: "kestova-h-<pid>-<token>".
std::string sharedHandleName(std::int64_t pid, std::uint64_t token);

// Gives a shared texture or fence to the process `target` (DuplicateHandle into it): links the
// object under a fresh token for that process. Returns a Win32 code (0 on success, then *token
// holds the value to send): 6 for an object that is not shared, 87 when the process has ended,
// others through `errors` for a failed link.
std::uint32_t duplicateSharedHandle(const GpuTexture& texture, const ProcessHandle& target,
                                    std::uint64_t& token);
std::uint32_t duplicateSharedHandle(const GpuFence& fence, const ProcessHandle& target,
                                    std::uint64_t& token);

// Closes the handle `token` inside process `target` (DuplicateHandle back with close-source):
// removes its name. Mappings the process made stay valid. Win32 code: 0, 2 when there is no
// such name (closed already, or never given), 6 for the token 0 or all ones.
std::uint32_t closeSharedHandleIn(const ProcessHandle& target, std::uint64_t token);

// The adapter that owns the shared texture this process received as `token` (the header's LUID),
// after the owner and header checks of opening. kGpuOk or the refusal HRESULT.
std::uint32_t sharedTextureAdapterLuid(std::uint64_t token, AdapterLuid& luid);

// Removes kestova-h- names of processes that no longer exist (in /dev/shm and /tmp), as left by
// a producer that died before it closed its handles. Runs once by itself when the first device
// of a process is created. Returns how many names were removed.
std::size_t removeStaleSharedHandleNames();

// ---- Device
// ---------------------------------------------------------------------------------------

// What a device offers. Programs take the defaults; tests make a device that lacks shared NV12
// textures or sits on another adapter, to reach what a machine without them does.
struct GpuDeviceOptions {
  bool sharedNv12 = true;                  // textures with kMiscShared / kMiscSharedNtHandle
  std::optional<AdapterLuid> adapterLuid;  // none: this boot's adapter
};

class GpuDevice : public std::enable_shared_from_this<GpuDevice> {
 public:
  // A new device. Null, with the code in *result, when the adapter identity cannot be read.
  static std::shared_ptr<GpuDevice> create(std::uint32_t* result = nullptr);
  static std::shared_ptr<GpuDevice> create(const GpuDeviceOptions& options,
                                           std::uint32_t* result = nullptr);

  ~GpuDevice();
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;

  AdapterLuid adapterLuid() const { return luid_; }
  // Whether NV12 textures can be shared with other processes (the extended NV12 sharing
  // feature). Without it, a shared texture is refused with kGpuNotImplemented.
  bool sharedNv12Supported() const { return sharedNv12_; }
  // The adapter's description text (names the converter path in use).
  const std::string& adapterDescription() const { return description_; }
  // Local video memory in use. The software device has none to report: always 0.
  std::uint64_t queryLocalMemoryBytes() const { return 0; }

  GpuContext& immediateContext() { return context_; }

  // A new texture; null, with the code in *result, when the descriptor is refused
  // (validateTextureDesc) or memory runs out (kGpuOutOfMemory).
  std::unique_ptr<GpuTexture> createTexture(const TextureDesc& desc,
                                            std::uint32_t* result = nullptr);

  // A new fence with `initialValue`: in a shared-memory file when `shared`, else in process
  // memory. Null with the code in *result (kGpuOutOfMemory when no file can be made).
  std::unique_ptr<GpuFence> createFence(std::uint64_t initialValue, bool shared,
                                        std::uint32_t* result = nullptr);

  // Opens a shared texture or fence that another process gave this one as `token`
  // (duplicateSharedHandle). The object must be on this device's adapter. Codes: kGpuFileNotFound
  // when there is no such name, kGpuInvalidHandle for the token 0 or all ones, kGpuAccessDenied
  // for a name of another user or open to others, kGpuInvalidArgument for a header or size that
  // is not exactly a texture (fence) of this layout on this adapter.
  std::unique_ptr<GpuTexture> openSharedTexture(std::uint64_t token,
                                                std::uint32_t* result = nullptr);
  std::unique_ptr<GpuFence> openSharedFence(std::uint64_t token, std::uint32_t* result = nullptr);

  // Which conversions the video processors do: BGRA to NV12 (createVideoProcessor) and NV12 to
  // BGRA (createNv12ToBgraProcessor), so both formats are inputs and outputs.
  VideoFormatSupport videoProcessorFormatSupport(PixelFormat format) const;

  // A processor for the sizes: input 1x1 up to the output size in each direction, output even
  // and at most kMaxTextureDimension. Null with kGpuInvalidArgument otherwise.
  std::unique_ptr<VideoProcessor> createVideoProcessor(const VideoProcessorDesc& desc,
                                                       std::uint32_t* result = nullptr);

  // An NV12 to BGRA processor: input and output sizes 1 to kMaxTextureDimension (input even), the
  // target rectangle non-empty and inside the output, a known matrix and range. Null with
  // kGpuInvalidArgument otherwise.
  std::unique_ptr<Nv12ToBgraProcessor> createNv12ToBgraProcessor(const Nv12ToBgraDesc& desc,
                                                                 std::uint32_t* result = nullptr);

  // A BGRA scaling processor: input and output sizes 1 to kMaxTextureDimension, the target
  // rectangle non-empty and inside the output. Null with kGpuInvalidArgument otherwise.
  std::unique_ptr<BgraScaleProcessor> createBgraScaleProcessor(const BgraScaleDesc& desc,
                                                               std::uint32_t* result = nullptr);

 private:
  struct PrivateTag {};

 public:
  GpuDevice(PrivateTag, AdapterLuid luid, bool sharedNv12);

 private:
  AdapterLuid luid_;
  bool sharedNv12_ = true;
  std::string description_;
  GpuContext context_;
};

}  // namespace kestova::platform
