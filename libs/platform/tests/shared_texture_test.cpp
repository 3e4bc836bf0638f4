// Shared textures and fences of the software device: the file layout other processes read, the
// tokens that stand for handles in another process, the checks before a received object is
// mapped, names that must not outlive their use, and fence ordering across processes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/platform/errors.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "support/platform_test_support.hpp"
#include "support/shared_slot_pattern.hpp"

namespace kp = kestova::platform;
using kp::test::gpuDesc;
using kp::test::makeDevice;
using kp::test::stagingDesc;

namespace {

// The flags of a texture shared through a handle. kMiscShared alone is accepted too, as the test
// of sharing descriptors shows.
constexpr std::uint32_t kSharedFlags = kp::kMiscShared | kp::kMiscSharedNtHandle;

kp::TextureDesc sharedDesc(std::uint32_t width, std::uint32_t height) {
  kp::TextureDesc desc = gpuDesc(kp::PixelFormat::nv12, width, height);
  desc.miscFlags = kSharedFlags;
  return desc;
}

// Reports a failed creation without stopping the test; the pointer returned is then null.
std::unique_ptr<kp::GpuTexture> makeShared(kp::GpuDevice& device, std::uint32_t width = 1920,
                                           std::uint32_t height = 1080) {
  std::uint32_t result = 1;
  auto texture = device.createTexture(sharedDesc(width, height), &result);
  EXPECT_EQ(result, kp::kGpuOk);
  return texture;
}

// The second argument of createFence makes the fence shared; with false, duplicateSharedHandle
// refuses the fence.
std::unique_ptr<kp::GpuFence> makeFence(kp::GpuDevice& device, std::uint64_t initial = 0) {
  std::uint32_t result = 1;
  auto fence = device.createFence(initial, true, &result);
  EXPECT_EQ(result, kp::kGpuOk);
  return fence;
}

// Makes this process the receiver of its own handles, so a single test can play both sides: it
// duplicates an object, opens the token on another device and inspects the file behind it.
kp::ProcessHandle self() {
  std::uint32_t code = 1;
  auto handle = kp::ProcessHandle::open(::getpid(), &code);
  EXPECT_EQ(code, 0u);
  return std::move(*handle);
}

// The name contains the receiver's process id, so this path is right just for tokens duplicated
// into this process.
std::string namePath(std::uint64_t token) {
  return "/dev/shm/" + kp::sharedHandleName(::getpid(), token);
}

// Names that exist for this process now, in every folder a shared object may use.
std::size_t ownNames() {
  // The closing dash keeps process 12 from counting the names of process 123.
  const std::string prefix = "kestova-h-" + std::to_string(::getpid()) + "-";
  std::size_t count = 0;
  for (const char* folder : {"/dev/shm", "/tmp"}) {
    std::error_code error;
    // With an error code the iterator's construction does not throw; a folder that cannot be
    // opened counts as empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) {
        ++count;
      }
    }
  }
  return count;
}

// Mappings of shared-object files in this process (named or not: an unnamed O_TMPFILE file shows
// as "/dev/shm/#<inode> (deleted)"). Other mappings come and go with the allocator.
std::size_t mappingCount() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) {
    // The path is the last column of a maps line and follows a space, so the search hits lines
    // that map a file from one of the two folders.
    if (line.find(" /dev/shm/") != std::string::npos || line.find(" /tmp/") != std::string::npos) {
      ++lines;
    }
  }
  return lines;
}

// Leaves a new name in the file system at each call, even for the same object and target. The name
// stays until closeSharedHandleIn removes it or the object is destroyed.
std::uint64_t duplicate(const kp::GpuTexture& texture, const kp::ProcessHandle& target) {
  std::uint64_t token = 0;
  EXPECT_EQ(kp::duplicateSharedHandle(texture, target, token), 0u);
  return token;
}

std::uint64_t duplicate(const kp::GpuFence& fence, const kp::ProcessHandle& target) {
  std::uint64_t token = 0;
  EXPECT_EQ(kp::duplicateSharedHandle(fence, target, token), 0u);
  return token;
}

// Writes frame N's pattern into `slot` the way the producer does: a picture made elsewhere on the
// device, copied in by the context.
void produceFrame(kp::GpuDevice& device, kp::GpuTexture& staging, kp::GpuTexture& slot,
                  std::uint64_t frame) {
  kp::GpuContext& context = device.immediateContext();
  kp::MappedTexture mapped;
  ASSERT_EQ(context.map(staging, 0, kp::MapMode::write, mapped), kp::kGpuOk);
  // The UV plane begins after height rows of luma at the same pitch: for 1920x1080 with a pitch of
  // 1984 that is byte 1080 * 1984 = 2142720.
  kp::test::writeSlotPattern({mapped.data, mapped.rowPitch,
                              mapped.data + std::size_t{staging.height()} * mapped.rowPitch,
                              mapped.rowPitch, staging.width(), staging.height()},
                             frame);
  // The writes have to be finished and the mapping given up before the context copies from this
  // texture.
  context.unmap(staging, 0);
  ASSERT_EQ(context.copySubresourceRegion(slot, 0, 0, 0, 0, staging, 0, nullptr), kp::kGpuOk);
}

