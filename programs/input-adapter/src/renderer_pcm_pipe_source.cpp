#include "kestova/input_adapter/renderer_pcm_pipe_source.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "exception_text.hpp"
#include "kestova/common/hresult.hpp"
#include "kestova/common/text.hpp"
#include "kestova/common/time.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "thread_join.hpp"

namespace poc {

namespace platform = kestova::platform;

namespace {

constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
constexpr std::size_t kMinNameUnits = 10;
constexpr std::size_t kMaxNameUnits = 240;
constexpr std::int64_t kReadyTimeoutMs = 5000;
constexpr char kInvalidConfiguration[] = "invalid renderer audio pipe configuration";
constexpr char kNotReady[] = "renderer audio pipe server did not become ready";

// The pipe name as the local pipe layer takes it, or nothing when it cannot be a pipe name.
std::optional<std::string> pipeNameOf(const std::u16string& name) {
  if (name.size() < kMinNameUnits || name.size() > kMaxNameUnits || !name.starts_with(kPrefix) ||
      name.find(u'\0') != std::u16string::npos) {
    return std::nullopt;
  }
  try {
    return toUtf8(name);
  } catch (const HResultError&) {
    return std::nullopt;  // an unpaired surrogate: no pipe can have that name
  }
}

MeasurementRecorder* checkedRecorder(const AudioConfiguration& configuration,
                                     MeasurementRecorder* recorder, std::int64_t qpcFrequency) {
  if (recorder == nullptr || qpcFrequency <= 0 || !pipeNameOf(configuration.pipeName)) {
    throw std::invalid_argument(kInvalidConfiguration);
  }
  return recorder;
}

platform::LocalEvent createEvent() {
  std::uint32_t error = 0;
  std::optional<platform::LocalEvent> event =
      platform::LocalEvent::create(platform::EventReset::manual, false, &error);
  if (!event) {
    throwLastError(false, "CreateEvent(renderer audio pipe)", error);
  }
  return std::move(*event);
}

}  // namespace

RendererPcmPipeSource::RendererPcmPipeSource(const AudioConfiguration& configuration,
                                             MeasurementRecorder* recorder,
                                             std::int64_t qpcFrequency, std::size_t pendingBound)
    : onClientDisconnected_(configuration.onClientDisconnected),
      qpcFrequency_(qpcFrequency),
      sink_(configuration, checkedRecorder(configuration, recorder, qpcFrequency), qpcFrequency,
            kRendererPcmPipeSourceName),
      reader_(pendingBound) {
  pipeName_ = *pipeNameOf(configuration.pipeName);
  stopEvent_ = createEvent();
  readyEvent_ = createEvent();
  readBuffer_.resize(kReadBytes);
  samples_.reserve(std::size_t{kRendererPcmMaxFrames} * 2);
}

RendererPcmPipeSource::~RendererPcmPipeSource() {
  try {
    stop();
  } catch (...) {
    // A destructor cannot report; the owner that cares calls stop() itself.
  }
}

void RendererPcmPipeSource::start() {
  if (running_.exchange(true)) {
    throw std::runtime_error("renderer audio pipe already running");
  }
  try {
    // A thread that ended by a failure is still joinable; a new one cannot take its place.
    joinWorker(thread_);
    threadFailure_ = nullptr;
    stopEvent_->reset();
    readyEvent_->reset();
    sink_.openWav();
    thread_ = std::thread([this] { serve(); });
    const platform::EventWaitResult ready = readyEvent_->wait(kReadyTimeoutMs);
    if (!ready.signalled()) {
      throw std::runtime_error(kNotReady);
    }
    // The thread signals ready also when it fails, so that this wait ends; a server that could
    // not take the name must fail the start, not leave a run without the audio it expects.
    if (!running_.load()) {
      if (threadFailure_) {
        std::rethrow_exception(threadFailure_);
      }
      throw std::runtime_error(kNotReady);
    }
  } catch (...) {
    running_.store(false);
    stopEvent_->set();
    joinWorker(thread_);
    sink_.finaliseWav();
    throw;
  }
}

void RendererPcmPipeSource::stop() {
  running_.store(false);
  if (stopEvent_) {
    stopEvent_->set();
  }
  // Also after the thread ended by itself: it must be joined before another start.
  joinWorker(thread_);
  sink_.finaliseWav();
}

std::string RendererPcmPipeSource::errorText() const { return sink_.sourceError(); }

void RendererPcmPipeSource::serve() {
  // Stop signals belong to the main thread; here they would only interrupt the waits. (There is
  // no multimedia class scheduler to register with on this platform.)
  platform::blockStopSignalsInThisThread();
  try {
    // The name is held from here until the thread ends, across every client.
    std::uint32_t error = 0;
    std::optional<platform::PipeServer> server = platform::PipeServer::create(pipeName_, &error);
    if (!server) {
      throwLastError(false, "CreateNamedPipeW", error);
    }
    readyEvent_->set();
    while (running_.load()) {
      platform::PipeAcceptResult accepted = server->accept(stopEvent_->handle());
      if (accepted.status == platform::PipeAcceptResult::Status::cancelled) {
        break;  // only stop (or a failing start) sets the stop event
      }
      if (!accepted.connected()) {
        throwLastError(false, "ConnectNamedPipe", accepted.error);
      }
      if (!running_.load()) {
        break;
      }
      serveConnection(accepted.connection);
    }
  } catch (...) {
    // A failure while stopping is the stop's own doing, not an error of the run.
    if (running_.load()) {
      sink_.setError(exceptionText(std::current_exception(), "renderer audio pipe server failed"));
    }
    threadFailure_ = std::current_exception();
    running_.store(false);
    readyEvent_->set();
  }
}

void RendererPcmPipeSource::serveConnection(platform::PipeConnection& connection) {
  const std::uint64_t number = sink_.countConnection();
  // Sequence and position continue only within one connection; the first block of a
  // reconnection is a discontinuity whatever its counters say.
  continuity_.startConnection(number > 1);
  timeline_.reset();
  reader_.clear();
  // While a record has started, when the rest of it must have arrived.
  bool recordStarted = false;
  std::int64_t recordDeadlineNs = 0;
  while (running_.load()) {
    std::int64_t timeoutMs = -1;
    if (recordStarted) {
      // Rounded up, so the wait never ends before the deadline.
      timeoutMs =
          std::max<std::int64_t>(0, (recordDeadlineNs - platform::nowNs() + 999'999) / 1'000'000);
    }
    const platform::PipeIoResult result =
        connection.read(readBuffer_, stopEvent_->handle(), timeoutMs);
    const std::int64_t readNs = platform::nowNs();
    if (result.status == platform::PipeIoResult::Status::ended ||
        result.status == platform::PipeIoResult::Status::cancelled) {
      break;  // the client left, or stop
    }
    if (result.status == platform::PipeIoResult::Status::timeout) {
      if (!recordStarted || readNs < recordDeadlineNs) {
        continue;  // (only a wait with a deadline can time out)
      }
      // Stopped inside a record: a lost connection, so that the next client (the renderer
      // reconnecting) is not locked out.
      sink_.countStalledConnection();
      std::cerr << "renderer audio pipe: client " << number
                << " stopped inside a record for 2 s; dropped as a lost connection\n"
                << std::flush;
      break;
    }
    if (!result.ok()) {
      throwLastError(false, "ReadFile(renderer audio pipe)", result.error);
    }
    reader_.append(std::span<const std::byte>(readBuffer_.data(), result.bytes));
    bool tookRecord = false;
    while (std::optional<RendererPcmRecord> record = reader_.next()) {
      takeRecord(*record);
      tookRecord = true;
    }
    if (reader_.exceedsBound()) {
      throw std::runtime_error("renderer audio pipe parser exceeded bounded buffer");
    }
    // A record that begins in this read has until two seconds after it; one still waiting for
    // its rest keeps the deadline it had.
    const bool started = reader_.insideRecord();
    if (started && (tookRecord || !recordStarted)) {
      recordDeadlineNs = readNs + kRendererPcmStartedRecordBoundNs;
    }
    recordStarted = started;
  }
  if (running_.load() && onClientDisconnected_) {
    onClientDisconnected_(number);
  }
  connection.close();
  reader_.clear();
}

void RendererPcmPipeSource::takeRecord(const RendererPcmRecord& record) {
  const RendererPcmFrameHeader& header = record.header;
  const bool discontinuous = continuity_.observe(header);
  const std::int64_t time = timeline_.blockTime(header, readQpc100ns(qpcFrequency_));
  sink_.countPacket(header.producerDroppedFrames);
  convertRendererPcmPayload(record.payload, samples_);
  sink_.consumeBlock(samples_, header.frameCount, discontinuous ? kAudioBlockDiscontinuity : 0,
                     time);
}

}  // namespace poc
