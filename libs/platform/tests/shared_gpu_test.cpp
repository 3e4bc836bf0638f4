// The software device: adapter identity, texture descriptors and layout, and the immediate
// context's copies, maps and lock.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/platform/shared_gpu.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;
using kp::test::gpuDesc;
using kp::test::makeDevice;
using kp::test::makeTexture;
using kp::test::stagingDesc;

namespace {

// The largest 32-bit size or offset. A bounds test that adds without widening would wrap: a region
// 8 wide placed at kMax - 3 would end at 4 and look as if it fitted into a 32-wide texture.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The bytes of a texture in rows of its picture width (pitch padding left out): read through a
// staging copy, as a user of the device must.
std::vector<std::uint8_t> readBack(kp::GpuDevice& device, const kp::GpuTexture& texture) {
  kp::GpuContext& context = device.immediateContext();
  // The default staging descriptor must allow both CPU read and CPU write, because this helper
  // maps such a texture for reading and fill maps one for writing.
  auto staging =
      makeTexture(device, stagingDesc(texture.format(), texture.width(), texture.height()));
  // EXPECT and not ASSERT: a fatal assertion returns without a value, so it compiles only in
  // functions that return void.
  EXPECT_EQ(context.copyResource(*staging, texture), kp::kGpuOk);
  kp::MappedTexture mapped;
  EXPECT_EQ(context.map(*staging, 0, kp::MapMode::read, mapped), kp::kGpuOk);
  // One byte count serves both planes of NV12. A luma row has one byte per pixel, and a chroma row
  // has half as many U and V pairs of two bytes, so a picture 64 wide has 64 bytes in either row.
  // BGRA needs four bytes per pixel.
  const std::size_t rowBytes =
      std::size_t{texture.width()} * (texture.format() == kp::PixelFormat::bgra8 ? 4 : 1);
  std::vector<std::uint8_t> bytes;
  // storageRows counts the chroma rows too: a 64x32 NV12 texture has 32 + 16 = 48 rows, so 48 * 64
  // = 3072 bytes come back, luma first.
  for (std::uint32_t row = 0; row < texture.storageRows(); ++row) {
    const std::uint8_t* p = mapped.data + std::size_t{row} * mapped.rowPitch;
    bytes.insert(bytes.end(), p, p + rowBytes);
  }
  // The bytes have been copied into the vector by now, so nothing returned here points into the
  // mapping.
  context.unmap(*staging, 0);
  return bytes;
}

// Fills a texture (through a staging copy) with byte f(row, column) per storage row.
template <typename F>
void fill(kp::GpuDevice& device, kp::GpuTexture& texture, F f) {
  kp::GpuContext& context = device.immediateContext();
  auto staging =
      makeTexture(device, stagingDesc(texture.format(), texture.width(), texture.height()));
  kp::MappedTexture mapped;
  // A failed ASSERT leaves this function only; the calling test goes on with a texture that was
  // not filled.
  ASSERT_EQ(context.map(*staging, 0, kp::MapMode::write, mapped), kp::kGpuOk);
  const std::uint32_t rowBytes =
      texture.width() * (texture.format() == kp::PixelFormat::bgra8 ? 4 : 1);
  for (std::uint32_t row = 0; row < texture.storageRows(); ++row) {
    for (std::uint32_t column = 0; column < rowBytes; ++column) {
      // Just the picture bytes of a row are written. The padding between rowBytes and rowPitch
      // keeps what it held, and readBack does not look at it.
      mapped.data[std::size_t{row} * mapped.rowPitch + column] = f(row, column);
    }
  }
  // Unmapped before the copy, because copyResource refuses a source that is still mapped.
  context.unmap(*staging, 0);
  ASSERT_EQ(context.copyResource(texture, *staging), kp::kGpuOk);
}

// Gives neighbouring bytes different values, so data that lands a row or a column off shows. A
// step down adds 7 and a step right adds 13, modulo 256; row 1, column 5 gives 7 + 65 + 1 = 73.
// Since 13 is odd, the values in one row repeat only after 256 columns, more than the rows filled
// with it here have.
std::uint8_t pattern(std::uint32_t row, std::uint32_t column) {
  return static_cast<std::uint8_t>(row * 7 + column * 13 + 1);
}

// ---- Adapter identity -------------------------------------------------------------------------

TEST(SharedGpuAdapter, LuidComesFromTheFirstSixteenDigitsOfTheBootId) {
  struct Case {
    const char* bootId;
    bool valid;
    std::uint64_t value;
  };
  // The rows pin the parsing rules: dashes are skipped, letter case does not matter, a trailing
  // newline is accepted and nothing after the sixteenth digit is needed. The two cut-off ids have
  // 12 and 14 digits and are refused, and so is the one with a letter outside the hexadecimal
  // range among its first sixteen.
  const Case cases[] = {
      {"41cf69b1-cfb4-44fe-bc82-69054737036e\n", true, 0x41cf69b1cfb444feull},
      {"41CF69B1-CFB4-44FE-BC82-69054737036E", true, 0x41cf69b1cfb444feull},
      {"41cf69b1cfb444fe", true, 0x41cf69b1cfb444feull},
      // 0 would read as "no adapter".
      {"00000000-0000-0000-0000-000000000000\n", true, 1},
      {"ffffffff-ffff-ffff-0000-000000000000", true, 0xffffffffffffffffull},
      {"", false, 0},
      {"41cf69b1-cfb4", false, 0},
      {"41cf69b1-cfb4-44\n", false, 0},
      {"41cf69b1-zfb4-44fe-bc82-69054737036e", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootId);
    const auto luid = kp::adapterLuidFromBootId(c.bootId);
    // Stops the test on a mismatch, so an empty result is not dereferenced below.
    ASSERT_EQ(luid.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(luid->value(), c.value);
      // The 64-bit value is split with the high half signed: 0x41cf69b1cfb444fe gives lowPart
      // 0xcfb444fe and highPart 0x41cf69b1, while the row of all ones gives highPart -1.
      EXPECT_EQ(luid->lowPart, static_cast<std::uint32_t>(c.value));
      EXPECT_EQ(luid->highPart, static_cast<std::int32_t>(c.value >> 32));
    }
  }
}

TEST(SharedGpuAdapter, EveryDeviceOfThisBootNamesTheSameAdapter) {
  std::string bootId;
  // getline drops the newline at the end of the file. If the file cannot be read, bootId stays
  // empty, the parse yields nothing and the assertion below ends the test.
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), bootId);
  const auto expected = kp::adapterLuidFromBootId(bootId);
  ASSERT_TRUE(expected.has_value());

  auto first = makeDevice();
  auto second = makeDevice();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->adapterLuid(), *expected);
  EXPECT_EQ(second->adapterLuid(), *expected);
  EXPECT_NE(first->adapterLuid().value(), 0u);
  EXPECT_FALSE(first->adapterDescription().empty());
  EXPECT_EQ(first->queryLocalMemoryBytes(), 0u);

  // The capture insists on BGRA in and NV12 out before it builds a processor.
  EXPECT_TRUE(first->videoProcessorFormatSupport(kp::PixelFormat::bgra8).input);
  EXPECT_TRUE(first->videoProcessorFormatSupport(kp::PixelFormat::nv12).output);
}

