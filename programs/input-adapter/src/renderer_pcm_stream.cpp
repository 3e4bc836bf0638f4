#include "kestova/input_adapter/renderer_pcm_stream.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace poc {

namespace {

constexpr std::byte kMagicBytes[4] = {std::byte{'K'}, std::byte{'A'}, std::byte{'U'},
                                      std::byte{'1'}};
// The fields that every valid header holds the same, little-endian: version 1 and 64 header bytes
// (offset 4), then 48000 Hz, 2 channels and float32 (offset 12).
constexpr std::byte kVersionAndSize[4] = {std::byte{kRendererPcmVersion}, std::byte{0},
                                          std::byte{kRendererPcmHeaderBytes}, std::byte{0}};
constexpr std::size_t kVersionAndSizeOffset = 4;
constexpr std::byte kFormat[8] = {
    std::byte{kRendererPcmSampleRate & 0xFF}, std::byte{(kRendererPcmSampleRate >> 8) & 0xFF},
    std::byte{(kRendererPcmSampleRate >> 16) & 0xFF}, std::byte{kRendererPcmSampleRate >> 24},
    std::byte{kRendererPcmChannels}, std::byte{0}, std::byte{kRendererPcmFloat32}, std::byte{0}};
constexpr std::size_t kFormatOffset = 12;
static_assert(kRendererPcmVersion < 256 && kRendererPcmHeaderBytes < 256 &&
              kRendererPcmChannels < 256 && kRendererPcmFloat32 < 256);

// False when the fixed fields after a magic rule out a valid header. Checked before the header is
// decoded: whatever the fields of false headers hold, two of them must lie at least 20 bytes
// apart to pass, so a stream packed with false magics never costs a whole decode for each one.
bool fixedFieldsMatch(std::span<const std::byte, kRendererPcmHeaderBytes> header) {
  return std::equal(std::begin(kVersionAndSize), std::end(kVersionAndSize),
                    header.begin() + kVersionAndSizeOffset) &&
         std::equal(std::begin(kFormat), std::end(kFormat), header.begin() + kFormatOffset);
}

// Enough for two records of a typical size (10 ms) plus a full read, so the buffer does not grow
// in ordinary operation.
constexpr std::size_t kInitialCapacity = 131072;

// The nearest integer to `value` (|value| at most 2^51), ties to even, as the default rounding
// mode rounds. Adding 1.5 x 2^52 leaves no bits for a fraction, so the addition itself rounds
// and the subtraction is exact. It takes no library call (lrint is one wherever errno may be set),
// so the per-sample loop stays a few instructions; the build never allows reassociation, which
// would fold the two operations away.
inline double roundToEven(double value) {
  constexpr double kShift = 6755399441055744.0;  // 1.5 x 2^52
  return (value + kShift) - kShift;
}

}  // namespace

RendererPcmStreamReader::RendererPcmStreamReader(std::size_t pendingBound)
    : pendingBound_(pendingBound) {
  buffer_.reserve(kInitialCapacity);
}

