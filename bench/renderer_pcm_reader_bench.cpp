// The renderer PCM stream reader on one thread, in 64 KiB reads as the pipe source reads:
// - ordinary 10 ms records (480 frames), the renderer's usual stream;
// - the same records of a tone as the pipe source takes them: read, then every sample converted
//   to S16; next to `memcpy` of the same bytes and a plain loop that converts the same samples
//   (clamp, scale by 32767, round) knowing where each record's samples lie, so it checks nothing;
// - hostile bytes: nothing but false magics ("KAU1" followed by a refused header), each of which
//   is skipped one byte at a time;
// - the same hostile bytes in reads of 1 byte, where each read finds a magic and waits;
// - the reader's worst case: false headers packed every 20 bytes, the least distance at which
//   each can hold every field that valid headers share, so that each costs a whole decode;
// - for reference, one pass over the hostile bytes that checks the header at every magic, the
//   least work those bytes take.
// Targets: reading and converting valid records runs at no less than half the speed of the plain
// loop (the checks and the exact conversion rule cost at most as much again as the conversion
// itself), and the hostile streams (in 64 KiB reads) take at most 4 times as long per byte as the
// valid one, so a writer that sends garbage cannot slow the reader down more than that. Besides,
// the reader takes the hostile stream at no less than half the speed of the single pass: skipping
// costs a pass over the bytes, never a move of the buffer per skipped byte (which would make it
// thousands of times slower). All streams are 4 MiB long, so speeds compare iterations.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.hpp"
#include "kestova/common/renderer_pcm.hpp"
#include "kestova/input_adapter/renderer_pcm_stream.hpp"

namespace {

constexpr std::size_t kRead = 65536;
constexpr std::size_t kStreamBytes = 4 * 1024 * 1024;

std::vector<std::byte> ordinaryStream() {
  std::vector<std::byte> stream;
  for (std::uint64_t sequence = 0; stream.size() < kStreamBytes; ++sequence) {
    poc::RendererPcmFrameHeader header;
    header.frameCount = 480;
    header.payloadBytes = 480 * 8;
    header.sequence = sequence;
    const auto bytes = poc::encodeRendererPcmHeader(header);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    for (std::size_t i = 0; i < header.payloadBytes; ++i) {
      stream.push_back(static_cast<std::byte>(i * 31));
    }
  }
  stream.resize(kStreamBytes);
  return stream;
}

constexpr std::uint32_t kRecordFrames = 480;
constexpr std::size_t kRecordBytes = poc::kRendererPcmHeaderBytes + kRecordFrames * 8;

// 10 ms records of a 1 kHz tone at -1 dBFS, left and right, as the renderer writes them; the last
// record is cut short by the stream's end.
std::vector<std::byte> toneStream() {
  std::vector<std::byte> stream;
  std::uint64_t position = 0;
  for (std::uint64_t sequence = 0; stream.size() < kStreamBytes; ++sequence) {
    poc::RendererPcmFrameHeader header;
    header.frameCount = kRecordFrames;
    header.payloadBytes = kRecordFrames * 8;
    header.sequence = sequence;
    header.samplePosition = position;
    header.timestampNs = (position + kRecordFrames) * 1'000'000'000 / 48000;
    const auto bytes = poc::encodeRendererPcmHeader(header);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    for (std::uint32_t n = 0; n < kRecordFrames; ++n, ++position) {
      const auto value = static_cast<float>(
          0.89 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(position) / 48000.0));
      std::byte sample[4];
      std::memcpy(sample, &value, sizeof sample);  // little-endian on every target we build
      stream.insert(stream.end(), sample, sample + 4);
      stream.insert(stream.end(), sample, sample + 4);
    }
  }
  stream.resize(kStreamBytes);
  return stream;
}