void patchU32(const std::string& path, off_t offset, std::uint32_t value) {
  // Opened without O_TRUNC and written at an offset, so four bytes change and the file keeps its
  // size and its other fields. The value goes out in the machine's byte order.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
  ::close(fd);
}

// ---- Layout ----------------------------------------------------------------------------------

TEST(SharedTexture, FilesCarryTheDocumentedHeaders) {
  auto device = makeDevice();
  auto texture = makeShared(*device, 1920, 1080);
  auto fence = makeFence(*device, 5);
  ASSERT_TRUE(texture && fence);
  EXPECT_TRUE(texture->shared());
  EXPECT_TRUE(fence->shared());
  const kp::ProcessHandle target = self();
  const std::string texturePath = namePath(duplicate(*texture, target));
  const std::string fencePath = namePath(duplicate(*fence, target));

  const auto bytes = kp::test::readBytes(texturePath);
  const std::uint32_t pitch = texture->rowPitch();
  // A 64-byte header, then 1080 luma and 540 chroma rows: with a pitch of 1984 that is 64 + 1984 *
  // 1620 = 3214144 bytes.
  ASSERT_EQ(bytes.size(), 64 + std::size_t{pitch} * (1080 + 540));
  using kp::test::u32At;
  using kp::test::u64At;
  // The number and the text are the same four bytes: K, T, E, X are 4B, 54, 45, 58, which read as
  // a little-endian number give 0x5845544B.
  EXPECT_EQ(u32At(bytes, 0), 0x5845544Bu);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "KTEX");
  // Offset 4 holds the version, 8 the kind of object (1 for a texture, 2 for a fence) and 12 the
  // format. Readers in other processes depend on these positions, so moving a field breaks them.
  EXPECT_EQ(u32At(bytes, 4), 1u);
  EXPECT_EQ(u32At(bytes, 8), 1u);
  EXPECT_EQ(u32At(bytes, 12), 103u);
  // The adapter takes eight bytes, the low part at 16 and the high part at 20; tests below patch
  // the halves separately.
  EXPECT_EQ(u64At(bytes, 16), device->adapterLuid().value());
  EXPECT_EQ(u32At(bytes, 24), 1920u);
  EXPECT_EQ(u32At(bytes, 28), 1080u);
  EXPECT_EQ(u32At(bytes, 32), 1u);
  EXPECT_EQ(u32At(bytes, 36), 1u);
  EXPECT_EQ(u32At(bytes, 40), 1u);
  EXPECT_EQ(u32At(bytes, 44), pitch);
  EXPECT_EQ(pitch % 64, 0u);
  EXPECT_GE(pitch, 1920u);
  EXPECT_EQ(u32At(bytes, 48), kp::kBindShaderResource | kp::kBindRenderTarget);
  EXPECT_EQ(u32At(bytes, 52), kSharedFlags);
  // These last eight header bytes are reserved and must be zero; a texture with a bit set here is
  // refused when it is opened.
  EXPECT_EQ(u64At(bytes, 56), 0u);

  const auto fenceBytes = kp::test::readBytes(fencePath);
  ASSERT_EQ(fenceBytes.size(), 64u);
  EXPECT_EQ(std::string(fenceBytes.begin(), fenceBytes.begin() + 4), "KFNC");
  EXPECT_EQ(u32At(fenceBytes, 4), 1u);
  EXPECT_EQ(u32At(fenceBytes, 8), 2u);
  EXPECT_EQ(u32At(fenceBytes, 12), 0u);
  EXPECT_EQ(u64At(fenceBytes, 16), device->adapterLuid().value());
  EXPECT_EQ(u64At(fenceBytes, 24), 5u);
  // fenceBytes keeps the state from before the signal, so the second read of the same file shows
  // what the signal changed: the value at 24 goes from 5 to 9 and the word at 32 grows by one.
  fence->signal(9);
  const auto signalled = kp::test::readBytes(fencePath);
  EXPECT_EQ(u64At(signalled, 24), 9u);
  EXPECT_EQ(u32At(signalled, 32), u32At(fenceBytes, 32) + 1) << "every signal moves the futex word";

  for (const std::string& path : {texturePath, fencePath}) {
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Read and write for the owner and nothing else; openSharedTexture refuses a file with wider
    // access.
    EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
  }
}

