#pragma once
// The renderer PCM role: the host application's renderer writing its final mix into the renderer
// pipe as PCM records (pcm_records.hpp), as a client of the pipe, on a thread of its own.
//
// - Records go out on an absolute schedule, each when its last frame is due, so the rate never
//   drifts; a late wake-up writes the records that are due back to back. A pipe that holds the
//   writer up for more than a second costs the records in between: the next record says so in
//   producerDroppedFrames, as a renderer that cannot wait for its pipe would.
// - With no server yet, or a busy one, the role keeps trying (it waits for a busy pipe to become
//   free); records that fall due meanwhile are not written. When a connection ends (the server
//   went, a write failed, or --disconnect-after), it connects again.
// - `stop` ends the role from another thread at any point, also in the middle of a write or a
//   wait for the server; the role's own end (--records) is signalled on `finishedHandle`.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"
#include "options.hpp"
#include "pcm_records.hpp"
#include "schedule.hpp"

namespace kestova::host_stand_in {

// What the role did, for its summary file and for tests.
struct RendererPcmTotals {
  std::uint64_t recordsWritten = 0;  // whole records
  std::uint64_t connections = 0;
  std::uint64_t recordsMissed = 0;  // fell due while no server was connected
  std::uint64_t producerDroppedFrames = 0;  // sum of producerDroppedFrames written
  std::uint64_t lateDroppedFrames = 0;      // of which the pipe's hold-ups cost
  std::uint64_t garbageBytes = 0;
  std::uint64_t corruptHeaders = 0;
  std::uint64_t burstRecords = 0;
  std::uint64_t bytesWritten = 0;  // of whole records, garbage included
  std::int64_t lastWrittenNs = 0;  // when the last whole record went out (monotonic)
  bool reachedRecordLimit = false;
};

class RendererPcmRole {
 public:
  // `out` receives the "pcm ..." lines; `schedule` (the bursts) must outlive the role.
  RendererPcmRole(RendererPcmOptions options, Schedule& schedule, std::FILE* out);
  ~RendererPcmRole();  // stops
  RendererPcmRole(const RendererPcmRole&) = delete;
  RendererPcmRole& operator=(const RendererPcmRole&) = delete;

  // Opens the log and starts the thread; the renderer's clock starts now. False with `error`
  // set when it cannot.
  bool start(std::string& error);

  // Ends the role and joins its thread, then writes the summary file. Calling it again does
  // nothing. False with `error` set when the summary cannot be written.
  bool stop(std::string* error = nullptr);

  // Readable once the role has ended by itself (its record limit is written).
  int finishedHandle() const { return finished_ ? finished_->handle() : -1; }
  bool finished();

  RendererPcmTotals totals() const;
  // The monotonic time the renderer's clock started (valid after start).
  std::int64_t clockStartNs() const { return startNs_; }

 private:
  enum class End { disconnectAfter, recordLimit, peerClosed, writeFailed, stop };
  static const char* endName(End end);

  void run();
  std::optional<platform::PipeConnection> connect();
  End serve(platform::PipeConnection& connection, std::uint64_t connectionNumber);
  // Waits on the stop event until `deadlineNs`; true when stop was asked for.
  bool stopBefore(std::int64_t deadlineNs);
  bool stopRequested();
  bool writeSummary(std::string* error) const;
  void logLine(const std::string& line);

  RendererPcmOptions options_;
  Schedule& schedule_;
  std::FILE* out_;
  std::FILE* log_ = nullptr;
  std::optional<platform::LocalEvent> stop_;
  std::optional<platform::LocalEvent> finished_;
  std::int64_t startNs_ = 0;
  std::optional<PcmRecordMaker> maker_;
  std::thread thread_;
  bool stopped_ = false;

  // The thread's place on the renderer's clock.
  std::uint64_t nextSlot_ = 0;

  mutable std::mutex mutex_;
  RendererPcmTotals totals_;  // guarded by mutex_
};

}  // namespace kestova::host_stand_in