void reportRecords(benchmark::State& state, std::size_t records) {
  const auto perRun = static_cast<double>(records);
  const auto runs = static_cast<double>(state.iterations());
  state.counters["records_per_s"] = benchmark::Counter(runs * perRun, benchmark::Counter::kIsRate);
  // Each record is 10 ms of sound.
  state.counters["x_real_time"] =
      benchmark::Counter(runs * perRun / 100.0, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

std::vector<std::byte> hostileStream() {
  poc::RendererPcmFrameHeader refused;
  refused.frameCount = 48000;
  refused.payloadBytes = 384000;
  refused.channels = 1;
  const auto bytes = poc::encodeRendererPcmHeader(refused);
  std::vector<std::byte> stream;
  while (stream.size() < kStreamBytes) {
    // A refused header, then magics packed as tightly as they can be.
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    for (int i = 0; i < 16; ++i) {
      for (char c : {'K', 'A', 'U', '1'}) {
        stream.push_back(static_cast<std::byte>(c));
      }
    }
  }
  stream.resize(kStreamBytes);
  return stream;
}

// The densest false headers that pass the check of the fields every valid header holds the same
// (version, header size, rate, channels, format): "KAU1", version 1, header size 64, payload size
// 0, 48000 Hz, 2 channels, float32, repeated every 20 bytes; each fails only on its frame count,
// which holds the next magic, and so costs a whole decode.
std::vector<std::byte> packedFalseHeaderStream() {
  poc::RendererPcmFrameHeader header;
  const auto bytes = poc::encodeRendererPcmHeader(header);
  std::vector<std::byte> stream;
  while (stream.size() < kStreamBytes) {
    stream.insert(stream.end(), bytes.begin(), bytes.begin() + 20);
  }
  stream.resize(kStreamBytes);
  return stream;
}

void readStream(benchmark::State& state, const std::vector<std::byte>& stream, std::size_t read) {
  std::size_t records = 0;
  for (auto _ : state) {
    poc::RendererPcmStreamReader reader;
    for (std::size_t at = 0; at < stream.size(); at += read) {
      reader.append(
          std::span<const std::byte>(stream).subspan(at, std::min(read, stream.size() - at)));
      while (auto record = reader.next()) {
        benchmark::DoNotOptimize(record->payload.data());
        ++records;
      }
    }
  }
  benchmark::DoNotOptimize(records);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void OrdinaryRecords(benchmark::State& state) {
  static const std::vector<std::byte> stream = ordinaryStream();
  readStream(state, stream, kRead);
}

// As the pipe source takes a read: every complete record, its samples converted to S16.
void ValidRecordsConverted(benchmark::State& state) {
  static const std::vector<std::byte> stream = toneStream();
  std::vector<std::int16_t> samples;
  samples.reserve(kRecordFrames * 2);
  std::size_t records = 0;
  for (auto _ : state) {
    poc::RendererPcmStreamReader reader;
    records = 0;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      reader.append(
          std::span<const std::byte>(stream).subspan(at, std::min(kRead, stream.size() - at)));
      while (auto record = reader.next()) {
        poc::convertRendererPcmPayload(record->payload, samples);
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
        ++records;
      }
    }
  }
  reportRecords(state, records);
}

// The same bytes copied, the least any reading can cost.
void MemcpyOfTheStream(benchmark::State& state) {
  static const std::vector<std::byte> stream = toneStream();
  std::vector<std::byte> copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  reportRecords(state, stream.size() / kRecordBytes);
}

// The same samples converted by a plain loop that knows where every record's samples are and
// checks nothing: clamp to -1..1, scale by 32767, round to the nearest.
void PlainFloatToS16(benchmark::State& state) {
  static const std::vector<std::byte> stream = toneStream();
  std::vector<std::int16_t> samples(kRecordFrames * 2);
  std::size_t records = 0;
  for (auto _ : state) {
    records = 0;
    for (std::size_t at = 0; at + kRecordBytes <= stream.size(); at += kRecordBytes) {
      const std::byte* payload = stream.data() + at + poc::kRendererPcmHeaderBytes;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        float value;
        std::memcpy(&value, payload + i * sizeof value, sizeof value);
        samples[i] = static_cast<std::int16_t>(std::lrint(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
      }
      benchmark::DoNotOptimize(samples.data());
      benchmark::ClobberMemory();
      ++records;
    }
  }
  reportRecords(state, records);
}

void FalseMagics(benchmark::State& state) {
  static const std::vector<std::byte> stream = hostileStream();
  readStream(state, stream, kRead);
}

void FalseMagicsByteByByte(benchmark::State& state) {
  static const std::vector<std::byte> stream = [] {
    std::vector<std::byte> all = hostileStream();
    all.resize(kStreamBytes / 16);
    return all;
  }();
  readStream(state, stream, 1);
}

// The worst the reader can meet: false headers packed as tightly as they can be, each passing the
// check of the fields that valid headers share, so each takes a whole decode.
void FalseHeadersPacked(benchmark::State& state) {
  static const std::vector<std::byte> stream = packedFalseHeaderStream();
  readStream(state, stream, kRead);
}

// The least work the hostile stream takes: one pass that decodes and checks the header at every
// magic followed by a valid header's version and header size.
void CheckEveryMagicOnce(benchmark::State& state) {
  static const std::vector<std::byte> stream = hostileStream();
  std::size_t valid = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at + poc::kRendererPcmHeaderBytes <= stream.size(); ++at) {
      if (stream[at] == std::byte{'K'} && stream[at + 1] == std::byte{'A'} &&
          stream[at + 2] == std::byte{'U'} && stream[at + 3] == std::byte{'1'} &&
          stream[at + 4] == std::byte{1} && stream[at + 5] == std::byte{0} &&
          stream[at + 6] == std::byte{64} && stream[at + 7] == std::byte{0}) {
        const std::span<const std::byte, poc::kRendererPcmHeaderBytes> header(
            stream.data() + at, poc::kRendererPcmHeaderBytes);
        valid += poc::rendererPcmHeaderValid(poc::decodeRendererPcmHeader(header)) ? 1 : 0;
      }
    }
  }
  benchmark::DoNotOptimize(valid);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(OrdinaryRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(ValidRecordsConverted)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyOfTheStream)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainFloatToS16)->Unit(benchmark::kMillisecond);
BENCHMARK(FalseMagics)->Unit(benchmark::kMillisecond);
BENCHMARK(FalseMagicsByteByByte)->Unit(benchmark::kMillisecond);
BENCHMARK(FalseHeadersPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(CheckEveryMagicOnce)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Speeds compare iterations; every stream has the same length. At most 4 times the time per
  // byte is at least a quarter of the speed.
  return kestova::bench::runBenchmarks(argc, argv,
                                       {{"ValidRecordsConverted", "PlainFloatToS16", 0.5},
                                        {"ValidRecordsConverted", "MemcpyOfTheStream", 0},
                                        {"FalseMagics", "ValidRecordsConverted", 0.25},
                                        {"FalseHeadersPacked", "ValidRecordsConverted", 0.25},
                                        {"FalseMagics", "CheckEveryMagicOnce", 0.5}});
}
