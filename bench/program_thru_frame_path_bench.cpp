// The Program Thru presenter's per-frame path on the real pieces it is built from: a shared NV12
// slot opened by token on a device of its own, the ready and release fences, the NV12 to BGRA
// processor writing straight into the back buffer of a present surface, and that surface in a real
// window on a private Xvfb (MIT-SHM puts with completion events).
//
// Per frame, as the presenter does it: wait on the ready fence, read the slot and convert it into
// the back buffer, signal the release fence, put the picture without waiting, and then until the
// server reports the put complete. The producer's side (the copy into the slot, the ready signal)
// is done before the clock starts. Frames are paced at 24 a second, as a live stream comes, and
// rotate over the eight slots of a pool, so every conversion reads a slot the cache has not just
// seen.
//
// The put's completion is seen through the window's own loop: once the put is out, the loop is
// dispatched until it handles an event, and on this private server with one unmanaged window that
// event is the put's completion. The next present, which would say "still drawing" if it were not,
// checks this; a frame where it did is counted as unconfirmed and reported.
//
// Cases: 1080p into a 960x540 window (the presenter's default size), 1080p into 1920x1080, 2160p
// into 1920x1080. Target: p99 of the whole path under 20 ms.
//
// `program_thru_frame_path_bench [FRAMES]`: measured frames per case (default 720, 30 s), after
// 48 frames of warm-up; KESTOVA_BENCH_FRAME_PATH_FRAMES=<n> does the same.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/x11_window.hpp"
#include "runtime_run.hpp"

namespace kb = kestova::bench;
namespace kp = kestova::platform;
using kp::nowNs;

namespace {

constexpr std::size_t kSlots = 8;
constexpr int kWarmUpFrames = 48;
constexpr std::int64_t kFrameNs = 1'000'000'000 / 24;
constexpr double kTargetP99Ms = 20.0;

struct Case {
  const char* label;
  std::uint32_t sourceWidth;
  std::uint32_t sourceHeight;
  std::uint32_t windowWidth;
  std::uint32_t windowHeight;
};

constexpr Case kCases[] = {
    {"1080p into 960x540", 1920, 1080, 960, 540},
    {"1080p into 1920x1080", 1920, 1080, 1920, 1080},
    {"2160p into 1920x1080", 3840, 2160, 1920, 1080},
};

// Nearest-rank quantile of sorted values.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) {
    return 0;
  }
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(q * static_cast<double>(sorted.size()))));
  return sorted[std::min(rank, sorted.size()) - 1];
}

struct Spread {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {quantile(values, 0.5), quantile(values, 0.99), values.empty() ? 0 : values.back()};
}

struct Result {
  bool ok = false;
  std::string error;
  std::vector<double> convertMs;   // fence wait, read, convert, release signal
  std::vector<double> putMs;       // put out until the server reported it complete
  std::vector<double> totalMs;     // the whole path
  std::uint64_t unconfirmed = 0;   // a completion the next present did not confirm
  bool sharedMemory = false;
  std::string converterPath;
};

// A source picture with rows that differ, so no slot is a run of one byte.
std::unique_ptr<kp::GpuTexture> sourcePicture(kp::GpuDevice& device, std::uint32_t width,
                                              std::uint32_t height) {
  kp::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = kp::PixelFormat::nv12;
  desc.bindFlags = kp::kBindShaderResource | kp::kBindRenderTarget;
  auto source = device.createTexture(desc);
  kp::TextureDesc stagingDesc = desc;
  stagingDesc.usage = kp::TextureUsage::staging;
  stagingDesc.bindFlags = 0;
  stagingDesc.cpuAccessFlags = kp::kCpuAccessWrite;
  auto staging = device.createTexture(stagingDesc);
  kp::MappedTexture mapped;
  kp::GpuContext& context = device.immediateContext();
  if (!source || !staging || context.map(*staging, 0, kp::MapMode::write, mapped) != kp::kGpuOk) {
    return nullptr;
  }
  for (std::size_t i = 0; i < mapped.depthPitch; ++i) {
    mapped.data[i] = static_cast<std::uint8_t>(16 + (i * 131 + (i >> 11)) % 220);
  }
  context.unmap(*staging, 0);
  context.copyResource(*source, *staging);
  return source;
}