// ---- Textures ---------------------------------------------------------------------------------

TEST(SharedGpuTexture, DescriptorsAreCheckedAtCreation) {
  using kp::PixelFormat;
  // Takes the descriptor by value and returns the changed copy, so the bases nv12 and bgra stay as
  // they are for the following rows.
  auto with = [](kp::TextureDesc desc, auto change) {
    change(desc);
    return desc;
  };
  const kp::TextureDesc nv12 = gpuDesc(PixelFormat::nv12, 1920, 1080);
  // Odd in both directions and still accepted: the even-size rule applies to NV12, whose chroma is
  // halved each way, and not to BGRA.
  const kp::TextureDesc bgra = gpuDesc(PixelFormat::bgra8, 1921, 1081);
  struct Case {
    const char* name;
    kp::TextureDesc desc;
    std::uint32_t expected;
  };
  // A row built through the with lambda changes a single field of its base descriptor, so a
  // refusal can be traced to that field. The width limit is tested from both sides, 16384 accepted
  // and 16385 refused. Shared BGRA and a keyed mutex get kGpuNotImplemented, which tells a feature
  // that is not offered from a malformed descriptor.
  const Case cases[] = {
      {"nv12", nv12, kp::kGpuOk},
      {"odd bgra", bgra, kp::kGpuOk},
      {"staging read", stagingDesc(PixelFormat::nv12, 1920, 1080, kp::kCpuAccessRead), kp::kGpuOk},
      {"largest", gpuDesc(PixelFormat::bgra8, 16384, 2), kp::kGpuOk},
      {"odd nv12 width", gpuDesc(PixelFormat::nv12, 1921, 1080), kp::kGpuInvalidArgument},
      {"odd nv12 height", gpuDesc(PixelFormat::nv12, 1920, 1081), kp::kGpuInvalidArgument},
      {"zero width", with(nv12, [](auto& d) { d.width = 0; }), kp::kGpuInvalidArgument},
      {"zero height", with(bgra, [](auto& d) { d.height = 0; }), kp::kGpuInvalidArgument},
      {"too wide", gpuDesc(PixelFormat::bgra8, 16385, 2), kp::kGpuInvalidArgument},
      {"huge", gpuDesc(PixelFormat::bgra8, kMax, kMax), kp::kGpuInvalidArgument},
      {"other format", with(bgra, [](auto& d) { d.format = PixelFormat{28}; }),
       kp::kGpuInvalidArgument},
      {"mip chain", with(nv12, [](auto& d) { d.mipLevels = 0; }), kp::kGpuInvalidArgument},
      {"array", with(nv12, [](auto& d) { d.arraySize = 2; }), kp::kGpuInvalidArgument},
      {"multisampled", with(bgra, [](auto& d) { d.sampleCount = 4; }), kp::kGpuInvalidArgument},
      {"vertex buffer bind", with(bgra, [](auto& d) { d.bindFlags |= 0x1; }),
       kp::kGpuInvalidArgument},
      {"gpu with cpu access", with(nv12, [](auto& d) { d.cpuAccessFlags = kp::kCpuAccessRead; }),
       kp::kGpuInvalidArgument},
      {"staging bound", with(stagingDesc(PixelFormat::nv12, 2, 2), [](auto& d) {
         // Staging textures are for CPU access, so a bind flag on one makes the descriptor
         // invalid.
         d.bindFlags = kp::kBindRenderTarget;
       }),
       kp::kGpuInvalidArgument},
      {"staging without access", stagingDesc(PixelFormat::nv12, 2, 2, 0), kp::kGpuInvalidArgument},
      {"dynamic usage", with(bgra, [](auto& d) { d.usage = kp::TextureUsage{2}; }),
       kp::kGpuInvalidArgument},
      {"unknown misc", with(bgra, [](auto& d) { d.miscFlags = 0x4; }), kp::kGpuInvalidArgument},
      {"shared", with(nv12, [](auto& d) { d.miscFlags = kp::kMiscShared; }), kp::kGpuOk},
      {"shared nt handle",
       with(nv12, [](auto& d) { d.miscFlags = kp::kMiscShared | kp::kMiscSharedNtHandle; }),
       kp::kGpuOk},
      {"shared bgra", with(bgra, [](auto& d) { d.miscFlags = kp::kMiscShared; }),
       kp::kGpuNotImplemented},
      {"keyed mutex", with(nv12, [](auto& d) { d.miscFlags = kp::kMiscSharedKeyedMutex; }),
       kp::kGpuNotImplemented},
  };
  auto device = makeDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at 1, so a call that returned without writing a result would not pass for one that
    // wrote 0.
    std::uint32_t result = 1;
    auto texture = device->createTexture(c.desc, &result);
    EXPECT_EQ(result, c.expected);
    // The pointer and the result must agree: a texture comes back exactly when the result is
    // kGpuOk.
    EXPECT_EQ(texture != nullptr, c.expected == kp::kGpuOk);
    if (texture) {
      EXPECT_EQ(texture->device(), device.get());
      EXPECT_EQ(texture->desc().bindFlags, c.desc.bindFlags);
      EXPECT_EQ(texture->desc().usage, c.desc.usage);
    }
  }
}

