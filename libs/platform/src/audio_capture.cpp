#include "kestova/platform/audio_capture.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/stop_signal.hpp"

namespace kestova::platform {

namespace {

constexpr std::int64_t kPacket100ns = 100'000;  // 10 ms
constexpr std::int64_t kMixDelay100ns = kLoopbackMixDelayMs * 10'000;
constexpr std::uint32_t kBytesPerFrame = kLoopbackChannels * 2;
// Samples of a stream follow each other without a gap, whatever the jitter of their delivery. A
// delivery more than kGapFrames later than that is a pause of the stream (corked, or its player
// ran dry); one more than kEarlyFrames earlier shows that the stream was placed too late.
constexpr std::int64_t kGapFrames = 4800;    // 100 ms
constexpr std::int64_t kEarlyFrames = 1440;  // 30 ms
// A stream never holds more than this; older samples could never be mixed anyway.
constexpr std::int64_t kMaxStreamFrames = 2 * kLoopbackSampleRate;
// Packets handed out per wake-up, and the server's delivery size per stream: both well inside
// the mixing delay, both large enough that waking up costs little.
constexpr std::int64_t kDeliveryBatch = 3;
constexpr std::uint32_t kFragmentFrames = 960;  // 20 ms
// The deepest parent chain followed; real trees are far shallower, and a corrupt chain must end.
constexpr int kMaxTreeDepth = 4096;

std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) {
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: the fields resume after the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  long parent = -1;
  if (!(fields >> state >> parent) || parent < 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(parent);
}

std::optional<pid_t> processIdOf(const pa_proplist* properties) {
  const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) {
    return std::nullopt;
  }
  const std::string_view view(text);
  long value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size() || value <= 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// Frames on the module's timeline (0 = the first frame of packet 0) for a clock time.
std::int64_t frameAt(std::int64_t time100ns, std::int64_t origin100ns) {
  const std::int64_t delta = time100ns - origin100ns;
  // 48000 frames per 10,000,000 units: 6 frames per 1250 units, rounded to the nearest frame.
  const std::int64_t scaled = delta * 6;
  return scaled >= 0 ? (scaled + 625) / 1250 : -((-scaled + 625) / 1250);
}

}  // namespace

bool processIsInTree(pid_t pid, pid_t ancestor) {
  if (pid <= 0 || ancestor <= 0) {
    return false;
  }
  for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
    if (pid == ancestor) {
      return true;
    }
    if (pid <= 1) {
      return false;
    }
    const std::optional<pid_t> parent = parentOf(pid);
    if (!parent || *parent == pid) {
      return false;
    }
    pid = *parent;
  }
  return false;
}

// What the owner and the module's thread share. Everything below `mutex` is guarded by it.
struct ProcessLoopbackCapture::State {
  explicit State(pid_t targetPid) : target(targetPid) {}
  ~State() {
    if (mainloop != nullptr) {
      pa_mainloop_free(mainloop);
    }
  }

  const pid_t target;
  pa_mainloop* mainloop = nullptr;  // created by the owner, run and emptied by the thread

  mutable std::mutex mutex;
  LoopbackActivationHandler completed;
  bool quit = false;
  bool activated = false;
  bool started = false;
  std::uint64_t generation = 0;  // one per start, so the thread sees every restart
  std::int64_t origin100ns = 0;  // t0 of the current start
  std::uint32_t lostError = 0;
  LocalEvent* ready = nullptr;
  std::thread thread;
  std::deque<LoopbackPacket> queue;
  bool droppedFromQueue = false;
  std::size_t streams = 0;

  void signalReadyLocked() {
    if (ready != nullptr) {
      ready->set();
    }
  }
};

namespace {

using State = ProcessLoopbackCapture::State;

class Worker;

struct Stream {
  Worker* worker = nullptr;
  std::uint32_t sinkInput = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  std::vector<std::int16_t> samples;  // interleaved; the first `consumed` values are used up
  std::size_t consumed = 0;
  bool anchored = false;
  bool estimated = false;      // placed without the server's timing report
  std::int64_t headFrame = 0;  // timeline frame of samples[consumed]

