// Arbitrary bytes into the sideband session's framing, cut into chunks of varying size (the
// first two bytes choose the cutting). While no chunk breaks the 65536-byte limit, the pending
// bytes stay within it, and the outcome equals that of the same bytes fed one at a time, which
// can never break the limit earlier: the framing may not depend on how reads cut the stream.
// The counters of one run add up to the lines it handled, and the shown revision never falls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestova/operator_monitor_osd/sideband.hpp"

namespace {

using namespace kestova::osd;

std::uint64_t handled(const OsdCounterValues& c) {
  return c.receivedStates + c.staleStates + c.invalidStates;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t seed = (std::size_t{data[0]} << 8) | data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  OsdSharedState chunked;
  SidebandSession chunkedSession(chunked);
  bool overflowed = false;
  std::uint64_t lastRevision = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t length = 1 + (seed * (i + 1) + i * i) % kSidebandReadBytes;
    const std::string_view chunk = stream.substr(at, length);
    at += chunk.size();
    if (!chunkedSession.feed(chunk)) {
      overflowed = true;
      break;
    }
    if (chunkedSession.pendingBytes() > kSidebandMaxPendingBytes) std::abort();
    const std::uint64_t revision = chunked.copyDisplayState().revision;
    if (revision < lastRevision) std::abort();
    lastRevision = revision;
  }
  const OsdCounterValues counters = chunked.counters.snapshot();
  if (counters.receivedStates > 0 && lastRevision == 0 && !overflowed) std::abort();
  if (overflowed) return 0;

  // Lines handled = non-empty lines of the stream up to its last line feed.
  std::uint64_t lines = 0;
  std::size_t start = 0;
  for (std::size_t end = stream.find('\n'); end != std::string_view::npos;
       start = end + 1, end = stream.find('\n', start)) {
    std::string_view line = stream.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) ++lines;
  }
  if (handled(counters) != lines) std::abort();

  OsdSharedState single;
  SidebandSession singleSession(single);
  for (char byte : stream) {
    if (!singleSession.feed(std::string_view(&byte, 1))) std::abort();
  }
  if (!(single.counters.snapshot() == counters)) std::abort();
  if (!(single.copyDisplayState() == chunked.copyDisplayState())) std::abort();
  if (singleSession.pendingBytes() != chunkedSession.pendingBytes()) std::abort();
  return 0;
}
