// The standard-mode player: one window on the X display, a video and an audio GStreamer pipeline
// on one shared system clock, a byte-bounded queue filled by the receiver thread, a push worker
// per track and a one-pass stream-readiness worker that starts both pipelines together.
//
// Start-up: both pipelines wait in PAUSED until the first video and the first audio sample have
// been pushed and both sinks hold them (the preroll). Then both go to PLAYING from one base time,
// and once the video sink has shown that frame and the audio sink has received that block, both
// are rebased so that the first frame's running time is "now"; only then may the push workers
// take samples. Live appsrc elements never hand a buffer downstream in PAUSED (the pipeline
// reports NO_PREROLL at once and its sinks stay empty), so the three appsrc elements run non-live
// during the preroll and are made live again just before PLAYING (they stay non-live when a
// generation change took the video preroll; see `streamReadinessWorker`). A stream without one of
// the two tracks never gets its origin: nothing plays, and at the end of stream the drain gives up
// after its bounded wait.
//
// Invariants:
// - The first stored error wins; `failPlayback` also clears `running_` and wakes every waiter
//   (both condition variables, each notified after its mutex was taken, so that a waiter between
//   its check and its wait cannot miss the wake-up), so no worker sleeps through a failure.
// - Samples of an old generation never reach a pipeline after `flushGeneration` returned: the
//   queue is emptied under its lock, pushes happen under the generation lock, and the video
//   appsrc is flushed; leftovers inside the pipelines are dropped (video) or silenced (audio) at
//   the sinks.
// - Streaming threads (probes, the present handler) read the generation from one atomic and never
//   take the generation lock: a flush holds it while flush-start waits for those threads.
// - Buffer times are running times on the shared clock: the timeline origin is the smaller first
//   PTS of the two tracks, moved to the running time at which the origin was set.
// - Lock order: generation, then start, queue, timeline, statistics, error or format; the queue
//   and timeline locks are never held together; a recorder's mutex is taken alone.
// - A stop ends within kStopBoundNs whatever the sinks do: its steps run on a stopper thread, and
//   past the bound the caller writes every thread's stack to standard error, names the stuck
//   stage as the playback error and leaves the stopper behind (the object is then never destroyed).

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "kestova/media/helpers.hpp"
#include "kestova/media/transport.hpp"
#include "kestova/output_window/audio_output.hpp"
#include "kestova/output_window/playback.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"
#include "kestova/video_sink/video_sink.hpp"

namespace media_poc {
namespace {

namespace platform = kestova::platform;
using kestova::media::MediaPacket;
using kestova::media::MediaPacketType;

constexpr const char* kWindowClass = "TalovinVovudUrezuzozAzazWindow";
constexpr std::uint64_t kTitleIntervalNs = 100'000'000;
constexpr std::uint64_t kReadinessTimeoutNs = 2'000'000'000;
// Sanitizer builds run several times slower; their stop bound is longer by this factor, so that a
// slow but healthy teardown on a loaded machine is not taken for a stuck one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTOVA_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTOVA_SANITIZED_BUILD 1
#endif
#endif
#if defined(KESTOVA_SANITIZED_BUILD)
constexpr std::uint64_t kSlowBuildFactor = 4;
#else
constexpr std::uint64_t kSlowBuildFactor = 1;
#endif
// A stop ends within this bound whatever the sound server does (a paused or lost server can
// hold its sink's state change for good): past it the stuck stage is left behind, after the stacks
// of every thread went to standard error.
constexpr std::uint64_t kStopBoundNs = 1'500'000'000 * kSlowBuildFactor;
// The drain at end of stream (the workers' last pushes, then both EOS) ends this long after the
// stop began at the latest, leaving the rest of the bound to the teardown.
constexpr std::uint64_t kDrainBoundNs = 1'000'000'000;
constexpr std::uint64_t kStacksAnswerMs = 200;
// How long the audio pipeline's queue holds beyond the lead at which the stream runs ahead of the
// clock (see `fitAudioQueueToLead`), as the launch strings start it; at least (outside the
// ultra-low-latency path) and at most (10 s of sound, 1.9 MB) what it may hold.
constexpr std::uint64_t kAudioQueueNs = 300'000'000;
constexpr std::uint64_t kUltraLowLatencyAudioQueueNs = 40'000'000;
constexpr std::uint64_t kAudioQueueFloorNs = 1'000'000'000;
constexpr std::uint64_t kAudioQueueCeilingNs = 10'000'000'000;

std::uint64_t nowNs() { return static_cast<std::uint64_t>(platform::nowNs()); }

std::string videoLaunch(const PlaybackSettings& s) {
  const std::string sink =
      "kestovavideosink name=video_sink sync=false qos=false force-aspect-ratio=true";
  if (s.ultraLowLatency) {
    return "appsrc name=video_src is-live=true format=time block=false max-buffers=1 "
           "leaky-type=downstream ! queue name=video_queue max-size-buffers=1 max-size-bytes=0 "
           "max-size-time=0 leaky=downstream ! " + sink;
  }
  if (s.directVideoPath) {
    return "appsrc name=video_src is-live=true format=time block=false max-bytes=25165824 "
           "leaky-type=downstream ! queue name=video_queue max-size-buffers=8 max-size-bytes=0 "
           "max-size-time=0 leaky=downstream ! " + sink;
  }
  return "appsrc name=video_src is-live=true format=time block=false max-bytes=25165824 "
         "leaky-type=downstream ! queue name=video_queue max-size-buffers=4 max-size-bytes=0 "
         "max-size-time=0 leaky=downstream ! videoconvert name=video_convert_1 ! textoverlay "
         "name=status_overlay silent=true valignment=top halignment=left font-desc=\"DejaVu Sans "
         "14\" draw-shadow=true draw-outline=true shaded-background=true wait-text=false ! "
         "videoconvert name=video_convert_2 ! " + sink +
         "  appsrc name=status_src is-live=true format=time block=false max-bytes=65536 "
         "leaky-type=downstream ! queue max-size-buffers=16 max-size-bytes=65536 max-size-time=0 "
         "leaky=downstream ! status_overlay.text_sink";
}

std::string audioLaunch(const PlaybackSettings& s) {
  const std::string head =
      s.ultraLowLatency
          ? "appsrc name=audio_src is-live=true format=time block=false max-time=40000000 "
            "leaky-type=downstream ! queue max-size-buffers=0 max-size-bytes=0 "
            "max-size-time=40000000 leaky=downstream"
          : "appsrc name=audio_src is-live=true format=time block=false max-bytes=192000 "
            "leaky-type=downstream ! queue max-size-buffers=0 max-size-bytes=0 "
            "max-size-time=300000000 leaky=downstream";
  return head + " ! audioconvert ! audioresample ! " +
         std::string(audioSinkFactory(s.audioOutputIsWasapi)) + " name=audio_sink sync=true";
}

template <typename T>
void unrefInto(T*& object) {
  if (object != nullptr) {
    gst_object_unref(object);
    object = nullptr;
  }
}

// Stores `value` into an atomic that still holds kNoValue; later values are ignored.
void storeOnce(std::atomic<std::uint64_t>& slot, std::uint64_t value) {
  std::uint64_t expected = kNoValue;
  slot.compare_exchange_strong(expected, value);
}

// An audio block inside the pipeline: its route sequence and generation, which travel in the
// buffer's offsets.
struct AudioKey {
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;
  bool operator==(const AudioKey&) const = default;
};

// Follows every pushed audio block through the two leaky stages of the audio pipeline: the
// appsrc's internal queue, then the queue element. Each stage hands blocks on in the order they
// came, so blocks that entered a stage before the one leaving it, and have not left, were dropped
// there. Called from the push workers and from GStreamer's streaming threads.
class AudioPathTracker {
 public:
  struct Counts {
    std::uint64_t droppedAppsrc = 0;
    std::uint64_t droppedQueue = 0;
    std::uint64_t inAppsrc = 0;
    std::uint64_t inQueue = 0;
    std::uint64_t leftQueue = 0;
  };

  // Before the push: the appsrc's thread may hand the block on before the push returns.
  void pushed(const AudioKey& key) {
    std::lock_guard lock(mutex_);
    inAppsrc_.push_back(key);
    // The appsrc holds at most 192,000 bytes; a block tracked this long can only have been
    // dropped (this bounds the list if the appsrc's thread were ever stuck).
    if (inAppsrc_.size() > kMaxTracked) {
      inAppsrc_.pop_front();
      ++droppedAppsrc_;
    }
  }

  // The appsrc refused the push (flushing, end of stream): the block never entered.
  void refused(const AudioKey& key) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(inAppsrc_.rbegin(), inAppsrc_.rend(), key);
    if (it != inAppsrc_.rend()) inAppsrc_.erase(std::next(it).base());
  }

  void leftAppsrc(const AudioKey& key) {
    std::lock_guard lock(mutex_);
    passOn(inAppsrc_, key, droppedAppsrc_, &inQueue_);
  }

  void leftQueue(const AudioKey& key) {
    std::lock_guard lock(mutex_);
    if (passOn(inQueue_, key, droppedQueue_, nullptr)) ++leftQueue_;
  }

  Counts counts() const {
    std::lock_guard lock(mutex_);
    return {droppedAppsrc_, droppedQueue_, inAppsrc_.size(), inQueue_.size(), leftQueue_};
  }

 private:
  static constexpr std::size_t kMaxTracked = 4096;

  // A block that was never tracked (none of ours) changes nothing.
  static bool passOn(std::deque<AudioKey>& from, const AudioKey& key, std::uint64_t& dropped,
                     std::deque<AudioKey>* to) {
    const auto it = std::find(from.begin(), from.end(), key);
    if (it == from.end()) return false;
    dropped += static_cast<std::uint64_t>(it - from.begin());
    from.erase(from.begin(), std::next(it));
    if (to != nullptr) to->push_back(key);
    return true;
  }

  mutable std::mutex mutex_;
  std::deque<AudioKey> inAppsrc_;
  std::deque<AudioKey> inQueue_;
  std::uint64_t droppedAppsrc_ = 0;
  std::uint64_t droppedQueue_ = 0;
  std::uint64_t leftQueue_ = 0;
};

// A received sample waiting for its push, with what the overlay shows over it.
struct Sample {
  MediaPacket packet;
  PlaybackStatus status;
  std::uint64_t runningTime = 0;
  std::uint64_t generation = 0;
  // Non-zero: the picture is byte for byte the black picture of that video format (see
  // `formatSerial_`).
  std::uint64_t blackOfFormat = 0;
  bool video() const { return packet.header.type == MediaPacketType::videoFrame; }
};

class SinkPlayback final : public Playback {
 public:
  explicit SinkPlayback(PlaybackSettings settings)
      : settings_(std::move(settings)),
        warmupSeconds_(std::max(settings_.cadenceWarmupSeconds, 0)),
        measurementSeconds_(std::max(settings_.cadenceMeasurementSeconds, 0)) {
    for (auto& recorder : recorders_) {
      recorder = std::make_unique<CadenceRecorder>(measurementSeconds_ > 0);
    }
    sinkRecorder_ = std::make_unique<CadenceRecorder>(measurementSeconds_ > 0);
    capacityBytes_ = settings_.ultraLowLatency ? 8'388'608u : 33'554'432u;
    defaultTitle_ = settings_.windowTitle.empty();
    title_ = defaultTitle_ ? "Vovud Urezuzoz Azaz " + settings_.name : settings_.windowTitle;
  }
  ~SinkPlayback() override { stop(); }

  bool initialize(std::string& error) override {
    try {
      return initializeOrThrow(error);
    } catch (const std::exception& e) {
      // A worker that cannot start: stop what started, report it like any start failure.
      stop();
      error = e.what();
      return false;
    }
  }

