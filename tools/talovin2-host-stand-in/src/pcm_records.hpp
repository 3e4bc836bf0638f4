#pragma once
// The records the renderer PCM writer sends: its audio clock, the tone and the bursts, and the
// faults it puts into chosen records. Pure code (no pipe, no clock reads), so tests can build the
// exact bytes the role writes.
//
// The renderer's clock runs from the role's start: frame n is due at start + n / 48000 s on the
// monotonic clock. Slot k holds frames k x F to (k + 1) x F - 1 (F frames per record); its record
// carries the time its last frame is due as timestampNs, sequence k and samplePosition k x F,
// each moved by the faults of earlier records. Slots are counted even when nothing is written for
// them, so a record's place on the clock never depends on when the pipe was there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestova/common/renderer_pcm.hpp"
#include "options.hpp"
#include "schedule.hpp"

namespace kestova::host_stand_in {

// The monotonic time at which frame `frame` of a clock started at `startNs` is due (rounded
// down to whole nanoseconds, never accumulated, so the clock does not drift).
std::int64_t pcmFrameTimeNs(std::int64_t startNs, std::uint64_t frame);

// The peak amplitude of a level in dBFS (0 dBFS = 1.0).
double amplitudeOfDbfs(double dbfs);

// The tone at frame `frame` of the clock: amplitude x sin(2 pi hz frame / 48000). The phase comes
// from the frame number alone, so the wave runs on unbroken across records and connections.
float toneSample(double hz, double amplitude, std::uint64_t frame);

// The bytes of a garbage run: a pattern in which "KAU1" can never appear, so a reader has to
// skip every one of them.
std::vector<std::byte> garbageBytes(std::size_t count);

struct PcmRecord {
  std::uint64_t number = 0;  // 1 = the first whole record of the run
  std::uint64_t slot = 0;
  poc::RendererPcmFrameHeader header;  // as written, corrupt when asked
  std::vector<std::byte> bytes;        // garbage, header and payload: all that goes out
  std::uint32_t garbage = 0;           // bytes of garbage in front
  std::optional<CorruptField> corrupt;
  bool burst = false;  // some frame sounds at the burst level
};

class PcmRecordMaker {
 public:
  // `schedule` must outlive the maker.
  PcmRecordMaker(const RendererPcmOptions& options, const Schedule& schedule,
                 std::int64_t startNs);

  std::uint32_t framesPerRecord() const { return frames_; }
  std::int64_t startNs() const { return startNs_; }
  // When the last frame of `slot` is due: its record's timestampNs and the time it goes out.
  std::int64_t slotEndNs(std::uint64_t slot) const;
  // The first slot whose end is after `nowNs`.
  std::uint64_t firstSlotEndingAfter(std::int64_t nowNs) const;

  // Record `number` for `slot`, telling the reader that the writer dropped `droppedFrames`
  // frames right before it (on top of a --producer-drop fault of this record).
  PcmRecord make(std::uint64_t number, std::uint64_t slot, std::uint32_t droppedFrames) const;

 private:
  const RendererPcmOptions& options_;
  const Schedule& schedule_;
  std::int64_t startNs_;
  std::uint32_t frames_;
  double toneAmplitude_;
  double burstAmplitude_;
};

}  // namespace kestova::host_stand_in