  std::int64_t frames() const {
    return static_cast<std::int64_t>((samples.size() - consumed) / kLoopbackChannels);
  }
  void dropFrames(std::int64_t count) {
    consumed += static_cast<std::size_t>(count) * kLoopbackChannels;
    headFrame += count;
    if (consumed == samples.size()) {
      samples.clear();
      consumed = 0;
    } else if (consumed > samples.size() / 2) {
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(consumed));
      consumed = 0;
    }
  }
  void clear() {
    samples.clear();
    consumed = 0;
    anchored = false;
  }
};

// The module's thread: the only user of the libpulse objects.
class Worker {
 public:
  explicit Worker(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void run() {
    blockStopSignalsInThisThread();
    connect();
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->quit) {
          break;
        }
        if (state_->started != running_ || state_->generation != generation_) {
          running_ = state_->started;
          generation_ = state_->generation;
          origin_ = state_->origin100ns;
          nextPacket_ = 0;
          for (auto& [index, stream] : streams_) {
            stream->clear();
          }
        }
      }
      completeIfDue();
      std::int64_t timeoutUs = -1;
      if (running_ && !lost_) {
        // Packets go out in small batches: each wake-up of this thread and of the reader costs
        // more than mixing a packet.
        const std::int64_t due =
            origin_ + (nextPacket_ + kDeliveryBatch) * kPacket100ns + kMixDelay100ns;
        timeoutUs = std::max<std::int64_t>(0, (due - nowQpc100ns() + 9) / 10);
      }
      if (pa_mainloop_prepare(state_->mainloop, static_cast<int>(timeoutUs)) < 0) {
        break;  // only pa_mainloop_quit ends the loop this way, and nothing calls it
      }
      {
        // Preparing empties the wake-up pipe: a request that came between the look above and
        // here would be lost, so it is raised again for the poll below.
        std::lock_guard lock(state_->mutex);
        if (state_->quit || state_->started != running_ || state_->generation != generation_) {
          pa_mainloop_wakeup(state_->mainloop);
        }
      }
      if (pa_mainloop_poll(state_->mainloop) < 0 || pa_mainloop_dispatch(state_->mainloop) < 0) {
        // Only pa_mainloop_quit ends the loop this way, and nothing calls it; end cleanly.
        break;
      }
      if (running_ && !lost_) {
        emitDuePackets();
      }
      completeIfDue();
    }
    disconnect();
  }

 private:
  // Activation ---------------------------------------------------------------------------

  void connect() {
    context_ = pa_context_new(pa_mainloop_get_api(state_->mainloop), "kestova process loopback");
    if (context_ == nullptr) {
      finishActivation(kErrorNotEnoughMemory);
      return;
    }
    pa_context_set_state_callback(context_, &Worker::onContextState, this);
    pa_context_set_subscribe_callback(context_, &Worker::onSubscription, this);
    // A missing server is a failure of this capture, never a reason to start one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      finishActivation(kErrorGenFailure);
    }
  }

  void disconnect() {
    for (auto& [index, stream] : streams_) {
      releaseStream(*stream);
    }
    streams_.clear();
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    // Run what the disconnect queued (deferred frees), so nothing stays behind in the loop.
    pa_mainloop_iterate(state_->mainloop, 0, nullptr);
  }

  static void onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<Worker*>(userdata);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        pa_operation_unref(
            pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
        pa_operation_unref(
            pa_context_get_sink_input_info_list(context, &Worker::onInitialSinkInput, self));
        break;
      }
      case PA_CONTEXT_FAILED:

      case PA_CONTEXT_TERMINATED:
        self->lost();
        break;
      default:
        break;
    }
  }

  static void onInitialSinkInput(pa_context*, const pa_sink_input_info* info, int eol,
                                 void* userdata) {
    auto* self = static_cast<Worker*>(userdata);
    if (eol < 0) {
      self->finishActivation(kErrorGenFailure);
      return;
    }
    if (eol > 0) {
      self->finishActivation(0);  // every sink input of the moment is looked at
      return;
    }
    self->consider(*info);
  }

  void finishActivation(std::uint32_t error) {
    if (activationResult_) {
      return;
    }
    activationResult_ = error;
    std::lock_guard lock(state_->mutex);
    state_->activated = error == 0;
  }

  // Calls the completion handler once, outside every lock and outside libpulse callbacks.
  void completeIfDue() {
    if (!activationResult_ || handlerCalled_) {
      return;
    }
    handlerCalled_ = true;
    LoopbackActivationHandler handler;
    {
      std::lock_guard lock(state_->mutex);
      handler = std::move(state_->completed);
      state_->completed = nullptr;
    }
    if (handler) {
      // The handler may hold the last reference of its owner; dropping it here may destroy the
      // capture handle, which then leaves this thread to wind down by itself.
      handler(*activationResult_);
    }
  }

  void lost() {
    if (!activationResult_) {
      finishActivation(kErrorGenFailure);  // never reached the server, or refused
      return;
    }
    if (*activationResult_ != 0) {
      return;
    }
    for (auto& [index, stream] : streams_) {
      releaseStream(*stream);
    }
    streams_.clear();
    lost_ = true;  // no packets after the loss: the reader must meet its code
    std::lock_guard lock(state_->mutex);
    state_->streams = 0;
    if (state_->lostError == 0) {
      state_->lostError = kErrorBrokenPipe;
    }
    state_->signalReadyLocked();
  }

  // Sink inputs ---------------------------------------------------------------------------

  static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* userdata) {
    auto* self = static_cast<Worker*>(userdata);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      return;
    }
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->forget(index);
      return;
    }
    // New, or changed (moved to another sink, which ends its monitor stream): look again.
    pa_operation_unref(
        pa_context_get_sink_input_info(context, index, &Worker::onChangedSinkInput, self));
  }

  static void onChangedSinkInput(pa_context*, const pa_sink_input_info* info, int eol,
                                 void* userdata) {
    if (eol == 0 && info != nullptr) {
      static_cast<Worker*>(userdata)->consider(*info);
    }
  }

  void consider(const pa_sink_input_info& info) {
    auto found = streams_.find(info.index);
    if (found != streams_.end()) {
      if (found->second->sink == info.sink) {
        return;
      }
      forget(info.index);  // moved: record it where it plays now
    } else {
      const std::optional<pid_t> pid = processIdOf(info.proplist);
      if (!pid || !processIsInTree(*pid, state_->target)) {
        return;
      }
    }
    auto stream = std::make_unique<Stream>();
    stream->worker = this;
    stream->sinkInput = info.index;
    stream->sink = info.sink;
    streams_[info.index] = std::move(stream);
    publishStreamCount();
    // The monitor stream must be connected to the monitor of the sink the input plays on.
    pa_operation* operation =
        pa_context_get_sink_info_by_index(context_, info.sink, &Worker::onSink, this);
    if (operation == nullptr) {
      forget(info.index);
      return;
    }
    pa_operation_unref(operation);
  }

  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol != 0 || info == nullptr) {
      return;  // a sink that vanished meanwhile takes its inputs along; their removal follows
    }
    auto* self = static_cast<Worker*>(userdata);
    std::vector<std::uint32_t> waiting;
    for (auto& [index, entry] : self->streams_) {
      if (entry->stream == nullptr && entry->sink == info->index) {
        waiting.push_back(index);
      }
    }
    for (std::uint32_t index : waiting) {
      self->openMonitor(index, info->index, info->monitor_source_name);
    }
  }

  void openMonitor(std::uint32_t sinkInput, std::uint32_t sink, const char* monitorSource) {
    auto found = streams_.find(sinkInput);
    if (found == streams_.end() || found->second->stream != nullptr ||
        found->second->sink != sink || monitorSource == nullptr) {
      return;
    }
    Stream& entry = *found->second;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kLoopbackSampleRate,
                              static_cast<std::uint8_t>(kLoopbackChannels)};
    pa_stream* stream = pa_stream_new(context_, "kestova process loopback", &spec, nullptr);
    if (stream == nullptr) {
      forget(sinkInput);
      return;
    }
    entry.stream = stream;
    pa_stream_set_monitor_stream(stream, sinkInput);
    pa_stream_set_read_callback(stream, &Worker::onRead, &entry);
    pa_stream_set_state_callback(stream, &Worker::onStreamState, this);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = kFragmentFrames * kBytesPerFrame;
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, monitorSource, &attributes, flags) < 0) {
      forget(sinkInput);
    }
  }

  static void onStreamState(pa_stream* stream, void* userdata) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      auto* self = static_cast<Worker*>(userdata);
      // The server ended the monitor (its sink input went, or moved): forget it; a sink input
      // that still exists comes back through its change event.
      for (auto& [index, entry] : self->streams_) {
        if (entry->stream == stream) {
          self->forget(index);
          break;
        }
      }
    }
  }

  void forget(std::uint32_t sinkInput) {
    auto found = streams_.find(sinkInput);
    if (found == streams_.end()) {
      return;
    }
    releaseStream(*found->second);
    streams_.erase(found);
    publishStreamCount();
  }

  static void releaseStream(Stream& entry) {
    if (entry.stream == nullptr) {
      return;
    }
    pa_stream_set_read_callback(entry.stream, nullptr, nullptr);
    pa_stream_set_state_callback(entry.stream, nullptr, nullptr);
    if (pa_stream_get_state(entry.stream) == PA_STREAM_READY ||
        pa_stream_get_state(entry.stream) == PA_STREAM_CREATING) {
      pa_stream_disconnect(entry.stream);
    }
    pa_stream_unref(entry.stream);
    entry.stream = nullptr;
  }

  void publishStreamCount() {
    std::lock_guard lock(state_->mutex);
    state_->streams = streams_.size();
  }

  // Samples -------------------------------------------------------------------------------

  static void onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* entry = static_cast<Stream*>(userdata);
    entry->worker->take(*entry, stream);
  }

  void take(Stream& entry, pa_stream* stream) {
    // The frames reach the monitor as the server mixes them, so the last one was mixed a
    // transport delay ago and the first one its duration before that. (The stream's own latency
    // report adds the sink's buffer and cannot serve here: it says the samples are older by the
    // time they will still wait before they are played.)
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    const bool latencyKnown = timing != nullptr;
    const std::int64_t now = nowQpc100ns();
    std::int64_t appended = 0;
    std::vector<std::int16_t>& incoming = incoming_;
    incoming.clear();
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
        break;
      }
      const std::size_t frames = bytes / kBytesPerFrame;
      const std::size_t offset = incoming.size();
      incoming.resize(offset + frames * kLoopbackChannels);
      if (data != nullptr) {
        std::memcpy(incoming.data() + offset, data, frames * kBytesPerFrame);
      }  // else a hole: silence
      appended += static_cast<std::int64_t>(frames);
      pa_stream_drop(stream);
    }
    if (!running_ || appended == 0) {
      return;  // before start, nothing is kept
    }
    std::int64_t firstTime = now - appended * 10'000'000 / kLoopbackSampleRate;
    if (latencyKnown) {
      firstTime -= static_cast<std::int64_t>(timing->transport_usec) * 10;
    }
    const std::int64_t estimate = frameAt(firstTime, origin_);
    const std::int64_t expected = entry.headFrame + entry.frames();
    if (!entry.anchored) {
      entry.samples.clear();
      entry.consumed = 0;
      entry.headFrame = estimate;
      entry.anchored = true;
      entry.estimated = !latencyKnown;
    } else if (estimate > expected + kGapFrames) {
      // The stream paused (corked, or its player ran dry): the gap is silence when it is short
      // enough to hold, else the stream starts over where its samples are now.
      if (estimate - expected < kMaxStreamFrames && entry.frames() > 0) {
        entry.samples.resize(entry.samples.size() +
                             static_cast<std::size_t>(estimate - expected) * kLoopbackChannels);
      } else {
        entry.samples.clear();
        entry.consumed = 0;
        entry.headFrame = estimate;
      }
      entry.estimated = !latencyKnown;
    } else if (estimate < expected - kEarlyFrames) {
      // Samples cannot arrive before they were mixed: the stream was placed by a delivery that
      // came late, so everything it holds moves earlier. What is now too old for its packets is
      // dropped (and flagged) by the mixer.
      entry.headFrame -= expected - estimate;
      entry.estimated = !latencyKnown;
    }
    // Otherwise delivery jitter: the samples simply follow the ones before.
    entry.samples.insert(entry.samples.end(), incoming.begin(), incoming.end());
    if (entry.frames() > kMaxStreamFrames) {
      entry.dropFrames(entry.frames() - kMaxStreamFrames);
      discontinuity_ = true;
    }
  }

  void emitDuePackets() {
    const std::int64_t now = nowQpc100ns();
    while (origin_ + (nextPacket_ + 1) * kPacket100ns + kMixDelay100ns <= now) {
      emit(mix(nextPacket_));
      ++nextPacket_;
    }
  }

  LoopbackPacket mix(std::int64_t packetIndex) {
    const std::int64_t start = packetIndex * kLoopbackPacketFrames;
    const std::int64_t end = start + kLoopbackPacketFrames;
    sums_.assign(std::size_t{kLoopbackPacketFrames} * kLoopbackChannels, 0);
    bool contributed = false;
    bool estimated = false;
    for (auto& [index, entryPointer] : streams_) {
      Stream& entry = *entryPointer;
      if (!entry.anchored || entry.frames() == 0) {
        continue;
      }
      if (entry.headFrame < start) {
        const std::int64_t late = std::min(start - entry.headFrame, entry.frames());
        // Samples captured before the timeline began are simply not wanted.
        if (entry.headFrame + late > 0) {
          discontinuity_ = true;
        }
        entry.dropFrames(late);
        if (entry.frames() == 0) {
          continue;
        }
      }
      const std::int64_t from = std::max(entry.headFrame, start);
      const std::int64_t to = std::min(entry.headFrame + entry.frames(), end);
      if (to <= from) {
        continue;
      }
      const std::int16_t* source =
          entry.samples.data() + entry.consumed +
          static_cast<std::size_t>(from - entry.headFrame) * kLoopbackChannels;
      std::int32_t* target =
          sums_.data() + static_cast<std::size_t>(from - start) * kLoopbackChannels;
      const std::size_t count = static_cast<std::size_t>(to - from) * kLoopbackChannels;
      for (std::size_t i = 0; i < count; ++i) {
        target[i] += source[i];
      }
      contributed = true;
      estimated = estimated || entry.estimated;
      entry.dropFrames(to - entry.headFrame);
    }
    LoopbackPacket packet;
    packet.frames = kLoopbackPacketFrames;
    packet.position100ns = origin_ + packetIndex * kPacket100ns;
    packet.samples.resize(sums_.size());
    for (std::size_t i = 0; i < sums_.size(); ++i) {
      packet.samples[i] =
          static_cast<std::int16_t>(std::clamp<std::int32_t>(sums_[i], -32768, 32767));
    }
    if (!contributed) {
      packet.flags |= kLoopbackFlagSilent;
    }
    if (estimated) {
      packet.flags |= kLoopbackFlagTimestampError;
    }
    if (discontinuity_) {
      packet.flags |= kLoopbackFlagDiscontinuity;
      discontinuity_ = false;
    }
    return packet;
  }

  void emit(LoopbackPacket&& packet) {
    std::lock_guard lock(state_->mutex);
    if (!state_->started || state_->generation != generation_) {
      return;  // stopped (or restarted) meanwhile
    }
    if (state_->droppedFromQueue) {
      packet.flags |= kLoopbackFlagDiscontinuity;
      state_->droppedFromQueue = false;
    }
    if (state_->queue.size() >= kLoopbackQueuePackets) {
      state_->queue.pop_front();
      state_->queue.front().flags |= kLoopbackFlagDiscontinuity;
    }
    state_->queue.push_back(std::move(packet));
    state_->signalReadyLocked();
  }

  std::shared_ptr<State> state_;
  pa_context* context_ = nullptr;
  std::map<std::uint32_t, std::unique_ptr<Stream>> streams_;
  std::optional<std::uint32_t> activationResult_;
  bool handlerCalled_ = false;
  bool running_ = false;
  bool lost_ = false;
  std::uint64_t generation_ = 0;
  std::int64_t origin_ = 0;
  std::int64_t nextPacket_ = 0;
  bool discontinuity_ = false;
  std::vector<std::int32_t> sums_;
  std::vector<std::int16_t> incoming_;
};

}  // namespace