TEST(SharedTexture, SharingIsForNv12TexturesOfTheGpu) {
  auto device = makeDevice();
  struct Case {
    const char* name;
    kp::TextureDesc desc;
    std::uint32_t expected;
  };
  kp::TextureDesc bgra = gpuDesc(kp::PixelFormat::bgra8, 64, 64);
  bgra.miscFlags = kSharedFlags;
  kp::TextureDesc staging = stagingDesc(kp::PixelFormat::nv12, 64, 64, kp::kCpuAccessRead);
  staging.miscFlags = kp::kMiscShared;
  kp::TextureDesc keyed = sharedDesc(64, 64);
  keyed.miscFlags |= kp::kMiscSharedKeyedMutex;
  kp::TextureDesc legacy = sharedDesc(64, 64);
  legacy.miscFlags = kp::kMiscShared;
  // The refusals differ in kind: BGRA and a keyed mutex are requests the device does not offer,
  // while staging combined with sharing is an invalid descriptor.
  const Case cases[] = {
      {"nv12 nt handle", sharedDesc(64, 64), kp::kGpuOk},
      {"nv12 legacy shared", legacy, kp::kGpuOk},
      {"bgra", bgra, kp::kGpuNotImplemented},
      {"keyed mutex", keyed, kp::kGpuNotImplemented},
      {"staging", staging, kp::kGpuInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t result = 1;
    auto texture = device->createTexture(c.desc, &result);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(texture != nullptr, c.expected == kp::kGpuOk);
  }
}

TEST(SharedTexture, DevicesWithoutSharingOrOnAnotherAdapter) {
  std::uint32_t result = 1;
  kp::GpuDeviceOptions withoutSharing;
  // Sharing can be switched off for a device. It then refuses shared textures with
  // kGpuNotImplemented and still makes ordinary NV12 textures.
  withoutSharing.sharedNv12 = false;
  auto plain = kp::GpuDevice::create(withoutSharing, &result);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->sharedNv12Supported());
  EXPECT_FALSE(plain->createTexture(sharedDesc(64, 64), &result));
  EXPECT_EQ(result, kp::kGpuNotImplemented);
  EXPECT_TRUE(plain->createTexture(gpuDesc(kp::PixelFormat::nv12, 64, 64), &result));

  // Objects carry their creator's adapter: only a device of that adapter opens them.
  auto boot = makeDevice();
  EXPECT_TRUE(boot->sharedNv12Supported());
  kp::GpuDeviceOptions elsewhere;
  // Flipping one bit gives a value that is certain to differ from the adapter of the device boot.
  elsewhere.adapterLuid = kp::AdapterLuid::fromValue(boot->adapterLuid().value() ^ 0x10000);
  auto foreign = kp::GpuDevice::create(elsewhere, &result);
  // A second device with the same identity but no other tie to the creator, to show that opening
  // depends on the adapter value and not on the device object.
  auto sameForeign = kp::GpuDevice::create(elsewhere, &result);
  ASSERT_TRUE(foreign && sameForeign);
  EXPECT_EQ(foreign->adapterLuid(), *elsewhere.adapterLuid);
  auto texture = makeShared(*foreign, 64, 64);
  auto fence = makeFence(*foreign);
  const kp::ProcessHandle target = self();
  const std::uint64_t textureToken = duplicate(*texture, target);
  const std::uint64_t fenceToken = duplicate(*fence, target);
  kp::AdapterLuid luid;
  // Needs the token alone and no device, so a receiver can learn the adapter first and then choose
  // a device that can open the texture.
  ASSERT_EQ(kp::sharedTextureAdapterLuid(textureToken, luid), kp::kGpuOk);
  EXPECT_EQ(luid, *elsewhere.adapterLuid);
  EXPECT_FALSE(boot->openSharedTexture(textureToken, &result));
  EXPECT_EQ(result, kp::kGpuInvalidArgument);
  EXPECT_FALSE(boot->openSharedFence(fenceToken, &result));
  EXPECT_EQ(result, kp::kGpuInvalidArgument);
  EXPECT_TRUE(sameForeign->openSharedTexture(textureToken, &result));
  EXPECT_TRUE(sameForeign->openSharedFence(fenceToken, &result));
}

// ---- Tokens -----------------------------------------------------------------------------------

TEST(SharedTexture, TokensOfAPoolAreDistinctAndNeverReserved) {
  auto device = makeDevice();
  const kp::ProcessHandle target = self();
  std::vector<std::unique_ptr<kp::GpuTexture>> textures;
  auto ready = makeFence(*device);
  auto release = makeFence(*device);
  std::vector<std::uint64_t> tokens{duplicate(*ready, target), duplicate(*release, target)};
  for (int i = 0; i < 8; ++i) {
    textures.push_back(makeShared(*device, 64, 64));
    tokens.push_back(duplicate(*textures.back(), target));
  }
  // One object given to the same process again and again gets a new handle each time.
  for (int i = 0; i < 10; ++i) {
    tokens.push_back(duplicate(*textures.front(), target));
  }
  const std::set<std::uint64_t> distinct(tokens.begin(), tokens.end());
  EXPECT_EQ(distinct.size(), tokens.size());
  for (const std::uint64_t token : tokens) {
    // Zero and all ones are refused as invalid handles on opening, so no token may have either
    // value.
    EXPECT_NE(token, 0u);
    EXPECT_NE(token, ~std::uint64_t{0});
    EXPECT_TRUE(std::filesystem::exists(namePath(token))) << token;
  }
  // Twenty names: 2 fences, 8 textures and 10 more handles to the first texture. An equal count
  // shows that no duplication left a second, unlisted name behind.
  EXPECT_EQ(ownNames(), tokens.size());
  for (const std::uint64_t token : tokens) {
    // Removes the names while the objects are still alive, so the count of zero below does not
    // come from their destructors.
    EXPECT_EQ(kp::closeSharedHandleIn(target, token), 0u);
  }
  EXPECT_EQ(ownNames(), 0u);
}