// Holds the pitch to three bounds: more than the picture bytes, a multiple of 64, and no more than
// 128 bytes of padding. Because some padding is required, code that steps from row to row by width
// instead of pitch goes wrong at every width tested here.
TEST(SharedGpuTexture, RowsArePaddedBeyondTheirPixels) {
  struct Case {
    kp::PixelFormat format;
    std::uint32_t width;
  };
  // The widths include rows that already end on a 64-byte boundary, such as NV12 at 64 and BGRA at
  // 16. Rounding up alone would leave those without padding.
  const Case cases[] = {{kp::PixelFormat::nv12, 2},    {kp::PixelFormat::nv12, 64},
                        {kp::PixelFormat::nv12, 1920}, {kp::PixelFormat::bgra8, 1},
                        {kp::PixelFormat::bgra8, 16},  {kp::PixelFormat::bgra8, 1281},
                        {kp::PixelFormat::bgra8, 1920}};
  for (const Case& c : cases) {
    const std::uint32_t bytes = c.width * (c.format == kp::PixelFormat::bgra8 ? 4 : 1);
    const std::uint32_t pitch = kp::textureRowPitch(c.format, c.width);
    SCOPED_TRACE(bytes);
    EXPECT_GT(pitch, bytes);
    EXPECT_EQ(pitch % 64, 0u);
    EXPECT_LE(pitch, bytes + 128);
  }
  // 1920 is 30 * 64, and the pitch is the next multiple, 31 * 64 = 1984. For BGRA the row has 7680
  // = 120 * 64 bytes and the pitch is 121 * 64 = 7744.
  EXPECT_EQ(kp::textureRowPitch(kp::PixelFormat::nv12, 1920), 1984u);
  EXPECT_EQ(kp::textureRowPitch(kp::PixelFormat::bgra8, 1920), 7744u);
  // A width whose byte count would wrap 32 bits has no pitch.
  EXPECT_EQ(kp::textureRowPitch(kp::PixelFormat::bgra8, 0x40000000), 0u);
}