  // The pump sleeps until the window or a pipeline has something for it, a wake, or the next
  // title update: a window that plays wakes a few times a second instead of a hundred.
  void waitBeforeNextPump() override {
    if (loop_ == nullptr) {
      platform::sleepForMs(kPumpIntervalMs);
      return;
    }
    const std::uint64_t now = nowNs();
    std::uint64_t deadline = now + kTitleIntervalNs;
    if (nextTitleNs_ > now) deadline = std::min(deadline, nextTitleNs_);
    loop_->dispatchUntil(static_cast<std::int64_t>(deadline));
  }

  void wakePump() override {
    poster_.post([] {});
  }

  bool pumpWindow() override {
    if (loop_ == nullptr) return false;
    while (loop_->dispatchUntil(0) == platform::WindowLoop::Dispatch::dispatched) {
    }
    if (loop_->connectionLost()) windowAlive_ = false;
    updateTitle();
    if (!pollBuses()) windowAlive_ = false;
    return windowAlive_ && running_;
  }

  bool setVideoFormat(std::uint32_t width, std::uint32_t height, std::uint32_t strideBytes,
                      std::uint32_t num, std::uint32_t den, const std::string& pixelFormat) override {
    const bool nv12 = pixelFormat == "NV12";
    const bool bgra = pixelFormat == "BGRA8";
    const std::uint64_t minStride = nv12 ? width : std::uint64_t{width} * 4;
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
        strideBytes > INT32_MAX || num == 0 || den == 0 || num > INT32_MAX || den > INT32_MAX ||
        (!nv12 && !bgra) || strideBytes < minStride || (nv12 && (width % 2 || height % 2))) {
      failPlayback("unsupported videoFormat received by Sink");
      return false;
    }
    std::lock_guard lock(formatMutex_);
    GstVideoInfo info;
    gst_video_info_set_format(&info, nv12 ? GST_VIDEO_FORMAT_NV12 : GST_VIDEO_FORMAT_BGRA, width,
                              height);
    GST_VIDEO_INFO_FPS_N(&info) = static_cast<int>(num);
    GST_VIDEO_INFO_FPS_D(&info) = static_cast<int>(den);
    // The route's rows may be padded: the buffers carry their own layout in a video meta.
    info.stride[0] = static_cast<int>(strideBytes);
    if (nv12) {
      info.stride[1] = static_cast<int>(strideBytes);
      info.offset[1] = std::size_t{strideBytes} * height;
      info.size = info.offset[1] + std::size_t{strideBytes} * (height / 2);
    } else {
      info.size = std::size_t{strideBytes} * height;
    }
    GstCaps* caps = gst_video_info_to_caps(&info);
    if (caps == nullptr || videoSrc_ == nullptr) {
      if (caps != nullptr) gst_caps_unref(caps);
      failPlayback("unsupported videoFormat received by Sink");
      return false;
    }
    gst_app_src_set_caps(GST_APP_SRC(videoSrc_), caps);
    gst_caps_unref(caps);
    videoInfo_ = info;
    haveFormat_ = true;
    ++formatSerial_;
    return true;
  }

  std::uint64_t currentGeneration() const override { return generation_.load(); }

  bool flushGeneration(std::uint64_t generation) override {
    if (generation == 0 || !running_) return false;
    std::lock_guard generationLock(generationMutex_);
    if (generation == generation_) return true;
    const std::uint64_t previous = generation_;
    {
      std::lock_guard lock(queueMutex_);
      for (const auto& s : queue_) {
        ++(s.video() ? discardedStaleVideo_ : discardedStaleAudio_);
        if (!s.video()) ++audioStaleDropped_;
      }
      queue_.clear();
      queuedBytes_ = 0;
      queuedVideo_ = queuedAudio_ = 0;
      if (previous == 0) {
        pushEnabled_ = false;
        prerollReady_ = false;
      }
    }
    if (previous == 0) {
      // The first generation starts the timeline afresh; nothing is in the pipelines yet.
      std::lock_guard lock(timelineMutex_);
      offset_ = 0;
      firstVideoSeen_ = firstAudioSeen_ = false;
      firstVideoPts_ = firstAudioPts_ = 0;
      originSet_ = false;
      basePts_ = 0;
      originWall_ = 0;
      generation_ = generation;
    } else {
      // Frames of the old generation already inside the video pipeline must not be shown, nor
      // the status texts that belong to them. Sound is not flushed: the audio sink silences it,
      // so the audio clock never stops.
      bool ok = true;
      for (GstElement* source : {videoSrc_, statusSrc_}) {
        if (source == nullptr) continue;
        ok = gst_element_send_event(source, gst_event_new_flush_start()) && ok;
      }
      for (GstElement* source : {videoSrc_, statusSrc_}) {
        if (source == nullptr) continue;
        ok = gst_element_send_event(source, gst_event_new_flush_stop(FALSE)) && ok;
      }
      for (GstElement* source : {videoSrc_, statusSrc_}) {
        if (source == nullptr) continue;
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        ok = gst_element_send_event(source, gst_event_new_segment(&segment)) && ok;
      }
      if (!ok) {
        failPlayback("failed to flush old generation from video appsrc pipeline");
        return false;
      }
      ++generationFlushCount_;
      std::lock_guard lock(timelineMutex_);
      generation_ = generation;
    }
    discontVideo_ = discontAudio_ = true;
    notifyQueue();
    return true;
  }

  void submitMediaSample(MediaPacket&& packet, PlaybackStatus status) override {
    submitSample(std::move(packet), std::move(status), 0);
  }

  void submitBlackVideoFrame(MediaPacket&& packet, PlaybackStatus status) override {
    std::uint64_t format = 0;
    {
      std::lock_guard lock(formatMutex_);
      format = formatSerial_;
    }
    submitSample(std::move(packet), std::move(status), format);
  }

  // `blackOfFormat`: see Sample.
  void submitSample(MediaPacket&& packet, PlaybackStatus status, std::uint64_t blackOfFormat) {
    const bool video = packet.header.type == MediaPacketType::videoFrame;
    if (!video && packet.header.type != MediaPacketType::audioBlock) return;
    if (!video) ++audioSubmitted_;
    if (!running_ || generation_ == 0) {
      if (!video) ++audioNotRunning_;
      return;
    }
    const std::uint64_t pts = packet.header.ptsNs;
    bool established = false;
    bool unrepresentable = false;
    std::uint64_t offset = 0;
    std::uint64_t base = 0;
    std::uint64_t running = 0;
    {
      std::lock_guard lock(timelineMutex_);
      if (video && !firstVideoSeen_) firstVideoSeen_ = true, firstVideoPts_ = pts;
      if (!video && !firstAudioSeen_) firstAudioSeen_ = true, firstAudioPts_ = pts;
      if (!originSet_ && firstVideoSeen_ && firstAudioSeen_) {
        std::uint64_t start = 0;
        if (playing_) {
          start = pipelineRunningTime();
          unrepresentable = start == GST_CLOCK_TIME_NONE;
        }
        if (!unrepresentable) {
          offset_ = start;
          basePts_ = std::min(firstVideoPts_, firstAudioPts_);
          originSet_ = true;
          originWall_ = nowNs();
          established = true;
        }
      }
      offset = offset_;
      base = basePts_;
      if (originSet_) running = runningTimeOf(pts, offset, base);
    }
    if (unrepresentable) {
      failPlayback("shared clock cannot represent the generation cutover running time");
      if (!video) ++audioLostAtEnd_;
      return;
    }
    enqueueSample(
        Sample{std::move(packet), std::move(status), running, generation_.load(), blackOfFormat});
    if (established) {
      std::lock_guard lock(queueMutex_);
      const std::uint64_t current = generation_.load();
      for (auto& queued : queue_) {
        if (queued.generation == current) {
          queued.runningTime = runningTimeOf(queued.packet.header.ptsNs, offset, base);
        }
      }
      (playing_ ? pushEnabled_ : prerollReady_) = true;
      notifyQueueWaiters();
    }
  }

  void markEndOfStream() override {
    std::lock_guard lock(queueMutex_);
    endOfStream_ = true;
    notifyQueueWaiters();
  }

  // The steps run on a thread of their own, so that a stage stuck inside GStreamer (pulsesink
  // waiting for a server that no longer answers) cannot hold the caller: past the bound the
  // caller leaves that thread behind and the object is abandoned (see `stopAbandoned`).
  void stop() override {
    if (stopAbandoned_) return;
    const bool started = videoPipeline_ != nullptr || audioPipeline_ != nullptr ||
                         readinessWorker_.joinable() || videoWorker_.joinable() ||
                         audioWorker_.joinable();
    if (started) {
      const std::uint64_t begun = nowNs();
      {
        std::lock_guard lock(stopMutex_);
        stopFinished_ = false;
      }
      std::thread stopper;
      try {
        stopper = std::thread([this, begun] { stopSteps(begun); });
      } catch (const std::system_error&) {
        stopSteps(begun);  // no thread to spare: stop here, unbounded
      }
      if (stopper.joinable()) {
        std::unique_lock lock(stopMutex_);
        const bool finished = stopCv_.wait_for(lock, std::chrono::nanoseconds(kStopBoundNs),
                                               [this] { return stopFinished_; });
        lock.unlock();
        if (!finished) {
          abandonStop(std::move(stopper));
          return;
        }
        stopper.join();
      }
    }
    window_.reset();
    loop_.reset();
    windowAlive_ = false;
  }

  bool stopAbandoned() const override { return stopAbandoned_; }

  std::string error() const override {
    std::lock_guard lock(errorMutex_);
    return error_;
  }