TEST(SharedTexture, NamesFollowTheDecimalForm) {
  EXPECT_EQ(kp::sharedHandleName(4242, 1), "kestova-h-4242-1");
  // 2^64 - 2 is the largest value that is not reserved. It must come out unsigned and in full.
  EXPECT_EQ(kp::sharedHandleName(1, 18446744073709551614ull),
            "kestova-h-1-18446744073709551614");
}

TEST(SharedTexture, ObjectsGoOnlyToLiveProcessesAndOnlyWhenShared) {
  auto device = makeDevice();
  auto shared = makeShared(*device, 64, 64);
  auto local = kp::test::makeTexture(*device, gpuDesc(kp::PixelFormat::nv12, 64, 64));
  std::uint32_t code = 1;
  auto localFence = device->createFence(0, false, &code);
  ASSERT_TRUE(localFence);
  EXPECT_FALSE(localFence->shared());

  auto child = kp::test::startPeer({"gpu-start"});
  ASSERT_TRUE(child);
  // Opened before waitForExit collects the child, while its process id still belongs to it. The
  // handle then stands for a process that has ended.
  auto handle = kp::ProcessHandle::open(child->pid(), &code);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(child->waitForExit(kp::test::kGuardMs));

  const kp::ProcessHandle target = self();
  std::uint64_t token = 0;
  // The two causes have separate codes: an object that was not made shared gives
  // kErrorInvalidHandle, and a receiver that has ended gives kErrorInvalidParameter. The count
  // after them shows that a refused call leaves no name.
  EXPECT_EQ(kp::duplicateSharedHandle(*local, target, token), kp::kErrorInvalidHandle);
  EXPECT_EQ(kp::duplicateSharedHandle(*localFence, target, token), kp::kErrorInvalidHandle);
  EXPECT_EQ(kp::duplicateSharedHandle(*shared, *handle, token), kp::kErrorInvalidParameter);
  EXPECT_EQ(ownNames(), 0u);
}

// ---- Opening by token -------------------------------------------------------------------------

