// Link bytes from a producer, in random splits, through the presenter's handling of one
// connection (framing, pool validation, frame checks) with graphics calls recorded.
//
// Input: byte 0 scripts the peer and the graphics (owner lookup, which pool step refuses, which
// frame call fails), byte 1 the target (session and first sequence), byte 2 seeds the split
// lengths; the rest is what the producer sends. A session's nonce is fixed, so seeds that carry it
// reach the accepted paths.
//
// What must hold whatever the bytes:
// - The same bytes give the same calls, acknowledgements and status whether they arrive in one
//   piece or in many, as long as no drain overflows the buffer.
// - An acknowledgement with status 0 goes out only while every object of the pool is open, and
//   one with status 1 only after a refused opening has released what it made.
// - No fence is waited on or signalled, nothing converted or presented, without an open pool; a
//   conversion is always followed by the release signal of the same frame, and release values
//   rise strictly within a pool.
// - Every frame handled is counted once, and the session ends with everything released.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "kestova/output_window/presenter_session.hpp"
#include "recording_graphics.hpp"

namespace {

using media_poc::PresenterStatus;
using media_poc::testing::GraphicsCall;
using media_poc::testing::RecordingGraphics;
using Kind = GraphicsCall::Kind;

constexpr std::uint64_t kNonce = 0x0102030405060708ull;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "presenter link fuzz: %s\n", what);
  std::abort();
}

// A link whose acknowledgements are checked against the graphics at the moment they leave.
class CheckingLink final : public media_poc::PresenterLink {
 public:
  CheckingLink(const RecordingGraphics& graphics, bool ownerFound, std::uint32_t owner)
      : graphics_(graphics), ownerFound_(ownerFound), owner_(owner) {}

  std::vector<std::vector<std::uint8_t>> sent;

  bool peerOwner(std::uint32_t& processId, std::string& error) override {
    processId = ownerFound_ ? owner_ : 0;
    error = ownerFound_ ? "" : "could not identify Program shared-texture TCP peer process";
    return ownerFound_;
  }
  bool send(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() != poc::kPoolAcknowledgementBytes) {
      fault("the session sent something other than an acknowledgement");
    }
    const poc::PoolAcknowledgement ack = poc::decodePoolAcknowledgement(bytes);
    if (ack.status > 1 || ack.reserved != 0) {
      fault("acknowledgement with an unknown status");
    }
    if (ack.status == 0 && !graphics_.surface) {
      fault("pool accepted without its objects open");
    }
    // A refused opening releases what it made before answering. (A pool refused for its owner
    // leaves the previous pool open until the session ends right after.)
    if (ack.status == 1 && !graphics_.calls.empty()) {
      const Kind last = graphics_.calls.back().kind;
      if (last == Kind::device || last == Kind::open || last == Kind::swapChain) {
        fault("pool refused with its objects left open");
      }
    }
    sent.emplace_back(bytes.begin(), bytes.end());
    return true;
  }

 private:
  const RecordingGraphics& graphics_;
  bool ownerFound_;
  std::uint32_t owner_;
};

struct Script {
  bool ownerFound = true;
  std::uint32_t owner = 4242;
  int refusingStep = 0;  // 1 device, 2 open, 3 swap chain
  bool waitFails = false;
  bool blitFails = false;
  bool presentBusy = false;
  bool presentFails = false;
  std::uint64_t targetSession = 0;
  std::uint64_t targetSequence = 0;
};

void applyScript(const Script& script, RecordingGraphics& graphics) {
  if (script.refusingStep == 1) {
    graphics.deviceRefusal = "producer D3D11 adapter is not available to presenter";
  } else if (script.refusingStep == 2) {
    graphics.openRefusal = "open Program shared D3D11 object failed (HRESULT=0x80070002)";
  } else if (script.refusingStep == 3) {
    graphics.swapChainRefusal = "D3D11 VideoProcessor did not retain the requested color space";
  }
  if (script.waitFails) {
    graphics.waitResult = static_cast<poc::HResult>(0x800705B4u);
  }
  if (script.blitFails) {
    graphics.blitResult = static_cast<poc::HResult>(0x80070057u);
  }
  if (script.presentBusy) {
    graphics.presentResult = media_poc::kPresentStillDrawing;
  } else if (script.presentFails) {
    graphics.presentResult = poc::kEFail;
  }
}

struct Run {
  RecordingGraphics graphics;
  std::vector<std::vector<std::uint8_t>> sent;
  PresenterStatus status;
  bool overflowed = false;
  bool ended = false;  // the session asked to end
};

