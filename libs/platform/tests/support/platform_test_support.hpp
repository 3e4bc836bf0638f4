#pragma once
// Small helpers shared by the platform tests: unique event names, the peer program, a forked
// child, raw access to the shared objects, a wait on a state, and devices and textures of the
// software GPU.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Runs `body` in a forked child and returns its exit code (-1 when it did not exit normally).
// The child has only the forking thread, so `body` must not need any other thread of the parent.
inline int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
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

// SIGUSR1 with a counting handler and no SA_RESTART, so every call the signal interrupts fails
// with EINTR, for as long as the object lives.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) { ++deliveries(); };
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGUSR1, &action, &previous_) == 0;
  }
  ~InterruptingSignal() {
    if (installed_) {
      ::sigaction(SIGUSR1, &previous_, nullptr);
    }
  }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  bool installed() const { return installed_; }
  static std::atomic<int>& deliveries() {
    static std::atomic<int> count{0};
    return count;
  }

 private:
  bool installed_ = false;
  struct sigaction previous_ {};
};

// Runs the blocking `call` on a thread of its own, interrupts it three times with SIGUSR1 (an
// `InterruptingSignal` must be installed) while it sleeps, checks that it sleeps on after each,
// then lets `release` end it; `call` tells whether it ended the way its release asks.
inline void expectSignalsDoNotEndTheCall(const std::function<bool()>& call,
                                         const std::function<void()>& release) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> finished{false};
  bool endedRight = false;
  std::thread waiter([&] {
    tid = ::gettid();
    endedRight = call();
    finished = true;
  });
  const auto sleeping = [&] { return tid.load() != 0 && threadState(tid) == 'S'; };
  bool steady = eventually(sleeping);
  EXPECT_TRUE(steady) << "the caller never went to sleep";
  for (int i = 0; steady && i < 3; ++i) {
    const int before = InterruptingSignal::deliveries().load();
    EXPECT_EQ(::pthread_kill(waiter.native_handle(), SIGUSR1), 0);
    steady = eventually([&] { return InterruptingSignal::deliveries().load() > before; }) &&
             eventually([&] { return finished.load() || sleeping(); });
    EXPECT_TRUE(steady);
    if (finished.load()) {
      ADD_FAILURE() << "the call ended on signal " << i + 1;
      break;
    }
  }
  // Released on every path, so the waiter can always be joined.
  release();
  waiter.join();
  EXPECT_TRUE(endedRight) << "the call did not end the way its release asks";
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
