// The presenter's handling of one producer connection, driven with recorded graphics: framing,
// pool opening and the per-frame path.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestova/output_window/presenter_session.hpp"
#include "recording_graphics.hpp"

namespace media_poc {
namespace {

using testing::bytesOf;
using testing::frame;
using testing::GraphicsCall;
using testing::RecordingGraphics;
using testing::RecordingLink;
using testing::validPool;
using Kind = GraphicsCall::Kind;

constexpr std::uint64_t kNonce = 0x1234'5678'9abc'def0ull;

// Each test gets a session that has already begun with kNonce and has no pool open. No thread or
// socket is involved: bytes go in through append, and the effects are read from the recorded
// graphics calls, the recorded link and the status board.
class PresenterSessionTest : public ::testing::Test {
 protected:
  PresenterSessionTest() { session.begin(kNonce); }

  // Appends and handles `bytes` as one drain.
  bool drain(const std::vector<std::uint8_t>& bytes) {
    // append only stores bytes and fails when the buffer would overflow; processControlMessages
    // then handles whatever is complete. False from either means that the connection is to be
    // ended, which is not necessarily an error.
    if (!session.append(bytes)) {
      return false;
    }
    return session.processControlMessages(link);
  }
  bool sendPool(const poc::SharedTexturePool& pool) {
    return drain(bytesOf(poc::encodeSharedTexturePool(pool)));
  }
  bool sendFrame(const poc::FrameMetadata& metadata) {
    return drain(bytesOf(poc::encodeFrameMetadata(metadata)));
  }
  // A pool opened, with the recordings of the opening cleared.
  void openPool() {
    // Only the graphics recording is cleared. The acknowledgement stays in the link, and the
    // status counters keep the opening, so poolOpenCount and blackPresents start at 1 for the
    // tests that use this.
    ASSERT_TRUE(sendPool(validPool(kNonce)));
    ASSERT_TRUE(session.poolOpen());
    graphics.calls.clear();
  }
  PresenterStatus status() const { return board.snapshot(); }