TEST(SharedGpuTexture, Nv12ChromaFollowsTheLumaRowsAtTheSamePitch) {
  auto device = makeDevice();
  kp::GpuContext& context = device->immediateContext();
  auto staging = makeTexture(*device, stagingDesc(kp::PixelFormat::nv12, 1920, 1080));
  // 1080 luma rows and 540 chroma rows, one chroma row for two luma rows.
  EXPECT_EQ(staging->storageRows(), 1620u);
  kp::MappedTexture mapped;
  ASSERT_EQ(context.map(*staging, 0, kp::MapMode::readWrite, mapped), kp::kGpuOk);
  EXPECT_EQ(mapped.rowPitch, 1984u);
  // depthPitch spans both planes, padding included: 1984 * 1620 = 3214080 bytes. The loop below
  // relies on that to reach all of them.
  EXPECT_EQ(mapped.depthPitch, 1984u * 1620u);
  // A new texture is zero everywhere, padding included.
  for (std::uint32_t i = 0; i < mapped.depthPitch; ++i) {
    // ASSERT ends the test at the first byte that is not zero; EXPECT could report millions.
    ASSERT_EQ(mapped.data[i], 0) << i;
  }
  context.unmap(*staging, 0);

  // Copy a picture with distinct chroma into a GPU texture and a region of it back: the UV plane
  // must travel with its luma rows.
  auto picture = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 1920, 1080));
  // Luma is 16 throughout and chroma alternates between 50 in even columns and 200 in odd ones, so
  // a lost, shifted or swapped UV plane changes the bytes checked below.
  fill(*device, *picture, [](std::uint32_t row, std::uint32_t column) {
    return row < 1080 ? std::uint8_t{16} : static_cast<std::uint8_t>(column % 2 ? 200 : 50);
  });
  const std::vector<std::uint8_t> bytes = readBack(*device, *picture);
  // Index 1920 * 1080 - 1 is the last luma byte and the next is the first chroma byte, since
  // readBack has removed the padding. The final byte sits in column 1919, an odd one, hence 200.
  EXPECT_EQ(bytes[1920 * 1080 - 1], 16);
  EXPECT_EQ(bytes[1920 * 1080], 50);
  EXPECT_EQ(bytes[1920 * 1080 + 1], 200);
  EXPECT_EQ(bytes.back(), 200);
}

// ---- Copies -----------------------------------------------------------------------------------

