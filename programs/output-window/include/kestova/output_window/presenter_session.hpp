#pragma once
// The presenter's handling of one producer connection, apart from its socket and its thread: the
// receive buffer, the message framing, the pool opening and the per-frame path, all driving a
// graphics back end through a small interface. The presenter thread feeds it the bytes it
// receives; the fuzzer and the unit tests feed it bytes directly, with graphics that record.
//
// Rules every user can rely on:
// - A session, its graphics and its link belong to one thread. The status board and the target
//   are the only parts other threads touch: the board under its lock, the target atomically.
// - The status lock is held only for short updates, never across a graphics or a link call.
// - Every shared object of a pool is opened (all three graphics steps succeed) before the
//   acknowledgement goes out; a refused pool first releases whatever was made.
// - A frame's release fence is signalled after its conversion has read the slot, also when the
//   conversion failed, and never for a frame whose metadata was refused or whose ready wait
//   failed. Frames of no pool or of another pool leave the release fence alone.
// - Nothing here blocks except the graphics calls themselves (the ready wait is bounded).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestova/common/hresult.hpp"
#include "kestova/common/shared_texture_link.hpp"
#include "kestova/output_window/program_shared_presenter.hpp"

namespace media_poc {

// ---- Texts ----------------------------------------------------------------------------------------

inline constexpr std::string_view kPoolOwnerMismatchText =
    "Program shared-texture Pool producer PID does not match the TCP peer owner";
inline constexpr std::string_view kReceiveOverflowText =
    "Program shared-texture receive buffer overflow";
inline constexpr std::string_view kAcknowledgementSendText =
    "failed to send Program shared-texture pool acknowledgement";

// ---- Results of graphics calls (HRESULT values) ---------------------------------------------------

// The previous picture is still on its way: the present was dropped, nothing failed.
inline constexpr poc::HResult kPresentStillDrawing = static_cast<poc::HResult>(0x887A000Au);
// A call that needs an object the pool opening did not make.
inline constexpr poc::HResult kUnexpectedCall = static_cast<poc::HResult>(0x8000FFFFu);

// ---- Shared with other threads --------------------------------------------------------------------

// PresenterStatus behind the presenter lock.
class PresenterStatusBoard {
 public:
  template <typename Change>
  void update(Change&& change) {
    std::lock_guard lock(mutex_);
    change(status_);
  }
  PresenterStatus snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  // lastError = text; deviceErrors + 1 when `deviceError`.
  void recordError(std::string_view text, bool deviceError);
  // All zero, frameRateDenominator 1, lastError empty.
  void reset();

 private:
  mutable std::mutex mutex_;
  PresenterStatus status_;
};

// The frames the route has referenced: those of `sessionId` from `sequence` on. The pair is
// written sequence first and read session first, so a reader that sees a new session also sees
// its sequence.
class PresenterTarget {
 public:
  struct Value {
    std::uint64_t sessionId = 0;
    std::uint64_t sequence = ~std::uint64_t{0};
  };
  // Session 0 clears the target (its sequence becomes all ones).
  void store(std::uint64_t sessionId, std::uint64_t sequence);
  Value load() const;
  // Whether a frame of `sharedSessionId` with `sequence` is to be shown.
  static bool shows(const Value& target, std::uint64_t sharedSessionId, std::uint64_t sequence) {
    return target.sessionId != 0 && target.sessionId == sharedSessionId &&
           sequence >= target.sequence;
  }

 private:
  std::atomic<std::uint64_t> sessionId_{0};
  std::atomic<std::uint64_t> sequence_{~std::uint64_t{0}};
};

// The session nonce of one accepted connection: (process id << 32) XOR the 10 MHz counter XOR the
// address of a local. 0 is what the producer refuses, so it becomes 1.
std::uint64_t makeSessionNonce(std::uint32_t processId, std::uint64_t counter,
                               std::uint64_t localAddress);

// ---- What a session drives ------------------------------------------------------------------------

// The graphics of one pool: a device on the producer's adapter, the two fences and eight textures
// opened by token, a two-image surface in the presenter window and an NV12 to BGRA converter.
class PresenterGraphics {
 public:
  virtual ~PresenterGraphics() = default;