  RecordingGraphics graphics;
  RecordingLink link;
  PresenterStatusBoard board;
  PresenterTarget target;
  // Must stay below the three members it is built from, since members are initialised in the order
  // of their declaration.
  SharedLinkSession session{graphics, board, target};
};

// ---- Framing ----------------------------------------------------------------------------------

TEST_F(PresenterSessionTest, HeadersAProducerMayNotSendEndTheSessionAsAProtocolError) {
  auto header = [](std::uint32_t magic, std::uint16_t version, std::uint16_t type,
                   std::uint32_t size) {
    poc::SharedTextureHeader h;
    h.magic = magic;
    h.version = version;
    h.type = type;
    h.messageSize = size;
    std::vector<std::uint8_t> bytes = bytesOf(poc::encodeSharedTextureHeader(h));
    // Pads the message to its declared size so that a missing body is not what stops it, but to no
    // more than 200 bytes. The message of size 1025 therefore stays incomplete and has to be
    // refused from its header alone.
    bytes.resize(std::max<std::size_t>(bytes.size(), std::min<std::uint32_t>(size, 200)), 0);
    return bytes;
  };
  // The valid header here has version 4 and a size from 12 to 1024. A frame is type 4 with 76
  // bytes and an end is type 5 with 12, so a size that suits one type is refused for another. The
  // hello and the acknowledgement are well formed but travel the other way.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"size 11", header(poc::kSharedTextureMagic, 4, 5, 11)},
      {"size 1025", header(poc::kSharedTextureMagic, 4, 4, 1025)},
      {"type 6", header(poc::kSharedTextureMagic, 4, 6, 12)},
      {"type 0", header(poc::kSharedTextureMagic, 4, 0, 12)},
      {"version 3", header(poc::kSharedTextureMagic, 3, 5, 12)},
      {"magic", header(0x5845544C, 4, 5, 12)},
      {"a hello from the producer", bytesOf(poc::encodeConsumerHello({4242, 8, 9}))},
      {"an acknowledgement from the producer", bytesOf(poc::encodePoolAcknowledgement({1, 2, 0, 0}))},
      {"a frame with the pool's size", header(poc::kSharedTextureMagic, 4, 4, 152)},
      {"an end with a body", header(poc::kSharedTextureMagic, 4, 5, 76)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingGraphics g;
    RecordingLink l;
    PresenterStatusBoard b;
    // A fresh session for each case, because a refusal ends the session and the error count is
    // expected to be exactly 1.
    SharedLinkSession s(g, b, target);
    s.begin(kNonce);
    ASSERT_TRUE(s.append(c.bytes));
    EXPECT_FALSE(s.processControlMessages(l));
    EXPECT_EQ(b.snapshot().protocolErrors, 1u);
    EXPECT_EQ(b.snapshot().lastError, "invalid Program shared-texture wire header");
    EXPECT_TRUE(g.calls.empty());
    // No acknowledgement goes out, unlike for a pool whose header is valid but whose content is
    // refused.
    EXPECT_TRUE(l.sent.empty());
  }
}

TEST_F(PresenterSessionTest, EndSessionEndsWithoutAnError) {
  openPool();
  // The result is false just as for an error; the status board is what tells an orderly end from a
  // failure.
  EXPECT_FALSE(drain(bytesOf(poc::encodeEndSession())));
  EXPECT_EQ(status().protocolErrors, 0u);
  EXPECT_TRUE(status().lastError.empty());
}

TEST_F(PresenterSessionTest, MessagesSplitAnywhereAreHandledAsWhole) {
  std::vector<std::uint8_t> stream = bytesOf(poc::encodeSharedTexturePool(validPool(kNonce)));
  // Without a target the frames would be released unshown, and the comparison would not cover the
  // blit and the present.
  target.store(9, 1);
  for (std::uint64_t i = 1; i <= 5; ++i) {
    // The arguments are pool, session, sequence, fence value and slot. The one fence value serves
    // as both the ready and the release value, and it has to rise from frame to frame.
    const auto bytes = poc::encodeFrameMetadata(frame(77, 9, i, i, static_cast<std::uint32_t>(i % 8)));
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  // One byte per drain: a header or a body that has not fully arrived waits for the rest.
  for (const std::uint8_t byte : stream) {
    ASSERT_TRUE(drain({byte}));
  }
  const std::vector<GraphicsCall> byteByByte = graphics.calls;

  RecordingGraphics whole;
  RecordingLink wholeLink;
  PresenterStatusBoard wholeBoard;
  SharedLinkSession all(whole, wholeBoard, target);
  all.begin(kNonce);
  // The pool and all five frames arrive in one append of 152 + 5 x 76 = 532 bytes, and one call
  // handles them in order. The pool is thus open before the first frame is looked at.
  ASSERT_TRUE(all.append(stream));
  ASSERT_TRUE(all.processControlMessages(wholeLink));

  EXPECT_EQ(byteByByte, whole.calls);
  EXPECT_EQ(status().framesPresented, 5u);
  EXPECT_EQ(wholeBoard.snapshot().framesPresented, 5u);
  EXPECT_EQ(link.sent, wholeLink.sent);
  // Handled messages leave the buffer, down to the last byte.
  EXPECT_EQ(session.buffered(), 0u);
}

TEST_F(PresenterSessionTest, MoreThan4096BytesInOneDrainOverflowEvenWhenEveryMessageIsValid) {
  openPool();
  std::vector<std::uint8_t> burst;
  for (std::uint64_t i = 1; i <= 54; ++i) {
    const auto bytes = poc::encodeFrameMetadata(frame(77, 0, i, i, 0));
    burst.insert(burst.end(), bytes.begin(), bytes.end());
  }
  // A frame message takes 76 bytes, and 54 x 76 = 4104 is 8 bytes over the limit.
  ASSERT_EQ(burst.size(), 4104u);
  // 53 messages (4028 bytes) fit; the 54th crosses the limit before anything is handled.
  EXPECT_TRUE(session.append(std::span(burst).first(53 * 76)));
  EXPECT_FALSE(session.append(std::span(burst).subspan(53 * 76)));
  EXPECT_EQ(status().protocolErrors, 1u);
  EXPECT_EQ(status().lastError, "Program shared-texture receive buffer overflow");
  // append does not handle messages, so the 53 complete frames already stored have not touched a
  // fence.
  EXPECT_EQ(graphics.count(Kind::wait), 0u);
}

// ---- Pools ------------------------------------------------------------------------------------

TEST_F(PresenterSessionTest, AnAcceptedPoolIsOpenedInOrderThenAcknowledgedAndShownBlack) {
  poc::SharedTexturePool pool = validPool(kNonce);
  pool.colorMatrix = 0;
  pool.nominalRange = 2;
  pool.frameRateNumerator = 30000;
  pool.frameRateDenominator = 1001;
  ASSERT_TRUE(sendPool(pool));
  // Release comes first even when nothing was open. Black comes last because it needs the swap
  // chain, and there is none before the release since no earlier pool was on show.
  const std::vector<GraphicsCall> expected = {
      {Kind::release}, {Kind::device}, {Kind::open}, {Kind::swapChain}, {Kind::black}};
  EXPECT_EQ(graphics.calls, expected);
  ASSERT_EQ(link.acknowledgements().size(), 1u);
  const poc::PoolAcknowledgement ack = link.acknowledgements()[0];
  EXPECT_EQ(ack.poolId, 77u);
  EXPECT_EQ(ack.sessionNonce, kNonce);
  EXPECT_EQ(ack.status, 0u);
  EXPECT_EQ(ack.reserved, 0u);
  const PresenterStatus s = status();
  EXPECT_TRUE(s.poolReady);
  EXPECT_EQ(s.poolEpoch, 77u);
  EXPECT_EQ(s.poolOpenCount, 1u);
  EXPECT_EQ(s.poolWidth, 1920u);
  EXPECT_EQ(s.poolHeight, 1080u);
  EXPECT_EQ(s.frameRateNumerator, 30000u);
  EXPECT_EQ(s.frameRateDenominator, 1001u);
  EXPECT_EQ(s.ycbcrMatrix, 0u);
  EXPECT_EQ(s.nominalRange, 2u);
  EXPECT_EQ(s.presentationWidth, 960u);
  EXPECT_EQ(s.presentationHeight, 540u);
  EXPECT_EQ(s.blackPresents, 1u);
  EXPECT_EQ(s.protocolErrors, 0u);
}

// Each case spoils one thing in an otherwise valid pool, link or graphics object. The expected
// text shows which check caught it: descriptor, handles, producer process or graphics.
TEST_F(PresenterSessionTest, RefusedPoolsAreAcknowledgedWithStatusOneAndEndTheSession) {
  using Change = std::function<void(poc::SharedTexturePool&, RecordingLink&, RecordingGraphics&)>;
  // The change receives the pool, the link and the graphics, so that one table can cover faults on
  // any side. Texts set on the link or the graphics are expected to reach lastError unaltered.
  const struct {
    const char* name;
    Change change;
    std::string text;
  } cases[] = {
      {"width 1921", [](auto& p, auto&, auto&) { p.width = 1921; },
       "invalid Program shared-texture pool descriptor"},
      {"9 textures", [](auto& p, auto&, auto&) { p.textureCount = 9; },
       "invalid Program shared-texture pool descriptor"},
      {"nominal range 0", [](auto& p, auto&, auto&) { p.nominalRange = 0; },
       "invalid Program shared-texture pool descriptor"},
      {"colour matrix 2", [](auto& p, auto&, auto&) { p.colorMatrix = 2; },
       "invalid Program shared-texture pool descriptor"},
      {"241 frames per second", [](auto& p, auto&, auto&) { p.frameRateNumerator = 241; },
       "invalid Program shared-texture pool descriptor"},
      {"format 87", [](auto& p, auto&, auto&) { p.format = 87; },
       "invalid Program shared-texture pool descriptor"},
      {"pool id 0", [](auto& p, auto&, auto&) { p.poolId = 0; },
       "invalid Program shared-texture pool descriptor"},
      {"another session's nonce", [](auto& p, auto&, auto&) { p.sessionNonce = kNonce + 1; },
       "invalid Program shared-texture pool descriptor"},
      {"ready fence 0", [](auto& p, auto&, auto&) { p.readyFenceHandle = 0; },
       "invalid Program shared-texture pool descriptor"},
      {"release fence all ones",
       [](auto& p, auto&, auto&) { p.releaseFenceHandle = poc::kSharedTextureInvalidHandle; },
       "invalid Program shared-texture pool descriptor"},
      {"texture token 0", [](auto& p, auto&, auto&) { p.textureHandles[3] = 0; },
       "invalid Program shared-texture pool handle"},
      {"texture token all ones",
       [](auto& p, auto&, auto&) { p.textureHandles[7] = poc::kSharedTextureInvalidHandle; },
       "invalid Program shared-texture pool handle"},
      {"a repeated token", [](auto& p, auto&, auto&) { p.textureHandles[5] = p.readyFenceHandle; },
       "duplicate Program shared-texture pool handle"},
      {"another producer pid", [](auto& p, auto&, auto&) { p.producerPid = 4243; },
       "Program shared-texture Pool producer PID does not match the TCP peer owner"},
      {"producer pid 0", [](auto& p, auto&, auto&) { p.producerPid = 0; },
       "Program shared-texture Pool producer PID does not match the TCP peer owner"},
      {"an owner that cannot be found",
       [](auto&, auto& l, auto&) {
         l.ownerFound = false;
         l.ownerError = "could not identify Program shared-texture TCP peer process";
       },
       "could not identify Program shared-texture TCP peer process"},
      {"a refused device",
       [](auto&, auto&, auto& g) {
         g.deviceRefusal = "shared texture adapter LUID does not match pool descriptor";
       },
       "shared texture adapter LUID does not match pool descriptor"},
      {"a missing object",
       [](auto&, auto&, auto& g) {
         g.openRefusal = "open Program shared D3D11 object failed (HRESULT=0x80070002)";
       },
       "open Program shared D3D11 object failed (HRESULT=0x80070002)"},
      {"a colour space not kept",
       [](auto&, auto&, auto& g) {
         g.swapChainRefusal = "D3D11 VideoProcessor did not retain the requested color space";
       },
       "D3D11 VideoProcessor did not retain the requested color space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingGraphics g;
    RecordingLink l;
    PresenterStatusBoard b;
    SharedLinkSession s(g, b, target);
    s.begin(kNonce);
    poc::SharedTexturePool pool = validPool(kNonce);
    // Applied before encoding, so that a spoiled field travels through the wire format like a real
    // one.
    c.change(pool, l, g);
    ASSERT_TRUE(s.append(bytesOf(poc::encodeSharedTexturePool(pool))));
    EXPECT_FALSE(s.processControlMessages(l));
    ASSERT_EQ(l.acknowledgements().size(), 1u);
    const poc::PoolAcknowledgement ack = l.acknowledgements()[0];
    EXPECT_EQ(ack.status, 1u);
    // The answer repeats the id and nonce as received, even when these are what was wrong: pool id
    // 0 is answered with 0, and kNonce + 1 with kNonce + 1.
    EXPECT_EQ(ack.poolId, pool.poolId);
    EXPECT_EQ(ack.sessionNonce, pool.sessionNonce);
    // Refusals by the graphics count as protocol errors too, unlike graphics failures while a
    // frame is handled.
    EXPECT_EQ(b.snapshot().protocolErrors, 1u);
    EXPECT_EQ(b.snapshot().lastError, c.text);
    EXPECT_EQ(b.snapshot().poolOpenCount, 0u);
    EXPECT_FALSE(s.poolOpen());
    // A refused pool shows no black and leaves nothing open.
    EXPECT_EQ(g.count(Kind::black), 0u);
    // A refusal may come before the graphics are touched, and then there are no calls. Once they
    // have been used, the last call has to be the release that undoes a partial opening.
    if (!g.calls.empty()) {
      EXPECT_EQ(g.calls.back().kind, Kind::release);
    }
  }
}

TEST_F(PresenterSessionTest, FrameRatesAreCheckedWithoutWrapping) {
  poc::SharedTexturePool pool = validPool(kNonce);
  pool.frameRateNumerator = 300;
  // 17,895,698 x 240 is 4,294,967,520, which is 224 after wrapping in 32 bits. A rate of 300 over
  // this denominator is far below 240 per second, but compared with 224 it would be refused.
  pool.frameRateDenominator = 17'895'698;  // x 240 wraps in 32 bits
  EXPECT_TRUE(sendPool(pool));
  EXPECT_EQ(link.acknowledgements().at(0).status, 0u);
}

TEST_F(PresenterSessionTest, AFailedAcknowledgementEndsTheSessionWithItsText) {
  // The pool itself is valid and only the sending fails. The session ends with a text, but the
  // producer is not charged with a protocol error.
  link.sendWorks = false;
  EXPECT_FALSE(sendPool(validPool(kNonce)));
  EXPECT_EQ(status().lastError, "failed to send Program shared-texture pool acknowledgement");
  EXPECT_EQ(status().protocolErrors, 0u);
}

TEST_F(PresenterSessionTest, ASecondPoolReleasesTheFirstWithBlackBeforeOpening) {
  openPool();
  poc::SharedTexturePool second = validPool(kNonce, 78);
  ASSERT_TRUE(sendPool(second));
  // The leading black is the difference from a first pool: it replaces the old picture while the
  // old swap chain still exists. From the release on, the order is the same as for a first
  // opening.
  const std::vector<GraphicsCall> expected = {{Kind::black},     {Kind::release}, {Kind::device},
                                              {Kind::open},      {Kind::swapChain},
                                              {Kind::black}};
  EXPECT_EQ(graphics.calls, expected);
  EXPECT_EQ(status().poolEpoch, 78u);
  EXPECT_EQ(status().poolOpenCount, 2u);
  // The new pool's fence values start afresh.
  target.store(9, 0);
  EXPECT_TRUE(sendFrame(frame(78, 9, 1, 1, 0)));
  EXPECT_EQ(status().framesPresented, 1u);
}

// ---- Frames -----------------------------------------------------------------------------------

TEST_F(PresenterSessionTest, FramesOfNoPoolOrAnotherPoolAreCountedAndLeaveTheFencesAlone) {
  // The id matches the pool opened next, but what counts is the pool open when the frame is
  // handled.
  EXPECT_TRUE(sendFrame(frame(77, 9, 1, 1, 0)));  // before any pool
  openPool();
  EXPECT_TRUE(sendFrame(frame(76, 9, 2, 2, 0)));  // an older pool
  // Such frames still count as received and move lastSequence, and the session goes on. Their
  // fence values belong to another pool's fences, so they are neither waited for nor signalled.
  EXPECT_EQ(status().staleEpochFrames, 2u);
  EXPECT_EQ(status().framesReceived, 2u);
  EXPECT_EQ(status().lastSequence, 2u);
  EXPECT_TRUE(graphics.calls.empty());
  EXPECT_EQ(status().protocolErrors, 0u);
}

TEST_F(PresenterSessionTest, RefusedFrameMetadataEndsTheSession) {
  const struct {
    const char* name;
    poc::FrameMetadata second;
  } cases[] = {
      {"a repeated ready value", [] { auto m = frame(77, 9, 2, 1, 1); m.releaseFenceValue = 2; return m; }()},
      {"a lower release value", [] { auto m = frame(77, 9, 2, 2, 1); m.releaseFenceValue = 1; return m; }()},
      {"slot 8", frame(77, 9, 2, 2, 8)},
      {"ready value 0", [] { auto m = frame(77, 9, 2, 2, 1); m.readyFenceValue = 0; return m; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingGraphics g;
    RecordingLink l;
    PresenterStatusBoard b;
    SharedLinkSession s(g, b, target);
    s.begin(kNonce);
    // All three messages are stored before any is handled. The refusal of the last one does not
    // undo the pool or the first frame.
    ASSERT_TRUE(s.append(bytesOf(poc::encodeSharedTexturePool(validPool(kNonce)))));
    ASSERT_TRUE(s.append(bytesOf(poc::encodeFrameMetadata(frame(77, 9, 1, 1, 0)))));
    ASSERT_TRUE(s.append(bytesOf(poc::encodeFrameMetadata(c.second))));
    EXPECT_FALSE(s.processControlMessages(l));
    EXPECT_EQ(b.snapshot().protocolErrors, 1u);
    EXPECT_EQ(b.snapshot().lastError, "invalid Program shared-texture frame metadata");
    // The target was not set, so the accepted frame is released unshown and leaves just one wait
    // and one signal.
    EXPECT_EQ(g.count(Kind::wait), 1u);    // the first frame only
    EXPECT_EQ(g.count(Kind::signal), 1u);  // the refused frame's slot is not released
  }
}

TEST_F(PresenterSessionTest, OnlyTheTargetFromItsSequenceOnIsShownAndEveryFrameIsReleased) {
  openPool();
  // Frames are shown when they belong to session 9 and have sequence 100 or higher. Sequences may
  // repeat or fall between sessions; it is the fence values that have to rise.
  target.store(9, 100);
  const struct {
    std::uint64_t session;
    std::uint64_t sequence;
    bool shown;
  } frames[] = {{9, 98, false}, {9, 99, false}, {8, 100, false}, {9, 100, true},
                {9, 101, true}, {10, 102, false}, {9, 102, true}};
  std::uint64_t fence = 0;
  for (const auto& f : frames) {
    ++fence;
    graphics.calls.clear();
    ASSERT_TRUE(sendFrame(frame(77, f.session, f.sequence, fence, static_cast<std::uint32_t>(fence % 8))));
    // Unshown frames also wait and signal, or the producer would not get their slots back. For a
    // shown frame the signal comes after the blit, which still reads the slot, and before the
    // present, which no longer needs it.
    std::vector<GraphicsCall> expected = {{Kind::wait, fence}};
    if (f.shown) {
      expected.push_back({Kind::blit, f.sequence, static_cast<std::uint32_t>(fence % 8)});
    }
    expected.push_back({Kind::signal, fence});
    if (f.shown) {
      expected.push_back({Kind::present});
    }
    EXPECT_EQ(graphics.calls, expected) << "sequence " << f.sequence;
  }
  const PresenterStatus s = status();
  EXPECT_EQ(s.framesReceived, 7u);
  EXPECT_EQ(s.framesPresented, 3u);
  EXPECT_EQ(s.framesReleasedInactive, 4u);

  // Clearing the target releases every frame unshown.
  target.store(0, 500);
  graphics.calls.clear();
  ASSERT_TRUE(sendFrame(frame(77, 9, 103, ++fence, 0)));
  EXPECT_EQ(graphics.count(Kind::blit), 0u);
  EXPECT_EQ(status().framesReleasedInactive, 5u);
}

// Each case makes one step fail and checks how far the frame got. The text carries the failed step
// and its result code as eight lower-case hexadecimal digits.
TEST_F(PresenterSessionTest, GraphicsFailuresInAFrame) {
  const poc::HResult timeout = static_cast<poc::HResult>(0x800705B4u);
  const poc::HResult invalid = static_cast<poc::HResult>(0x80070057u);
  const struct {
    const char* name;
    std::function<void(RecordingGraphics&)> script;
    bool keeps;
    std::string text;
    std::uint64_t deviceErrors;
    std::uint64_t busyDrops;
    std::vector<Kind> calls;
  } cases[] = {
      {"ready wait times out", [&](auto& g) { g.waitResult = timeout; }, false,
       "wait Program ready fence failed (HRESULT=0x800705b4)", 1, 0, {Kind::wait}},
      {"the conversion fails", [&](auto& g) { g.blitResult = invalid; }, false,
       "VideoProcessorBlt failed (HRESULT=0x80070057)", 1, 0,
       {Kind::wait, Kind::blit, Kind::signal}},
      {"the release signal fails", [&](auto& g) { g.signalResult = invalid; }, false,
       "signal Program release fence failed (HRESULT=0x80070057)", 1, 0,
       {Kind::wait, Kind::blit, Kind::signal}},
      {"the surface is still busy", [&](auto& g) { g.presentResult = kPresentStillDrawing; }, true,
       "", 0, 1, {Kind::wait, Kind::blit, Kind::signal, Kind::present}},
      {"the present fails", [&](auto& g) { g.presentResult = poc::kEFail; }, false,
       "present Program shared texture failed (HRESULT=0x80004005)", 1, 0,
       {Kind::wait, Kind::blit, Kind::signal, Kind::present}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingGraphics g;
    RecordingLink l;
    PresenterStatusBoard b;
    PresenterTarget t;
    // The frame has to match a target, or the blit and the present would not be reached.
    t.store(9, 0);
    SharedLinkSession s(g, b, t);
    s.begin(kNonce);
    ASSERT_TRUE(s.append(bytesOf(poc::encodeSharedTexturePool(validPool(kNonce)))));
    ASSERT_TRUE(s.processControlMessages(l));
    // The opening is handled and its calls are cleared before the failure is set, so that the
    // recording holds the frame's own calls.
    g.calls.clear();
    c.script(g);
    ASSERT_TRUE(s.append(bytesOf(poc::encodeFrameMetadata(frame(77, 9, 1, 1, 3)))));
    EXPECT_EQ(s.processControlMessages(l), c.keeps);
    std::vector<Kind> kinds;
    for (const GraphicsCall& call : g.calls) {
      kinds.push_back(call.kind);
    }
    EXPECT_EQ(kinds, c.calls);
    EXPECT_EQ(b.snapshot().lastError, c.text);
    EXPECT_EQ(b.snapshot().deviceErrors, c.deviceErrors);
    EXPECT_EQ(b.snapshot().presentBusyDrops, c.busyDrops);
    EXPECT_EQ(b.snapshot().framesPresented, 0u);
    EXPECT_EQ(b.snapshot().protocolErrors, 0u);
  }
}

TEST_F(PresenterSessionTest, BlackIsShownOnlyWithAPoolAndAFailedBlackIsOnlyCounted) {
  // With no pool open the call does nothing and reports nothing.
  session.presentBlack();
  EXPECT_TRUE(graphics.calls.empty());
  openPool();
  // Set after openPool, because opening a pool shows black itself.
  graphics.blackResult = poc::kEFail;
  session.presentBlack();
  EXPECT_EQ(status().deviceErrors, 1u);
  EXPECT_EQ(status().lastError, "present Program shared texture failed (HRESULT=0x80004005)");
  // A busy surface counts as a drop, as it does for frames, and deviceErrors is left alone.
  // Neither result closes the pool.
  graphics.blackResult = kPresentStillDrawing;
  session.presentBlack();
  EXPECT_EQ(status().presentBusyDrops, 1u);
  EXPECT_TRUE(session.poolOpen());
}

TEST_F(PresenterSessionTest, EndReleasesThePoolWithBlackAndForgetsTheNonce) {
  openPool();
  session.end();
  // Black has to come first, since the release takes away the swap chain it is shown on.
  const std::vector<GraphicsCall> expected = {{Kind::black}, {Kind::release}};
  EXPECT_EQ(graphics.calls, expected);
  EXPECT_FALSE(session.poolOpen());
  // makeSessionNonce does not return 0, so 0 can stand for no session.
  EXPECT_EQ(session.sessionNonce(), 0u);
  EXPECT_FALSE(status().poolReady);
  EXPECT_EQ(status().poolEpoch, 0u);
  // Counters of the last pool stay for the summary.
  EXPECT_EQ(status().poolWidth, 1920u);
}

// ---- Small pieces -----------------------------------------------------------------------------

TEST(PresenterSessionNonce, IsTheXorOfItsInputsAndNeverZero) {
  // The first input is shifted up by 32 bits before the XOR, which gives 0x1000003005 here.
  EXPECT_EQ(makeSessionNonce(0x10, 0x5, 0x3000), (0x10ull << 32) ^ 0x5 ^ 0x3000);
  // Inputs that cancel out would give 0, which is replaced by 1. Here 0x10 shifted up by 32 meets
  // the same value; in the last case 0xFF and the shifted 7 each occur twice.
  EXPECT_EQ(makeSessionNonce(0x10, 0x10ull << 32, 0), 1u);
  EXPECT_EQ(makeSessionNonce(0, 0, 0), 1u);
  EXPECT_EQ(makeSessionNonce(7, 0xFF, 0xFF ^ (7ull << 32)), 1u);
}

TEST(PresenterTargetPair, SessionZeroClearsTheSequenceAndAFrameNeedsBothToMatch) {
  PresenterTarget target;
  EXPECT_EQ(target.load().sessionId, 0u);
  // With no target the sequence is the highest possible value.
  EXPECT_EQ(target.load().sequence, ~std::uint64_t{0});
  target.store(5, 10);
  // The session has to be equal and the sequence at least the stored one, so 10 is shown and 9 is
  // not.
  EXPECT_TRUE(PresenterTarget::shows(target.load(), 5, 10));
  EXPECT_FALSE(PresenterTarget::shows(target.load(), 5, 9));
  EXPECT_FALSE(PresenterTarget::shows(target.load(), 6, 10));
  target.store(0, 10);
  // The 10 is discarded along with the session.
  EXPECT_EQ(target.load().sequence, ~std::uint64_t{0});
  // This frame equals the cleared pair in both parts, so comparing alone would show it. Session 0
  // has to be ruled out separately.
  EXPECT_FALSE(PresenterTarget::shows(target.load(), 0, ~std::uint64_t{0}));
}

}  // namespace
}  // namespace media_poc