TEST(SharedTexture, AReceivedObjectIsCheckedBeforeItIsMapped) {
  auto device = makeDevice();
  const kp::ProcessHandle target = self();
  using Tamper = std::function<void(const std::string& path)>;
  // Captures by copy, because the returned function runs after offset and value have gone out of
  // scope.
  auto u32 = [](off_t offset, std::uint32_t value) -> Tamper {
    return [=](const std::string& path) { patchU32(path, offset, value); };
  };
  const std::uint32_t pitch = kp::textureRowPitch(kp::PixelFormat::nv12, 1920);
  // The exact size the header describes: 64 + 1984 * 1620 = 3214144 bytes. A file shorter or
  // longer than this is refused.
  const std::uint64_t size = 64 + std::uint64_t{pitch} * 1620;
  struct Case {
    const char* name;
    Tamper tamper;
    std::uint32_t expected;
  };
  // Apart from the first, each row damages a valid object in one respect. The two pitch rows break
  // separate rules: 1856 is 29 * 64 but less than the width of 1920, and 1984 + 8 = 1992 is wide
  // enough but no multiple of 64. The width of 1919 fails because NV12 needs even sizes.
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, kp::kGpuOk},
      {"magic", u32(0, 0x5945544B), kp::kGpuInvalidArgument},
      {"version 2", u32(4, 2), kp::kGpuInvalidArgument},
      {"fence kind", u32(8, 2), kp::kGpuInvalidArgument},
      {"bgra format", u32(12, 87), kp::kGpuInvalidArgument},
      {"foreign adapter", u32(16, device->adapterLuid().lowPart ^ 1), kp::kGpuInvalidArgument},
      {"odd width", u32(24, 1918 + 1), kp::kGpuInvalidArgument},
      {"zero height", u32(28, 0), kp::kGpuInvalidArgument},
      {"two mips", u32(32, 2), kp::kGpuInvalidArgument},
      {"array of two", u32(36, 2), kp::kGpuInvalidArgument},
      {"multisampled", u32(40, 4), kp::kGpuInvalidArgument},
      {"pitch below width", u32(44, 1856), kp::kGpuInvalidArgument},
      {"pitch off the grid", u32(44, pitch + 8), kp::kGpuInvalidArgument},
      {"reserved set", u32(60, 1), kp::kGpuInvalidArgument},
      // The planes the header promises are not all there: a reader would fault past the end.
      {"truncated by a row", [=](const std::string& path) { ::truncate(path.c_str(), size - pitch); },
       kp::kGpuInvalidArgument},
      {"longer than described",
       [=](const std::string& path) { ::truncate(path.c_str(), size + 4096); },
       kp::kGpuInvalidArgument},
      {"open to others", [](const std::string& path) { ::chmod(path.c_str(), 0644); },
       kp::kGpuAccessDenied},
      {"a link in its place",
       [](const std::string& path) {
         // The object itself stays intact under the other name, so the refusal is due to the link:
         // the path is not followed to its target.
         const std::string aside = path + "-aside";
         ::rename(path.c_str(), aside.c_str());
         ::symlink(aside.c_str(), path.c_str());
       },
       kp::kGpuAccessDenied},
      {"a folder in its place",
       [](const std::string& path) {
         ::unlink(path.c_str());
         ::mkdir(path.c_str(), 0700);
       },
       kp::kGpuAccessDenied},
      {"gone", [](const std::string& path) { ::unlink(path.c_str()); }, kp::kGpuFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per row, since the damage done to one file would carry over to the next.
    auto texture = makeShared(*device);
    const std::uint64_t token = duplicate(*texture, target);
    const std::string path = namePath(token);
    c.tamper(path);
    std::uint32_t result = 1;
    // Counted after makeShared, so that the texture's own mapping is part of both numbers.
    const std::size_t mapsBefore = mappingCount();
    auto opened = device->openSharedTexture(token, &result);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(opened != nullptr, c.expected == kp::kGpuOk);
    if (!opened) {
      EXPECT_EQ(mappingCount(), mapsBefore) << "a refused object leaves no mapping";
    }
    std::error_code ignored;
    // Removes what the row left, a folder or link included. Both names begin with this process's
    // prefix and would upset tests that count names; a name that does not exist is no error here.
    std::filesystem::remove(path + "-aside", ignored);
    std::filesystem::remove(path, ignored);
  }
}

