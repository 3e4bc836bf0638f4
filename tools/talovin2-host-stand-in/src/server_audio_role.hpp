#pragma once
// The sound-server role: the host application playing its tone and flash bursts through the
// sound server (its own sink input), as the application itself does, so that a capture of the
// process's audio hears the same tone and bursts that the renderer PCM role writes into its pipe.
//
// - The tone, its level, the burst level and --silence are the renderer audio's options; a burst
//   sounds while the schedule's flash is on, both counted from the same moment.
// - Frame n is played (taken by the sink) at about start + n / 48000 s: the playback paces the
//   writer and holds only a short buffer ahead of the sink.
// - Without a sound server the role stays silent and says so once; a server lost mid-run ends
//   the playing, not the program.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "options.hpp"
#include "schedule.hpp"

namespace kestova::host_stand_in {

class ServerAudioRole {
 public:
  // `schedule` must outlive the role; `out` receives the "server-audio ..." lines.
  ServerAudioRole(RendererPcmOptions options, Schedule& schedule, std::FILE* out);
  ~ServerAudioRole();  // stops
  ServerAudioRole(const ServerAudioRole&) = delete;
  ServerAudioRole& operator=(const ServerAudioRole&) = delete;

  // Starts the playing thread; the role's clock starts now.
  void start();
  // Ends the playing and joins the thread. Calling it again does nothing.
  void stop();

  // The samples of frames [first, first + count) as the role plays them (interleaved stereo).
  static void fill(const RendererPcmOptions& options, const Schedule& schedule,
                   std::int64_t startNs, std::uint64_t first, std::uint32_t count,
                   std::int16_t* samples);

 private:
  void run();

  RendererPcmOptions options_;
  Schedule& schedule_;
  std::FILE* out_;
  std::int64_t startNs_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kestova::host_stand_in