// Feeds `stream` in drains whose lengths come from `splits` (empty: one drain).
Run feed(const Script& script, std::span<const std::uint8_t> stream, std::uint32_t splitSeed,
         bool split) {
  Run run;
  applyScript(script, run.graphics);
  CheckingLink link(run.graphics, script.ownerFound, script.owner);
  media_poc::PresenterStatusBoard board;
  media_poc::PresenterTarget target;
  target.store(script.targetSession, script.targetSequence);
  media_poc::SharedLinkSession session(run.graphics, board, target);
  session.begin(kNonce);

  std::uint32_t random = splitSeed * 2654435761u + 1;
  std::size_t offset = 0;
  while (offset < stream.size() && !run.ended) {
    std::size_t length = stream.size() - offset;
    if (split) {
      random = random * 1664525u + 1013904223u;
      length = std::min<std::size_t>(length, 1 + (random >> 16) % 200);
    }
    if (!session.append(stream.subspan(offset, length))) {
      run.overflowed = true;
      run.ended = true;
      break;
    }
    if (session.buffered() > media_poc::SharedLinkSession::kReceiveLimit) {
      fault("buffer above its limit after an accepted append");
    }
    offset += length;
    if (!session.processControlMessages(link)) {
      run.ended = true;
    }
  }
  session.end();
  if (session.poolOpen() || run.graphics.surface || session.sessionNonce() != 0) {
    fault("the session ended with something still open");
  }
  if (run.graphics.calls.empty() || run.graphics.calls.back().kind != Kind::release) {
    fault("the end of a session did not release the graphics");
  }
  run.sent = std::move(link.sent);
  run.status = board.snapshot();
  return run;
}

void checkCalls(const std::vector<GraphicsCall>& calls) {
  bool open = false;
  std::uint64_t lastRelease = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const GraphicsCall& call = calls[i];
    switch (call.kind) {
      case Kind::swapChain:
        open = true;  // a refused swap chain is followed by a release at once
        lastRelease = 0;
        break;
      case Kind::release:
        open = false;
        break;
      case Kind::wait:
      case Kind::blit:
      case Kind::present:
      case Kind::black:
        if (!open) {
          fault("fence, conversion or present without an open pool");
        }
        break;
      case Kind::signal:
        if (!open) {
          fault("release signal without an open pool");
        }
        if (call.value <= lastRelease) {
          fault("release values do not rise");
        }
        lastRelease = call.value;
        break;
      default:
        break;
    }
    if (call.kind == Kind::blit &&
        (i + 1 >= calls.size() || calls[i + 1].kind != Kind::signal)) {
      fault("a conversion not followed by its release signal");
    }
    if (call.kind == Kind::signal && (i == 0 || (calls[i - 1].kind != Kind::wait &&
                                                 calls[i - 1].kind != Kind::blit))) {
      fault("a release signal without the frame's ready wait");
    }
  }
}

void checkStatus(const Run& run) {
  const PresenterStatus& s = run.status;
  const std::uint64_t waits = run.graphics.count(Kind::wait);
  const std::uint64_t signals = run.graphics.count(Kind::signal);
  if (s.framesReceived < waits + s.staleEpochFrames) {
    fault("frames waited on or stale beyond the frames received");
  }
  if (s.framesPresented + s.framesReleasedInactive > signals) {
    fault("frames counted as presented or released without a release signal");
  }
  if (s.framesPresented > run.graphics.count(Kind::present)) {
    fault("more frames presented than presents");
  }
  if ((s.protocolErrors > 0 || s.deviceErrors > 0) && s.lastError.empty()) {
    fault("an error counted without its text");
  }
  const std::uint64_t made =
      run.graphics.swapChainRefusal.empty() ? run.graphics.count(Kind::swapChain) : 0;
  if (s.poolOpenCount != made) {
    fault("pools counted as open that were not made");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  Script script;
  const std::uint8_t flags = data[0];
  script.ownerFound = (flags & 0x01) == 0;
  script.owner = (flags & 0x02) != 0 ? 4243 : 4242;
  script.refusingStep = (flags >> 2) & 0x03;
  script.waitFails = (flags & 0x10) != 0;
  script.blitFails = (flags & 0x20) != 0;
  script.presentBusy = (flags & 0x40) != 0;
  script.presentFails = (flags & 0x80) != 0;
  script.targetSession = data[1] & 0x0F;
  script.targetSequence = data[1] >> 4;
  const std::span<const std::uint8_t> stream(data + 3, size - 3);

  const Run pieces = feed(script, stream, data[2], true);
  checkCalls(pieces.graphics.calls);
  checkStatus(pieces);

  if (stream.size() <= media_poc::SharedLinkSession::kReceiveLimit) {
    const Run whole = feed(script, stream, 0, false);
    checkCalls(whole.graphics.calls);
    checkStatus(whole);
    if (!pieces.overflowed && !whole.overflowed) {
      if (pieces.graphics.calls != whole.graphics.calls || pieces.sent != whole.sent) {
        fault("the split of the bytes changed what the session did");
      }
      const PresenterStatus& a = pieces.status;
      const PresenterStatus& b = whole.status;
      if (a.framesReceived != b.framesReceived || a.framesPresented != b.framesPresented ||
          a.framesReleasedInactive != b.framesReleasedInactive ||
          a.staleEpochFrames != b.staleEpochFrames || a.protocolErrors != b.protocolErrors ||
          a.deviceErrors != b.deviceErrors || a.poolOpenCount != b.poolOpenCount ||
          a.lastError != b.lastError || a.lastSequence != b.lastSequence) {
        fault("the split of the bytes changed the status");
      }
    }
  }
  return 0;
}