TEST(SharedTexture, ReceivedValuesAreNamesNeverDescriptors) {
  auto device = makeDevice();
  auto texture = makeShared(*device, 64, 64);
  auto fence = makeFence(*device);
  const kp::ProcessHandle target = self();
  const std::uint64_t textureToken = duplicate(*texture, target);
  const std::uint64_t fenceToken = duplicate(*fence, target);
  // A descriptor this process holds open (a shared file, even): its number is no handle.
  const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  struct Case {
    const char* name;
    std::uint64_t token;
    bool asTexture;
    std::uint32_t expected;
  };
  // A small number such as an open descriptor is looked up as a name, finds no file and gives
  // kGpuFileNotFound. The reserved values 0 and all ones get kGpuInvalidHandle instead, and a
  // token of the wrong kind finds its file but fails the check of the header.
  const Case cases[] = {
      {"zero", 0, true, kp::kGpuInvalidHandle},
      {"all ones", ~std::uint64_t{0}, true, kp::kGpuInvalidHandle},
      {"zero fence", 0, false, kp::kGpuInvalidHandle},
      {"descriptor number", static_cast<std::uint64_t>(descriptor), true, kp::kGpuFileNotFound},
      {"standard input", 0 + 1, false, kp::kGpuFileNotFound},
      {"fence as texture", fenceToken, true, kp::kGpuInvalidArgument},
      {"texture as fence", textureToken, false, kp::kGpuInvalidArgument},
      {"texture", textureToken, true, kp::kGpuOk},
      {"fence", fenceToken, false, kp::kGpuOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t result = 1;
    // The opened object is dropped at once; whether one came back is all that is compared.
    const bool opened = c.asTexture ? device->openSharedTexture(c.token, &result) != nullptr
                                    : device->openSharedFence(c.token, &result) != nullptr;
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(opened, c.expected == kp::kGpuOk);
  }
  ::close(descriptor);
  EXPECT_EQ(kp::closeSharedHandleIn(target, 0), kp::kErrorInvalidHandle);
}

TEST(SharedTexture, TheAdapterOfAReceivedTextureIsReadFromItsHeader) {
  auto device = makeDevice();
  auto texture = makeShared(*device, 64, 64);
  const kp::ProcessHandle target = self();
  const std::uint64_t token = duplicate(*texture, target);
  kp::AdapterLuid luid;
  ASSERT_EQ(kp::sharedTextureAdapterLuid(token, luid), kp::kGpuOk);
  EXPECT_EQ(luid, device->adapterLuid());
  // A texture that names another adapter: its adapter is reported, and this device cannot open
  // it, as a device of another adapter cannot.
  patchU32(namePath(token), 20, 0x7777);
  ASSERT_EQ(kp::sharedTextureAdapterLuid(token, luid), kp::kGpuOk);
  // Offset 20 is the high half of the adapter, so highPart takes the patched value. The function
  // reports what the header says without comparing it with a device.
  EXPECT_EQ(luid.highPart, 0x7777);
  std::uint32_t result = 0;
  EXPECT_FALSE(device->openSharedTexture(token, &result));
  EXPECT_EQ(result, kp::kGpuInvalidArgument);
  // Nothing has the neighbouring token as its name, so there is no file to read.
  EXPECT_EQ(kp::sharedTextureAdapterLuid(token + 1, luid), kp::kGpuFileNotFound);
}

// ---- Life of names ----------------------------------------------------------------------------

TEST(SharedTexture, MappingsOutliveTheNameTheyWereOpenedBy) {
  auto producer = makeDevice();
  auto presenter = makeDevice();  // a device of its own, as in the other process
  auto slot = makeShared(*producer);
  // Write access is enough: produceFrame fills this texture and the context copies from it.
  auto staging = kp::test::makeTexture(
      *producer, stagingDesc(kp::PixelFormat::nv12, 1920, 1080, kp::kCpuAccessWrite));
  const kp::ProcessHandle target = self();
  const std::uint64_t token = duplicate(*slot, target);
  std::uint32_t result = 1;
  auto opened = presenter->openSharedTexture(token, &result);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->device(), presenter.get());
  EXPECT_EQ(opened->width(), 1920u);
  EXPECT_EQ(opened->height(), 1080u);
  EXPECT_EQ(opened->format(), kp::PixelFormat::nv12);
  EXPECT_EQ(opened->desc().miscFlags, kSharedFlags);
  EXPECT_EQ(opened->desc().bindFlags, kp::kBindShaderResource | kp::kBindRenderTarget);
  EXPECT_EQ(opened->rowPitch(), slot->rowPitch());

  // Takes away the name and nothing more. A second close and a new open both find no file, while
  // the textures slot and opened keep working on the memory they share.
  ASSERT_EQ(kp::closeSharedHandleIn(target, token), 0u);
  EXPECT_EQ(ownNames(), 0u);
  EXPECT_EQ(kp::closeSharedHandleIn(target, token), kp::kErrorFileNotFound);
  EXPECT_FALSE(presenter->openSharedTexture(token, &result));
  EXPECT_EQ(result, kp::kGpuFileNotFound);

  // Frames copied after the reclaim still reach the presenter's mapping.
  for (std::uint64_t frame : {1u, 2u}) {
    // Two frames with different patterns show that the presenter sees live memory and not a
    // snapshot taken when it opened the texture.
    produceFrame(*producer, *staging, *slot, frame);
    kp::Nv12ConstImageView planes;
    ASSERT_EQ(presenter->immediateContext().readNv12(*opened, planes), kp::kGpuOk);
    EXPECT_TRUE(kp::test::holdsSlotPattern(planes, frame)) << frame;
  }
  // Reading goes through the device that owns the texture.
  kp::Nv12ConstImageView planes;
  EXPECT_EQ(producer->immediateContext().readNv12(*opened, planes), kp::kGpuInvalidArgument);
}

TEST(SharedTexture, AnObjectRemovesTheNamesItLeftWhenItIsDestroyed) {
  auto device = makeDevice();
  const kp::ProcessHandle target = self();
  {
    auto texture = makeShared(*device, 64, 64);
    auto fence = makeFence(*device);
    // The tokens are not kept here, so the objects themselves have to remember the names they
    // left: two for the texture and one for the fence.
    duplicate(*texture, target);
    duplicate(*texture, target);
    duplicate(*fence, target);
    EXPECT_EQ(ownNames(), 3u);
  }
  EXPECT_EQ(ownNames(), 0u);

  // A name of the same text that now leads to another object is not the destroyed object's.
  auto first = makeShared(*device, 64, 64);
  const std::uint64_t token = duplicate(*first, target);
  const std::string path = namePath(token);
  // Frees the path, so that a different file can take it while the texture is still alive.
  ASSERT_EQ(kp::closeSharedHandleIn(target, token), 0u);
  {
    std::ofstream planted(path);
  }
  ::chmod(path.c_str(), 0600);
  // Destruction must tell the texture's own file from the planted one; the text of the name is not
  // enough for that.
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
}