  PlaybackStatistics statistics() const override {
    PlaybackStatistics copy;
    {
      std::lock_guard lock(queueMutex_);
      copy.queue = queueFigures_;
      copy.queue.capacityBytes = capacityBytes_;
      copy.queue.finalBytes = queuedBytes_;
      copy.queue.operationSampledAverageBytes =
          queueFigures_.observationCount == 0
              ? 0.0
              : static_cast<double>(occupancySum_) /
                    static_cast<double>(queueFigures_.observationCount);
      copy.audioBlocks.waitingInPlayerQueue = queuedAudio_;
      copy.audioBlocks.droppedQueueOverflow = queueFigures_.droppedAudioBlocks + audioTooLarge_;
    }
    {
      std::lock_guard lock(timelineMutex_);
      copy.timelineBasePtsNanoseconds = basePts_;
    }
    copy.pipelineVideoFrames = pipelineVideoFrames_;
    copy.pipelineAudioBlocks = pipelineAudioBlocks_;
    copy.lastVideoAppsrcFlow = lastVideoFlow_;
    copy.lastAudioAppsrcFlow = lastAudioFlow_;
    copy.discardedStaleGenerationVideoSinkBuffers = discardedStaleVideo_;
    copy.discardedStaleGenerationAudioSinkBuffers = discardedStaleAudio_;
    copy.staleGenerationPresentFrames = stalePresents_;
    copy.videoSinkPresentFrames = presents_;
    copy.videoSinkPresentWithoutInputCount = presentsWithoutInput_;
    copy.generationFlushCount = generationFlushCount_;
    copy.videoQueueOverrunCount = overruns_;
    copy.videoQueueOverrunAfterWarmupCount = overrunsAfterWarmup_;
    copy.sinkCadence = sinkRecorder_->statistics(warmupSeconds_, measurementSeconds_);
    {
      AudioBlockAccounting& a = copy.audioBlocks;
      const AudioPathTracker::Counts path = audioPath_.counts();
      a.handedToPlayer = audioSubmitted_;
      a.droppedStaleGeneration = audioStaleDropped_;
      a.droppedWhileNotPlaying = audioNotRunning_;
      a.droppedAtPlaybackEnd = audioLostAtEnd_;
      a.droppedLeakyAppsrc = path.droppedAppsrc;
      a.droppedLeakyQueue = path.droppedQueue;
      a.silencedStaleGenerationAtSink = audioSilencedAtSink_;
      a.lateAtSink = audioLateAtSink_;
      std::lock_guard lock(statsMutex_);
      a.reachedAudioSink = audioSinkInput_.buffers;
      // Between the queue and the sink only the converters hold a block, each for a moment.
      const std::uint64_t converting =
          path.leftQueue > a.reachedAudioSink ? path.leftQueue - a.reachedAudioSink : 0;
      a.insidePipeline = path.inAppsrc + path.inQueue + converting;
    }
    std::lock_guard lock(statsMutex_);
    copy.stages = stages_;
    for (std::size_t i = 0; i < kStageCount; ++i) {
      copy.stages[i].cadence = recorders_[i]->statistics(warmupSeconds_, measurementSeconds_);
    }
    copy.videoQueueOutputFrames = stages_[kStageQueueOutput].buffers;
    copy.videoSinkInputBuffers = videoSinkInput_.buffers;
    copy.firstVideoSinkWallNanoseconds = firstVideoSinkWall_;
    copy.lastVideoSinkWallNanoseconds = videoSinkInput_.lastWallNanoseconds;
    copy.lastVideoSinkSequence = videoSinkInput_.lastSequence;
    copy.lastVideoSinkPtsNanoseconds = videoSinkInput_.lastPtsNanoseconds;
    copy.audioSinkInputBuffers = audioSinkInput_.buffers;
    copy.firstAudioSinkWallNanoseconds = firstAudioSinkWall_;
    copy.lastAudioSinkWallNanoseconds = audioSinkInput_.lastWallNanoseconds;
    copy.lastAudioSinkSequence = audioSinkInput_.lastSequence;
    copy.lastAudioSinkPtsNanoseconds = audioSinkInput_.lastPtsNanoseconds;
    copy.generationFirstPresents = firstPresents_;
    copy.readiness = readiness_;
    copy.playbackStartClockTimeNanoseconds = playbackStartClock_;
    copy.playbackStartRunningTimeNanoseconds = playbackStartRunning_;
    copy.videoBaseTimeNanoseconds = videoBaseTime_;
    copy.audioBaseTimeNanoseconds = audioBaseTime_;
    copy.pipelinesShareClock = shareClock_;
    copy.appsrcProgress = appsrcProgress_;
    copy.videoSinkProgress = videoSinkProgress_;
    copy.audioSinkProgress = audioSinkProgress_;
    copy.firstVideoAppsrcTraces = videoAppsrcTraces_;
    copy.firstVideoAppsrcBuffers = videoAppsrcBuffers_;
    copy.firstAudioAppsrcBuffers = audioAppsrcBuffers_;
    copy.firstVideoSinkBuffers = videoSinkBuffers_;
    copy.firstAudioSinkBuffers = audioSinkBuffers_;
    copy.videoPipelineReachedPlaying = videoPlaying_;
    copy.audioPipelineReachedPlaying = audioPlaying_;
    return copy;
  }

 private:
  // --- Start-up ----------------------------------------------------------------------------------

  bool initializeOrThrow(std::string& error) {
    gst_init(nullptr, nullptr);
    std::string sinkError;
    if (!kestova::video_sink::registerVideoSink(&sinkError)) {
      error = sinkError;
      return false;
    }
    loop_ = platform::WindowLoop::open("");
    platform::WindowSpec spec;
    spec.title = currentTitleText();
    spec.className = kWindowClass;
    spec.width = 640;
    spec.height = 360;
    spec.visible = settings_.windowVisible;
    platform::WindowHandlers handlers;
    // A close request hides the window at once, so the user sees it go while the pipelines
    // drain; the X window itself lives until the video sink has let go of it.
    handlers.closeRequested = [this] {
      windowAlive_ = false;
      if (window_ != nullptr) window_->hide();
    };
    // The video sink redraws its last picture on exposes over its own connection.
    handlers.paint = [] {};
    handlers.destroyed = [this] { windowAlive_ = false; };
    if (loop_ != nullptr) window_ = loop_->createWindow(spec, std::move(handlers));
    if (window_ == nullptr) {
      loop_.reset();
      error = "failed to create sink window";
      return false;
    }
    windowAlive_ = true;
    auto fail = [&](const std::string& text) {
      teardown();
      window_.reset();
      loop_.reset();
      windowAlive_ = false;
      error = text;
      return false;
    };
    std::string pipelineError;
    if (!createPipelines(pipelineError)) return fail(pipelineError);
    clock_ = gst_system_clock_obtain();
    if (clock_ == nullptr) return fail("failed to obtain shared GstSystemClock");
    // One clock and one base time for both pipelines keeps sound and picture on one timeline;
    // without a start time neither pipeline picks a base time of its own.
    gst_pipeline_use_clock(GST_PIPELINE(videoPipeline_), clock_);
    gst_pipeline_use_clock(GST_PIPELINE(audioPipeline_), clock_);
    gst_element_set_start_time(videoPipeline_, GST_CLOCK_TIME_NONE);
    gst_element_set_start_time(audioPipeline_, GST_CLOCK_TIME_NONE);
    // A base time from the start gives the preroll's Present a running time near 0.
    const GstClockTime base = gst_clock_get_time(clock_);
    gst_element_set_base_time(videoPipeline_, base);
    gst_element_set_base_time(audioPipeline_, base);
    // A live source hands nothing downstream before PLAYING, so a live pipeline never prerolls;
    // during the preroll the sources run non-live, and their sinks really hold the first sample.
    setSourcesLive(false);
    const std::uint64_t videoRequested = nowNs();
    {
      std::lock_guard lock(statsMutex_);
      readiness_.pausedRequestedTimestampNanoseconds = videoRequested;
      readiness_.videoPausedRequestedTimestampNanoseconds = videoRequested;
    }
    const GstStateChangeReturn videoPaused = gst_element_set_state(videoPipeline_, GST_STATE_PAUSED);
    const std::uint64_t audioRequested = nowNs();
    const GstStateChangeReturn audioPaused = gst_element_set_state(audioPipeline_, GST_STATE_PAUSED);
    {
      std::lock_guard lock(statsMutex_);
      readiness_.audioPausedRequestedTimestampNanoseconds = audioRequested;
      readiness_.pausedStateChangeReturn = videoPaused;
      readiness_.audioPausedStateChangeReturn = audioPaused;
    }
    if (videoPaused == GST_STATE_CHANGE_FAILURE || audioPaused == GST_STATE_CHANGE_FAILURE) {
      return fail("failed to pause synchronized GStreamer pipelines");
    }
    watchBuses();
    {
      std::lock_guard lock(queueMutex_);
      running_ = true;
      pendingPhase_ = true;
    }
    videoWorker_ = std::thread([this] { mediaPushWorker(true); });
    audioWorker_ = std::thread([this] { mediaPushWorker(false); });
    readinessWorker_ = std::thread([this] { streamReadinessWorker(); });
    updateTitle();
    return true;
  }

  void setSourcesLive(bool live) {
    for (GstElement* source : {videoSrc_, statusSrc_, audioSrc_}) {
      if (source != nullptr) g_object_set(source, "is-live", live ? TRUE : FALSE, nullptr);
    }
  }

