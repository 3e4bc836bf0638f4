#pragma once
// Reading the renderer's PCM record stream, without any pipe: the pieces the pipe source runs on
// its thread, kept apart so that every rule can be checked on plain bytes.
//
// - `RendererPcmStreamReader` finds checked records in bytes that arrive in reads of any size. A
//   record may be split anywhere, its magic included; bytes that do not start a valid header are
//   skipped one at a time until one does, without a message. Its cost is linear in the bytes
//   given, whatever they hold: consumed bytes are only passed by a read offset, and the buffer is
//   compacted once per append.
// - `RendererPcmContinuity` decides which blocks carry the discontinuity flag.
// - `RendererPcmTimeline` maps the renderer's timestamps onto the counter timeline (100 ns).
// - `rendererPcmSampleToS16` converts one float sample.
//
// None of them is thread-safe; the pipe source's thread owns them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestova/common/renderer_pcm.hpp"

namespace poc {

// Once the first byte of a record has arrived, the rest of it must arrive within this time; a
// client that stops inside a record is dropped as a lost connection, so it cannot hold the
// one-client pipe against the renderer. Between records a client may be silent as long as it
// likes.
inline constexpr std::int64_t kRendererPcmStartedRecordBoundNs = 2'000'000'000;

// The most bytes the reader may keep after it has taken every complete record: twice the largest
// payload. Records cannot exceed it: after the reader stops, what remains is either under 64
// bytes or one valid header waiting for at most 384000 payload bytes.
inline constexpr std::size_t kRendererPcmPendingBound = 2 * kRendererPcmMaxPayloadBytes;

// One complete record whose header passed `rendererPcmHeaderValid`.
struct RendererPcmRecord {
  RendererPcmFrameHeader header;
  // header.payloadBytes bytes of little-endian float32 samples, left then right. They live in the
  // reader and stay valid until its next `append` or `clear`.
  std::span<const std::byte> payload;
};

class RendererPcmStreamReader {
 public:
  // `pendingBound` is lowered only by tests, to reach the failure that real records cannot.
  explicit RendererPcmStreamReader(std::size_t pendingBound = kRendererPcmPendingBound);

  // Adds the bytes of one read.
  void append(std::span<const std::byte> bytes);
  // The next complete record, or nothing when the reader needs more bytes. The record's bytes are
  // consumed by this call.
  std::optional<RendererPcmRecord> next();
  // The bytes kept for later records.
  std::size_t pending() const { return buffer_.size() - offset_; }
  // True when the pending bytes hold the start of a record that has not come whole yet: its magic,
  // or the first bytes of one at the end of what arrived. Bytes that cannot begin a record (the
  // tail of skipped garbage) do not count.
  bool insideRecord() const;
  // True when, after `next` returned nothing, more than the bound is still pending; the stream
  // cannot be read on.
  bool exceedsBound() const { return pending() > pendingBound_; }
  // Forgets everything (a new connection).
  void clear();

 private:
  std::vector<std::byte> buffer_;
  std::size_t offset_ = 0;  // bytes before it are consumed
  std::size_t pendingBound_;
};

// Which blocks are discontinuous. A block is when it is the first of a reconnection, its sequence
// is not the previous one + 1, its samplePosition is not the previous position + frame count, or
// the renderer dropped frames before it. Sequence and position are compared only within one
// connection.
class RendererPcmContinuity {
 public:
  // A client connected; `reconnection` when it is not the first client of the run.
  void startConnection(bool reconnection);
  // The flag of the block with this header; the header becomes the one the next is compared with.
  bool observe(const RendererPcmFrameHeader& header);

 private:
  bool forceDiscontinuity_ = false;
  std::optional<std::uint64_t> previousSequence_;
  std::optional<std::uint64_t> expectedSamplePosition_;
};

// The length of `frameCount` frames at 48 kHz in 100 ns units, rounded to the nearest unit (2
// frames are 417, not the 416 of an integer division).
std::int64_t rendererPcmDuration100ns(std::uint32_t frameCount);

// The renderer's timestamp marks the end of a record; the block time is its first frame on the
// counter timeline. The offset between the two clocks is fixed by the first record of a
// connection, so the renderer's own pacing carries through unchanged, whatever the read jitter.
class RendererPcmTimeline {
 public:
  // A new connection: the next record fixes the offset again.
  void reset() { base100ns_.reset(); }
  // The block time of a record that arrived at `now100ns` on the counter timeline.
  std::int64_t blockTime(const RendererPcmFrameHeader& header, std::int64_t now100ns);

 private:
  std::optional<std::int64_t> base100ns_;
};

// One float sample as signed 16-bit: infinity and NaN give 0; the value is clamped to -1..1; a
// negative value is scaled by 32768, any other by 32767, and rounded to the nearest integer with
// ties to even. So -1.0 gives -32768, 1.0 gives 32767 and 0.5 gives 16384.
std::int16_t rendererPcmSampleToS16(float sample);

// Converts a payload of little-endian float32 samples into `out` (resized to one value per
// sample; a trailing partial sample is ignored).
void convertRendererPcmPayload(std::span<const std::byte> payload, std::vector<std::int16_t>& out);

}  // namespace poc
