#pragma once
// Small helpers shared by the platform tests: unique event names, the peer program, raw access to
// the shared objects, a wait on a state, and devices and textures of the software GPU.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"

namespace kestova::platform::test {

// Hang guard for waits on other threads and processes: generous for a loaded machine.
inline constexpr std::int64_t kGuardMs = 30000;

// A Windows-style event name that no other test (or test run) uses.
inline std::string uniqueEventName(const std::string& label) {
  static int counter = 0;
  return "Local\\kestova-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
         "-" + label;
}

// Where the object of an event name lives.
inline std::string objectPath(const std::string& name) {
  return "/dev/shm" + NamedEvent::objectName(name);
}

// The bytes of a file; empty for anything else (a folder planted at an event name).
inline std::vector<unsigned char> readBytes(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t u32At(const std::vector<unsigned char>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | bytes.at(offset + static_cast<std::size_t>(i));
  }
  return value;
}

inline std::uint64_t u64At(const std::vector<unsigned char>& bytes, std::size_t offset) {
  return u32At(bytes, offset) | (static_cast<std::uint64_t>(u32At(bytes, offset + 4)) << 32);
}

// The 32 bytes of an event object, little-endian, as any tool would write them.
inline std::vector<unsigned char> eventBytes(std::uint32_t magic, std::uint32_t version,
                                             std::uint32_t manual, std::uint32_t signalled,
                                             std::uint64_t count, std::uint32_t creatorPid) {
  std::vector<unsigned char> bytes(32, 0);
  const auto put32 = [&](std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      bytes[offset + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    }
  };
  put32(0, magic);
  put32(4, version);
  put32(8, manual);
  put32(12, signalled);
  put32(16, static_cast<std::uint32_t>(count));
  put32(20, static_cast<std::uint32_t>(count >> 32));
  put32(24, creatorPid);
  return bytes;
}

// Polls `done` every 5 ms until it holds or the guard runs out; its last answer.
template <typename Predicate>
bool eventually(Predicate done, std::int64_t timeoutMs = kGuardMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Starts the peer program (tests/support/platform_peer.cpp) with these arguments.
inline std::optional<Process> startPeer(const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.executable = KESTOVA_PLATFORM_PEER;
  options.arguments = arguments;
  return Process::start(options, nullptr, nullptr);
}

// The scheduler state of a thread of this process ('S' while it sleeps in a wait).
inline char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A software GPU device; the creation's result must be kGpuOk.
inline std::shared_ptr<GpuDevice> makeDevice() {
  std::uint32_t result = 1;
  auto device = GpuDevice::create(&result);
  EXPECT_EQ(result, kGpuOk);
  return device;
}

// A GPU texture that can be rendered to and read by shaders, as the capture's textures are.
inline TextureDesc gpuDesc(PixelFormat format, std::uint32_t width, std::uint32_t height) {
  TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = format;
  desc.bindFlags = kBindRenderTarget | kBindShaderResource;
  return desc;
}

// A staging texture the CPU maps with `access`.
inline TextureDesc stagingDesc(PixelFormat format, std::uint32_t width, std::uint32_t height,
                               std::uint32_t access = kCpuAccessRead | kCpuAccessWrite) {
  TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = format;
  desc.usage = TextureUsage::staging;
  desc.cpuAccessFlags = access;
  return desc;
}

// A texture of `desc`, which the device must accept.
inline std::unique_ptr<GpuTexture> makeTexture(GpuDevice& device, const TextureDesc& desc) {
  std::uint32_t result = 1;
  auto texture = device.createTexture(desc, &result);
  EXPECT_EQ(result, kGpuOk);
  EXPECT_NE(texture, nullptr);
  return texture;
}

}  // namespace kestova::platform::test