TEST(SharedGpuContext, CopyResourceMovesEveryRowAndRefusesMismatches) {
  auto device = makeDevice();
  auto other = makeDevice();
  kp::GpuContext& context = device->immediateContext();
  auto source = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 64, 32));
  fill(*device, *source, pattern);
  auto copy = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 64, 32));
  ASSERT_EQ(context.copyResource(*copy, *source), kp::kGpuOk);
  EXPECT_EQ(readBack(*device, *copy), readBack(*device, *source));

  // 66 and 34 are still even, so these NV12 textures can be created and the refusal below comes
  // from the size mismatch in the copy.
  auto wider = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 66, 32));
  auto taller = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 64, 34));
  auto bgra = makeTexture(*device, gpuDesc(kp::PixelFormat::bgra8, 64, 32));
  // Same format and size as the source, so the device is the sole difference.
  auto foreign = makeTexture(*other, gpuDesc(kp::PixelFormat::nv12, 64, 32));
  auto mapped = makeTexture(*device, stagingDesc(kp::PixelFormat::nv12, 64, 32));
  kp::MappedTexture view;
  // Stays mapped through the whole table, which has it once as destination and once as source.
  ASSERT_EQ(context.map(*mapped, 0, kp::MapMode::read, view), kp::kGpuOk);

  struct Case {
    const char* name;
    kp::GpuTexture* destination;
    kp::GpuTexture* source;
  };
  const Case cases[] = {
      {"wider", wider.get(), source.get()},     {"taller", taller.get(), source.get()},
      {"format", bgra.get(), source.get()},     {"other device", foreign.get(), source.get()},
      {"itself", source.get(), source.get()},   {"into mapped", mapped.get(), source.get()},
      {"from mapped", copy.get(), mapped.get()},
  };
  // Until now copy holds the same bytes as source. Filled with 99, it would show a write by the
  // refused copy from the mapped texture.
  fill(*device, *copy, [](std::uint32_t, std::uint32_t) { return std::uint8_t{99}; });
  const std::vector<std::uint8_t> before = readBack(*device, *copy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(context.copyResource(*c.destination, *c.source), kp::kGpuInvalidArgument);
  }
  EXPECT_EQ(readBack(*device, *copy), before);  // the refused copy from a mapped texture wrote nothing
  context.unmap(*mapped, 0);
  // The pair refused as "into mapped" succeeds once the texture is unmapped, so the mapping was
  // the reason for the refusal.
  EXPECT_EQ(context.copyResource(*mapped, *source), kp::kGpuOk);
}