TEST(SharedTexture, StartUpRemovesNamesOfEndedProcesses) {
  // An id that no process has now: a child that has ended and been reaped.
  auto child = kp::test::startPeer({"gpu-start"});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->waitForExit(kp::test::kGuardMs), 0);
  const pid_t ended = child->pid();
  // Rules out that the id has already been given to a new process, in which case the clean-up
  // would rightly keep the name.
  ASSERT_FALSE(kp::processIsAlive(ended));

  auto plant = [](const std::string& name) {
    const std::string path = "/dev/shm/" + name;
    // O_EXCL makes the creation fail if the name exists already, so each planted file is this
    // test's own.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    ::close(fd);
    return path;
  };
  const std::string stale = plant(kp::sharedHandleName(ended, 4711));
  const std::string live = plant(kp::sharedHandleName(::getpid(), 4711));
  // sharedHandleName does not write a token with a leading zero, so the clean-up must leave this
  // file although its process has ended.
  const std::string foreignForm = plant("kestova-h-" + std::to_string(ended) + "-04711");

  // A program starting up (its first device) clears what the ended process left.
  auto starter = kp::test::startPeer({"gpu-start"});
  ASSERT_TRUE(starter);
  ASSERT_EQ(starter->waitForExit(kp::test::kGuardMs), 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live)) << "a running process keeps its names";
  EXPECT_TRUE(std::filesystem::exists(foreignForm)) << "only names of this module's form go";

  // Called directly too. (Another test program starting meanwhile may be the one that removes it,
  // so the count it returns is not checked here.)
  const std::string again = plant(kp::sharedHandleName(ended, 99));
  kp::removeStaleSharedHandleNames();
  EXPECT_FALSE(std::filesystem::exists(again));
  // The clean-up keeps these two by design, so the test removes them itself; the live one would
  // otherwise count in ownNames.
  std::filesystem::remove(live);
  std::filesystem::remove(foreignForm);
}

TEST(SharedTexture, PoolCyclesLeaveNoDescriptorsMappingsOrNames) {
  auto producer = makeDevice();
  auto presenter = makeDevice();
  const kp::ProcessHandle target = self();
  // One pool's whole life: 2 fences and 8 textures are made, duplicated as 10 tokens, opened on
  // the presenter and stripped of their names. Leaving the lambda then destroys the objects of
  // both sides.
  auto cycle = [&] {
    std::vector<std::unique_ptr<kp::GpuTexture>> slots;
    std::vector<std::unique_ptr<kp::GpuTexture>> opened;
    auto ready = makeFence(*producer);
    auto release = makeFence(*producer);
    std::vector<std::uint64_t> tokens{duplicate(*ready, target), duplicate(*release, target)};
    for (int i = 0; i < 8; ++i) {
      slots.push_back(makeShared(*producer, 256, 144));
      tokens.push_back(duplicate(*slots.back(), target));
    }
    // Tokens 0 and 1 are the fences in the order they were pushed; textures begin at index 2.
    // Opening comes before the names are closed, as a closed name cannot be opened.
    auto readyOpened = presenter->openSharedFence(tokens[0]);
    auto releaseOpened = presenter->openSharedFence(tokens[1]);
    ASSERT_TRUE(readyOpened && releaseOpened);
    for (std::size_t i = 2; i < tokens.size(); ++i) {
      opened.push_back(presenter->openSharedTexture(tokens[i]));
      ASSERT_TRUE(opened.back());
    }
    for (const std::uint64_t token : tokens) {
      ASSERT_EQ(kp::closeSharedHandleIn(target, token), 0u);
    }
  };
  cycle();  // first use settles lazily made state (the random source, allocator pools)
  // Measured between cycles, when no pool exists. A single descriptor or mapping lost per cycle
  // would show as a difference of 100 after the loop.
  const auto descriptors = kp::processOpenDescriptorCount(::getpid());
  const std::size_t mappings = mappingCount();
  ASSERT_TRUE(descriptors);
  for (int i = 0; i < 100; ++i) {
    cycle();
  }
  EXPECT_EQ(kp::processOpenDescriptorCount(::getpid()), descriptors);
  EXPECT_EQ(mappingCount(), mappings);
  EXPECT_EQ(ownNames(), 0u);
}

// ---- Fences -----------------------------------------------------------------------------------

