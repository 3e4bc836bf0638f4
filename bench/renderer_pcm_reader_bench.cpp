// The renderer PCM stream reader on one thread, in 64 KiB reads as the pipe source reads:
// - ordinary 10 ms records (480 frames), the renderer's usual stream;
// - hostile bytes: nothing but false magics ("KAU1" followed by a refused header), each of which
//   is skipped one byte at a time;
// - the same hostile bytes in reads of 1 byte, where each read finds a magic and waits.
// - for reference, one pass over the hostile bytes that checks the header at every magic, the
//   least work those bytes take.
// Target: the reader takes the hostile stream at no less than half the speed of that single pass:
// skipping costs a pass over the bytes, never a move of the buffer per skipped byte (which would
// make it thousands of times slower).

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// The least work the hostile stream takes: one pass that checks the header at every magic.
void CheckEveryMagicOnce(benchmark::State& state) {
  static const std::vector<std::byte> stream = hostileStream();
  std::size_t valid = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at + poc::kRendererPcmHeaderBytes <= stream.size(); ++at) {
      if (stream[at] == std::byte{'K'} && stream[at + 1] == std::byte{'A'} &&
          stream[at + 2] == std::byte{'U'} && stream[at + 3] == std::byte{'1'}) {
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
BENCHMARK(FalseMagics)->Unit(benchmark::kMillisecond);
BENCHMARK(FalseMagicsByteByByte)->Unit(benchmark::kMillisecond);
BENCHMARK(CheckEveryMagicOnce)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Speeds compare iterations; both streams have the same length.
  return kestova::bench::runBenchmarks(argc, argv, {{"FalseMagics", "CheckEveryMagicOnce", 0.5}});
}