// Predicts each result on the CPU and compares the whole destination, so bytes written outside the
// region count as failures too. The prediction works on the padding-free rows from readBack, where
// the chroma of the 32x16 pictures starts at row 16.
TEST(SharedGpuContext, RegionCopiesLandWhereAskedAndRefuseWhatDoesNotFit) {
  auto device = makeDevice();
  kp::GpuContext& context = device->immediateContext();
  struct Case {
    const char* name;
    kp::PixelFormat format;
    bool wholeSource;  // no box
    // Given as left, top, depth start, right, bottom and depth end, with the ends exclusive: {3,
    // 1, 0, 20, 9, 1} is 17 pixels wide and 8 high.
    kp::TextureBox box;
    std::uint32_t dstX;
    std::uint32_t dstY;
    std::uint32_t expected;
  };
  using F = kp::PixelFormat;
  // The far corner row ends exactly at 24 + 8 = 32 and 12 + 4 = 16 and is accepted; starting at 25
  // it would reach 33 and is refused. An empty box, where left equals right, succeeds without
  // copying. For NV12 the box edges and the destination must be even, because a chroma sample
  // covers two by two pixels.
  const Case cases[] = {
      {"whole bgra", F::bgra8, true, {}, 0, 0, kp::kGpuOk},
      {"bgra region", F::bgra8, false, {3, 1, 0, 20, 9, 1}, 5, 7, kp::kGpuOk},
      {"bgra region at the far corner", F::bgra8, false, {0, 0, 0, 8, 4, 1}, 24, 12, kp::kGpuOk},
      {"nv12 region", F::nv12, false, {2, 4, 0, 18, 12, 1}, 10, 6, kp::kGpuOk},
      // Whole rows move as one block; rows cut short at the left edge must not.
      {"nv12 band of whole rows", F::nv12, false, {0, 4, 0, 32, 10, 1}, 0, 2, kp::kGpuOk},
      {"nv12 rows from the left edge", F::nv12, false, {0, 2, 0, 16, 10, 1}, 0, 4, kp::kGpuOk},
      {"bgra rows from the left edge", F::bgra8, false, {0, 0, 0, 31, 16, 1}, 0, 0, kp::kGpuOk},
      {"empty box copies nothing", F::bgra8, false, {5, 5, 0, 5, 9, 1}, 0, 0, kp::kGpuOk},
      {"box past the source", F::bgra8, false, {0, 0, 0, 33, 4, 1}, 0, 0,
       kp::kGpuInvalidArgument},
      {"copy past the destination", F::bgra8, false, {0, 0, 0, 8, 4, 1}, 25, 0,
       kp::kGpuInvalidArgument},
      {"offset that wraps 32 bits", F::bgra8, false, {0, 0, 0, 8, 4, 1}, kMax - 3, 0,
       kp::kGpuInvalidArgument},
      {"deep box", F::bgra8, false, {0, 0, 0, 8, 4, 2}, 0, 0, kp::kGpuInvalidArgument},
      {"nv12 odd left", F::nv12, false, {1, 0, 0, 9, 4, 1}, 0, 0, kp::kGpuInvalidArgument},
      {"nv12 odd bottom", F::nv12, false, {0, 0, 0, 8, 3, 1}, 0, 0, kp::kGpuInvalidArgument},
      {"nv12 odd destination", F::nv12, false, {0, 0, 0, 8, 4, 1}, 0, 1,
       kp::kGpuInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New textures for every row, so one copy's result cannot leak into the next row's
    // expectation.
    auto source = makeTexture(*device, gpuDesc(c.format, 32, 16));
    auto destination = makeTexture(*device, gpuDesc(c.format, 32, 16));
    fill(*device, *source, pattern);
    fill(*device, *destination, [](std::uint32_t, std::uint32_t) { return std::uint8_t{0xEE}; });
    const std::vector<std::uint8_t> src = readBack(*device, *source);
    std::vector<std::uint8_t> expected = readBack(*device, *destination);
    EXPECT_EQ(context.copySubresourceRegion(*destination, 0, c.dstX, c.dstY, 0, *source, 0,
                                            c.wholeSource ? nullptr : &c.box),
              c.expected);
    // A null box means the whole source, so the prediction puts in the full 32x16 box.
    const kp::TextureBox box = c.wholeSource ? kp::TextureBox{0, 0, 0, 32, 16, 1} : c.box;
    // A refused copy and an empty box leave the prediction as it was, so the destination must
    // still be 0xEE throughout.
    if (c.expected == kp::kGpuOk && box.right > box.left && box.bottom > box.top) {
      const std::uint32_t bpp = c.format == F::bgra8 ? 4 : 1;
      const std::uint32_t rowBytes = 32 * bpp;
      for (std::uint32_t y = box.top; y < box.bottom; ++y) {
        for (std::uint32_t x = box.left * bpp; x < box.right * bpp; ++x) {
          // Columns are counted in bytes here. In the row "bgra region", y = 1 and x = 3 * 4 = 12
          // go from source byte 1 * 128 + 12 = 140 to destination byte 7 * 128 + 5 * 4 = 916.
          expected[(c.dstY + y - box.top) * rowBytes + c.dstX * bpp + x - box.left * bpp] =
              src[y * rowBytes + x];
        }
      }
      if (c.format == F::nv12) {
        // Chroma rows are half as many, but the byte columns stay the same because two columns
        // share a U and V pair. In "nv12 region", chroma row 2 is source row 16 + 2 = 18 and lands
        // in row 16 + 3 = 19, so byte 18 * 32 + 2 = 578 goes to 19 * 32 + 10 = 618.
        for (std::uint32_t y = box.top / 2; y < box.bottom / 2; ++y) {
          for (std::uint32_t x = box.left; x < box.right; ++x) {
            expected[(16 + c.dstY / 2 + y - box.top / 2) * 32 + c.dstX + x - box.left] =
                src[(16 + y) * 32 + x];
          }
        }
      }
    }
    EXPECT_EQ(readBack(*device, *destination), expected);
  }

  auto a = makeTexture(*device, gpuDesc(F::bgra8, 8, 8));
  auto b = makeTexture(*device, gpuDesc(F::bgra8, 8, 8));
  // Each of the three calls has one argument out of range: the destination subresource, the source
  // subresource, then the destination depth.
  EXPECT_EQ(context.copySubresourceRegion(*a, 1, 0, 0, 0, *b, 0, nullptr), kp::kGpuInvalidArgument);
  EXPECT_EQ(context.copySubresourceRegion(*a, 0, 0, 0, 0, *b, 1, nullptr), kp::kGpuInvalidArgument);
  EXPECT_EQ(context.copySubresourceRegion(*a, 0, 0, 0, 1, *b, 0, nullptr), kp::kGpuInvalidArgument);
}

// ---- Maps -------------------------------------------------------------------------------------

TEST(SharedGpuContext, MapsNeedAStagingTextureWithTheAccessAndAreExclusive) {
  auto device = makeDevice();
  auto other = makeDevice();
  kp::GpuContext& context = device->immediateContext();
  auto gpu = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 16, 16));
  auto readOnly = makeTexture(*device, stagingDesc(kp::PixelFormat::nv12, 16, 16,
                                                   kp::kCpuAccessRead));
  auto writeOnly = makeTexture(*device, stagingDesc(kp::PixelFormat::nv12, 16, 16,
                                                    kp::kCpuAccessWrite));
  auto foreign = makeTexture(*other, stagingDesc(kp::PixelFormat::nv12, 16, 16));
  struct Case {
    const char* name;
    kp::GpuTexture* texture;
    std::uint32_t subresource;
    kp::MapMode mode;
    std::uint32_t expected;
  };
  // The map mode has to be covered by the CPU access the texture was created with, so read-write
  // fails on a texture with read access alone. readOnly appears in several rows; that works
  // because the loop unmaps it after a successful map.
  const Case cases[] = {
      {"gpu texture", gpu.get(), 0, kp::MapMode::read, kp::kGpuInvalidArgument},
      {"read of read-only", readOnly.get(), 0, kp::MapMode::read, kp::kGpuOk},
      {"write of read-only", readOnly.get(), 0, kp::MapMode::write, kp::kGpuInvalidArgument},
      {"read-write of read-only", readOnly.get(), 0, kp::MapMode::readWrite,
       kp::kGpuInvalidArgument},
      {"write of write-only", writeOnly.get(), 0, kp::MapMode::write, kp::kGpuOk},
      {"read of write-only", writeOnly.get(), 0, kp::MapMode::read, kp::kGpuInvalidArgument},
      {"second subresource", readOnly.get(), 1, kp::MapMode::read, kp::kGpuInvalidArgument},
      {"unknown mode", readOnly.get(), 0, kp::MapMode{4}, kp::kGpuInvalidArgument},
      {"other device's texture", foreign.get(), 0, kp::MapMode::read, kp::kGpuInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kp::MappedTexture mapped;
    EXPECT_EQ(context.map(*c.texture, c.subresource, c.mode, mapped), c.expected);
    if (c.expected == kp::kGpuOk) {
      EXPECT_NE(mapped.data, nullptr);
      // A second map of a mapped texture is refused until it is unmapped.
      kp::MappedTexture again;
      // The first map stays in force while this one is refused, so the unmap that follows ends it
      // and the next map succeeds.
      EXPECT_EQ(context.map(*c.texture, 0, c.mode, again), kp::kGpuInvalidArgument);
      context.unmap(*c.texture, 0);
      EXPECT_EQ(context.map(*c.texture, 0, c.mode, again), kp::kGpuOk);
      context.unmap(*c.texture, 0);
    }
  }
  context.unmap(*readOnly, 0);  // not mapped: nothing happens
}

