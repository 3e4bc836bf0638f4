#pragma once
// The canonical 24/1 output clock of the Live and High Quality routes, the black picture and the
// 1920x1080 to 1280x720 nearest-neighbour scaler.

#include <cstdint>
#include <vector>

#include "kestova/canonical/runtime_model.hpp"

namespace kestova::canonical {

// ptsNs of tick k: k x 1e9 / 24 in integer arithmetic.
constexpr std::uint64_t tickPtsNs(std::uint64_t k) { return k * 1'000'000'000ull / 24; }
constexpr std::uint64_t tickDurationNs(std::uint64_t k) { return tickPtsNs(k + 1) - tickPtsNs(k); }

// An NV12 picture of luma 16 and chroma 128 (width x height x 3 / 2 bytes).
std::vector<std::uint8_t> makeBlackNv12Frame(std::uint32_t width, std::uint32_t height);

// Nearest-neighbour scaling of a 1920x1080 NV12 picture (stride 1920, 3,110,400 bytes) into a
// 1280x720 one (stride 1280, 1,382,400 bytes): output row y takes source row y x 1080 / 720,
// column x takes x x 1920 / 1280; chroma pairs likewise, U and V together.
// The fastest implementation the processor offers is chosen at first use.
// Every destination byte is written, so the destination needs no clearing first.
void scaleCanonicalToLive(const std::uint8_t* source, std::uint8_t* destination);
// Into a new vector (for tests and tools; the runtime scales into recycled buffers).
std::vector<std::uint8_t> scaleCanonicalToLive(const std::vector<std::uint8_t>& source);
// The portable implementation, for processors without byte shuffles.
void scaleCanonicalToLiveWordwise(const std::uint8_t* source, std::uint8_t* destination);

// The black pictures and one tick of silence with their checksums. They are immutable and shared:
// every route and every tick that sends black or silence sends these very bytes.
struct BlackPictures {
  BlackPictures();
  SharedPayload canonical;  // 1920x1080
  SharedPayload live;       // 1280x720
  SharedPayload silence;    // kTickAudioBytes of zeros
  std::uint32_t canonicalCrc32 = 0;
  std::uint32_t liveCrc32 = 0;
  std::uint32_t silenceCrc32 = 0;
};

// The one set of black pictures of the process, made at first use.
const BlackPictures& blackPictures();

// What the clock thread keeps from tick to tick: the shared black pictures and recycled buffers for
// the source audio block and for a Live picture the tick has to scale itself (only for a picture
// staged without its Live copy). A buffer is reused once every packet that carried it has been
// sent or dropped; the pools grow only while the route queues hold more of them than ever before,
// and always before the tick takes its locks.
struct OutputClockBuffers {
  OutputClockBuffers() = default;
  OutputClockBuffers(const OutputClockBuffers&) = delete;
  OutputClockBuffers& operator=(const OutputClockBuffers&) = delete;

  const BlackPictures& black = blackPictures();
  media::PayloadPool livePictures{kLivePictureBytes};
  media::PayloadPool audioBlocks{kTickAudioBytes};
  // Pictures the tick scaled because staging held no Live copy of them.
  std::uint64_t picturesScaledOnTick = 0;
};

// One tick k of the clock: one picture and one audio block to each enabled canonical route.
void outputClockTick(CanonicalRuntime& runtime, OutputClockBuffers& buffers, std::uint64_t k);

// The clock thread: ticks at t0 + ptsNs(k) on absolute deadlines until the run flag clears.
void outputClockLoop(CanonicalRuntime& runtime);

}  // namespace kestova::canonical
