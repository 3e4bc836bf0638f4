// The control session's line framing on arbitrary bytes in arbitrary chunks. The first byte of
// each chunk header gives its length, so the fuzzer explores the splits as well as the bytes. The
// lines handed over are compared with a plain model: split the whole stream at LFs, drop one
// trailing CR of each line, stop at the first point where more than the pending limit is held
// without an LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/addon_host/control_server.hpp"

namespace ah = kestova::addon_host;

namespace {

struct Framed {
  std::vector<std::string> lines;
  bool overflow = false;
};

// Feeds the stream in the chunks the data asks for.
Framed frame(const std::uint8_t* data, std::size_t size, std::string& stream) {
  Framed out;
  ah::ControlLineFramer framer;
  std::size_t at = 0;
  while (at < size && !out.overflow) {
    // A length byte 0..255 scaled so that long runs without LF can reach the pending limit.
    const std::size_t length = std::size_t{data[at]} * 300 + 1;
    ++at;
    const std::size_t take = std::min(length, size - at);
    // A last chunk that starts with 'F' and is cut short by the end of the input is filled up to
    // its length with 'f', so small inputs reach the pending limit too.
    std::string chunk(reinterpret_cast<const char*>(data + at), take);
    if (take > 0 && chunk.size() < length && data[at] == 'F') {
      chunk.resize(length, 'f');
    }
    at += take;
    stream += chunk;
    const auto result = framer.push(chunk, [&](std::string_view line) {
      out.lines.emplace_back(line);
      return true;
    });
    if (result == ah::ControlLineFramer::Result::overflow) {
      out.overflow = true;
    } else if (result != ah::ControlLineFramer::Result::more) {
      std::abort();
    }
  }
  if (!out.overflow && framer.pendingBytes() > ah::kControlMaxPendingBytes) {
    std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string stream;
  const Framed framed = frame(data, size, stream);
  // The model over the bytes that were fed.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = stream.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = stream.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  const std::size_t tail = stream.size() - start;
  if (framed.lines != lines) {
    std::abort();
  }
  // Overflow exactly when the unterminated tail is over the limit at the end of a chunk; the
  // last chunk decides, since an overflow stops the feeding.
  if (framed.overflow != (tail > ah::kControlMaxPendingBytes)) {
    std::abort();
  }
  return 0;
}