// ---- The context lock -------------------------------------------------------------------------

TEST(SharedGpuContext, AGuardHolderMayGoOnUsingTheContextAndKeepsOthersOut) {
  auto device = makeDevice();
  kp::GpuContext& context = device->immediateContext();
  auto source = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 16, 16));
  auto staging = makeTexture(*device, stagingDesc(kp::PixelFormat::nv12, 16, 16));
  fill(*device, *source, pattern);
  {
    // Held until the end of this block, which makes the two try_lock checks differ: the one inside
    // must fail and the one after the block must succeed.
    kp::GpuContext::Guard guard(context);
    // The same thread copies and maps under its guard (the lock is recursive) ...
    ASSERT_EQ(context.copyResource(*staging, *source), kp::kGpuOk);
    kp::MappedTexture mapped;
    ASSERT_EQ(context.map(*staging, 0, kp::MapMode::read, mapped), kp::kGpuOk);
    // Skipping one pitch and five bytes reaches row 1, column 5, which pattern gives as 73.
    EXPECT_EQ(mapped.data[mapped.rowPitch + 5], pattern(1, 5));
    context.unmap(*staging, 0);
    // ... while another thread cannot take the context.
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                   // Has to run on a second thread, because the guard's own thread would get a
                   // recursive lock. The thread that took the lock also releases it, and get()
                   // waits for the answer while the guard is still held.
                   const bool taken = context.try_lock();
                   if (taken) {
                     context.unlock();
                   }
                   return taken;
                 }).get());
  }
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                const bool taken = context.try_lock();
                if (taken) {
                  context.unlock();
                }
                return taken;
              }).get());
}

