#pragma once
// The audio player of the Program Thru mode: one small live GStreamer pipeline
// (appsrc -> leaky queue -> audioconvert -> audioresample -> audio sink) that plays the route's
// audio blocks on their own, without the shared clock and preroll of the standard mode.
//
// Rules every user can rely on:
// - The player is the single owner of its pipeline, appsrc and bus; `stopAudioPipeline` (also run
//   by the destructor) releases them and may be called any number of times.
// - Every operation runs on the caller's thread; GStreamer's own threads only play. The mutex
//   guards the statistics and the generation state, so `audioPlaybackSnapshot` is a consistent
//   copy.
// - Each generation starts its own timeline: a new generation flushes the pipeline (resetting its
//   running time) and the first block after it becomes running time 0. Buffers carry the route
//   sample's identity: PTS = running time, offset = route sequence, offset-end = generation.
// - Operations that fail return false with a text and never throw; a failed start leaves nothing
//   running.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kestova/media/packet.hpp"

namespace media_poc {

struct AudioPlaybackStats {
  std::uint64_t pushedBlocks = 0;
  std::uint64_t pushedBytes = 0;
  std::uint64_t firstSourcePtsNanoseconds = 0;
  std::uint64_t lastSourcePtsNanoseconds = 0;
  std::uint64_t lastLocalEndNanoseconds = 0;
  std::uint64_t generationChanges = 0;
  std::uint64_t appsrcFailures = 0;
  bool reachedPlaying = false;
};

// The launch text of the player's pipeline for the "wasapi" (real device) or fake output.
std::string programThruAudioLaunch(bool useWasapi);

class ProgramThruAudioPlayer {
 public:
  explicit ProgramThruAudioPlayer(bool useWasapi);
  ~ProgramThruAudioPlayer();  // stopAudioPipeline
  ProgramThruAudioPlayer(const ProgramThruAudioPlayer&) = delete;
  ProgramThruAudioPlayer& operator=(const ProgramThruAudioPlayer&) = delete;

  // Builds the pipeline and asks for PLAYING; true at once when already started.
  bool startAudioPipeline(std::string& error);
  // Caps of the appsrc: S16LE, interleaved, 48000 Hz, 2 channels; anything else is refused.
  bool setAudioCaps(std::uint32_t sampleRate, std::uint32_t channels,
                    const std::string& sampleFormat, std::uint32_t framesPerBlock,
                    std::string& error);
  // Makes `generation` (at least 1) the one in force; a change flushes the pipeline. The same
  // generation again changes nothing.
  bool flushAudioGeneration(std::uint32_t generation, std::string& error);
  // Pushes one audioBlock packet; its payload is released whatever the outcome.
  bool pushAudioBlock(kestova::media::MediaPacket&& block, std::string& error);
  // Takes every pending bus message without waiting. False on a pipeline error (with its text)
  // or when the player is not started.
  bool pollAudioBus(std::string& error);
  // End of stream into the appsrc; later pushes fail.
  void endAudioStream();
  void stopAudioPipeline();
  AudioPlaybackStats audioPlaybackSnapshot() const;

  bool started() const { return started_; }

 private:
  struct Pipeline;

  const bool useWasapi_;
  std::unique_ptr<Pipeline> pipeline_;
  bool started_ = false;

  mutable std::mutex mutex_;
  AudioPlaybackStats stats_;
  bool capsSet_ = false;
  std::uint32_t framesPerBlock_ = 0;
  std::uint64_t generation_ = 0;  // 0: none yet
  bool baseSet_ = false;
  std::uint64_t basePtsNs_ = 0;
};

}  // namespace media_poc
