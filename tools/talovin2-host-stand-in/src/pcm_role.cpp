#include "pcm_role.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <system_error>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/stop_signal.hpp"

namespace kestova::host_stand_in {

namespace {

// A renderer holds about a second of its mix; a pipe that holds it up longer costs records.
constexpr std::int64_t kMaxLagNs = 1'000'000'000;
// How often to look for a server that is not there yet.
constexpr std::int64_t kAbsentRetryMs = 100;
// After a failure that is neither "absent" nor "busy" (access refused ...), try less often.
constexpr std::int64_t kOtherRetryMs = 1000;
// How long a busy pipe is waited for before the wait starts over (the stop event ends it early).
constexpr std::int64_t kBusyWaitMs = 1000;
// Before a connection is closed on purpose, how long the reader may take to read what it has.
constexpr std::int64_t kFlushMs = 2000;

}  // namespace

const char* RendererPcmRole::endName(End end) {
  switch (end) {
    case End::disconnectAfter:
      return "disconnect-after";
    case End::recordLimit:
      return "record-limit";
    case End::peerClosed:
      return "peer-closed";
    case End::writeFailed:
      return "write-failed";
    case End::stop:
      return "stop";
  }
  return "?";
}

RendererPcmRole::RendererPcmRole(RendererPcmOptions options, Schedule& schedule, std::FILE* out)
    : options_(std::move(options)), schedule_(schedule), out_(out) {}

RendererPcmRole::~RendererPcmRole() {
  stop();
  if (log_ != nullptr) {
    std::fclose(log_);
  }
}

bool RendererPcmRole::start(std::string& error) {
  if (!options_.logPath.empty()) {
    log_ = std::fopen(options_.logPath.c_str(), "w");
    if (log_ == nullptr) {
      error = "cannot write the PCM log " + options_.logPath;
      return false;
    }
  }
  std::uint32_t code = 0;
  stop_ = platform::LocalEvent::create(platform::EventReset::manual, false, &code);
  if (stop_) {
    finished_ = platform::LocalEvent::create(platform::EventReset::manual, false, &code);
  }
  if (!stop_ || !finished_) {
    error = "cannot create the renderer PCM role's events (code " + std::to_string(code) + ")";
    return false;
  }
  startNs_ = platform::nowNs();
  maker_.emplace(options_, schedule_, startNs_);
  thread_ = std::thread([this] { run(); });
  return true;
}

bool RendererPcmRole::stop(std::string* error) {
  if (stopped_) {
    return true;
  }
  stopped_ = true;
  if (!thread_.joinable()) {
    return true;  // never started: nothing to sum up
  }
  stop_->set();
  thread_.join();
  return writeSummary(error);
}

bool RendererPcmRole::finished() { return finished_ && finished_->test(); }

RendererPcmTotals RendererPcmRole::totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

bool RendererPcmRole::stopRequested() { return stop_->test(); }

bool RendererPcmRole::stopBefore(std::int64_t deadlineNs) {
  for (;;) {
    const std::int64_t now = platform::nowNs();
    if (now >= deadlineNs) {
      return stopRequested();
    }
    // Rounded up, so the wait never ends before the deadline.
    const std::int64_t ms = (deadlineNs - now + 999'999) / 1'000'000;
    const platform::EventWaitResult waited = stop_->wait(ms);
    // A wait that cannot be made would turn the schedule into a busy loop: end the role instead.
    if (waited.status != platform::EventWaitResult::Status::timeout) {
      return true;
    }
  }
}

void RendererPcmRole::logLine(const std::string& line) {
  if (log_ != nullptr) {
    std::fputs(line.c_str(), log_);
    std::fputc('\n', log_);
    std::fflush(log_);
  }
}

void RendererPcmRole::run() {
  // Stop signals belong to the main thread, which turns them into a stop of this role.
  platform::blockStopSignalsInThisThread();
  End end = End::stop;
  std::uint64_t connectionNumber = 0;
  while (!stopRequested()) {
    std::optional<platform::PipeConnection> connection = connect();
    if (!connection) {
      // Stopped while no server was connected: what fell due since is missed too.
      const std::uint64_t due = maker_->firstSlotEndingAfter(platform::nowNs());
      std::lock_guard lock(mutex_);
      totals_.recordsMissed += due > nextSlot_ ? due - nextSlot_ : 0;
      break;
    }
    const std::int64_t connectedNs = platform::nowNs();
    // Whatever fell due while nobody listened is gone; the next record is the next one due.
    const std::uint64_t firstSlot = std::max(nextSlot_, maker_->firstSlotEndingAfter(connectedNs));
    {
      std::lock_guard lock(mutex_);
      totals_.connections = ++connectionNumber;
      totals_.recordsMissed += firstSlot - nextSlot_;
    }
    nextSlot_ = firstSlot;
    logLine("connected=" + std::to_string(connectionNumber) +
            " at_ns=" + std::to_string(connectedNs));
    std::fprintf(out_, "pcm connected=%llu pipe=%s\n",
                 static_cast<unsigned long long>(connectionNumber), options_.pipeName.c_str());
    std::fflush(out_);

    const std::uint64_t before = totals().recordsWritten;
    end = serve(*connection, connectionNumber);
    connection->close();
    const std::uint64_t records = totals().recordsWritten - before;
    logLine("disconnected=" + std::to_string(connectionNumber) +
            " records=" + std::to_string(records) + " at_ns=" + std::to_string(platform::nowNs()) +
            " reason=" + endName(end));
    std::fprintf(out_, "pcm disconnected=%llu records=%llu reason=%s\n",
                 static_cast<unsigned long long>(connectionNumber),
                 static_cast<unsigned long long>(records), endName(end));
    std::fflush(out_);
    if (end == End::recordLimit || end == End::stop) {
      break;
    }
    if (options_.reconnectDelayNs > 0 &&
        stopBefore(platform::nowNs() + options_.reconnectDelayNs)) {
      break;
    }
  }
  if (end == End::recordLimit) {
    finished_->set();
  }
}

std::optional<platform::PipeConnection> RendererPcmRole::connect() {
  const int cancel = stop_->handle();
  // Each kind of trouble is told once per wait, not at every retry.
  std::uint32_t told = 0;
  while (!stopRequested()) {
    // The schedule may begin (its file may appear) while no server is there.
    schedule_.poll(platform::nowNs());
    std::uint32_t error = 0;
    std::optional<platform::PipeConnection> connection =
        platform::connectPipe(options_.pipeName, &error);
    if (connection) {
      return connection;
    }
    if (error != told) {
      told = error;
      if (error == platform::kErrorFileNotFound) {
        std::fprintf(out_, "pcm waiting for %s (no server yet)\n", options_.pipeName.c_str());
      } else if (error == platform::kErrorPipeBusy) {
        std::fprintf(out_, "pcm waiting for %s (busy)\n", options_.pipeName.c_str());
      } else {
        std::fprintf(out_, "pcm cannot connect to %s (code %u), trying again\n",
                     options_.pipeName.c_str(), error);
      }
      std::fflush(out_);
    }
    if (error == platform::kErrorPipeBusy) {
      const platform::PipeIoResult wait =
          platform::waitForPipe(options_.pipeName, kBusyWaitMs, cancel);
      if (wait.status == platform::PipeIoResult::Status::cancelled) {
        return std::nullopt;
      }
      // Free, or still busy after a while: try again at once. Gone: look again a little later.
      if (wait.status != platform::PipeIoResult::Status::failed) {
        continue;
      }
    }
    const std::int64_t retryMs =
        error == platform::kErrorFileNotFound || error == platform::kErrorPipeBusy
            ? kAbsentRetryMs
            : kOtherRetryMs;
    if (stopBefore(platform::nowNs() + retryMs * 1'000'000)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

RendererPcmRole::End RendererPcmRole::serve(platform::PipeConnection& connection,
                                            std::uint64_t connectionNumber) {
  const int cancel = stop_->handle();
  const std::uint32_t frames = maker_->framesPerRecord();
  std::uint64_t onConnection = 0;
  for (;;) {
    if (stopBefore(maker_->slotEndNs(nextSlot_))) {
      return End::stop;
    }
    const std::int64_t now = platform::nowNs();
    schedule_.poll(now);
    // Held up too long: skip to the newest record that is due, and say what was lost.
    std::uint32_t lateFrames = 0;
    if (now - maker_->slotEndNs(nextSlot_) > kMaxLagNs) {
      const std::uint64_t newest = maker_->firstSlotEndingAfter(now) - 1;
      const std::uint64_t lost = (newest - nextSlot_) * frames;
      lateFrames = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(lost, std::numeric_limits<std::uint32_t>::max()));
      nextSlot_ = newest;
    }
    const std::uint64_t number = totals().recordsWritten + 1;
    const PcmRecord record = maker_->make(number, nextSlot_, lateFrames);

    const std::span<const std::byte> bytes(record.bytes);
    const std::size_t piece = options_.writeSize == 0 ? bytes.size() : options_.writeSize;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const platform::PipeIoResult result =
          connection.write(bytes.subspan(at, std::min(piece, bytes.size() - at)), cancel);
      switch (result.status) {
        case platform::PipeIoResult::Status::ok:
          break;
        case platform::PipeIoResult::Status::cancelled:
          return End::stop;
        case platform::PipeIoResult::Status::ended:
          return End::peerClosed;
        default:
          std::fprintf(out_, "pcm write to %s failed (code %u)\n", options_.pipeName.c_str(),
                       result.error);
          std::fflush(out_);
          return End::writeFailed;
      }
    }
    const std::int64_t writtenNs = platform::nowNs();
    ++nextSlot_;
    ++onConnection;
    bool limitReached = false;
    {
      std::lock_guard lock(mutex_);
      ++totals_.recordsWritten;
      totals_.producerDroppedFrames += record.header.producerDroppedFrames;
      totals_.lateDroppedFrames += lateFrames;
      totals_.garbageBytes += record.garbage;
      totals_.corruptHeaders += record.corrupt ? 1 : 0;
      totals_.burstRecords += record.burst ? 1 : 0;
      totals_.bytesWritten += record.bytes.size();
      totals_.lastWrittenNs = writtenNs;
      limitReached = options_.recordLimit && totals_.recordsWritten >= *options_.recordLimit;
      totals_.reachedRecordLimit = limitReached;
    }
    std::string line = "record=" + std::to_string(number) +
                       " connection=" + std::to_string(connectionNumber) +
                       " sequence=" + std::to_string(record.header.sequence) +
                       " position=" + std::to_string(record.header.samplePosition) +
                       " frames=" + std::to_string(frames) +
                       " timestamp_ns=" + std::to_string(record.header.timestampNs) +
                       " written_ns=" + std::to_string(writtenNs);
    if (record.header.producerDroppedFrames != 0) {
      line += " dropped=" + std::to_string(record.header.producerDroppedFrames);
    }
    if (record.garbage != 0) {
      line += " garbage=" + std::to_string(record.garbage);
    }
    if (record.corrupt) {
      line += std::string(" corrupt=") + corruptFieldName(*record.corrupt);
    }
    if (record.burst) {
      line += " burst=1";
    }
    logLine(line);

    const bool disconnect = options_.disconnectAfter != 0 &&
                            onConnection >= options_.disconnectAfter;
    if (limitReached || disconnect) {
      // A reader gets every record before the end of the connection, however slowly it reads.
      if (connection.flush(kFlushMs, cancel).status ==
          platform::PipeIoResult::Status::cancelled) {
        return End::stop;
      }
      return limitReached ? End::recordLimit : End::disconnectAfter;
    }
  }
}

bool RendererPcmRole::writeSummary(std::string* error) const {
  if (options_.summaryPath.empty()) {
    return true;
  }
  const RendererPcmTotals t = totals();
  // Written beside the target and renamed over it, so a reader never sees half a summary.
  const std::string temporary = options_.summaryPath + ".partial";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << "records_written=" << t.recordsWritten << "\n"
         << "connections=" << t.connections << "\n"
         << "records_missed=" << t.recordsMissed << "\n"
         << "producer_dropped_frames=" << t.producerDroppedFrames << "\n"
         << "late_dropped_frames=" << t.lateDroppedFrames << "\n"
         << "garbage_bytes=" << t.garbageBytes << "\n"
         << "corrupt_headers=" << t.corruptHeaders << "\n"
         << "burst_records=" << t.burstRecords << "\n"
         << "bytes_written=" << t.bytesWritten << "\n"
         << "ended_by=" << (t.reachedRecordLimit ? "records" : "stop") << "\n";
    file.flush();
    if (!file) {
      if (error != nullptr) {
        *error = "cannot write the PCM summary " + options_.summaryPath;
      }
      return false;
    }
  }
  std::error_code code;
  std::filesystem::rename(temporary, options_.summaryPath, code);
  if (code) {
    std::filesystem::remove(temporary, code);
    if (error != nullptr) {
      *error = "cannot write the PCM summary " + options_.summaryPath;
    }
    return false;
  }
  return true;
}

}  // namespace kestova::host_stand_in