// One thread converts white and black pictures in turn while this one copies the target and
// inspects each copy. No guard is taken here, so blt and copyResource have to keep each other out
// by themselves.
TEST(SharedGpuContext, ACopyFromAnotherThreadNeverSeesHalfAConversion) {
  // The capture converts into its NV12 texture while the shared-texture producer copies that
  // texture on the same context from another thread: every copy must hold one whole picture.
  auto device = makeDevice();
  kp::GpuContext& context = device->immediateContext();
  constexpr std::uint32_t kWidth = 640;
  constexpr std::uint32_t kHeight = 360;
  std::uint32_t result = 1;
  auto processor = device->createVideoProcessor({kWidth, kHeight, kWidth, kHeight}, &result);
  ASSERT_EQ(result, kp::kGpuOk);
  auto nv12 = makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, kWidth, kHeight));
  // Each picture has one colour, so its luma bytes are all equal after conversion, and a copy with
  // two different luma values must come from two pictures.
  const std::vector<std::uint8_t> white(std::size_t{kWidth} * kHeight * 4, 255);
  const std::vector<std::uint8_t> black(std::size_t{kWidth} * kHeight * 4, 0);
  const kp::BgraImageView pictures[2] = {{white.data(), kWidth, kHeight, kWidth * 4},
                                         {black.data(), kWidth, kHeight, kWidth * 4}};
  // Done before the converter thread starts, so nv12 holds a picture from the outset.
  ASSERT_EQ(processor->blt(context, pictures[0], *nv12), kp::kGpuOk);

  // The converter runs for as long as the copies go on, and the copies go on until both sides
  // have done many rounds, so that they overlap however the threads are scheduled.
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<int> conversions{0};
  std::thread converter([&] {
    for (int i = 0; !stop; ++i) {
      if (processor->blt(context, pictures[i % 2], *nv12) != kp::kGpuOk) {
        // Recorded in a flag and checked after the join, when the thread can no longer change it.
        failed = true;
      }
      ++conversions;
      std::this_thread::yield();  // fairness for the copying thread, not synchronisation
    }
  });
  auto staging = makeTexture(*device, stagingDesc(kp::PixelFormat::nv12, kWidth, kHeight));
  // Waits for the thread's first conversion, so the copies do not begin before the converter is
  // running.
  while (conversions == 0) {
    std::this_thread::yield();
  }
  int torn = 0;
  for (int copies = 0; copies < kRounds || conversions < kRounds; ++copies) {
    ASSERT_EQ(context.copyResource(*staging, *nv12), kp::kGpuOk);
    kp::MappedTexture mapped;
    ASSERT_EQ(context.map(*staging, 0, kp::MapMode::read, mapped), kp::kGpuOk);
    const std::uint8_t first = mapped.data[0];
    for (std::uint32_t row = 0; row < kHeight; ++row) {
      const std::uint8_t* p = mapped.data + std::size_t{row} * mapped.rowPitch;
      // The first and last luma byte of a row are compared with the first byte of the copy; a
      // conversion caught halfway would have rows from both pictures. The break counts a copy
      // once, however many of its rows differ.
      if (p[0] != first || p[kWidth - 1] != first) {
        ++torn;
        break;
      }
    }
    context.unmap(*staging, 0);
  }
  // Set before the join, since the converter loops until it sees it.
  stop = true;
  converter.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(torn, 0);
}

}  // namespace
