/*
 * Plays a generated 16-bit stereo tone through the sound server on a thread of its own, at the
 * burst level while the shared schedule has a flash on. Starting fixes the time of frame 0; the
 * thread then opens the playback and repeats: fill one piece, write it, advance the frame counter.
 * A request to stop is seen only between pieces.
 */
#include "server_audio_role.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kestova/platform/audio_playback.hpp"
#include "kestova/platform/clock.hpp"
#include "pcm_records.hpp"

namespace kestova::host_stand_in {

namespace {

constexpr std::uint32_t kPieceFrames = 480;  // 10 ms per write

}  // namespace

ServerAudioRole::ServerAudioRole(RendererPcmOptions options, Schedule& schedule, std::FILE* out)
    : options_(std::move(options)), schedule_(schedule), out_(out) {}

ServerAudioRole::~ServerAudioRole() { stop(); }

void ServerAudioRole::start() {
  // Set before the thread exists, so run() can read it without a lock. Opening the playback
  // happens later and doesn't move frame 0.
  startNs_ = platform::nowNs();
  thread_ = std::thread([this] { run(); });
}

void ServerAudioRole::stop() {
  stopping_.store(true);
  // False when the role never started or was already joined, which lets the destructor follow an
  // explicit stop.
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ServerAudioRole::fill(const RendererPcmOptions& options, const Schedule& schedule,
                           std::int64_t startNs, std::uint64_t first, std::uint32_t count,
                           std::int16_t* samples) {
  const double tone = options.silence ? 0.0 : amplitudeOfDbfs(options.levelDbfs);
  // Silence mutes only the tone: a burst still sounds at its own level.
  const double burst = amplitudeOfDbfs(options.burstDbfs);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t frame = first + i;
    const bool flash = schedule.flashAt(pcmFrameTimeNs(startNs, frame));
    const double value = toneSample(options.toneHz, flash ? burst : tone, frame);
    // Beyond full scale the samples clip, as a renderer's S16 output would.
    const auto sample =
        static_cast<std::int16_t>(std::clamp(std::lround(value * 32767.0), -32768L, 32767L));
    samples[2 * i] = sample;
    samples[2 * i + 1] = sample;
  }
}

void ServerAudioRole::run() {
  platform::AudioPlaybackOptions playbackOptions;
  playbackOptions.applicationName = "talovin2-host-stand-in";
  playbackOptions.streamName = "final mix";
  std::string error;
  std::optional<platform::AudioPlayback> playback =
      platform::AudioPlayback::open(playbackOptions, &error);
  if (!playback) {
    std::fprintf(out_, "server-audio unavailable: %s\n", error.c_str());
    std::fflush(out_);
    return;
  }
  std::fprintf(out_, "server-audio playing\n");
  std::fflush(out_);
  // Two values per frame: 480 frames take 960.
  std::vector<std::int16_t> piece(std::size_t{kPieceFrames} * 2);
  std::uint64_t frame = 0;
  while (!stopping_.load()) {
    fill(options_, schedule_, startNs_, frame, kPieceFrames, piece.data());
    // Blocks until the server has taken the piece: the sink paces this loop.
    if (!playback->write(piece)) {
      std::fprintf(out_, "server-audio ended: %s\n", playback->error().c_str());
      std::fflush(out_);
      return;
    }
    frame += kPieceFrames;
  }
}

}  // namespace kestova::host_stand_in
