#pragma once
// The renderer PCM pipe source: the server end of the pipe into which the host application's
// renderer writes its final mix as PCM records. It serves one client at a time, takes every
// checked record, marks discontinuities, maps the renderer's timestamps onto the counter timeline,
// converts the samples to S16 and hands each record as one block to its audio block sink, which
// measures, records, writes and publishes it.
//
// Rules every user can rely on:
// - Threads. `start`, `stop` and the destructor belong to one owner thread. The server thread
//   started by `start` reads the pipe, runs the sink's per-block work and calls
//   `onClientDisconnected`; `errorText` and `snapshot` may be called from any thread.
// - The pipe name is taken when `start` returns and held until `stop`, across every client, so a
//   renderer that reconnects at once meets a busy or waiting server, never none, and no other
//   process can take the name in between. A second client while one is connected is refused busy.
// - A client that connects and leaves, with or without writing, is an ordinary connection: it is
//   counted, `onClientDisconnected` gets its number (1-based), and the next client is served.
// - A client may be silent between records for as long as it likes, but once a record has started
//   (its first magic byte arrived) the rest must arrive within 2 s. A client that stops inside a
//   record is dropped as a lost connection: it counts in `stalled_connections`, one line on
//   standard error names it, `onClientDisconnected` gets its number, and the next client (the
//   renderer reconnecting) is served.
// - Failures. `start` throws when the server cannot take the name (another server holds it:
//   "CreateNamedPipeW failed (HRESULT 0x800700E7)..."), so a run never goes on without audio it
//   believes it has. A failure later on (the pipe, the bounded buffer, the sink, the publisher)
//   ends the server thread, releases the name and stays readable as the error text; `stop` is
//   still needed to finalise the WAV file, and `start` may be called again.
// - `stop` ends every wait of the server thread at once (its stop event is the cancel descriptor
//   of every accept and read), joins it and finalises the WAV file. It is idempotent.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestova/input_adapter/audio_block_sink.hpp"
#include "kestova/input_adapter/audio_source.hpp"
#include "kestova/input_adapter/renderer_pcm_stream.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"

namespace poc {

class MeasurementRecorder;

class RendererPcmPipeSource final : public AudioSource {
 public:
  // The most bytes one read takes from the pipe.
  static constexpr std::size_t kReadBytes = 65536;

  // Checks the configuration and builds the sink (source name "renderer_pcm_pipe"). Throws
  // std::invalid_argument "invalid renderer audio pipe configuration" without a recorder, with a
  // frequency of 0 or below, or when the pipe name is not "\\.\pipe\" followed by a name, 10 to
  // 240 UTF-16 units in all, that a pipe can carry (no NUL, no unpaired surrogate). Throws
  // HResultError "CreateEvent(renderer audio pipe)" when an event cannot be created, and what the
  // sink's constructor throws. `pendingBound` is lowered only by tests, to reach the bounded-buffer
  // failure that real records cannot reach.
  RendererPcmPipeSource(const AudioConfiguration& configuration, MeasurementRecorder* recorder,
                        std::int64_t qpcFrequency,
                        std::size_t pendingBound = kRendererPcmPendingBound);
  // Stops the source (errors are swallowed).
  ~RendererPcmPipeSource() override;
  RendererPcmPipeSource(const RendererPcmPipeSource&) = delete;
  RendererPcmPipeSource& operator=(const RendererPcmPipeSource&) = delete;

  // Opens the WAV file, starts the server thread and returns once it holds the pipe name. Throws
  // std::runtime_error "renderer audio pipe already running" while running; the server thread's
  // failure (HResultError "CreateNamedPipeW ..." when the name is taken), "renderer audio pipe
  // server did not become ready" after 5 s, or the sink's WAV error. A failed start leaves the
  // source stopped with the WAV file finalised.
  void start() override;
  // Ends the server thread (waiting for a client or reading one), releases the pipe name and
  // finalises the WAV file. Throws std::system_error (resource deadlock) when called on the server
  // thread itself, from `onClientDisconnected` or the publish callback.
  void stop() override;
  // The server thread's last failure, empty when none.
  std::string errorText() const override;
  // The sink's statistics and error text.
  AudioSinkSnapshot snapshot() const override { return sink_.snapshot(); }

 private:
  void serve();
  void serveConnection(kestova::platform::PipeConnection& connection);
  void takeRecord(const RendererPcmRecord& record);

  std::string pipeName_;  // UTF-8
  ClientDisconnectedCallback onClientDisconnected_;
  std::int64_t qpcFrequency_;
  AudioBlockSink sink_;
  std::optional<kestova::platform::LocalEvent> stopEvent_;
  std::optional<kestova::platform::LocalEvent> readyEvent_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  // Written by the server thread before it clears `running_`; read by `start` after it saw the
  // flag clear.
  std::exception_ptr threadFailure_;

  // Owned by the server thread.
  RendererPcmStreamReader reader_;
  RendererPcmContinuity continuity_;
  RendererPcmTimeline timeline_;
  std::vector<std::byte> readBuffer_;
  std::vector<std::int16_t> samples_;
};

}  // namespace poc