  // The pool opening, in this order. Each returns empty when it succeeded, else the refusal text.
  virtual std::string createPresenterDevice(const poc::SharedTexturePool& pool) = 0;
  virtual std::string openSharedObjects(const poc::SharedTexturePool& pool) = 0;
  // Fills the presentation size (the window's client size the surface was made with).
  virtual std::string createSwapChainAndProcessor(const poc::SharedTexturePool& pool,
                                                  std::uint32_t& presentationWidth,
                                                  std::uint32_t& presentationHeight) = 0;

  // Per frame, each an HRESULT (0 = success).
  virtual poc::HResult waitReady(std::uint64_t value) = 0;
  virtual poc::HResult blit(std::uint32_t slot, std::uint64_t sequence) = 0;
  virtual poc::HResult signalRelease(std::uint64_t value) = 0;
  // Shows the converted frame without waiting: kPresentStillDrawing while the previous one is
  // still on its way.
  virtual poc::HResult present() = 0;

  // Whether a black picture can be shown (a surface exists).
  virtual bool canPresentBlack() const = 0;
  // Opaque black, waiting for the previous present first.
  virtual poc::HResult presentBlack() = 0;

  // Releases every object of the pool and repaints the window black. Safe when nothing is open.
  virtual void release() = 0;
};

// The producer connection as a session uses it.
class PresenterLink {
 public:
  virtual ~PresenterLink() = default;
  // The process at the other end: true with its id, false with the reason.
  virtual bool peerOwner(std::uint32_t& processId, std::string& error) = 0;
  // Sends all of `bytes`; false when the connection cannot take them.
  virtual bool send(std::span<const std::uint8_t> bytes) = 0;
};

// The consumer's check of a pool against the nonce of its hello. Beyond the shared validator it
// refuses a producerPid of 0 and a fence handle of 0 or all ones as a descriptor fault (texture
// handles keep their own text). Empty when accepted, with `pool` filled.
std::string_view validatePoolDescriptor(std::span<const std::uint8_t> message,
                                        std::uint64_t sessionNonce, poc::SharedTexturePool& pool);

// ---- One producer connection ----------------------------------------------------------------------

class SharedLinkSession {
 public:
  // Bytes buffered before they are handled; more than this ends the session.
  static constexpr std::size_t kReceiveLimit = 4096;

  SharedLinkSession(PresenterGraphics& graphics, PresenterStatusBoard& board,
                    const PresenterTarget& target)
      : graphics_(graphics), board_(board), target_(target) {}
  SharedLinkSession(const SharedLinkSession&) = delete;
  SharedLinkSession& operator=(const SharedLinkSession&) = delete;

  // A new connection whose hello carried `sessionNonce`: an empty buffer.
  void begin(std::uint64_t sessionNonce);
  // The connection ended: the pool released with black, the buffer emptied, the nonce 0.
  void end();

  // Appends received bytes. False once the buffer holds more than kReceiveLimit bytes: the
  // overflow is counted as a protocol error and the session must end.
  bool append(std::span<const std::uint8_t> bytes);

  // Handles every whole message in the buffer; false when the session must end (an EndSession, a
  // protocol failure, a refused pool, a device failure in a frame).
  bool processControlMessages(PresenterLink& link);

  // One SharedTexturePool message (its header already checked).
  bool openSharedPool(PresenterLink& link, std::span<const std::uint8_t> message);
  // One FrameMetadata message (its header already checked).
  bool presentSharedFrame(std::span<const std::uint8_t> message);

  // Black when a pool is open; counts blackPresents, presentBusyDrops or deviceErrors.
  void presentBlack();
  // Releases every graphics object (black first when asked) and clears the pool bookkeeping.
  void releasePool(bool black);

  bool poolOpen() const { return poolOpen_; }
  std::uint64_t poolId() const { return poolId_; }
  std::uint64_t sessionNonce() const { return sessionNonce_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  // Counts a present's result: busy drop, device error, or (black) a black present.
  void recordPresentResult(poc::HResult result, bool black);

  PresenterGraphics& graphics_;
  PresenterStatusBoard& board_;
  const PresenterTarget& target_;

  std::vector<std::uint8_t> buffer_;
  std::uint64_t sessionNonce_ = 0;

  bool poolOpen_ = false;
  std::uint64_t poolId_ = 0;
  std::uint64_t lastReadyValue_ = 0;
  std::uint64_t lastReleaseValue_ = 0;
  std::uint32_t poolWidth_ = 0;
  std::uint32_t poolHeight_ = 0;
};

}  // namespace media_poc