ProcessLoopbackCapture::ProcessLoopbackCapture(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

std::unique_ptr<ProcessLoopbackCapture> ProcessLoopbackCapture::activate(
    pid_t targetPid, LoopbackActivationHandler completed, std::uint32_t* error) {
  *error = 0;
  if (targetPid <= 0) {
    *error = kErrorInvalidParameter;
    return nullptr;
  }
  auto state = std::make_shared<State>(targetPid);
  state->mainloop = pa_mainloop_new();
  if (state->mainloop == nullptr) {
    *error = kErrorNotEnoughMemory;
    return nullptr;
  }
  state->completed = std::move(completed);
  try {
    // The thread waits for this lock, so it never sees `thread` before it is assigned.
    std::lock_guard lock(state->mutex);
    state->thread = std::thread([state] {
      { std::lock_guard started(state->mutex); }
      Worker worker(state);
      worker.run();
    });
  } catch (const std::system_error&) {
    *error = kErrorNotEnoughMemory;
    return nullptr;
  }
  return std::unique_ptr<ProcessLoopbackCapture>(new ProcessLoopbackCapture(std::move(state)));
}

ProcessLoopbackCapture::~ProcessLoopbackCapture() {
  LoopbackActivationHandler unused;
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
    state_->ready = nullptr;
    state_->queue.clear();
    // A completion that has not run never will; its handler (and what it holds) goes now.
    unused = std::move(state_->completed);
    state_->completed = nullptr;
  }
  pa_mainloop_wakeup(state_->mainloop);
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from inside the completion handler: the thread ends by itself once the handler
    // returns, and keeps the state alive until then.
    state_->thread.detach();
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

std::uint32_t ProcessLoopbackCapture::setReadyEvent(LocalEvent* event) {
  std::lock_guard lock(state_->mutex);
  if (event != nullptr && !state_->activated) {
    return kErrorInvalidParameter;
  }
  state_->ready = event;
  return 0;
}

std::uint32_t ProcessLoopbackCapture::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->lostError != 0) {
      return state_->lostError;
    }
    if (!state_->activated || state_->started) {
      return kErrorInvalidParameter;
    }
    state_->started = true;
    ++state_->generation;
    state_->origin100ns = nowQpc100ns();
    state_->queue.clear();
    state_->droppedFromQueue = false;
  }
  pa_mainloop_wakeup(state_->mainloop);
  return 0;
}

void ProcessLoopbackCapture::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) {
      return;
    }
    state_->started = false;
    state_->queue.clear();
  }
  pa_mainloop_wakeup(state_->mainloop);
}

std::uint32_t ProcessLoopbackCapture::nextPacketFrames(std::uint32_t* frames) {
  std::lock_guard lock(state_->mutex);
  *frames = state_->queue.empty() ? 0 : state_->queue.front().frames;
  return state_->queue.empty() ? state_->lostError : 0;
}

std::uint32_t ProcessLoopbackCapture::readPacket(LoopbackPacket& packet) {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) {
    packet.frames = 0;
    packet.flags = 0;
    packet.samples.clear();
    return state_->lostError;
  }
  packet = std::move(state_->queue.front());
  state_->queue.pop_front();
  return 0;
}

std::size_t ProcessLoopbackCapture::recordedStreams() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams;
}

}  // namespace kestova::platform