  bool createPipelines(std::string& error) {
    if (settings_.ultraLowLatency || settings_.directVideoPath) {
      std::printf("%s: %s video pipeline: appsrc -> queue -> d3d11videosink; "
                  "textoverlay=disabled; videoconvert=disabled\n",
                  settings_.name.c_str(), settings_.ultraLowLatency ? "ultra-low-latency" : "manual");
      std::fflush(stdout);
    }
    GError* gerror = nullptr;
    videoPipeline_ = gst_parse_launch(videoLaunch(settings_).c_str(), &gerror);
    if (videoPipeline_ == nullptr || gerror != nullptr) {
      error = gerror != nullptr ? gerror->message : "failed to create GStreamer video pipeline";
      g_clear_error(&gerror);
      return false;
    }
    audioPipeline_ = gst_parse_launch(audioLaunch(settings_).c_str(), &gerror);
    if (audioPipeline_ == nullptr || gerror != nullptr) {
      error = gerror != nullptr ? gerror->message : "failed to create GStreamer audio pipeline";
      g_clear_error(&gerror);
      return false;
    }
    videoSrc_ = gst_bin_get_by_name(GST_BIN(videoPipeline_), "video_src");
    statusSrc_ = gst_bin_get_by_name(GST_BIN(videoPipeline_), "status_src");
    videoSink_ = gst_bin_get_by_name(GST_BIN(videoPipeline_), "video_sink");
    audioSrc_ = gst_bin_get_by_name(GST_BIN(audioPipeline_), "audio_src");
    audioSink_ = gst_bin_get_by_name(GST_BIN(audioPipeline_), "audio_sink");
    videoBus_ = gst_element_get_bus(videoPipeline_);
    audioBus_ = gst_element_get_bus(audioPipeline_);
    const bool standard = !settings_.ultraLowLatency && !settings_.directVideoPath;
    if (videoSrc_ == nullptr || videoSink_ == nullptr || audioSrc_ == nullptr ||
        audioSink_ == nullptr || videoBus_ == nullptr || audioBus_ == nullptr ||
        (standard && statusSrc_ == nullptr) || !GST_IS_VIDEO_OVERLAY(videoSink_)) {
      error = "GStreamer pipelines are missing a required element or video overlay interface";
      return false;
    }
    {
      std::lock_guard lock(statsMutex_);
      readiness_.pipelineCreatedTimestampNanoseconds = nowNs();
    }
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width",
                                        G_TYPE_INT, 640, "height", G_TYPE_INT, 360, "framerate",
                                        GST_TYPE_FRACTION, 30, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(videoSrc_), caps);
    gst_caps_unref(caps);
    caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                               G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, 48000, "channels",
                               G_TYPE_INT, 2, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(audioSrc_), caps);
    gst_caps_unref(caps);
    if (statusSrc_ != nullptr) {
      caps = gst_caps_new_simple("text/x-raw", "format", G_TYPE_STRING, "utf8", nullptr);
      gst_app_src_set_caps(GST_APP_SRC(statusSrc_), caps);
      gst_caps_unref(caps);
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(videoSink_), "emit-present") == nullptr) {
      error = "d3d11 video sink does not expose the Present readiness signal";
      return false;
    }
    g_object_set(videoSink_, "emit-present", TRUE, nullptr);
    g_signal_connect(videoSink_, "present", G_CALLBACK(+[](GstElement*, gpointer self) {
                       static_cast<SinkPlayback*>(self)->onPresent();
                     }),
                     this);
    GstElement* queue = gst_bin_get_by_name(GST_BIN(videoPipeline_), "video_queue");
    const bool inputProbe = queue != nullptr && addProbe(queue, "sink", kStageQueueInput, true);
    if (queue != nullptr) {
      g_signal_connect(queue, "overrun", G_CALLBACK(+[](GstElement*, gpointer self) {
                         static_cast<SinkPlayback*>(self)->onOverrun();
                       }),
                       this);
    }
    const bool outputProbe = inputProbe && addProbe(queue, "src", kStageQueueOutput, false);
    if (queue != nullptr) gst_object_unref(queue);
    if (!inputProbe) {
      error = "failed to install video queue input readiness probe";
      return false;
    }
    if (!outputProbe) {
      error = "failed to install video queue output counter";
      return false;
    }
    if (standard) {
      GstElement* convert1 = gst_bin_get_by_name(GST_BIN(videoPipeline_), "video_convert_1");
      GstElement* convert2 = gst_bin_get_by_name(GST_BIN(videoPipeline_), "video_convert_2");
      const bool ok = convert1 != nullptr && convert2 != nullptr &&
                      addProbe(convert1, "sink", kStageConversion1Input, false) &&
                      addProbe(convert1, "src", kStageConversion1Output, false) &&
                      addProbe(convert2, "sink", kStageConversion2Input, false) &&
                      addProbe(convert2, "src", kStageConversion2Output, false);
      if (convert1 != nullptr) gst_object_unref(convert1);
      if (convert2 != nullptr) gst_object_unref(convert2);
      if (!ok) {
        error = "failed to install video conversion boundary probes";
        return false;
      }
    }
    if (!addProbe(videoSink_, "sink", kStageVideoSinkInput, false) ||
        !addProbe(audioSink_, "sink", kAudioSinkInput, false)) {
      error = "failed to install media sink input readiness probes";
      return false;
    }
    // Both leaky stages of the audio path are watched, so that no dropped block goes unseen.
    audioQueue_ = findElementOfFactory(audioPipeline_, "queue");
    if (audioQueue_ == nullptr || !addProbe(audioSrc_, "src", kAudioAppsrcOutput, false) ||
        !addProbe(audioQueue_, "src", kAudioQueueOutput, false)) {
      error = "failed to install audio path counters";
      return false;
    }
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(videoSink_),
                                        static_cast<guintptr>(window_->id()));
    gst_video_overlay_handle_events(GST_VIDEO_OVERLAY(videoSink_), TRUE);
    return true;
  }

  // --- Timeline ------------------------------------------------------------------------------

  // Never negative: a sample older than the origin plays at the origin.
  static std::uint64_t runningTimeOf(std::uint64_t pts, std::uint64_t offset, std::uint64_t base) {
    return offset + (pts > base ? pts - base : 0);
  }

  // The shared clock's time on the video pipeline's timeline; none without a clock or pipeline,
  // without a base time, or while the clock is behind the base time.
  std::uint64_t pipelineRunningTime() const {
    if (clock_ == nullptr || videoPipeline_ == nullptr) return GST_CLOCK_TIME_NONE;
    const GstClockTime base = gst_element_get_base_time(videoPipeline_);
    const GstClockTime now = gst_clock_get_time(clock_);
    if (base == GST_CLOCK_TIME_NONE || now == GST_CLOCK_TIME_NONE || now < base) {
      return GST_CLOCK_TIME_NONE;
    }
    return now - base;
  }

  static std::string pipelineStateText(GstElement* element) {
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn result = gst_element_get_state(element, &current, &pending, 0);
    return std::string("current=") + gst_element_state_get_name(current) +
           " pending=" + gst_element_state_get_name(pending) +
           " result=" + std::to_string(static_cast<int>(result));
  }

  // --- Queue ---------------------------------------------------------------------------------

  void enqueueSample(Sample sample) {
    const std::uint64_t bytes = sample.packet.payload.size();
    if (!running_ || bytes > capacityBytes_) {
      if (!sample.video()) ++(running_ ? audioTooLarge_ : audioNotRunning_);
      return;
    }
    std::lock_guard lock(queueMutex_);
    auto dropFront = [&](std::deque<Sample>::iterator it) {
      const bool video = it->video();
      ++(video ? queueFigures_.droppedVideoFrames : queueFigures_.droppedAudioBlocks);
      if (pendingPhase_) ++(video ? pendingDroppedVideo_ : pendingDroppedAudio_);
      --(video ? queuedVideo_ : queuedAudio_);
      queuedBytes_ -= it->packet.payload.size();
      return queue_.erase(it);
    };
    if (settings_.ultraLowLatency && sample.video()) {
      // Only the newest picture is worth showing on the shortest path.
      for (auto it = queue_.begin(); it != queue_.end();) {
        it = it->video() ? dropFront(it) : std::next(it);
      }
    }
    // Oldest samples go first when the queue would exceed its capacity: live output prefers
    // the newest picture and sound.
    while (!queue_.empty() && queuedBytes_ + bytes > capacityBytes_) dropFront(queue_.begin());
    const bool video = sample.video();
    ++(video ? queuedVideo_ : queuedAudio_);
    queue_.push_back(std::move(sample));
    queuedBytes_ += bytes;
    queueFigures_.maxObservedBytes = std::max(queueFigures_.maxObservedBytes, queuedBytes_);
    if (pendingPhase_) pendingMaxObserved_ = std::max(pendingMaxObserved_, queuedBytes_);
    observeQueue();
    // Only the worker of the sample's track has something new; the other sleeps on.
    (video ? videoCv_ : audioCv_).notify_one();
    queueCv_.notify_all();
  }

  // Caller holds the queue lock.
  void observeQueue() {
    occupancySum_ += queuedBytes_;
    ++queueFigures_.observationCount;
  }

  // Caller holds the queue lock. The first sample of the track in queue order, if any.
  bool takeFirst(bool video, Sample& out) {
    if ((video ? queuedVideo_ : queuedAudio_) == 0) return false;
    const auto it = std::find_if(queue_.begin(), queue_.end(),
                                 [video](const Sample& s) { return s.video() == video; });
    if (it == queue_.end()) return false;
    out = std::move(*it);
    queue_.erase(it);
    --(video ? queuedVideo_ : queuedAudio_);
    queuedBytes_ -= out.packet.payload.size();
    return true;
  }

  void notifyQueue() {
    { std::lock_guard lock(queueMutex_); }
    notifyQueueWaiters();
  }

  // Every waiter on the queue's state: the push workers and the readiness pass or the drain.
  void notifyQueueWaiters() {
    queueCv_.notify_all();
    videoCv_.notify_all();
    audioCv_.notify_all();
  }

  // The waiter checks its condition under the readiness mutex; taking it here before the notify
  // means a wake-up can never fall between that check and the wait.
  void notifyReadiness() {
    { std::lock_guard lock(readinessMutex_); }
    readinessCv_.notify_all();
  }

  // --- Push workers ----------------------------------------------------------------------------

  // One worker per track, so a track waiting for its next sample never holds back the other.
  // appsrc never blocks (block=false), so a push never stalls the receiver either.
  void mediaPushWorker(bool video) {
    for (;;) {
      Sample sample;
      bool endOfStream = false;
      {
        std::unique_lock lock(queueMutex_);
        (video ? videoCv_ : audioCv_).wait(lock, [&] {
          return !running_ ||
                 (pushEnabled_ && (endOfStream_ || (video ? queuedVideo_ : queuedAudio_) > 0));
        });
        if (!running_) break;
        if (takeFirst(video, sample)) {
          observeQueue();
        } else {
          endOfStream = true;
        }
      }
      queueCv_.notify_all();  // the readiness pass and the drain; no push worker waits for a take
      if (endOfStream) {
        if (video) {
          gst_app_src_end_of_stream(GST_APP_SRC(videoSrc_));
          if (statusSrc_ != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(statusSrc_));
        } else {
          gst_app_src_end_of_stream(GST_APP_SRC(audioSrc_));
        }
        break;
      }
      bool ok = true;
      {
        // A flush cannot start while a sample is pushed, so no sample of the old generation
        // follows the flush into the pipeline.
        std::lock_guard generationLock(generationMutex_);
        if (sample.generation == generation_) {
          ok = (!video || pushStatusText(sample)) && pushMediaSample(sample, false);
          if (!ok && !video) ++audioLostAtEnd_;
        } else if (!video) {
          ++audioStaleDropped_;
        }
      }
      if (!ok) {
        // A refused push ends playback even when it stored no error (flushing or EOS).
        {
          std::lock_guard lock(queueMutex_);
          running_ = false;
        }
        notifyQueueWaiters();
        notifyReadiness();
        break;
      }
    }
    {
      std::lock_guard lock(queueMutex_);
      (video ? videoFinished_ : audioFinished_) = true;
    }
    notifyQueueWaiters();
  }

  static std::string seconds(std::uint64_t ns) {
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%03llu s", static_cast<unsigned long long>(ns / 1'000'000'000),
                  static_cast<unsigned long long>(ns % 1'000'000'000 / 1'000'000));
    return text;
  }

  // What the overlay shows over this picture. Caller holds the generation lock.
  bool pushStatusText(const Sample& sample) {
    if (statusSrc_ == nullptr) return true;
    const std::string text = "Sink " + sample.status.name + "\nConnection: " + sample.status.connectionState +
                             "\nSource video sequence: " + std::to_string(sample.packet.header.sequence) +
                             "\nSource video PTS: " + seconds(sample.packet.header.ptsNs) +
                             "\nSource audio PTS (latest): " + seconds(sample.status.lastAudioPtsNanoseconds) +
                             "\nSequence gaps: " + std::to_string(sample.status.sequenceGapCount);
    GstBuffer* buffer = gst_buffer_new_memdup(text.data(), text.size());
    if (buffer == nullptr) {
      failPlayback("failed to allocate GStreamer status buffer");
      return false;
    }
    stamp(buffer, sample);
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(statusSrc_), buffer);
    if (flow == GST_FLOW_OK) return true;
    if (flow != GST_FLOW_FLUSHING && flow != GST_FLOW_EOS) {
      failPlayback("status appsrc rejected buffer with flow " + std::to_string(static_cast<int>(flow)));
    }
    return false;
  }

  static void stamp(GstBuffer* buffer, const Sample& sample) {
    GST_BUFFER_PTS(buffer) = sample.runningTime;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = sample.packet.header.durationNs;
    // The sequence and the generation travel with the buffer, so the probes can tell them.
    GST_BUFFER_OFFSET(buffer) = sample.packet.header.sequence;
    GST_BUFFER_OFFSET_END(buffer) = sample.generation;
  }

  // Caller holds the generation lock (it guards the discontinuity flags too). `recordTiming`
  // marks the two preroll pushes.
  bool pushMediaSample(Sample& sample, bool recordTiming) {
    const bool video = sample.video();
    auto& payload = sample.packet.payload;
    GstVideoInfo info;
    if (video) {
      std::lock_guard lock(formatMutex_);
      if (!haveFormat_ || payload.size() != videoInfo_.size) {
        failPlayback("video payload size does not match descriptor: payload=" +
                     std::to_string(payload.size()) +
                     " expected=" + std::to_string(haveFormat_ ? videoInfo_.size : 0));
        return false;
      }
      info = videoInfo_;
    }
    const auto& header = sample.packet.header;
    // Only the first ten pictures are traced: the checksum of a picture costs a full read of it.
    bool traced = false;
    if (video && settings_.diagnostics) {
      std::lock_guard lock(statsMutex_);
      traced = videoAppsrcTraces_.size() < 10;
    }
    const std::uint32_t crc = traced ? kestova::media::crc32(payload.data(), payload.size()) : 0;
    const std::size_t size = payload.size();
    GstBuffer* buffer = nullptr;
    if (video && sample.blackOfFormat != 0) {
      // A black picture: the stored one of its format holds the same bytes.
      if (!blackPicture_ || blackPictureFormat_ != sample.blackOfFormat ||
          blackPicture_->size() != size) {
        blackPicture_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
        blackPictureFormat_ = sample.blackOfFormat;
      } else {
        kestova::media::recyclePayload(std::move(payload));
      }
      auto* shared = new std::shared_ptr<const std::vector<std::uint8_t>>(blackPicture_);
      buffer = gst_buffer_new_wrapped_full(
          GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>((*shared)->data()), size, 0, size,
          shared, +[](gpointer p) {
            delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(p);
          });
    } else {
      // The payload moves into the buffer: no copy on the way to the pipeline.
      auto* owned = new std::vector<std::uint8_t>(std::move(payload));
      buffer = gst_buffer_new_wrapped_full(
          GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
          +[](gpointer p) {
            // The storage serves a later read of the route (no zero-fill of the next picture).
            auto* bytes = static_cast<std::vector<std::uint8_t>*>(p);
            kestova::media::recyclePayload(std::move(*bytes));
            delete bytes;
          });
    }
    if (buffer == nullptr) {
      failPlayback("failed to allocate GStreamer media buffer");
      return false;
    }
    stamp(buffer, sample);
    bool& discont = video ? discontVideo_ : discontAudio_;
    if (discont) {
      discont = false;
      GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    }
    if (video) {
      // The route's rows may be padded: the buffer carries its own layout.
      gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info),
                                     GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                                     GST_VIDEO_INFO_N_PLANES(&info), info.offset, info.stride);
    }
    if (recordTiming) {
      const std::uint64_t now = nowNs();
      std::lock_guard lock(statsMutex_);
      auto& r = readiness_;
      if (r.firstAppsrcPushTimestampNanoseconds == 0) r.firstAppsrcPushTimestampNanoseconds = now;
      auto& first = video ? r.firstVideoAppsrcPushTimestampNanoseconds
                          : r.firstAudioAppsrcPushTimestampNanoseconds;
      if (first == 0) first = now;
      (video ? r.videoPrerollPushTimestampNanoseconds : r.audioPrerollPushTimestampNanoseconds) = now;
      (video ? r.prerollVideoSequence : r.prerollAudioSequence) = header.sequence;
      (video ? r.prerollVideoSourcePtsNanoseconds : r.prerollAudioSourcePtsNanoseconds) = header.ptsNs;
      (video ? r.prerollVideoAppsrcPtsNanoseconds : r.prerollAudioAppsrcPtsNanoseconds) =
          sample.runningTime;
      (video ? r.prerollVideoDurationNanoseconds : r.prerollAudioDurationNanoseconds) =
          header.durationNs;
      ++(video ? r.prerollVideoSampleCount : r.prerollAudioSampleCount);
    }
    // The block is on its way before the push returns: the appsrc's thread may hand it on first.
    const AudioKey key{header.sequence, sample.generation};
    if (!video) {
      if (released_) fitAudioQueueToLead(sample.runningTime);
      audioPath_.pushed(key);
    }
    const GstFlowReturn flow =
        gst_app_src_push_buffer(GST_APP_SRC(video ? videoSrc_ : audioSrc_), buffer);
    (video ? lastVideoFlow_ : lastAudioFlow_) = flow;
    if (!video && flow != GST_FLOW_OK) audioPath_.refused(key);
    if (flow == GST_FLOW_OK) {
      ++(video ? pipelineVideoFrames_ : pipelineAudioBlocks_);
      if (settings_.diagnostics) {
        std::lock_guard lock(statsMutex_);
        if (video && videoAppsrcTraces_.size() < 10) {
          videoAppsrcTraces_.push_back(
              {header.sequence, static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX)), crc});
        }
        auto& buffers = video ? videoAppsrcBuffers_ : audioAppsrcBuffers_;
        if (buffers.size() < 5) {
          buffers.push_back({header.sequence, sample.runningTime, kNoValue, header.durationNs});
        }
        recordProgress(appsrcProgress_, video, header.sequence, sample.runningTime, nowNs());
      }
      return true;
    }
    if (flow != GST_FLOW_FLUSHING && flow != GST_FLOW_EOS) {
      failPlayback("appsrc rejected media buffer with flow " + std::to_string(static_cast<int>(flow)));
    }
    return false;
  }

  // --- Stream readiness ------------------------------------------------------------------------

  // How a wait of the readiness pass ended.
  enum class Step { done, generationChanged, ended };

  // A generation change while the start is pending is routine (a source appearing right after
  // the window connected) and never ends playback: samples of the old generation not yet pushed
  // are replaced by the new generation's; once the preroll samples are in the pipelines, the
  // pipelines start without the first-sample rebase (the old preroll is gone) and the workers
  // carry on with the new generation on the same timeline.
  void streamReadinessWorker() {
    std::uint64_t prerollGeneration = 0;
    for (;;) {
      Sample video;
      Sample audio;
      {
        std::unique_lock lock(queueMutex_);
        queueCv_.wait(lock, [this] {
          return !running_ ||
                 (prerollReady_ && (endOfStream_ || (queuedVideo_ > 0 && queuedAudio_ > 0)));
        });
        if (!running_) return;
        const bool haveVideo = takeFirst(true, video);
        const bool haveAudio = takeFirst(false, audio);
        if (!haveVideo || !haveAudio) {
          if (haveAudio) ++audioLostAtEnd_;
          lock.unlock();
          endReadiness(!haveVideo ? "stream readiness ended before the first video sample was available"
                                  : "stream readiness ended before the first audio sample was available");
          return;
        }
      }
      notifyQueueWaiters();
      std::lock_guard generationLock(generationMutex_);
      prerollGeneration = generation_;
      if (video.generation != prerollGeneration || audio.generation != prerollGeneration) {
        ++audioStaleDropped_;
        continue;  // the flush emptied the queue; wait for the new generation's first samples
      }
      const bool videoPushed = pushStatusText(video) && pushMediaSample(video, true);
      if (!videoPushed || !pushMediaSample(audio, true)) {
        ++audioLostAtEnd_;
        endReadiness("");  // the push stored its error, or playback is stopping
        failPlayback("");
        return;
      }
      break;
    }
    const std::uint64_t deadline = nowNs() + kReadinessTimeoutNs;
    Step step = waitForPreroll(prerollGeneration, deadline);
    if (step == Step::ended) return;
    if (step == Step::done) {
      std::lock_guard lock(statsMutex_);
      readiness_.prerollReady = true;
    }
    std::string text;
    bool started = false;
    {
      // No flush between the generation check and the start: a flush takes the video sink's
      // preroll, and a pipeline waiting for a new preroll must keep non-live sources, or nothing
      // would ever reach its sink (live sources produce only once the pipeline is PLAYING, and
      // it reaches PLAYING only after the preroll).
      std::lock_guard generationLock(generationMutex_);
      if (generation_ != prerollGeneration) step = Step::generationChanged;
      started = startSynchronizedPlayback(text, step == Step::done);
    }
    if (!started) {
      endReadiness(text);
      return;
    }
    if (step == Step::done) {
      step = checkReadinessAndRebase(prerollGeneration, deadline, text);
      if (step == Step::ended) {
        endReadiness(text);
        return;
      }
    }
    releasePushWorkers();
  }

  // Both pipelines PAUSED with their first sample at the sinks, within the deadline.
  Step waitForPreroll(std::uint64_t prerollGeneration, std::uint64_t deadline) {
    bool videoDone = false;
    bool audioDone = false;
    for (;;) {
      if (generation_ != prerollGeneration) return Step::generationChanged;
      if (!running_) {
        endReadiness("");
        return Step::ended;
      }
      const std::uint64_t now = nowNs();
      GstState videoState = GST_STATE_VOID_PENDING;
      GstState audioState = GST_STATE_VOID_PENDING;
      const GstStateChangeReturn videoResult =
          gst_element_get_state(videoPipeline_, &videoState, nullptr, 0);
      const GstStateChangeReturn audioResult =
          gst_element_get_state(audioPipeline_, &audioState, nullptr, 0);
      const bool videoPrerolled = videoResult != GST_STATE_CHANGE_FAILURE && videoState == GST_STATE_PAUSED;
      const bool audioPrerolled = audioResult != GST_STATE_CHANGE_FAILURE && audioState == GST_STATE_PAUSED;
      {
        std::lock_guard lock(statsMutex_);
        readiness_.videoPrerollStateChangeReturn = videoResult;
        readiness_.audioPrerollStateChangeReturn = audioResult;
        if (videoPrerolled && !videoDone) readiness_.videoPrerollCompletedTimestampNanoseconds = now;
        if (audioPrerolled && !audioDone) readiness_.audioPrerollCompletedTimestampNanoseconds = now;
      }
      videoDone = videoDone || videoPrerolled;
      audioDone = audioDone || audioPrerolled;
      if (videoDone && audioDone) return Step::done;
      if (now >= deadline) {
        {
          std::lock_guard lock(statsMutex_);
          readiness_.readinessTimedOut = true;
        }
        endReadiness("stream readiness did not reach PAUSED after one sample per track: video " +
                     pipelineStateText(videoPipeline_) + "; audio " +
                     pipelineStateText(audioPipeline_));
        return Step::ended;
      }
      platform::sleepForMs(1);
    }
  }

  // Every end of the readiness pass keeps the figures of the pending phase; `text` (when not
  // empty) becomes the playback error.
  void endReadiness(const std::string& text) {
    copyPendingFigures();
    if (!text.empty()) failPlayback(text);
  }

  void copyPendingFigures() {
    std::uint64_t maxObserved, droppedVideo, droppedAudio;
    {
      std::lock_guard lock(queueMutex_);
      maxObserved = pendingMaxObserved_;
      droppedVideo = pendingDroppedVideo_;
      droppedAudio = pendingDroppedAudio_;
    }
    std::lock_guard lock(statsMutex_);
    readiness_.pendingQueueMaxObservedBytes = maxObserved;
    readiness_.pendingQueueDroppedVideoFrames = droppedVideo;
    readiness_.pendingQueueDroppedAudioBlocks = droppedAudio;
  }

  // `live`: the sources go back to live mode, the pipelines' mode while playing; a start after
  // a generation change keeps them non-live (see the caller).
  bool startSynchronizedPlayback(std::string& error, bool live) {
    std::lock_guard startLock(startMutex_);
    if (playing_) return true;
    if (clock_ == nullptr || videoPipeline_ == nullptr || audioPipeline_ == nullptr) {
      error = "synchronized GStreamer pipelines are not initialized";
      return false;
    }
    if (live) setSourcesLive(true);
    const GstClockTime start = gst_clock_get_time(clock_);
    gst_element_set_base_time(videoPipeline_, start);
    gst_element_set_base_time(audioPipeline_, start);
    const std::uint64_t videoRequested = nowNs();
    {
      std::lock_guard lock(statsMutex_);
      playbackStartClock_ = start;
      readiness_.playingRequestedTimestampNanoseconds = videoRequested;
      readiness_.videoPlayingRequestedTimestampNanoseconds = videoRequested;
      readiness_.readinessTimeoutNanoseconds = kReadinessTimeoutNs;
    }
    const GstStateChangeReturn videoResult = gst_element_set_state(videoPipeline_, GST_STATE_PLAYING);
    const std::uint64_t audioRequested = nowNs();
    const GstStateChangeReturn audioResult = gst_element_set_state(audioPipeline_, GST_STATE_PLAYING);
    {
      std::lock_guard lock(statsMutex_);
      readiness_.audioPlayingRequestedTimestampNanoseconds = audioRequested;
      readiness_.playingStateChangeReturn = videoResult;
      readiness_.audioPlayingStateChangeReturn = audioResult;
    }
    if (videoResult == GST_STATE_CHANGE_FAILURE || audioResult == GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(videoPipeline_, GST_STATE_PAUSED);
      gst_element_set_state(audioPipeline_, GST_STATE_PAUSED);
      error = "failed to start synchronized GStreamer pipelines";
      return false;
    }
    const GstClockTime now = gst_clock_get_time(clock_);
    {
      std::lock_guard lock(statsMutex_);
      playbackStartRunning_ = now > start ? now - start : 0;
    }
    playing_ = true;
    return true;
  }

  // done: rebased; generationChanged: the preroll's generation is gone, play on without the
  // rebase; ended: `error` says why (empty when the owner stopped playback).
  Step checkReadinessAndRebase(std::uint64_t prerollGeneration, std::uint64_t deadline,
                               std::string& error) {
    {
      std::unique_lock lock(readinessMutex_);
      for (;;) {
        if (firstPresentRunning_ != kNoValue && audioReachedSink_) break;
        if (generation_ != prerollGeneration) return Step::generationChanged;
        if (nowNs() >= deadline) {
          lock.unlock();
          std::lock_guard statsLock(statsMutex_);
          readiness_.readinessTimedOut = true;
          error = "first-sample stream readiness timed out before video Present and audio sink input";
          return Step::ended;
        }
        if (!running_) {
          // A stop asked for by the owner (window closed, run over) is no playback failure.
          if (!stopRequested_) error = "playback stopped before first-sample stream readiness";
          return Step::ended;
        }
        const std::uint64_t left = deadline - nowNs();
        readinessCv_.wait_for(lock, std::chrono::nanoseconds(std::min<std::uint64_t>(left, 50'000'000)));
      }
    }
    // No flush may run between the checks and the rebase: a flush after the preroll takes the
    // preroll picture's caps with it, and the checks would fail for a reason not theirs.
    std::lock_guard generationLock(generationMutex_);
    if (generation_ != prerollGeneration) return Step::generationChanged;
    const std::uint64_t presentRunning = firstPresentRunning_;
    const std::uint64_t presentedSequence = firstPresentedSequence_;
    const std::uint64_t audioSequence = firstAudioSinkSequence_;
    std::uint64_t videoAppsrcPts = 0, prerollVideo = 0, prerollAudio = 0;
    bool segmentSeen = false;
    {
      std::lock_guard lock(statsMutex_);
      videoAppsrcPts = readiness_.prerollVideoAppsrcPtsNanoseconds;
      prerollVideo = readiness_.prerollVideoSequence;
      prerollAudio = readiness_.prerollAudioSequence;
      segmentSeen = readiness_.videoSegmentSeen;
    }
    bool capsNegotiated = false;
    if (GstPad* pad = gst_element_get_static_pad(videoSink_, "sink")) {
      if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        capsNegotiated = true;
        gst_caps_unref(caps);
      }
      gst_object_unref(pad);
    }
    GstClock* videoClock = gst_element_get_clock(videoPipeline_);
    GstClock* audioClock = gst_element_get_clock(audioPipeline_);
    const bool sharedClock = videoClock != nullptr && videoClock == audioClock && videoClock == clock_;
    if (videoClock != nullptr) gst_object_unref(videoClock);
    if (audioClock != nullptr) gst_object_unref(audioClock);
    const bool baseTimesEstablished =
        gst_element_get_base_time(videoPipeline_) != GST_CLOCK_TIME_NONE &&
        gst_element_get_base_time(audioPipeline_) != GST_CLOCK_TIME_NONE;
    auto recordChecks = [&](std::uint64_t base, std::uint64_t after, bool equal, bool rebased) {
      std::lock_guard lock(statsMutex_);
      auto& r = readiness_;
      r.readyFirstPresentRunningTimeNanoseconds = presentRunning == kNoValue ? 0 : presentRunning;
      r.readyVideoPresentSequence = presentedSequence;
      r.readyAudioSinkSequence = audioSequence;
      r.rebasedBaseTimeNanoseconds = base;
      r.runningTimeAfterRebaseNanoseconds = after;
      r.videoCapsNegotiated = capsNegotiated;
      r.sharedClock = sharedClock;
      r.baseTimesEstablished = baseTimesEstablished;
      r.baseTimesEqual = equal;
      r.baseTimeRebased = rebased;
      r.ready = rebased;
      if (rebased) {
        r.readyTimestampNanoseconds = nowNs();
        playbackStartClock_ = base;
        playbackStartRunning_ = after;
      }
    };
    if (!segmentSeen || !capsNegotiated || !sharedClock || !baseTimesEstablished ||
        presentRunning == kNoValue || presentedSequence != prerollVideo ||
        audioSequence != prerollAudio) {
      recordChecks(0, 0, false, false);
      error = "preroll samples did not establish Present/audio/CAPS/TIME SEGMENT/clock/base-time readiness";
      return Step::ended;
    }
    const GstClockTime now = gst_clock_get_time(clock_);
    if (now < videoAppsrcPts) {
      recordChecks(0, 0, false, false);
      error = "shared clock cannot represent the first video PTS running time";
      return Step::ended;
    }
    // The first frame's running time becomes "now": what follows plays on time from it.
    const GstClockTime base = now - videoAppsrcPts;
    const bool videoRebased = setBaseTimeRecursive(videoPipeline_, base);
    const bool audioRebased = setBaseTimeRecursive(audioPipeline_, base);
    const bool equal = gst_element_get_base_time(videoPipeline_) == base &&
                       gst_element_get_base_time(audioPipeline_) == base;
    const GstClockTime after = gst_clock_get_time(clock_);
    const bool rebased = videoRebased && audioRebased && equal;
    recordChecks(base, after > base ? after - base : 0, equal, rebased);
    if (!rebased) {
      error = "failed to rebase synchronized pipelines at first-sample stream readiness";
      return Step::ended;
    }
    return Step::done;
  }

  static bool setBaseTimeRecursive(GstElement* pipeline, GstClockTime base) {
    gst_element_set_base_time(pipeline, base);
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    bool ok = true;
    for (bool done = false; !done;) {
      switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK:
          gst_element_set_base_time(GST_ELEMENT(g_value_get_object(&item)), base);
          g_value_reset(&item);
          break;
        case GST_ITERATOR_RESYNC:
          gst_iterator_resync(it);
          break;
        case GST_ITERATOR_ERROR:
          ok = false;
          done = true;
          break;
        case GST_ITERATOR_DONE:
          done = true;
          break;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return ok;
  }

  // Every sample keeps its place on the timeline from the first pair on, so when the first
  // samples came late (a slow start, a backlog at the router) or the pipelines took long to
  // start, every later sample comes that much ahead of the clock, for the whole run. The audio
  // sink plays in step with the clock, so that sound waits in the audio pipeline: a queue bounded
  // below the lead drops blocks all run long, and dropping them would not bring the sound nearer.
  // The queue therefore keeps its bound on top of the lead (and of the sink's latency), growing
  // with it up to a ceiling. The sound server's stream is made when the audio pipeline pauses,
  // and its clock runs from then although it plays nothing until the pipeline plays: the sink
  // places the first sound that far ahead and takes no more for as long, so the queue also holds
  // the time the pipeline waited in PAUSED. Outside the ultra-low-latency path it holds at least
  // a second, as much as the appsrc in front of it, so that a sound server stalled for a moment
  // does not cost sound either. Audio push worker only.
  void fitAudioQueueToLead(std::uint64_t runningTime) {
    if (audioQueue_ == nullptr) return;
    const std::uint64_t now = pipelineRunningTime();
    if (now == GST_CLOCK_TIME_NONE) return;
    const std::uint64_t lead = runningTime > now ? runningTime - now : 0;
    GstClockTime latency =
        GST_IS_BASE_SINK(audioSink_) ? gst_base_sink_get_latency(GST_BASE_SINK(audioSink_)) : 0;
    if (latency == GST_CLOCK_TIME_NONE) latency = 0;
    const std::uint64_t wanted = audioQueueBoundNs() + lead + latency + audioPausedWaitNs_;
    const std::uint64_t floor = settings_.ultraLowLatency ? 0 : kAudioQueueFloorNs;
    const std::uint64_t limit = std::min(std::max(wanted, floor), kAudioQueueCeilingNs);
    if (limit <= audioQueueLimit_) return;
    audioQueueLimit_ = limit;
    g_object_set(audioQueue_, "max-size-time", static_cast<guint64>(limit), nullptr);
  }

  std::uint64_t audioQueueBoundNs() const {
    return settings_.ultraLowLatency ? kUltraLowLatencyAudioQueueNs : kAudioQueueNs;
  }

  // The sink plays a block at its running time plus the pipeline's latency; one that comes after
  // its end is played in part or not at all.
  bool lateAtAudioSink(GstBuffer* buffer) const {
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || !GST_IS_BASE_SINK(audioSink_)) return false;
    const std::uint64_t now = pipelineRunningTime();
    if (now == GST_CLOCK_TIME_NONE) return false;
    const GstClockTime latency = gst_base_sink_get_latency(GST_BASE_SINK(audioSink_));
    const GstClockTime duration =
        GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
    return GST_BUFFER_PTS(buffer) + duration + (latency == GST_CLOCK_TIME_NONE ? 0 : latency) < now;
  }

  void releasePushWorkers() {
    {
      std::lock_guard lock(statsMutex_);
      const std::uint64_t paused = readiness_.audioPausedRequestedTimestampNanoseconds;
      const std::uint64_t playing = readiness_.audioPlayingRequestedTimestampNanoseconds;
      audioPausedWaitNs_ = paused != 0 && playing > paused ? playing - paused : 0;
    }
    released_ = true;
    const std::uint64_t now = nowNs();
    std::uint64_t videoHead = 0, audioHead = 0;
    {
      std::lock_guard lock(queueMutex_);
      for (const auto& s : queue_) {
        std::uint64_t& head = s.video() ? videoHead : audioHead;
        if (head == 0) head = s.packet.header.sequence;
        if (videoHead != 0 && audioHead != 0) break;
      }
      pendingPhase_ = false;
    }
    copyPendingFigures();
    {
      std::lock_guard lock(statsMutex_);
      readiness_.workerReleasedTimestampNanoseconds = now;
      readiness_.workerReleaseVideoHeadSequence = videoHead;
      readiness_.workerReleaseAudioHeadSequence = audioHead;
    }
    {
      std::lock_guard lock(queueMutex_);
      pushEnabled_ = true;
    }
    notifyQueueWaiters();
  }

  // --- Stop ------------------------------------------------------------------------------------

  // What a stop is doing, named when it overruns its bound.
  enum class StopStage : int {
    drain,
    readinessWorker,
    videoWorker,
    audioWorker,
    videoPipeline,
    audioPipeline,
    done
  };

  static const char* stopStageText(StopStage stage) {
    switch (stage) {
      case StopStage::drain:
        return "draining the end of stream";
      case StopStage::readinessWorker:
        return "waiting for the readiness worker";
      case StopStage::videoWorker:
        return "waiting for the video push worker";
      case StopStage::audioWorker:
        return "waiting for the audio push worker";
      case StopStage::videoPipeline:
        return "stopping the video pipeline";
      case StopStage::audioPipeline:
        return "stopping the audio pipeline";
      case StopStage::done:
        break;
    }
    return "finishing";
  }

  // The stop proper, on the stopper thread: drain at end of stream, stop and join the workers,
  // tear the pipelines down.
  void stopSteps(std::uint64_t begun) {
    stopStage_ = StopStage::drain;
    bool ended = false;
    {
      std::lock_guard lock(queueMutex_);
      ended = endOfStream_;
    }
    if (running_ && ended) drainAtEndOfStream(begun + kDrainBoundNs);
    stopRequested_ = true;
    {
      std::lock_guard lock(queueMutex_);
      running_ = false;
    }
    notifyQueue();
    notifyReadiness();
    const std::pair<std::thread*, StopStage> workers[] = {
        {&readinessWorker_, StopStage::readinessWorker},
        {&videoWorker_, StopStage::videoWorker},
        {&audioWorker_, StopStage::audioWorker}};
    for (const auto& [thread, stage] : workers) {
      stopStage_ = stage;
      if (thread->joinable()) thread->join();
    }
    teardown();
    stopStage_ = StopStage::done;
    {
      std::lock_guard lock(stopMutex_);
      stopFinished_ = true;
    }
    stopCv_.notify_all();
  }

  // The stop overran its bound: what every thread is doing goes to standard error (the window's
  // log) while it is still doing it, the stuck stage becomes the playback error, and the stopper
  // is left behind. Its object must then outlive it: the owner keeps it until the process ends.
  void abandonStop(std::thread stopper) {
    stopper.detach();
    stopAbandoned_ = true;
    const std::string text = "playback stop did not finish within " +
                             std::to_string(kStopBoundNs / 1'000'000) + " ms (stuck " +
                             stopStageText(stopStage_.load()) + ")";
    const std::string report = settings_.name + ": " + text + "; the stacks of its threads:\n" +
                               platform::threadStacksReport(kStacksAnswerMs);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    failPlayback(text);
  }

  // --- End of stream ---------------------------------------------------------------------------

  // The stream ended while playing: let each worker push what is queued of its track and end it,
  // then wait for both pipelines to play out, all by `deadline` (and the workers within 1 s), so
  // that a stuck sink (or a stream that never started) cannot hold the program open.
  void drainAtEndOfStream(std::uint64_t deadline) {
    bool finished = false;
    {
      const std::uint64_t now = nowNs();
      const std::uint64_t workersBy = std::min(deadline, now + 1'000'000'000);
      std::unique_lock lock(queueMutex_);
      queueCv_.wait_for(lock, std::chrono::nanoseconds(workersBy > now ? workersBy - now : 0),
                        [this] { return !running_ || (videoFinished_ && audioFinished_); });
      finished = videoFinished_ && audioFinished_;
    }
    if (!running_) {
      pollBuses();
      return;
    }
    if (!finished) return;
    while (nowNs() < deadline && running_ && !(videoEos_ && audioEos_)) {
      if (!pollBus(videoBus_, videoPipeline_, "video") || !pollBus(audioBus_, audioPipeline_, "audio")) {
        break;
      }
      platform::sleepForMs(10);
    }
    pollBuses();
  }

  // --- Bus -------------------------------------------------------------------------------------

  // Pipeline messages wake the pump: the loop watches each bus's descriptor, and the watch takes
  // the messages as a pass of the pump would.
  void watchBuses() {
    if (loop_ == nullptr) return;
    poster_ = loop_->poster();
    for (GstBus* bus : {videoBus_, audioBus_}) {
      GPollFD descriptor{-1, 0, 0};
      gst_bus_get_pollfd(bus, &descriptor);
      if (descriptor.fd < 0) continue;
      loop_->watchReadable(descriptor.fd, [this] {
        if (!pollBuses()) windowAlive_ = false;
      });
      watchedBusDescriptors_.push_back(descriptor.fd);
    }
  }

  bool pollBuses() {
    return pollBus(videoBus_, videoPipeline_, "video") && pollBus(audioBus_, audioPipeline_, "audio") &&
           running_;
  }

  bool pollBus(GstBus* bus, GstElement* pipeline, const char* label) {
    if (bus == nullptr) return true;
    const bool video = bus == videoBus_;
    while (GstMessage* message = gst_bus_pop_filtered(
               bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR |
                                                 GST_MESSAGE_STATE_CHANGED | GST_MESSAGE_LATENCY))) {
      const GstMessageType type = GST_MESSAGE_TYPE(message);
      if (type == GST_MESSAGE_EOS) {
        (video ? videoEos_ : audioEos_) = true;
      } else if (type == GST_MESSAGE_LATENCY) {
        gst_bin_recalculate_latency(GST_BIN(pipeline));
      } else if (type == GST_MESSAGE_STATE_CHANGED && GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline)) {
        GstState oldState, newState, pending;
        gst_message_parse_state_changed(message, &oldState, &newState, &pending);
        const std::uint64_t now = nowNs();
        std::lock_guard lock(statsMutex_);
        auto once = [now](std::uint64_t& field) { if (field == 0) field = now; };
        if (newState == GST_STATE_PAUSED) {
          once(video ? readiness_.videoPausedReachedTimestampNanoseconds
                     : readiness_.audioPausedReachedTimestampNanoseconds);
        } else if (newState == GST_STATE_PLAYING) {
          (video ? videoPlaying_ : audioPlaying_) = true;
          if (video) once(readiness_.playingReachedTimestampNanoseconds);
          once(video ? readiness_.videoPlayingReachedTimestampNanoseconds
                     : readiness_.audioPlayingReachedTimestampNanoseconds);
        }
      } else if (type == GST_MESSAGE_ERROR) {
        GError* gerror = nullptr;
        gst_message_parse_error(message, &gerror, nullptr);
        failPlayback(std::string(label) + " pipeline: " +
                     (gerror != nullptr ? gerror->message : "unknown GStreamer error"));
        g_clear_error(&gerror);
        gst_message_unref(message);
        return false;
      }
      gst_message_unref(message);
    }
    return true;
  }

  // --- Probes ----------------------------------------------------------------------------------

  // A probe point: the stages of the video path, plus the audio sink's input and the outputs of
  // the audio path's appsrc and queue.
  static constexpr std::size_t kAudioSinkInput = kStageCount;
  static constexpr std::size_t kAudioAppsrcOutput = kStageCount + 1;
  static constexpr std::size_t kAudioQueueOutput = kStageCount + 2;

  static GstElement* findElementOfFactory(GstElement* bin, const char* factoryName) {
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    for (bool done = false; !done && found == nullptr;) {
      switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
          GstElement* element = GST_ELEMENT(g_value_get_object(&item));
          GstElementFactory* factory = gst_element_get_factory(element);
          if (factory != nullptr && std::string_view(gst_plugin_feature_get_name(
                                        GST_PLUGIN_FEATURE(factory))) == factoryName) {
            found = GST_ELEMENT(gst_object_ref(element));
          }
          g_value_reset(&item);
          break;
        }
        case GST_ITERATOR_RESYNC:
          gst_iterator_resync(it);
          break;
        case GST_ITERATOR_ERROR:
        case GST_ITERATOR_DONE:
          done = true;
          break;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
  }

  struct ProbeData {
    SinkPlayback* self;
    std::size_t stage;
  };

  bool addProbe(GstElement* element, const char* padName, std::size_t stage, bool events) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (pad == nullptr) return false;
    auto* data = new ProbeData{this, stage};
    const auto mask = static_cast<GstPadProbeType>(
        GST_PAD_PROBE_TYPE_BUFFER | (events ? GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM : 0));
    const gulong id = gst_pad_add_probe(
        pad, mask,
        +[](GstPad*, GstPadProbeInfo* info, gpointer user) -> GstPadProbeReturn {
          auto* d = static_cast<ProbeData*>(user);
          if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            return d->self->onBuffer(d->stage, info);
          }
          d->self->onEvent(info);
          return GST_PAD_PROBE_OK;
        },
        data, +[](gpointer user) { delete static_cast<ProbeData*>(user); });
    gst_object_unref(pad);
    return id != 0;
  }

  // The video queue's input: a TIME segment is part of the readiness checks.
  void onEvent(GstPadProbeInfo* info) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (segment == nullptr || segment->format != GST_FORMAT_TIME) return;
    std::lock_guard lock(statsMutex_);
    readiness_.videoSegmentSeen = true;
  }

  // Runs on a streaming thread of GStreamer. The sequence travels in the buffer offset, the
  // generation in its end offset.
  GstPadProbeReturn onBuffer(std::size_t stage, GstPadProbeInfo* info) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    if (stage == kAudioAppsrcOutput || stage == kAudioQueueOutput) {
      const AudioKey key{GST_BUFFER_OFFSET(buffer), GST_BUFFER_OFFSET_END(buffer)};
      stage == kAudioAppsrcOutput ? audioPath_.leftAppsrc(key) : audioPath_.leftQueue(key);
      return GST_PAD_PROBE_OK;
    }
    const std::uint64_t generation = GST_BUFFER_OFFSET_END(buffer);
    const std::uint64_t current = generation_.load();
    const bool stale = generation != 0 && current != 0 && generation != current;
    if (stale && stage == kStageVideoSinkInput) {
      // A picture of the old generation must never reach the screen after the change.
      ++discardedStaleVideo_;
      return GST_PAD_PROBE_DROP;
    }
    if (stale && stage == kAudioSinkInput) {
      // Sound of the old generation becomes silence, so the audio clock keeps running.
      buffer = gst_buffer_make_writable(buffer);
      GST_PAD_PROBE_INFO_DATA(info) = buffer;
      gst_buffer_memset(buffer, 0, 0, gst_buffer_get_size(buffer));
      GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_GAP);
      GST_BUFFER_OFFSET_END(buffer) = current;
      ++discardedStaleAudio_;
      ++audioSilencedAtSink_;
    } else if (stage == kAudioSinkInput && released_ && lateAtAudioSink(buffer)) {
      ++audioLateAtSink_;
    }
    const std::uint64_t wall = nowNs();
    const std::uint64_t pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
    const std::uint64_t sequence = GST_BUFFER_OFFSET(buffer);
    if (stage == kStageVideoSinkInput) {
      // Only a picture that passed the generation check can be the next one presented.
      pendingPresentSequence_ = sequence;
      pendingPresentGeneration_ = GST_BUFFER_OFFSET_END(buffer);
      pendingPresentPts_ = pts;
      sinkRecorder_->record(wall, pts);
    }
    if (stage != kAudioSinkInput) recorders_[stage]->record(wall, pts);
    {
      std::lock_guard lock(statsMutex_);
      if (stage == kAudioSinkInput) {
        updateStage(audioSinkInput_, sequence, pts, wall);
        if (firstAudioSinkWall_ == 0) firstAudioSinkWall_ = wall;
        if (readiness_.firstAudioSinkInputTimestampNanoseconds == 0) {
          readiness_.firstAudioSinkInputTimestampNanoseconds = wall;
        }
        if (settings_.diagnostics) {
          if (audioSinkBuffers_.size() < 5) audioSinkBuffers_.push_back(traceOf(buffer));
          recordProgress(audioSinkProgress_, false, sequence, pts, wall);
        }
      } else {
        updateStage(stages_[stage], sequence, pts, wall);
        if (stage == kStageQueueInput && firstQueueInputWall_ == 0) firstQueueInputWall_ = wall;
        if (stage == kStageVideoSinkInput) {
          updateStage(videoSinkInput_, sequence, pts, wall);
          if (firstVideoSinkWall_ == 0) firstVideoSinkWall_ = wall;
          if (settings_.diagnostics) {
            if (videoSinkBuffers_.size() < 5) videoSinkBuffers_.push_back(traceOf(buffer));
            recordProgress(videoSinkProgress_, true, sequence, pts, wall);
          }
          if (generation != 0 &&
              std::none_of(firstPresents_.begin(), firstPresents_.end(),
                           [&](const auto& e) { return e.generation == generation; })) {
            firstPresents_.push_back({generation, sequence, pts, wall, 0});
          }
        }
      }
    }
    if (stage == kAudioSinkInput) {
      storeOnce(firstAudioSinkSequence_, sequence);
      audioReachedSink_ = true;
      notifyReadiness();
    }
    return GST_PAD_PROBE_OK;
  }

  static void updateStage(StageSnapshot& stage, std::uint64_t sequence, std::uint64_t pts,
                          std::uint64_t wall) {
    ++stage.buffers;
    stage.lastSequence = sequence;
    stage.lastPtsNanoseconds = pts;
    stage.lastWallNanoseconds = wall;
  }

  // One second of the first three after the timeline origin; later events are not kept.
  // Caller holds the statistics lock.
  void recordProgress(ProgressTable& table, bool video, std::uint64_t sequence, std::uint64_t pts,
                      std::uint64_t wall) {
    const std::uint64_t origin = originWall_.load();
    if (origin == 0 || wall < origin) return;
    const std::uint64_t second = (wall - origin) / 1'000'000'000u;
    if (second >= table.size()) return;
    ProgressRecord& record = table[second];
    if (video) {
      ++record.videoBuffers;
      record.lastVideoSequence = sequence;
      record.lastVideoPtsNanoseconds = pts;
    } else {
      ++record.audioBuffers;
      record.lastAudioSequence = sequence;
      record.lastAudioPtsNanoseconds = pts;
    }
  }

  static BufferTrace traceOf(GstBuffer* buffer) {
    BufferTrace trace;
    trace.sequence = GST_BUFFER_OFFSET(buffer);
    trace.ptsNanoseconds = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
    trace.dtsNanoseconds = GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : kNoValue;
    trace.durationNanoseconds = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
    return trace;
  }

  // The leaky queue dropped a frame because the path behind it was too slow.
  void onOverrun() {
    const std::uint64_t wall = nowNs();
    ++overruns_;
    std::lock_guard lock(statsMutex_);
    const std::uint64_t first = firstQueueInputWall_;
    if (first != 0 && wall - first >= std::uint64_t(warmupSeconds_) * 1'000'000'000u) {
      ++overrunsAfterWarmup_;
    }
  }

  // The sink drew a picture: a new buffer, or the last one again after an expose or a resize.
  void onPresent() {
    const std::uint64_t wall = nowNs();
    const std::uint64_t sequence = pendingPresentSequence_.exchange(kNoValue);
    const std::uint64_t generation = pendingPresentGeneration_.exchange(kNoValue);
    const std::uint64_t pts = pendingPresentPts_.exchange(kNoValue);
    if (sequence == kNoValue) {
      ++presentsWithoutInput_;
      return;
    }
    const bool validGeneration = generation != 0 && generation != kNoValue;
    if (validGeneration && generation != generation_.load()) ++stalePresents_;
    const std::uint64_t running = pipelineRunningTime();
    recorders_[kStagePresented]->record(wall, pts);
    {
      std::lock_guard lock(statsMutex_);
      if (readiness_.firstPresentTimestampNanoseconds == 0) {
        readiness_.firstPresentTimestampNanoseconds = wall;
      }
      if (validGeneration) {
        auto entry = std::find_if(firstPresents_.begin(), firstPresents_.end(),
                                  [&](const auto& e) { return e.generation == generation; });
        if (entry == firstPresents_.end()) {
          firstPresents_.push_back({generation, sequence, pts, 0, wall});
        } else if (entry->presentWallNanoseconds == 0) {
          entry->presentWallNanoseconds = wall;
        }
      }
      updateStage(stages_[kStagePresented], sequence, pts, wall);
    }
    ++presents_;
    storeOnce(firstPresentedSequence_, sequence);
    if (running != GST_CLOCK_TIME_NONE) storeOnce(firstPresentRunning_, running);
    notifyReadiness();
  }

  // --- Window, errors, teardown ----------------------------------------------------------------

  std::string currentTitleText() {
    if (!defaultTitle_) return title_;
    const PlaybackStatus status = settings_.statusProvider ? settings_.statusProvider() : PlaybackStatus{};
    return title_ + " - " + status.connectionState;
  }

  void updateTitle() {
    const std::uint64_t now = nowNs();
    if (now < nextTitleNs_) return;
    nextTitleNs_ = now + kTitleIntervalNs;
    const std::string text = currentTitleText();
    if (window_ != nullptr && text != shownTitle_) {
      window_->setTitle(text);
      shownTitle_ = text;
    }
  }

  // An empty text stops playback without storing an error.
  void failPlayback(const std::string& text) {
    if (!text.empty()) {
      std::lock_guard lock(errorMutex_);
      if (error_.empty()) error_ = text;
    }
    {
      std::lock_guard lock(queueMutex_);
      running_ = false;
    }
    notifyQueueWaiters();
    notifyReadiness();
    wakePump();
  }

  void teardown() {
    if (loop_ != nullptr) {
      for (const int descriptor : watchedBusDescriptors_) loop_->unwatch(descriptor);
    }
    watchedBusDescriptors_.clear();
    if (videoPipeline_ != nullptr && audioPipeline_ != nullptr) {
      GstClock* videoClock = gst_element_get_clock(videoPipeline_);
      GstClock* audioClock = gst_element_get_clock(audioPipeline_);
      GstState videoState = GST_STATE_VOID_PENDING;
      GstState audioState = GST_STATE_VOID_PENDING;
      gst_element_get_state(videoPipeline_, &videoState, nullptr, 0);
      gst_element_get_state(audioPipeline_, &audioState, nullptr, 0);
      std::lock_guard lock(statsMutex_);
      videoBaseTime_ = gst_element_get_base_time(videoPipeline_);
      audioBaseTime_ = gst_element_get_base_time(audioPipeline_);
      shareClock_ = videoClock != nullptr && videoClock == audioClock;
      if (videoState == GST_STATE_PLAYING) videoPlaying_ = true;
      if (audioState == GST_STATE_PLAYING) audioPlaying_ = true;
      if (videoClock != nullptr) gst_object_unref(videoClock);
      if (audioClock != nullptr) gst_object_unref(audioClock);
    }
    stopStage_ = StopStage::videoPipeline;
    if (videoPipeline_ != nullptr) gst_element_set_state(videoPipeline_, GST_STATE_NULL);
    stopStage_ = StopStage::audioPipeline;
    if (audioPipeline_ != nullptr) gst_element_set_state(audioPipeline_, GST_STATE_NULL);
    unrefInto(videoBus_);
    unrefInto(audioBus_);
    unrefInto(videoSink_);
    unrefInto(audioSink_);
    unrefInto(audioQueue_);
    unrefInto(statusSrc_);
    unrefInto(audioSrc_);
    unrefInto(videoSrc_);
    unrefInto(videoPipeline_);
    unrefInto(audioPipeline_);
    unrefInto(clock_);
  }

  PlaybackSettings settings_;
  std::uint64_t capacityBytes_ = 0;
  bool defaultTitle_ = true;
  std::string title_;
  std::string shownTitle_;
  std::uint64_t nextTitleNs_ = 0;

  std::unique_ptr<platform::WindowLoop> loop_;
  platform::LoopPoster poster_;  // wakes the pump from any thread
  std::vector<int> watchedBusDescriptors_;
  std::unique_ptr<platform::OwnWindow> window_;
  std::atomic<bool> windowAlive_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> playing_{false};

  GstElement* videoPipeline_ = nullptr;
  GstElement* audioPipeline_ = nullptr;
  GstElement* videoSrc_ = nullptr;
  GstElement* statusSrc_ = nullptr;
  GstElement* videoSink_ = nullptr;
  GstElement* audioSrc_ = nullptr;
  GstElement* audioSink_ = nullptr;
  GstElement* audioQueue_ = nullptr;
  GstBus* videoBus_ = nullptr;
  GstBus* audioBus_ = nullptr;
  GstClock* clock_ = nullptr;
  bool videoEos_ = false;  // the thread that pumps or stops, one at a time
  bool audioEos_ = false;

  // The stop: its progress, its end, and whether it was left behind.
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopFinished_ = false;
  std::atomic<StopStage> stopStage_{StopStage::done};
  bool stopAbandoned_ = false;  // main thread only

  mutable std::mutex errorMutex_;
  std::string error_;

  std::mutex formatMutex_;
  GstVideoInfo videoInfo_{};
  bool haveFormat_ = false;
  std::uint64_t formatSerial_ = 0;  // counts the video formats set; a black picture's format

  // The black picture of format `blackPictureFormat_` that every black frame of that format is
  // pushed as: the sink sees the same bytes again and puts its last picture again instead of
  // converting it anew. Guarded by the generation lock (pushes happen under it).
  std::shared_ptr<const std::vector<std::uint8_t>> blackPicture_;
  std::uint64_t blackPictureFormat_ = 0;

  // Guards pushes against flushes; the discontinuity flags belong to it.
  std::mutex generationMutex_;
  std::atomic<std::uint64_t> generation_{0};
  bool discontVideo_ = true;
  bool discontAudio_ = true;

  mutable std::mutex timelineMutex_;
  bool firstVideoSeen_ = false;
  bool firstAudioSeen_ = false;
  std::uint64_t firstVideoPts_ = 0;
  std::uint64_t firstAudioPts_ = 0;
  bool originSet_ = false;
  std::uint64_t basePts_ = 0;
  std::uint64_t offset_ = 0;
  std::atomic<std::uint64_t> originWall_{0};

  mutable std::mutex queueMutex_;
  std::condition_variable queueCv_;  // the readiness pass and the drain
  std::condition_variable videoCv_;  // the video push worker
  std::condition_variable audioCv_;  // the audio push worker
  std::deque<Sample> queue_;
  std::uint64_t queuedVideo_ = 0;
  std::uint64_t queuedAudio_ = 0;
  std::uint64_t queuedBytes_ = 0;
  std::uint64_t occupancySum_ = 0;
  QueueFigures queueFigures_;
  bool pendingPhase_ = false;
  std::uint64_t pendingMaxObserved_ = 0;
  std::uint64_t pendingDroppedVideo_ = 0;
  std::uint64_t pendingDroppedAudio_ = 0;
  bool prerollReady_ = false;
  bool pushEnabled_ = false;
  bool endOfStream_ = false;
  bool videoFinished_ = false;
  bool audioFinished_ = false;

  std::mutex readinessMutex_;
  std::condition_variable readinessCv_;
  std::mutex startMutex_;

  // Readiness observations of the streaming threads; kNoValue means none yet.
  std::atomic<std::uint64_t> pendingPresentSequence_{kNoValue};
  std::atomic<std::uint64_t> pendingPresentGeneration_{kNoValue};
  std::atomic<std::uint64_t> pendingPresentPts_{kNoValue};
  std::atomic<std::uint64_t> firstPresentedSequence_{kNoValue};
  std::atomic<std::uint64_t> firstPresentRunning_{kNoValue};
  std::atomic<std::uint64_t> firstAudioSinkSequence_{kNoValue};
  std::atomic<bool> audioReachedSink_{false};

  std::atomic<std::uint64_t> pipelineVideoFrames_{0};
  std::atomic<std::uint64_t> pipelineAudioBlocks_{0};
  std::atomic<std::int32_t> lastVideoFlow_{0};
  std::atomic<std::int32_t> lastAudioFlow_{0};
  std::atomic<std::uint64_t> discardedStaleVideo_{0};
  std::atomic<std::uint64_t> discardedStaleAudio_{0};
  std::atomic<std::uint64_t> stalePresents_{0};
  std::atomic<std::uint64_t> presents_{0};
  std::atomic<std::uint64_t> presentsWithoutInput_{0};
  std::atomic<std::uint64_t> generationFlushCount_{0};
  std::atomic<std::uint64_t> overruns_{0};
  std::atomic<std::uint64_t> overrunsAfterWarmup_{0};

  // Where the audio blocks went (`AudioBlockAccounting`).
  std::atomic<std::uint64_t> audioSubmitted_{0};
  std::atomic<std::uint64_t> audioNotRunning_{0};
  std::atomic<std::uint64_t> audioTooLarge_{0};
  std::atomic<std::uint64_t> audioStaleDropped_{0};
  std::atomic<std::uint64_t> audioLostAtEnd_{0};
  std::atomic<std::uint64_t> audioSilencedAtSink_{0};
  std::atomic<std::uint64_t> audioLateAtSink_{0};
  AudioPathTracker audioPath_;
  // Whether the push workers push, and the audio queue's bound (`fitAudioQueueToLead`).
  std::atomic<bool> released_{false};
  std::uint64_t audioQueueLimit_ = 0;
  std::uint64_t audioPausedWaitNs_ = 0;  // written before `released_`, read after it

  const std::int32_t warmupSeconds_;
  const std::int32_t measurementSeconds_;
  mutable std::mutex statsMutex_;
  std::array<StageSnapshot, kStageCount> stages_{};
  std::array<std::unique_ptr<CadenceRecorder>, kStageCount> recorders_;
  std::unique_ptr<CadenceRecorder> sinkRecorder_;
  StageSnapshot videoSinkInput_;
  StageSnapshot audioSinkInput_;
  std::uint64_t firstVideoSinkWall_ = 0;
  std::uint64_t firstAudioSinkWall_ = 0;
  std::uint64_t playbackStartClock_ = 0;
  std::uint64_t playbackStartRunning_ = 0;
  std::uint64_t videoBaseTime_ = 0;
  std::uint64_t audioBaseTime_ = 0;
  bool shareClock_ = false;
  ProgressTable appsrcProgress_{};
  ProgressTable videoSinkProgress_{};
  ProgressTable audioSinkProgress_{};
  std::vector<PayloadTrace> videoAppsrcTraces_;
  std::vector<BufferTrace> videoAppsrcBuffers_;
  std::vector<BufferTrace> audioAppsrcBuffers_;
  std::vector<BufferTrace> videoSinkBuffers_;
  std::vector<BufferTrace> audioSinkBuffers_;
  StreamReadinessRecord readiness_;
  std::uint64_t firstQueueInputWall_ = 0;
  std::vector<GenerationFirstPresent> firstPresents_;
  bool videoPlaying_ = false;
  bool audioPlaying_ = false;

  std::thread videoWorker_;
  std::thread audioWorker_;
  std::thread readinessWorker_;
};

}  // namespace

std::unique_ptr<Playback> makeSinkPlayback(PlaybackSettings settings) {
  return std::make_unique<SinkPlayback>(std::move(settings));
}

}  // namespace media_poc
