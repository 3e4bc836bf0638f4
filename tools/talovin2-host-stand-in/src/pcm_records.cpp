#include "pcm_records.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace kestova::host_stand_in {

namespace {

constexpr std::uint32_t kRate = poc::kRendererPcmSampleRate;

void corruptHeader(poc::RendererPcmFrameHeader& header, CorruptField field) {
  switch (field) {
    case CorruptField::magic:
      header.magic = 0x3255414B;  // "KAU2"
      break;
    case CorruptField::version:
      header.version = 2;
      break;
    case CorruptField::headerBytes:
      header.headerBytes = 60;
      break;
    case CorruptField::payloadBytes:
      header.payloadBytes += 8;
      break;
    case CorruptField::sampleRate:
      header.sampleRate = 44100;
      break;
    case CorruptField::channels:
      header.channels = 1;
      break;
    case CorruptField::sampleFormat:
      header.sampleFormat = 2;
      break;
    case CorruptField::frameCount:
      header.frameCount = 0;
      break;
  }
}

}  // namespace

std::int64_t pcmFrameTimeNs(std::int64_t startNs, std::uint64_t frame) {
  // 128-bit: frame x 1e9 outgrows 64 bits after about six years of frames.
  const unsigned __int128 offset = static_cast<unsigned __int128>(frame) * 1'000'000'000u / kRate;
  return startNs + static_cast<std::int64_t>(offset);
}

double amplitudeOfDbfs(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

float toneSample(double hz, double amplitude, std::uint64_t frame) {
  if (amplitude == 0.0) {
    return 0.0f;  // silence is +0.0 in every bit, never -0.0 from a negative half-wave
  }
  // The cycle position of the frame, kept small before the sine so that precision does not
  // fade as the frame number grows.
  const double cycles = std::fmod(static_cast<double>(frame) * hz, double{kRate}) / kRate;
  return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * cycles));
}

std::vector<std::byte> garbageBytes(std::size_t count) {
  // Neighbouring bytes differ by 37, and 'A' - 'K' is not 37 (mod 256): no "KA", so no magic.
  std::vector<std::byte> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::byte>((11 + 37 * i) & 0xFF);
  }
  return bytes;
}

PcmRecordMaker::PcmRecordMaker(const RendererPcmOptions& options, const Schedule& schedule,
                               std::int64_t startNs)
    : options_(options),
      schedule_(schedule),
      startNs_(startNs),
      frames_(options.recordFrames),
      toneAmplitude_(options.silence ? 0.0 : amplitudeOfDbfs(options.levelDbfs)),
      burstAmplitude_(amplitudeOfDbfs(options.burstDbfs)) {}

std::int64_t PcmRecordMaker::slotEndNs(std::uint64_t slot) const {
  return pcmFrameTimeNs(startNs_, (slot + 1) * frames_);
}

std::uint64_t PcmRecordMaker::firstSlotEndingAfter(std::int64_t nowNs) const {
  if (nowNs < startNs_) {
    return 0;
  }
  // An estimate from the elapsed time, then corrected against the exact slot ends.
  const unsigned __int128 elapsedFrames =
      static_cast<unsigned __int128>(nowNs - startNs_) * kRate / 1'000'000'000u;
  std::uint64_t slot = static_cast<std::uint64_t>(elapsedFrames / frames_);
  while (slot > 0 && slotEndNs(slot - 1) > nowNs) {
    --slot;
  }
  while (slotEndNs(slot) <= nowNs) {
    ++slot;
  }
  return slot;
}

PcmRecord PcmRecordMaker::make(std::uint64_t number, std::uint64_t slot,
                               std::uint32_t droppedFrames) const {
  PcmRecord record;
  record.number = number;
  record.slot = slot;

  // The faults of this record and of every earlier one move the counters; unsigned arithmetic
  // wraps as the 64-bit fields do.
  std::uint64_t sequence = slot;
  for (const auto& [at, step] : options_.sequenceSteps) {
    if (at <= number) {
      sequence += step - 1;
    }
  }
  std::uint64_t position = slot * frames_;
  for (const auto& [at, gap] : options_.positionGaps) {
    if (at <= number) {
      position += static_cast<std::uint64_t>(gap);
    }
  }
  std::uint64_t dropped = droppedFrames;
  if (const auto drop = options_.producerDrops.find(number); drop != options_.producerDrops.end()) {
    dropped += drop->second;
  }

  poc::RendererPcmFrameHeader& header = record.header;
  header.frameCount = frames_;
  header.payloadBytes = frames_ * 8;
  header.sequence = sequence;
  header.timestampNs = static_cast<std::uint64_t>(slotEndNs(slot));
  header.samplePosition = position;
  // The field is 32 bits: more than it holds is still "at least this many", never a small number.
  header.producerDroppedFrames = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(dropped, std::numeric_limits<std::uint32_t>::max()));
  if (const auto corrupt = options_.corruptHeaders.find(number);
      corrupt != options_.corruptHeaders.end()) {
    record.corrupt = corrupt->second;
    corruptHeader(header, corrupt->second);
  }

  if (const auto garbage = options_.garbageBefore.find(number);
      garbage != options_.garbageBefore.end()) {
    record.garbage = garbage->second;
    record.bytes = garbageBytes(garbage->second);
  }
  const auto encoded = poc::encodeRendererPcmHeader(header);
  record.bytes.insert(record.bytes.end(), encoded.begin(), encoded.end());

  const std::size_t payloadAt = record.bytes.size();
  record.bytes.resize(payloadAt + std::size_t{frames_} * 8);
  std::byte* out = record.bytes.data() + payloadAt;
  const std::uint64_t firstFrame = slot * frames_;
  for (std::uint32_t i = 0; i < frames_; ++i) {
    const std::uint64_t frame = firstFrame + i;
    const bool loud = schedule_.flashAt(pcmFrameTimeNs(startNs_, frame));
    record.burst = record.burst || loud;
    const float value = toneSample(options_.toneHz, loud ? burstAmplitude_ : toneAmplitude_, frame);
    // Little-endian float32, left then right.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int channel = 0; channel < 2; ++channel) {
      for (int b = 0; b < 4; ++b) {
        *out++ = static_cast<std::byte>((bits >> (8 * b)) & 0xFF);
      }
    }
  }
  return record;
}

}  // namespace kestova::host_stand_in
