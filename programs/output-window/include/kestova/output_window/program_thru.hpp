#pragma once
// The Program Thru shared mode: the window shows the Input Adapter's pictures, which arrive as
// shared textures through the presenter, while the route carries only references to them, the
// formats, the signal state and the audio.
//
// The route's packets are handled by `handleProgramThruPacket`, a function of the run's status and
// one packet that acts only through `ProgramThruSinks`; the run (`runProgramThruShared`, in
// sink_app.hpp) wires the sinks to the presenter and the audio player. Tests and fuzzers drive the
// handling without sockets, windows or sound.
//
// Invariants the handling keeps:
// - Generations follow each other one by one: the first accepted signal state has generation 1,
//   every later one the previous + 1, and only after both formats of that generation arrived.
// - The presenter is re-targeted once per generation: every accepted signal state clears the
//   target (black), and the first accepted reference of an "active" generation hands its session
//   id and sequence to the presenter.
// - The first packet that ends the run sets exitReason once; nothing is handled after it.

#include <cstdint>
#include <string>
#include <string_view>

#include "kestova/media/packet.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/output_window/options.hpp"
#include "kestova/output_window/program_shared_presenter.hpp"
#include "kestova/output_window/program_thru_audio.hpp"

namespace media_poc {

// What the route delivered in one run, owned by the mode's thread.
struct ProgramThruStatus {
  std::uint64_t receivedVideoFrameReferences = 0;
  std::uint64_t videoReferencePayloadBytes = 0;  // payload bytes of refused references
  std::uint64_t rawVideoPackets = 0;
  std::uint64_t rawVideoPayloadBytes = 0;
  std::uint64_t receivedAudioBlocks = 0;
  std::uint64_t videoSequenceGapCount = 0;
  std::uint64_t audioSequenceGapCount = 0;
  std::uint64_t generationTransitions = 0;
  std::uint64_t activeTransitions = 0;
  std::uint64_t noInputTransitions = 0;  // "no_input" or "black_silence"
  std::uint64_t lastVideoSequence = 0;
  std::uint64_t lastAudioSequence = 0;
  std::uint64_t lastVideoPtsNanoseconds = 0;
  std::uint64_t lastAudioPtsNanoseconds = 0;
  std::uint32_t generation = 0;
  std::uint32_t videoGeneration = 0;
  std::uint32_t audioGeneration = 0;
  std::uint32_t videoWidth = 0;
  std::uint32_t videoHeight = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 1;
  std::uint64_t activeSessionId = 0;  // of the current "active" state, else 0
  bool haveVideoSequence = false;
  bool haveAudioSequence = false;
  bool videoFormatReceived = false;
  bool audioFormatReceived = false;
  std::string signalState = "waiting";
  std::string connectionState = "connecting";
  std::string exitReason = "running";
  std::string error;
};

// What the packet handling drives. The run forwards these to the audio player and the presenter.
class ProgramThruSinks {
 public:
  virtual ~ProgramThruSinks() = default;
  virtual bool setAudioCaps(std::uint32_t sampleRate, std::uint32_t channels,
                            const std::string& sampleFormat, std::uint32_t framesPerBlock,
                            std::string& error) = 0;
  virtual bool flushAudioGeneration(std::uint32_t generation, std::string& error) = 0;
  virtual bool pushAudioBlock(kestova::media::MediaPacket&& block, std::string& error) = 0;
  virtual void endAudioStream() = 0;
  virtual void submitReference(std::uint64_t sharedSessionId, std::uint64_t sequence) = 0;
};

// Handles one packet that was read whole. True to read on; false when the packet ended the run
// (status.exitReason and status.error then tell why).
bool handleProgramThruPacket(ProgramThruStatus& status, kestova::media::MediaPacket&& packet,
                             ProgramThruSinks& sinks);

// True when `text` is 1 to 20 ASCII digits (nothing else: no sign, blank or line end) whose value
// fits in 64 bits and is not 0.
bool parseSharedSessionId(std::string_view text, std::uint64_t& value);

// How a finished run is judged.
struct ProgramThruVerdict {
  bool ok = false;               // no raw video, no refused reference bytes, no sequence gap
  bool cleanNoInput = false;     // ended at eof in "no_input" without ever having media
  std::uint64_t eligible = 0;    // presenter frames neither stale nor released while inactive
  bool presentedEnough = false;  // no link or device error, and 99 % of the eligible presented
  bool completed = false;        // frames presented, references and audio received, ended at eof
  int exitCode = 3;              // 0 when ok, presentedEnough and (completed or cleanNoInput)
};

ProgramThruVerdict judgeProgramThruRun(const ProgramThruStatus& status,
                                       const PresenterStatus& presenter,
                                       const AudioPlaybackStats& audio);

// The summary document: one member a line in a fixed order, nested objects on one line, every
// text through the shared escaper (valid JSON whatever bytes the route or GStreamer gave). Ends
// with a line feed.
std::string writeProgramThruSummaryJson(const ProgramThruConfig& config,
                                        const ProgramThruStatus& status,
                                        const PresenterStatus& presenter,
                                        const AudioPlaybackStats& audio);

inline constexpr std::int64_t kProgramThruConnectDeadlineNs = 10'000'000'000;
inline constexpr std::int32_t kProgramThruConnectAttemptMs = 100;
inline constexpr std::int64_t kProgramThruConnectPauseMs = 20;

// A connected socket to 127.0.0.1 at endpointPort(endpoint), or an invalid one once the deadline
// (10 s) has passed. The first attempt always runs; each lasts up to 100 ms, with 20 ms between.
kestova::media::Socket connectWithDeadline(const ProgramThruConfig& config);

}  // namespace media_poc