Result runCase(const std::string& display, const Case& c, int frames) {
  Result r;
  const auto fail = [&](std::string text) {
    r.error = std::move(text);
    return r;
  };
  // The producer's device and pool.
  const std::shared_ptr<kp::GpuDevice> producer = kp::GpuDevice::create();
  const std::shared_ptr<kp::GpuDevice> presenter = kp::GpuDevice::create();
  if (!producer || !presenter) {
    return fail("no device");
  }
  const std::unique_ptr<kp::GpuTexture> source = sourcePicture(*producer, c.sourceWidth, c.sourceHeight);
  if (!source) {
    return fail("no source picture");
  }
  std::uint32_t error = 0;
  std::optional<kp::ProcessHandle> self = kp::ProcessHandle::open(kp::currentProcessId(), &error);
  if (!self) {
    return fail("this process cannot be opened (" + std::to_string(error) + ")");
  }
  kp::TextureDesc slotDesc;
  slotDesc.width = c.sourceWidth;
  slotDesc.height = c.sourceHeight;
  slotDesc.format = kp::PixelFormat::nv12;
  slotDesc.bindFlags = kp::kBindShaderResource | kp::kBindRenderTarget;
  slotDesc.miscFlags = kp::kMiscShared | kp::kMiscSharedNtHandle;
  std::array<std::unique_ptr<kp::GpuTexture>, kSlots> slots;
  std::array<std::unique_ptr<kp::GpuTexture>, kSlots> opened;
  for (std::size_t i = 0; i < kSlots; ++i) {
    slots[i] = producer->createTexture(slotDesc, &error);
    std::uint64_t token = 0;
    if (!slots[i] || kp::duplicateSharedHandle(*slots[i], *self, token) != 0) {
      return fail("a shared slot could not be made");
    }
    opened[i] = presenter->openSharedTexture(token, &error);
    if (!opened[i]) {
      return fail("a shared slot could not be opened");
    }
  }
  const std::unique_ptr<kp::GpuFence> ready = producer->createFence(0, true);
  const std::unique_ptr<kp::GpuFence> release = producer->createFence(0, true);
  std::uint64_t readyToken = 0;
  std::uint64_t releaseToken = 0;
  if (!ready || !release || kp::duplicateSharedHandle(*ready, *self, readyToken) != 0 ||
      kp::duplicateSharedHandle(*release, *self, releaseToken) != 0) {
    return fail("the fences could not be made");
  }
  const std::unique_ptr<kp::GpuFence> readyOpened = presenter->openSharedFence(readyToken);
  const std::unique_ptr<kp::GpuFence> releaseOpened = presenter->openSharedFence(releaseToken);
  if (!readyOpened || !releaseOpened) {
    return fail("the fences could not be opened");
  }

  // The presenter's window, surface and processor.
  const std::unique_ptr<kp::WindowLoop> loop = kp::WindowLoop::open(display, &error);
  if (!loop) {
    return fail("the display cannot be opened");
  }
  kp::WindowSpec spec;
  spec.title = std::string("frame path ") + c.label;
  spec.width = c.windowWidth;
  spec.height = c.windowHeight;
  const std::unique_ptr<kp::OwnWindow> window = loop->createWindow(spec);
  if (!window) {
    return fail("no window");
  }
  const std::int64_t mapDeadline = nowNs() + 5'000'000'000;
  while (!window->mapped() && nowNs() < mapDeadline) {
    loop->dispatchUntil(mapDeadline);
  }
  // Let the first exposes and configures pass, so the only events later are completions.
  while (loop->dispatchUntil(nowNs() + 200'000'000) == kp::WindowLoop::Dispatch::dispatched) {
  }
  if (!window->mapped() || window->width() != c.windowWidth || window->height() != c.windowHeight) {
    return fail("the window was not mapped at its size");
  }
  const std::unique_ptr<kp::PresentSurface> surface =
      window->createPresentSurface(c.windowWidth, c.windowHeight);
  if (!surface) {
    return fail("no present surface");
  }
  r.sharedMemory = surface->sharedMemory();
  kp::Nv12ToBgraDesc desc;
  desc.inputWidth = c.sourceWidth;
  desc.inputHeight = c.sourceHeight;
  desc.outputWidth = c.windowWidth;
  desc.outputHeight = c.windowHeight;
  desc.target = kp::fitRectangle(c.sourceWidth, c.sourceHeight, c.windowWidth, c.windowHeight);
  const std::unique_ptr<kp::Nv12ToBgraProcessor> processor = presenter->createNv12ToBgraProcessor(desc);
  if (!processor) {
    return fail("no processor");
  }
  r.converterPath = std::string(kp::converterPathName(kp::activeConverterPath()));

  kp::GpuContext& producerContext = producer->immediateContext();
  kp::GpuContext& context = presenter->immediateContext();
  const std::int64_t start = nowNs();
  for (int k = 0; k < kWarmUpFrames + frames; ++k) {
    kp::sleepUntilNs(start + static_cast<std::int64_t>(k) * kFrameNs);
    const std::uint64_t value = static_cast<std::uint64_t>(k) + 1;
    const std::size_t slot = static_cast<std::size_t>(k) % kSlots;
    // The producer: the slot is free once the release fence passed its last use.
    if (value > kSlots && release->waitFor(value - kSlots) != kp::kGpuOk) {
      return fail("the release fence did not reach a slot's last use");
    }
    if (producerContext.copyResource(*slots[slot], *source) != kp::kGpuOk ||
        producerContext.signal(*ready, value) != kp::kGpuOk) {
      return fail("the producer's copy failed");
    }

    const std::int64_t t0 = nowNs();
    if (context.wait(*readyOpened, value) != kp::kGpuOk) {
      return fail("the ready wait failed");
    }
    std::uint32_t converted = kp::kGpuOk;
    {
      kp::GpuContext::Guard guard(context);
      kp::Nv12ConstImageView planes;
      converted = context.readNv12(*opened[slot], planes);
      if (converted == kp::kGpuOk) {
        converted = processor->convert(planes, surface->backBuffer());
      }
    }
    context.signal(*releaseOpened, value);
    if (converted != kp::kGpuOk) {
      return fail("the conversion failed");
    }
    const std::int64_t t1 = nowNs();
    kp::PresentSurface::Result presented = surface->present(false);
    if (presented == kp::PresentSurface::Result::stillDrawing) {
      // The completion taken for the last put was not it: count it, and wait as a blocking
      // present would, so this frame still measures one put.
      ++r.unconfirmed;
      presented = surface->present(true);
    }
    if (presented != kp::PresentSurface::Result::ok) {
      return fail("the put failed");
    }
    const std::int64_t t2 = nowNs();
    const std::int64_t deadline = t2 + 1'000'000'000;
    kp::WindowLoop::Dispatch dispatch = kp::WindowLoop::Dispatch::timeout;
    while (nowNs() < deadline &&
           (dispatch = loop->dispatchUntil(deadline)) != kp::WindowLoop::Dispatch::dispatched) {
      if (dispatch != kp::WindowLoop::Dispatch::timeout) {
        return fail("the window's loop ended");
      }
    }
    if (dispatch != kp::WindowLoop::Dispatch::dispatched) {
      return fail("no completion within a second");
    }
    const std::int64_t t3 = nowNs();
    if (k >= kWarmUpFrames) {
      r.convertMs.push_back(static_cast<double>(t1 - t0) / 1e6);
      r.putMs.push_back(static_cast<double>(t3 - t1) / 1e6);
      r.totalMs.push_back(static_cast<double>(t3 - t0) / 1e6);
    }
  }
  r.ok = true;
  return r;
}