TEST(SharedFence, WaitsEndAtTheLimitWhateverTheyAskFor) {
  auto device = makeDevice();
  auto fence = makeFence(*device, 3);
  EXPECT_EQ(fence->completedValue(), 3u);
  EXPECT_EQ(fence->waitFor(3, 0), kp::kGpuOk) << "a reached value needs no wait";
  EXPECT_EQ(fence->waitFor(2, 0), kp::kGpuOk);
  EXPECT_EQ(fence->waitFor(4, 0), kp::kGpuWaitTimeout);
  // A long wait and a negative one are treated alike: neither ends before 1000 ms, and both end
  // with a timeout before the guard time. A negative value is therefore no request to wait for
  // ever.
  for (const std::int64_t asked : {std::int64_t{5000}, std::int64_t{-1}}) {
    SCOPED_TRACE(asked);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fence->waitFor(4, asked), kp::kGpuWaitTimeout);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::milliseconds(kp::test::kGuardMs));
  }
  // The context's wait is the same bounded CPU wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device->immediateContext().wait(*fence, 4), kp::kGpuWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(SharedFence, ASignalWakesAWaiterOfAnotherDeviceAndThread) {
  auto producer = makeDevice();
  auto presenter = makeDevice();
  auto fence = makeFence(*producer);
  const kp::ProcessHandle target = self();
  auto opened = presenter->openSharedFence(duplicate(*fence, target));
  ASSERT_TRUE(opened);
  // The first pass signals the producer's fence and waits on the presenter's opening of it; the
  // second uses one unshared fence for both. Either way the waiter is on another thread.
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    auto local = producer->createFence(0, false);
    kp::GpuFence& signalled = shared ? *fence : *local;
    const kp::GpuFence& waited = shared ? *opened : *local;
    // Values have to rise, because a wait for a value already reached returns without sleeping.
    for (std::uint64_t value = 1; value <= 20; ++value) {
      std::uint32_t result = 1;
      std::thread waiter([&] {
        // Retried across the limit, so only a lost wake-up (no end in 30 s) fails.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kp::test::kGuardMs);
        do {
          result = waited.waitFor(value);
        } while (result != kp::kGpuOk && std::chrono::steady_clock::now() < until);
      });
      // May run before the waiter has started. The wait then finds the value reached and returns
      // at once, so either order is valid.
      EXPECT_EQ(producer->immediateContext().signal(signalled, value), kp::kGpuOk);
      // The waiter writes result, so it may be read only after the join.
      waiter.join();
      EXPECT_EQ(result, kp::kGpuOk);
      EXPECT_EQ(waited.completedValue(), value);
    }
  }
  // A context works with its own device's fences only.
  EXPECT_EQ(presenter->immediateContext().signal(*fence, 1), kp::kGpuInvalidArgument);
  EXPECT_EQ(producer->immediateContext().wait(*opened, 1), kp::kGpuInvalidArgument);
}

TEST(SharedFence, SlotsReachAnotherProcessWholeAndInFenceOrder) {
  // One slot shared by both: the producer overwrites it as soon as the release fence allows, so a
  // copy that lands after its ready signal, or a reader that signals release before it has read,
  // shows as a slot holding another frame's bytes in the reader.
  constexpr std::uint64_t kFrames = 40;
  auto device = makeDevice();
  auto slot = makeShared(*device);
  auto staging = kp::test::makeTexture(
      *device, stagingDesc(kp::PixelFormat::nv12, 1920, 1080, kp::kCpuAccessWrite));
  auto ready = makeFence(*device);
  auto release = makeFence(*device);
  const std::string eventName = kp::test::uniqueEventName("slots");
  std::uint32_t code = 0;
  // Manual reset and unset at first. The reader must be running before its tokens can be made,
  // because a token is made for one process; the event announces that the token file is complete.
  auto go = kp::NamedEvent::create(eventName, kp::EventReset::manual, false, &code);
  ASSERT_TRUE(go);
  // The process id in the name keeps test programs that run at the same time apart.
  const std::string tokenFile = (std::filesystem::temp_directory_path() /
                                 ("kestova-slot-tokens-" + std::to_string(::getpid())))
                                    .string();
  auto reader = kp::test::startPeer({"slot-reader", eventName, tokenFile, std::to_string(kFrames)});
  ASSERT_TRUE(reader);
  auto target = kp::ProcessHandle::open(reader->pid(), &code);
  ASSERT_TRUE(target);
  {
    // The block ends the stream's life, which writes the buffered text to the file before the
    // event is set. The order is ready, release, slot.
    std::ofstream out(tokenFile);
    out << duplicate(*ready, *target) << ' ' << duplicate(*release, *target) << ' '
        << duplicate(*slot, *target) << '\n';
  }
  ASSERT_TRUE(go->set());
  kp::GpuContext& context = device->immediateContext();
  // Frame 1 waits for release value 0, which a new fence already has, so it starts at once. Frame
  // 2 waits until the reader has signalled 1, and so on, so a frame is not overwritten before its
  // release.
  for (std::uint64_t frame = 1; frame <= kFrames; ++frame) {
    // The slot is free once the reader released the previous frame.
    ASSERT_TRUE(kp::test::eventually([&] { return release->waitFor(frame - 1) == kp::kGpuOk; }))
        << frame;
    produceFrame(*device, *staging, *slot, frame);
    // Signalled only after produceFrame has copied the picture into the slot, since the signal
    // tells the reader that the frame is there.
    ASSERT_EQ(context.signal(*ready, frame), kp::kGpuOk);
  }
  EXPECT_EQ(reader->waitForExit(kp::test::kGuardMs), 0);
  // Shows that the final frame was released too; the loop itself waits for no release beyond 39.
  EXPECT_EQ(release->completedValue(), kFrames);
  std::filesystem::remove(tokenFile);
}

}  // namespace