void RendererPcmStreamReader::append(std::span<const std::byte> bytes) {
  // Consumed bytes leave here, once per read, never one by one: skipping a run of false magics
  // byte by byte must not move the rest of the buffer each time.
  if (offset_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<RendererPcmRecord> RendererPcmStreamReader::next() {
  for (;;) {
    if (pending() < sizeof kMagicBytes) {
      return std::nullopt;
    }
    const auto start = buffer_.begin() + static_cast<std::ptrdiff_t>(offset_);
    const auto found = std::search(start, buffer_.end(), std::begin(kMagicBytes),
                                   std::end(kMagicBytes));
    if (found == buffer_.end()) {
      // The magic may straddle this read and the next one.
      offset_ = buffer_.size() - (sizeof kMagicBytes - 1);
      return std::nullopt;
    }
    offset_ = static_cast<std::size_t>(found - buffer_.begin());
    if (pending() < kRendererPcmHeaderBytes) {
      return std::nullopt;
    }
    const std::span<const std::byte, kRendererPcmHeaderBytes> headerBytes(
        buffer_.data() + offset_, kRendererPcmHeaderBytes);
    if (!fixedFieldsMatch(headerBytes)) {
      ++offset_;  // a false magic (sample data, a torn record)
      continue;
    }
    const RendererPcmFrameHeader header = decodeRendererPcmHeader(headerBytes);
    if (!rendererPcmHeaderValid(header)) {
      // A false magic (sample data, a torn record): look again one byte further.
      ++offset_;
      continue;
    }
    const std::size_t recordBytes = kRendererPcmHeaderBytes + header.payloadBytes;
    if (pending() < recordBytes) {
      return std::nullopt;
    }
    RendererPcmRecord record{
        header, std::span<const std::byte>(buffer_.data() + offset_ + kRendererPcmHeaderBytes,
                                           header.payloadBytes)};
    offset_ += recordBytes;
    return record;
  }
}

bool RendererPcmStreamReader::insideRecord() const {
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(offset_);
  if (begin == buffer_.end()) {
    return false;
  }
  if (std::search(begin, buffer_.end(), std::begin(kMagicBytes), std::end(kMagicBytes)) !=
      buffer_.end()) {
    return true;
  }
  // A magic cut short by the end of what arrived.
  const std::size_t longest = std::min(pending(), sizeof kMagicBytes - 1);
  for (std::size_t n = longest; n > 0; --n) {
    if (std::equal(buffer_.end() - static_cast<std::ptrdiff_t>(n), buffer_.end(),
                   std::begin(kMagicBytes))) {
      return true;
    }
  }
  return false;
}

void RendererPcmStreamReader::clear() {
  buffer_.clear();
  offset_ = 0;
}

void RendererPcmContinuity::startConnection(bool reconnection) {
  if (reconnection) {
    forceDiscontinuity_ = true;
  }
  previousSequence_.reset();
  expectedSamplePosition_.reset();
}

bool RendererPcmContinuity::observe(const RendererPcmFrameHeader& header) {
  // Unsigned arithmetic: a counter that wraps at 2^64 stays continuous.
  const bool discontinuous =
      forceDiscontinuity_ ||
      (previousSequence_ && header.sequence != *previousSequence_ + 1) ||
      (expectedSamplePosition_ && header.samplePosition != *expectedSamplePosition_) ||
      header.producerDroppedFrames != 0;
  forceDiscontinuity_ = false;
  previousSequence_ = header.sequence;
  expectedSamplePosition_ = header.samplePosition + header.frameCount;
  return discontinuous;
}

std::int64_t rendererPcmDuration100ns(std::uint32_t frameCount) {
  return std::llround(static_cast<double>(frameCount) * 10'000'000.0 /
                      static_cast<double>(kRendererPcmSampleRate));
}

std::int64_t RendererPcmTimeline::blockTime(const RendererPcmFrameHeader& header,
                                            std::int64_t now100ns) {
  // At most 1.8e17, so neither the base nor the sum below can leave the 64-bit range.
  const auto rendererTime = static_cast<std::int64_t>(header.timestampNs / 100);
  if (!base100ns_) {
    base100ns_ = now100ns - rendererTime;
  }
  return *base100ns_ - rendererPcmDuration100ns(header.frameCount) + rendererTime;
}

std::int16_t rendererPcmSampleToS16(float sample) {
  const auto bits = std::bit_cast<std::uint32_t>(sample);
  if ((bits & 0x7F800000u) == 0x7F800000u) {
    return 0;  // infinity or NaN: no sound
  }
  const double value = std::clamp(static_cast<double>(sample), -1.0, 1.0);
  // The product is exact in double, so only the final rounding (ties to even) decides.
  const double scaled = value < 0.0 ? value * 32768.0 : value * 32767.0;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(roundToEven(scaled)));
}

void convertRendererPcmPayload(std::span<const std::byte> payload, std::vector<std::int16_t>& out) {
  const std::size_t samples = payload.size() / sizeof(float);
  out.resize(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const std::byte* p = payload.data() + i * sizeof(float);
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) |
                               (static_cast<std::uint32_t>(p[1]) << 8) |
                               (static_cast<std::uint32_t>(p[2]) << 16) |
                               (static_cast<std::uint32_t>(p[3]) << 24);
    out[i] = rendererPcmSampleToS16(std::bit_cast<float>(bits));
  }
}

}  // namespace poc