// From the first argument, else the environment, else 720; -1 when the number is not 24 to 1e6.
int framesToMeasure(int argc, char** argv) {
  const std::optional<std::string> text =
      argc >= 2 ? std::optional<std::string>(argv[1])
                : kp::environmentVariable("KESTOVA_BENCH_FRAME_PATH_FRAMES");
  if (!text || text->empty()) {
    return 720;
  }
  char* rest = nullptr;
  const long value = std::strtol(text->c_str(), &rest, 10);
  return *rest == '\0' && value >= 24 && value <= 1'000'000 ? static_cast<int>(value) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = framesToMeasure(argc, argv);
  if (frames < 0) {
    std::fprintf(stderr, "usage: program_thru_frame_path_bench [FRAMES]  (24 to 1000000)\n");
    return 2;
  }
  std::printf("The presenter's per-frame path (ready wait, NV12 to BGRA into the back buffer, "
              "release signal, MIT-SHM put until complete) at 24 frames a second, %d frames per "
              "case after %d of warm-up, on a private Xvfb (%s)\n",
              frames, kWarmUpFrames, kb::loadAverages().c_str());
  std::fflush(stdout);
  kestova::testing::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  bool allMet = true;
  std::printf("\n%-22s %-9s %22s %22s %22s %6s\n", "case", "path", "convert p50/p99/max ms",
              "put p50/p99/max ms", "total p50/p99/max ms", "unconf");
  for (const Case& c : kCases) {
    const Result r = runCase(xvfb.display(), c, frames);
    if (!r.ok) {
      std::printf("%-22s not measured: %s\n", c.label, r.error.c_str());
      allMet = false;
      continue;
    }
    const Spread convert = spread(r.convertMs);
    const Spread put = spread(r.putMs);
    const Spread total = spread(r.totalMs);
    std::printf("%-22s %-9s %6.2f/%6.2f/%7.2f %6.2f/%6.2f/%7.2f %6.2f/%6.2f/%7.2f %6llu%s\n",
                c.label, r.converterPath.c_str(), convert.p50, convert.p99, convert.max, put.p50,
                put.p99, put.max, total.p50, total.p99, total.max,
                static_cast<unsigned long long>(r.unconfirmed),
                r.sharedMemory ? "" : " (no MIT-SHM)");
    const bool met = total.p99 < kTargetP99Ms;
    allMet = allMet && met;
    std::printf("  %s: p99 %.2f ms (target under %.0f ms: %s)\n", c.label, total.p99,
                kTargetP99Ms, met ? "met" : "MISSED");
    std::fflush(stdout);
  }
  std::printf("(%s at the end)\n", kb::loadAverages().c_str());
  return allMet ? 0 : 1;
}
