/*
 * Runs the presenter's side of one producer connection: it gathers received bytes, cuts them into
 * fixed-size messages, opens the announced texture pool and shows its frames through the graphics
 * object. begin() must set the nonce before a pool message is handled, because the descriptor is
 * checked against it. append() and processControlMessages() return false when the connection has
 * to end, and the caller then calls end(). Results and errors go to a mutex-guarded status board,
 * while a pair of atomics tells the session which frames may be shown.
 */
#include "kestova/output_window/presenter_session.hpp"

#include <algorithm>

namespace media_poc {

namespace {

bool handleUsable(std::uint64_t handle) {
  return handle != 0 && handle != poc::kSharedTextureInvalidHandle;
}

// The type's size, for the types a producer may send; 0 for every other type (a hello or an
// acknowledgement coming from the producer is as wrong as an unknown type).
std::uint32_t expectedProducerMessageBytes(std::uint16_t type) {
  switch (static_cast<poc::SharedTextureMessageType>(type)) {
    case poc::SharedTextureMessageType::sharedTexturePool:
      return poc::kSharedTexturePoolBytes;
    case poc::SharedTextureMessageType::frameMetadata:
      return poc::kFrameMetadataBytes;
    case poc::SharedTextureMessageType::endSession:
      return poc::kEndSessionBytes;
    default:
      return 0;
  }
}

}  // namespace

// ---- Board and target -----------------------------------------------------------------------------

void PresenterStatusBoard::recordError(std::string_view text, bool deviceError) {
  std::lock_guard lock(mutex_);
  status_.lastError.assign(text);
  // A non-zero count makes pollPresenter fail until reset() clears the board.
  if (deviceError) {
    ++status_.deviceErrors;
  }
}

void PresenterStatusBoard::reset() {
  std::lock_guard lock(mutex_);
  status_ = PresenterStatus{};
}

// The sequence is written before the session id and load() reads them the other way round, so a
// reader that sees a new id also sees a sequence at least as new as the one stored with it.
// Session 0 stores the highest sequence instead of the caller's.
void PresenterTarget::store(std::uint64_t sessionId, std::uint64_t sequence) {
  sequence_.store(sessionId != 0 ? sequence : ~std::uint64_t{0}, std::memory_order_release);
  sessionId_.store(sessionId, std::memory_order_release);
}

PresenterTarget::Value PresenterTarget::load() const {
  Value value;
  value.sessionId = sessionId_.load(std::memory_order_acquire);
  value.sequence = sequence_.load(std::memory_order_acquire);
  return value;
}

std::uint64_t makeSessionNonce(std::uint32_t processId, std::uint64_t counter,
                               std::uint64_t localAddress) {
  // The process id fills the upper 32 bits and the other two values are mixed in by XOR. These can
  // cancel out: process 0 with counter 5 and address 5 gives 0, which is replaced by 1, so the
  // nonce is never 0.
  const std::uint64_t nonce = (std::uint64_t{processId} << 32) ^ counter ^ localAddress;
  return nonce != 0 ? nonce : 1;
}

// Returns an empty text when the descriptor is accepted, and only then writes to pool.
std::string_view validatePoolDescriptor(std::span<const std::uint8_t> message,
                                        std::uint64_t sessionNonce, poc::SharedTexturePool& pool) {
  poc::SharedTexturePool accepted;
  const std::string_view refusal = poc::validateSharedTexturePool(message, sessionNonce, accepted);
  if (refusal == poc::kInvalidWireHeaderText || refusal == poc::kInvalidPoolDescriptorText) {
    return refusal;
  }
  // Past the descriptor checks the header and the size are right, so the fields can be read.
  const poc::SharedTexturePool fields = poc::decodeSharedTexturePool(message);
  // These fields are checked even when the descriptor was already refused for another reason, so a
  // zero process id or unusable fence handle replaces that reason with the descriptor text.
  if (fields.producerPid == 0 || !handleUsable(fields.readyFenceHandle) ||
      !handleUsable(fields.releaseFenceHandle)) {
    return poc::kInvalidPoolDescriptorText;
  }
  if (refusal.empty()) {
    pool = accepted;
  }
  return refusal;
}

// ---- Session --------------------------------------------------------------------------------------

void SharedLinkSession::begin(std::uint64_t sessionNonce) {
  // Bytes left from an earlier connection would otherwise be read as the start of this one's first
  // message.
  buffer_.clear();
  sessionNonce_ = sessionNonce;
}

void SharedLinkSession::end() {
  // Black is presented while the graphics still exist, so the producer's last frame is not left as
  // the final picture.
  releasePool(true);
  buffer_.clear();
  buffer_.shrink_to_fit();
  sessionNonce_ = 0;
}

bool SharedLinkSession::append(std::span<const std::uint8_t> bytes) {
  // The limit is tested after the bytes are in: a buffer of exactly kReceiveLimit bytes passes,
  // one byte more ends the connection.
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (buffer_.size() <= kReceiveLimit) {
    return true;
  }
  board_.update([](PresenterStatus& status) {
    ++status.protocolErrors;
    status.lastError = kReceiveOverflowText;
  });
  return false;
}

// Walks the buffer with an offset, handling each complete message in order. On false the buffer is
// left as it is, since ending the session clears it.
bool SharedLinkSession::processControlMessages(PresenterLink& link) {
  std::size_t offset = 0;
  bool keep = true;
  while (buffer_.size() - offset >= poc::kSharedTextureHeaderBytes) {
    const std::span<const std::uint8_t> rest(buffer_.data() + offset, buffer_.size() - offset);
    const poc::SharedTextureHeader header = poc::decodeSharedTextureHeader(rest);
    const std::uint32_t expected = expectedProducerMessageBytes(header.type);
    // The header is judged before the body has arrived, so a wrong size is refused at once instead
    // of being waited for. As the accepted size is never 0, each handled message also moves the
    // offset forward.
    if (!poc::sharedTextureHeaderValid(header) || expected == 0 ||
        header.messageSize != expected) {
      board_.update([](PresenterStatus& status) {
        ++status.protocolErrors;
        status.lastError = poc::kInvalidWireHeaderText;
      });
      keep = false;
      break;
    }
    if (rest.size() < header.messageSize) {
      break;  // the rest of the message comes with a later receive
    }
    const std::span<const std::uint8_t> message = rest.first(header.messageSize);
    switch (static_cast<poc::SharedTextureMessageType>(header.type)) {
      case poc::SharedTextureMessageType::endSession:
        keep = false;  // a normal end: nothing is recorded
        break;
      case poc::SharedTextureMessageType::sharedTexturePool:
        keep = openSharedPool(link, message);
        break;
      // Only frame metadata gets here: the remaining types had an expected size of 0 and were
      // refused above.
      default:
        keep = presentSharedFrame(message);
        break;
    }
    if (!keep) {
      break;
    }
    offset += header.messageSize;
  }
  // Handled messages leave the buffer once per drain: no byte moves once per message.
  if (keep) {
    // An incomplete message at the end stays and becomes the start of the buffer for the next
    // receive.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return keep;
}

// Each setup step runs only while refusal is still empty, so the first failure decides the text.
// The producer gets an acknowledgement either way, with status 0 for accepted and 1 for refused,
// and a refusal then ends the connection.
bool SharedLinkSession::openSharedPool(PresenterLink& link, std::span<const std::uint8_t> message) {
  // The acknowledgement echoes what the producer sent, accepted or not.
  const poc::SharedTexturePool received = poc::decodeSharedTexturePool(message);

  std::string refusal;
  std::uint32_t owner = 0;
  std::string ownerError;
  // The process that owns the other end of the connection must be the one the message names: owner
  // 4100 with a producerPid of 4200 is refused before any pool is touched.
  if (!link.peerOwner(owner, ownerError) || owner == 0 || owner != received.producerPid) {
    refusal = ownerError.empty() ? std::string(kPoolOwnerMismatchText) : ownerError;
  } else {
    // A new pool always drops the previous one first.
    releasePool(true);
    poc::SharedTexturePool pool;
    refusal = validatePoolDescriptor(message, sessionNonce_, pool);
    std::uint32_t presentationWidth = 0;
    std::uint32_t presentationHeight = 0;
    if (refusal.empty()) {
      refusal = graphics_.createPresenterDevice(pool);
    }
    if (refusal.empty()) {
      refusal = graphics_.openSharedObjects(pool);
    }
    if (refusal.empty()) {
      refusal = graphics_.createSwapChainAndProcessor(pool, presentationWidth, presentationHeight);
    }
    if (!refusal.empty()) {
      // Drops whatever the earlier steps created. No pool is open at this point, so there is no
      // black to present.
      releasePool(false);
    } else {
      poolId_ = pool.poolId;
      poolWidth_ = pool.width;
      poolHeight_ = pool.height;
      // The next frame's fence values are checked against these two, so they start over with each
      // pool.
      lastReadyValue_ = 0;
      lastReleaseValue_ = 0;
      poolOpen_ = true;
      board_.update([&](PresenterStatus& status) {
        status.poolReady = true;
        status.poolEpoch = pool.poolId;
        ++status.poolOpenCount;
        status.poolWidth = pool.width;
        status.poolHeight = pool.height;
        status.frameRateNumerator = pool.frameRateNumerator;
        status.frameRateDenominator = pool.frameRateDenominator;
        status.ycbcrMatrix = pool.colorMatrix;
        status.nominalRange = pool.nominalRange;
        status.presentationWidth = presentationWidth;
        status.presentationHeight = presentationHeight;
        status.lastError.clear();
      });
      // Has to follow poolOpen_ = true, without which presentBlack() returns at once.
      presentBlack();
    }
  }

  poc::PoolAcknowledgement acknowledgement;
  acknowledgement.poolId = received.poolId;
  acknowledgement.sessionNonce = received.sessionNonce;
  acknowledgement.status = refusal.empty() ? 0 : 1;
  const auto bytes = poc::encodePoolAcknowledgement(acknowledgement);
  // A failed send ends the connection even if the pool opened; end() then releases that pool.
  if (!link.send(bytes)) {
    board_.recordError(kAcknowledgementSendText, false);
    return false;
  }
  if (!refusal.empty()) {
    board_.update([&](PresenterStatus& status) {
      ++status.protocolErrors;
      status.lastError = refusal;
    });
    return false;
  }
  return true;
}

// Returns false only when the connection must end. Frames that are stale, not wanted by the target
// or dropped because the display is busy return true, each under its own counter.
bool SharedLinkSession::presentSharedFrame(std::span<const std::uint8_t> message) {
  const poc::FrameMetadata fields = poc::decodeFrameMetadata(message);
  board_.update([&](PresenterStatus& status) {
    ++status.framesReceived;
    status.lastSequence = fields.sequence;
  });
  if (!poolOpen_ || fields.poolId != poolId_) {
    // A frame of a pool that is gone: counted, and its slot is none of this pool's business.
    board_.update([](PresenterStatus& status) { ++status.staleEpochFrames; });
    return true;
  }
  poc::FrameMetadata frame;
  if (!poc::validateFrameMetadata(message, poolId_, lastReadyValue_, lastReleaseValue_, frame)
           .empty()) {
    board_.update([](PresenterStatus& status) {
      ++status.protocolErrors;
      status.lastError = poc::kInvalidFrameMetadataText;
    });
    return false;
  }
  // Kept for every valid frame, shown or not, because the next frame is checked against them.
  lastReadyValue_ = frame.readyFenceValue;
  lastReleaseValue_ = frame.releaseFenceValue;

  // The slot may be read only once the producer has signalled this value, so a failed wait ends
  // the connection before the blit.
  const poc::HResult waited = graphics_.waitReady(frame.readyFenceValue);
  if (waited != poc::kSOk) {
    board_.recordError(poc::formatSharedTextureHResult("wait Program ready fence", waited), true);
    return false;
  }
  // The target is loaded after the wait, so a change made while waiting still counts for this
  // frame.
  const bool shown = PresenterTarget::shows(target_.load(), frame.sharedSessionId, frame.sequence);
  const poc::HResult blitted = shown ? graphics_.blit(frame.slotIndex, frame.sequence) : poc::kSOk;
  // The conversion has read the slot (or failed): the producer may have it back.
  const poc::HResult signalled = graphics_.signalRelease(frame.releaseFenceValue);
  if (signalled != poc::kSOk) {
    board_.recordError(poc::formatSharedTextureHResult("signal Program release fence", signalled),
                       true);
    return false;
  }
  if (!shown) {
    board_.update([](PresenterStatus& status) { ++status.framesReleasedInactive; });
    return true;
  }
  // Checked only after the release signal, so a failed conversion still hands the slot back.
  if (blitted != poc::kSOk) {
    board_.recordError(poc::formatSharedTextureHResult("VideoProcessorBlt", blitted), true);
    return false;
  }
  const poc::HResult presented = graphics_.present();
  recordPresentResult(presented, false);
  // A busy display costs this one frame, not the connection, and the frame is not counted as
  // presented.
  if (presented == kPresentStillDrawing) {
    return true;
  }
  if (presented != poc::kSOk) {
    return false;
  }
  board_.update([](PresenterStatus& status) { ++status.framesPresented; });
  return true;
}

void SharedLinkSession::presentBlack() {
  // Callers need not check for a pool first; without one this does nothing.
  if (!poolOpen_ || !graphics_.canPresentBlack()) {
    return;
  }
  recordPresentResult(graphics_.presentBlack(), true);
}

void SharedLinkSession::releasePool(bool black) {
  if (black) {
    // Must come before poolOpen_ is cleared and the graphics are released, or no black could be
    // shown.
    presentBlack();
  }
  graphics_.release();
  poolOpen_ = false;
  poolId_ = 0;
  lastReadyValue_ = 0;
  lastReleaseValue_ = 0;
  poolWidth_ = 0;
  poolHeight_ = 0;
  // Only readiness and epoch are cleared; the size, rate and colour figures of the last pool stay
  // on the board.
  board_.update([](PresenterStatus& status) {
    status.poolReady = false;
    status.poolEpoch = 0;
  });
}

void SharedLinkSession::recordPresentResult(poc::HResult result, bool black) {
  if (result == kPresentStillDrawing) {
    board_.update([](PresenterStatus& status) { ++status.presentBusyDrops; });
  } else if (result != poc::kSOk) {
    board_.recordError(poc::formatSharedTextureHResult("present Program shared texture", result),
                       true);
  } else if (black) {
    // An ordinary frame's success is not counted here: presentSharedFrame adds it to
    // framesPresented itself.
    board_.update([](PresenterStatus& status) { ++status.blackPresents; });
  }
}

}  // namespace media_poc
