// Feeds arbitrary bytes to the renderer PCM stream reader in reads of arbitrary sizes.
//
// The first 8 bytes choose the read sizes, the rest is the stream. The reader must never crash,
// never keep more than the bound (nor more than one waiting largest record), hand out only records
// whose header passes the rules and whose payload has the announced size, and find the same
// records whether the stream comes at once, byte by byte or in the chosen sizes. A plain reference
// that parses the whole stream by erasing from the front, as simply as the rules read, must agree
// with it on the records and on what is left.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "kestova/common/renderer_pcm.hpp"
#include "kestova/input_adapter/renderer_pcm_stream.hpp"

namespace {

using Bytes = std::vector<std::byte>;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "renderer pcm fuzz: %s\n", what);
  std::abort();
}

struct Taken {
  poc::RendererPcmFrameHeader header;
  Bytes payload;
  friend bool operator==(const Taken&, const Taken&) = default;
};

struct Outcome {
  std::vector<Taken> records;
  std::size_t pending = 0;
};

// The read sizes: mostly small, now and then up to a full 64 KiB read.
class ReadSizes {
 public:
  explicit ReadSizes(std::uint64_t seed) : state_(seed | 1) {}
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    static constexpr std::size_t kLimits[] = {1, 3, 4, 64, 65, 1000, 65536};
    return 1 + static_cast<std::size_t>((state_ >> 8) % kLimits[state_ % std::size(kLimits)]);
  }

 private:
  std::uint64_t state_;
};

template <typename NextSize>
Outcome readInPieces(std::span<const std::byte> stream, NextSize nextSize) {
  poc::RendererPcmStreamReader reader;
  Outcome outcome;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t n = std::min(nextSize(), stream.size() - at);
    reader.append(stream.subspan(at, n));
    at += n;
    while (auto record = reader.next()) {
      if (!poc::rendererPcmHeaderValid(record->header)) {
        fault("a record with a refused header came out");
      }
      if (record->payload.size() != record->header.payloadBytes) {
        fault("a payload is not the announced size");
      }
      outcome.records.push_back(
          {record->header, Bytes(record->payload.begin(), record->payload.end())});
    }
    if (reader.exceedsBound() || reader.pending() > poc::kRendererPcmPendingBound) {
      fault("pending bytes exceeded the bound");
    }
    if (reader.pending() >= poc::kRendererPcmHeaderBytes + poc::kRendererPcmMaxPayloadBytes) {
      fault("more than one waiting record is pending");
    }
  }
  outcome.pending = reader.pending();
  return outcome;
}

Outcome reference(std::span<const std::byte> stream) {
  Bytes pending(stream.begin(), stream.end());
  Outcome outcome;
  const std::byte magic[4] = {std::byte{'K'}, std::byte{'A'}, std::byte{'U'}, std::byte{'1'}};
  for (;;) {
    if (pending.size() < 4) {
      break;
    }
    const auto found = std::search(pending.begin(), pending.end(), magic, magic + 4);
    if (found == pending.end()) {
      pending.erase(pending.begin(), pending.end() - 3);
      break;
    }
    pending.erase(pending.begin(), found);
    if (pending.size() < 64) {
      break;
    }
    const auto header = poc::decodeRendererPcmHeader(
        std::span<const std::byte, poc::kRendererPcmHeaderBytes>(pending.data(), 64));
    if (!poc::rendererPcmHeaderValid(header)) {
      pending.erase(pending.begin());
      continue;
    }
    if (pending.size() < 64 + header.payloadBytes) {
      break;
    }
    outcome.records.push_back(
        {header, Bytes(pending.begin() + 64, pending.begin() + 64 + header.payloadBytes)});
    pending.erase(pending.begin(), pending.begin() + 64 + header.payloadBytes);
  }
  outcome.pending = pending.size();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t seed = 0;
  const std::size_t seedBytes = std::min<std::size_t>(size, 8);
  for (std::size_t i = 0; i < seedBytes; ++i) {
    seed |= std::uint64_t{data[i]} << (8 * i);
  }
  const std::span<const std::byte> stream(reinterpret_cast<const std::byte*>(data) + seedBytes,
                                          size - seedBytes);

  const Outcome whole = readInPieces(stream, [&] { return std::max<std::size_t>(stream.size(), 1); });
  const Outcome bytewise = readInPieces(stream, [] { return std::size_t{1}; });
  ReadSizes sizes(seed);
  const Outcome chosen = readInPieces(stream, [&] { return sizes.next(); });
  if (!(bytewise.records == whole.records) || !(chosen.records == whole.records)) {
    fault("the records depend on the read sizes");
  }
  if (bytewise.pending != whole.pending || chosen.pending != whole.pending) {
    fault("what is kept depends on the read sizes");
  }
  const Outcome simple = reference(stream);
  if (!(simple.records == whole.records) || simple.pending != whole.pending) {
    fault("the reader disagrees with the plain reference");
  }

  // The per-record stages must take anything the reader hands out.
  poc::RendererPcmContinuity continuity;
  poc::RendererPcmTimeline timeline;
  continuity.startConnection(false);
  std::vector<std::int16_t> samples;
  std::int64_t now = 0;
  for (const Taken& record : whole.records) {
    continuity.observe(record.header);
    timeline.blockTime(record.header, now);
    now += 100'000;
    poc::convertRendererPcmPayload(record.payload, samples);
    if (samples.size() != std::size_t{record.header.frameCount} * 2) {
      fault("the conversion did not give two samples per frame");
    }
  }
  return 0;
}
