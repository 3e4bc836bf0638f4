// The standard-mode player: one window on the X display, a video and an audio GStreamer pipeline
// on one shared system clock, and a push worker per track that feeds the pipelines from a
// byte-bounded queue filled by the receiver thread.
//
// Invariants:
// - The first stored error wins; `failPlayback` also clears `running_` and wakes every waiter,
//   so no worker sleeps through a failure or a stop.
// - Samples of an old generation never reach a pipeline after `flushGeneration` returned: the
//   queue is emptied under its lock and the video appsrc is flushed.
// - Buffer times are running times on the shared clock: the timeline origin is the smaller first
//   PTS of the two tracks, moved to the running time at which the origin was set.

#include <gst/app/gstappsrc.h>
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
#include <thread>

#include "kestova/media/helpers.hpp"
#include "kestova/output_window/playback.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/x11_window.hpp"
#include "kestova/video_sink/video_sink.hpp"

namespace media_poc {
namespace {

namespace platform = kestova::platform;
using kestova::media::MediaPacket;
using kestova::media::MediaPacketType;

constexpr const char* kWindowClass = "TalovinVovudUrezuzozAzazWindow";
constexpr std::uint64_t kTitleIntervalNs = 100'000'000;
constexpr std::uint64_t kDrainBoundNs = 2'000'000'000;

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
         (s.audioOutputIsWasapi ? "pulsesink" : "fakesink") + " name=audio_sink sync=true";
}

template <typename T>
void unrefInto(T*& object) {
  if (object != nullptr) {
    gst_object_unref(object);
    object = nullptr;
  }
}

// A received sample waiting for its push, with what the overlay shows over it.
struct Queued {
  MediaPacket packet;
  PlaybackStatus status;
  std::uint64_t generation = 0;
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
    capacityBytes_ = settings_.ultraLowLatency ? 8'388'608u : 33'554'432u;
    defaultTitle_ = settings_.windowTitle.empty();
    title_ = defaultTitle_ ? "Vovud Urezuzoz Azaz " + settings_.name : settings_.windowTitle;
  }
  ~SinkPlayback() override { stop(); }

  bool initialize(std::string& error) override {
    try {
      return initializeOrThrow(error);
    } catch (const std::exception& e) {
      stop();
      error = e.what();
      return false;
    }
  }

  bool pumpWindow() override {
    if (loop_ == nullptr) return false;
    while (loop_->dispatchUntil(0) == platform::WindowLoop::Dispatch::dispatched) {
    }
    if (loop_->connectionLost()) windowAlive_ = false;
    updateTitle();
    if (!pollBus(videoBus_, "video") || !pollBus(audioBus_, "audio")) windowAlive_ = false;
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
    if (caps == nullptr) {
      failPlayback("unsupported videoFormat received by Sink");
      return false;
    }
    gst_app_src_set_caps(GST_APP_SRC(videoSrc_), caps);
    gst_caps_unref(caps);
    videoInfo_ = info;
    haveFormat_ = true;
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
        (s.packet.header.type == MediaPacketType::videoFrame ? stats_.discardedStaleGenerationVideoSinkBuffers
                                                      : stats_.discardedStaleGenerationAudioSinkBuffers)++;
      }
      queue_.clear();
      queuedBytes_ = 0;
      generation_ = generation;
      discontVideo_ = discontAudio_ = true;
    }
    if (previous != 0) {
      // Frames of the old generation already inside the video pipeline must not be shown, nor
      // the status texts that belong to them.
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
      std::lock_guard lock(statsMutex_);
      ++generationFlushCount_;
    }
    queueCv_.notify_all();
    return true;
  }

  void submitMediaSample(MediaPacket&& packet, PlaybackStatus status) override {
    if (!running_ || generation_ == 0) return;
    const bool video = packet.header.type == MediaPacketType::videoFrame;
    if (!video && packet.header.type != MediaPacketType::audioBlock) return;
    std::lock_guard lock(queueMutex_);
    if (video && !originSet_ && !firstVideoSeen_) firstVideoSeen_ = true, firstVideoPts_ = packet.header.ptsNs;
    if (!video && !originSet_ && !firstAudioSeen_) firstAudioSeen_ = true, firstAudioPts_ = packet.header.ptsNs;
    if (!originSet_ && firstVideoSeen_ && firstAudioSeen_) {
      originSet_ = true;
      basePts_ = std::min(firstVideoPts_, firstAudioPts_);
      const std::uint64_t running = runningTime();
      offset_ = running == GST_CLOCK_TIME_NONE ? 0 : running;
      originWall_ = nowNs();
    }
    // Oldest samples go first when the queue would exceed its capacity: live output prefers
    // the newest picture and sound.
    const std::uint64_t bytes = packet.payload.size();
    while (!queue_.empty() && queuedBytes_ + bytes > capacityBytes_) {
      const auto& front = queue_.front();
      (front.packet.header.type == MediaPacketType::videoFrame ? stats_.queue.droppedVideoFrames
                                                               : stats_.queue.droppedAudioBlocks)++;
      queuedBytes_ -= front.packet.payload.size();
      queue_.pop_front();
    }
    queuedBytes_ += bytes;
    stats_.queue.maxObservedBytes = std::max<std::uint64_t>(stats_.queue.maxObservedBytes, queuedBytes_);
    occupancySum_ += queuedBytes_;
    ++stats_.queue.observationCount;
    queue_.push_back(Queued{std::move(packet), std::move(status), generation_.load()});
    queueCv_.notify_all();
  }

  void markEndOfStream() override {
    std::lock_guard lock(queueMutex_);
    endOfStream_ = true;
    queueCv_.notify_all();
  }

  void stop() override {
    bool ended = false;
    {
      std::lock_guard lock(queueMutex_);
      ended = endOfStream_;
    }
    if (running_ && ended) drain();
    running_ = false;
    queueCv_.notify_all();
    if (worker_.joinable()) worker_.join();
    teardown();
    window_.reset();
    loop_.reset();
    windowAlive_ = false;
  }

  std::string error() const override {
    std::lock_guard lock(errorMutex_);
    return error_;
  }

  PlaybackStatistics statistics() const override {
    PlaybackStatistics copy;
    {
      std::lock_guard lock(queueMutex_);
      copy = stats_;
      copy.queue.capacityBytes = capacityBytes_;
      copy.queue.finalBytes = queuedBytes_;
      copy.queue.operationSampledAverageBytes =
          stats_.queue.observationCount == 0
              ? 0.0
              : static_cast<double>(occupancySum_) / static_cast<double>(stats_.queue.observationCount);
      copy.timelineBasePtsNanoseconds = basePts_;
    }
    std::lock_guard lock(statsMutex_);
    copy.videoSinkPresentFrames = presents_;
    copy.videoSinkPresentWithoutInputCount = presentsWithoutInput_;
    copy.stages = stages_;
    for (std::size_t i = 0; i < kStageCount; ++i) {
      copy.stages[i].cadence = recorders_[i]->statistics(warmupSeconds_, measurementSeconds_);
    }
    // Every buffer at the sink input is of the current generation: the flush removed the others.
    copy.sinkCadence = copy.stages[kStageVideoSinkInput].cadence;
    copy.videoQueueOutputFrames = stages_[kStageQueueOutput].buffers;
    copy.videoSinkInputBuffers = stages_[kStageVideoSinkInput].buffers;
    copy.firstVideoSinkWallNanoseconds = firstVideoSinkWall_;
    copy.lastVideoSinkWallNanoseconds = stages_[kStageVideoSinkInput].lastWallNanoseconds;
    copy.lastVideoSinkSequence = stages_[kStageVideoSinkInput].lastSequence;
    copy.lastVideoSinkPtsNanoseconds = stages_[kStageVideoSinkInput].lastPtsNanoseconds;
    copy.audioSinkInputBuffers = audio_.buffers;
    copy.firstAudioSinkWallNanoseconds = firstAudioSinkWall_;
    copy.lastAudioSinkWallNanoseconds = audio_.lastWallNanoseconds;
    copy.lastAudioSinkSequence = audio_.lastSequence;
    copy.lastAudioSinkPtsNanoseconds = audio_.lastPtsNanoseconds;
    copy.generationFlushCount = generationFlushCount_;
    copy.generationFirstPresents = firstPresents_;
    copy.readiness = readiness_;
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
    copy.videoQueueOverrunCount = overruns_;
    copy.videoQueueOverrunAfterWarmupCount = overrunsAfterWarmup_;
    copy.videoPipelineReachedPlaying = videoPlaying_;
    copy.audioPipelineReachedPlaying = audioPlaying_;
    return copy;
  }

 private:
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
    handlers.closeRequested = [this] { windowAlive_ = false; };
    handlers.destroyed = [this] { windowAlive_ = false; };
    if (loop_ != nullptr) window_ = loop_->createWindow(spec, std::move(handlers));
    if (window_ == nullptr) {
      loop_.reset();
      error = "failed to create sink window";
      return false;
    }
    windowAlive_ = true;
    if (!createPipelines(error)) {
      teardown();
      window_.reset();
      loop_.reset();
      return false;
    }
    clock_ = gst_system_clock_obtain();
    if (clock_ == nullptr) {
      teardown();
      error = "failed to obtain shared GstSystemClock";
      return false;
    }
    // One clock and one base time for both pipelines keeps sound and picture on one timeline.
    gst_pipeline_use_clock(GST_PIPELINE(videoPipeline_), clock_);
    gst_pipeline_use_clock(GST_PIPELINE(audioPipeline_), clock_);
    gst_element_set_start_time(videoPipeline_, GST_CLOCK_TIME_NONE);
    gst_element_set_start_time(audioPipeline_, GST_CLOCK_TIME_NONE);
    const GstClockTime base = gst_clock_get_time(clock_);
    gst_element_set_base_time(videoPipeline_, base);
    gst_element_set_base_time(audioPipeline_, base);
    {
      std::lock_guard lock(statsMutex_);
      readiness_.pausedRequestedTimestampNanoseconds = nowNs();
      readiness_.videoPausedRequestedTimestampNanoseconds = readiness_.pausedRequestedTimestampNanoseconds;
    }
    const GstStateChangeReturn videoPaused = gst_element_set_state(videoPipeline_, GST_STATE_PAUSED);
    const std::uint64_t audioPausedRequested = nowNs();
    const GstStateChangeReturn audioPaused = gst_element_set_state(audioPipeline_, GST_STATE_PAUSED);
    {
      std::lock_guard lock(statsMutex_);
      readiness_.audioPausedRequestedTimestampNanoseconds = audioPausedRequested;
      readiness_.pausedStateChangeReturn = videoPaused;
      readiness_.audioPausedStateChangeReturn = audioPaused;
    }
    if (videoPaused == GST_STATE_CHANGE_FAILURE || audioPaused == GST_STATE_CHANGE_FAILURE) {
      teardown();
      window_.reset();
      loop_.reset();
      error = "failed to pause synchronized GStreamer pipelines";
      return false;
    }
    // Both sources are live, so neither pipeline can preroll before samples arrive; they play at
    // once on the common base time and the samples are stamped with running times on it.
    const std::uint64_t playingRequested = nowNs();
    const GstStateChangeReturn videoPlaying = gst_element_set_state(videoPipeline_, GST_STATE_PLAYING);
    const std::uint64_t audioPlayingRequested = nowNs();
    const GstStateChangeReturn audioPlaying = gst_element_set_state(audioPipeline_, GST_STATE_PLAYING);
    {
      std::lock_guard lock(statsMutex_);
      readiness_.playingRequestedTimestampNanoseconds = playingRequested;
      readiness_.videoPlayingRequestedTimestampNanoseconds = playingRequested;
      readiness_.audioPlayingRequestedTimestampNanoseconds = audioPlayingRequested;
      readiness_.playingStateChangeReturn = videoPlaying;
      readiness_.audioPlayingStateChangeReturn = audioPlaying;
    }
    if (videoPlaying == GST_STATE_CHANGE_FAILURE || audioPlaying == GST_STATE_CHANGE_FAILURE) {
      teardown();
      window_.reset();
      loop_.reset();
      error = "failed to start synchronized GStreamer pipelines";
      return false;
    }
    running_ = true;
    worker_ = std::thread([this] { pushWorker(); });
    updateTitle();
    return true;
  }

  bool createPipelines(std::string& error) {
    if (settings_.ultraLowLatency || settings_.directVideoPath) {
      std::printf("%s: %s video pipeline: appsrc -> queue -> kestovavideosink; "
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
      error = "video sink does not expose the present signal";
      return false;
    }
    g_object_set(videoSink_, "emit-present", TRUE, nullptr);
    g_signal_connect(videoSink_, "present", G_CALLBACK(+[](GstElement*, gpointer self) {
                       static_cast<SinkPlayback*>(self)->onPresent();
                     }),
                     this);
    GstElement* queue = gst_bin_get_by_name(GST_BIN(videoPipeline_), "video_queue");
    const bool queueProbes = queue != nullptr && addStageProbe(queue, "sink", kStageQueueInput) &&
                             addStageProbe(queue, "src", kStageQueueOutput);
    if (queue != nullptr) {
      g_signal_connect(queue, "overrun", G_CALLBACK(+[](GstElement*, gpointer self) {
                         static_cast<SinkPlayback*>(self)->onOverrun();
                       }),
                       this);
    }
    if (queue != nullptr) gst_object_unref(queue);
    if (!queueProbes) {
      error = "failed to install video queue probes";
      return false;
    }
    if (standard) {
      GstElement* convert1 = gst_bin_get_by_name(GST_BIN(videoPipeline_), "video_convert_1");
      GstElement* convert2 = gst_bin_get_by_name(GST_BIN(videoPipeline_), "video_convert_2");
      const bool ok = convert1 != nullptr && convert2 != nullptr &&
                      addStageProbe(convert1, "sink", kStageConversion1Input) &&
                      addStageProbe(convert1, "src", kStageConversion1Output) &&
                      addStageProbe(convert2, "sink", kStageConversion2Input) &&
                      addStageProbe(convert2, "src", kStageConversion2Output);
      if (convert1 != nullptr) gst_object_unref(convert1);
      if (convert2 != nullptr) gst_object_unref(convert2);
      if (!ok) {
        error = "failed to install video conversion boundary probes";
        return false;
      }
    }
    if (!addStageProbe(videoSink_, "sink", kStageVideoSinkInput) ||
        !addStageProbe(audioSink_, "sink", kAudioSinkInput)) {
      error = "failed to install media sink input readiness probes";
      return false;
    }
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(videoSink_),
                                        static_cast<guintptr>(window_->id()));
    gst_video_overlay_handle_events(GST_VIDEO_OVERLAY(videoSink_), TRUE);
    return true;
  }

  // A probe point: the stages of the video path, plus the audio sink's input.
  static constexpr std::size_t kAudioSinkInput = kStageCount;

  struct ProbeData {
    SinkPlayback* self;
    std::size_t stage;
  };

  bool addStageProbe(GstElement* element, const char* padName, std::size_t stage) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (pad == nullptr) return false;
    auto* data = new ProbeData{this, stage};
    const gulong id = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad*, GstPadProbeInfo* info, gpointer user) -> GstPadProbeReturn {
          auto* d = static_cast<ProbeData*>(user);
          return d->self->onBuffer(d->stage, info);
        },
        data, +[](gpointer user) { delete static_cast<ProbeData*>(user); });
    gst_object_unref(pad);
    return id != 0;
  }

  // Runs on a streaming thread of GStreamer. The sequence travels in the buffer offset.
  GstPadProbeReturn onBuffer(std::size_t stage, GstPadProbeInfo* info) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    const std::uint64_t generation = GST_BUFFER_OFFSET_END(buffer);
    const std::uint64_t current = generation_.load();
    const bool stale = generation != 0 && current != 0 && generation != current;
    if (stale && stage == kStageVideoSinkInput) {
      // A picture of the old generation must never reach the screen after the change.
      std::lock_guard lock(queueMutex_);
      ++stats_.discardedStaleGenerationVideoSinkBuffers;
      return GST_PAD_PROBE_DROP;
    }
    if (stale && stage == kAudioSinkInput) {
      // Sound of the old generation becomes silence, so the audio clock keeps running.
      buffer = gst_buffer_make_writable(buffer);
      GST_PAD_PROBE_INFO_DATA(info) = buffer;
      gst_buffer_memset(buffer, 0, 0, gst_buffer_get_size(buffer));
      GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_GAP);
      GST_BUFFER_OFFSET_END(buffer) = current;
      std::lock_guard lock(queueMutex_);
      ++stats_.discardedStaleGenerationAudioSinkBuffers;
    }
    const std::uint64_t wall = nowNs();
    const std::uint64_t pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
    std::lock_guard lock(statsMutex_);
    StageSnapshot& snapshot = stage == kAudioSinkInput ? audio_ : stages_[stage];
    if (stage == kStageQueueInput && firstQueueInputWall_ == 0) firstQueueInputWall_ = wall;
    ++snapshot.buffers;
    snapshot.lastSequence = GST_BUFFER_OFFSET(buffer);
    snapshot.lastPtsNanoseconds = pts;
    snapshot.lastWallNanoseconds = wall;
    if (stage == kAudioSinkInput) {
      if (firstAudioSinkWall_ == 0) firstAudioSinkWall_ = wall;
      if (settings_.diagnostics) {
        if (audioSinkBuffers_.size() < 5) audioSinkBuffers_.push_back(traceOf(buffer));
        recordProgress(audioSinkProgress_, false, GST_BUFFER_OFFSET(buffer), pts, wall);
      }
      return GST_PAD_PROBE_OK;
    }
    recorders_[stage]->record(wall, pts);
    if (stage == kStageVideoSinkInput) {
      if (firstVideoSinkWall_ == 0) firstVideoSinkWall_ = wall;
      ++unpresentedInputs_;
      if (settings_.diagnostics) {
        if (videoSinkBuffers_.size() < 5) videoSinkBuffers_.push_back(traceOf(buffer));
        recordProgress(videoSinkProgress_, true, GST_BUFFER_OFFSET(buffer), pts, wall);
      }
      pendingGeneration_ = generation;
      if (generation != 0 &&
          std::none_of(firstPresents_.begin(), firstPresents_.end(),
                       [&](const auto& e) { return e.generation == generation; })) {
        firstPresents_.push_back({generation, GST_BUFFER_OFFSET(buffer), pts, wall, 0});
      }
    }
    return GST_PAD_PROBE_OK;
  }

  // One second of the first three after the timeline origin; later events are not kept.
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
    std::lock_guard lock(statsMutex_);
    ++overruns_;
    const std::uint64_t first = stages_[kStageQueueInput].buffers == 0 ? 0 : firstQueueInputWall_;
    if (first != 0 && wall - first >= std::uint64_t(warmupSeconds_) * 1'000'000'000u) {
      ++overrunsAfterWarmup_;
    }
  }

  // The sink drew a picture: a new buffer, or the last one again after an expose or a resize.
  void onPresent() {
    const std::uint64_t wall = nowNs();
    std::lock_guard lock(statsMutex_);
    ++presents_;
    if (unpresentedInputs_ == 0) {
      ++presentsWithoutInput_;
      return;
    }
    unpresentedInputs_ = 0;
    StageSnapshot& presented = stages_[kStagePresented];
    const StageSnapshot& input = stages_[kStageVideoSinkInput];
    ++presented.buffers;
    presented.lastSequence = input.lastSequence;
    presented.lastPtsNanoseconds = input.lastPtsNanoseconds;
    presented.lastWallNanoseconds = wall;
    recorders_[kStagePresented]->record(wall, input.lastPtsNanoseconds);
    for (auto& entry : firstPresents_) {
      if (entry.generation == pendingGeneration_ && entry.presentWallNanoseconds == 0) {
        entry.presentWallNanoseconds = wall;
      }
    }
  }

  std::uint64_t runningTime() const {
    if (clock_ == nullptr || videoPipeline_ == nullptr) return GST_CLOCK_TIME_NONE;
    const GstClockTime base = gst_element_get_base_time(videoPipeline_);
    const GstClockTime now = gst_clock_get_time(clock_);
    if (base == GST_CLOCK_TIME_NONE || now < base) return GST_CLOCK_TIME_NONE;
    return now - base;
  }

  // One worker pushes both tracks in arrival order: the queue already interleaves them as the
  // route sent them, and appsrc never blocks (block=false), so one track cannot stall the other.
  void pushWorker() {
    for (;;) {
      Queued item;
      bool discont = false;
      std::uint64_t runningPts = 0;
      {
        std::unique_lock lock(queueMutex_);
        // Samples wait until both tracks have shown their first time: the timeline origin.
        queueCv_.wait(lock, [this] { return !running_ || (originSet_ && !queue_.empty()); });
        if (!running_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= item.packet.payload.size();
        const bool video = item.packet.header.type == MediaPacketType::videoFrame;
        bool& flag = video ? discontVideo_ : discontAudio_;
        discont = flag;
        flag = false;
        runningPts = offset_ + (item.packet.header.ptsNs > basePts_ ? item.packet.header.ptsNs - basePts_ : 0);
        pushing_ = true;
      }
      bool ok = true;
      {
        // A flush cannot start while a sample is being pushed, so a push never meets a flushing
        // appsrc because of a generation change, and no sample of the old generation follows it.
        std::lock_guard generationLock(generationMutex_);
        if (item.generation == generation_) {
          const bool video = item.packet.header.type == MediaPacketType::videoFrame;
          ok = (!video || pushStatusText(item, runningPts)) && push(item, discont, runningPts);
        }
      }
      std::lock_guard lock(queueMutex_);
      pushing_ = false;
      queueCv_.notify_all();  // a drain waits for the last push to finish
      if (!ok) {
        running_ = false;
        queueCv_.notify_all();
        return;
      }
    }
  }

  static std::string seconds(std::uint64_t ns) {
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%03llu s", static_cast<unsigned long long>(ns / 1'000'000'000),
                  static_cast<unsigned long long>(ns % 1'000'000'000 / 1'000'000));
    return text;
  }

  // What the overlay shows over this picture.
  bool pushStatusText(const Queued& item, std::uint64_t runningPts) {
    if (statusSrc_ == nullptr) return true;
    const std::string text = "Sink " + item.status.name + "\nConnection: " + item.status.connectionState +
                             "\nSource video sequence: " + std::to_string(item.packet.header.sequence) +
                             "\nSource video PTS: " + seconds(item.packet.header.ptsNs) +
                             "\nSource audio PTS (latest): " + seconds(item.status.lastAudioPtsNanoseconds) +
                             "\nSequence gaps: " + std::to_string(item.status.sequenceGapCount);
    GstBuffer* buffer = gst_buffer_new_memdup(text.data(), text.size());
    if (buffer == nullptr) {
      failPlayback("failed to allocate GStreamer status buffer");
      return false;
    }
    stamp(buffer, item, runningPts);
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(statusSrc_), buffer);
    if (flow == GST_FLOW_OK) return true;
    if (flow != GST_FLOW_FLUSHING && flow != GST_FLOW_EOS) {
      failPlayback("status appsrc rejected buffer with flow " + std::to_string(static_cast<int>(flow)));
    }
    return false;
  }

  void stamp(GstBuffer* buffer, const Queued& item, std::uint64_t runningPts) {
    GST_BUFFER_PTS(buffer) = runningPts;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = item.packet.header.durationNs;
    // The sequence and the generation travel with the buffer, so the probes can tell them.
    GST_BUFFER_OFFSET(buffer) = item.packet.header.sequence;
    GST_BUFFER_OFFSET_END(buffer) = item.generation;
  }

  bool push(Queued& item, bool discont, std::uint64_t runningPts) {
    const bool video = item.packet.header.type == MediaPacketType::videoFrame;
    auto& payload = item.packet.payload;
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
    const std::uint32_t crc =
        video && settings_.diagnostics ? kestova::media::crc32(payload.data(), payload.size()) : 0;
    const std::size_t size = payload.size();
    auto* owned = new std::vector<std::uint8_t>(std::move(payload));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
        +[](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    stamp(buffer, item, runningPts);
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    if (video) {
      // The route's rows may be padded: the buffer carries its own layout.
      gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info),
                                     GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                                     GST_VIDEO_INFO_N_PLANES(&info), info.offset, info.stride);
    }
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(video ? videoSrc_ : audioSrc_), buffer);
    {
      std::lock_guard lock(queueMutex_);
      (video ? stats_.lastVideoAppsrcFlow : stats_.lastAudioAppsrcFlow) = flow;
    }
    if (flow == GST_FLOW_OK) {
      {
        std::lock_guard lock(queueMutex_);
        ++(video ? stats_.pipelineVideoFrames : stats_.pipelineAudioBlocks);
      }
      if (settings_.diagnostics) {
        const auto& header = item.packet.header;
        std::lock_guard lock(statsMutex_);
        if (video && videoAppsrcTraces_.size() < 10) {
          videoAppsrcTraces_.push_back(
              {header.sequence, static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX)), crc});
        }
        auto& buffers = video ? videoAppsrcBuffers_ : audioAppsrcBuffers_;
        if (buffers.size() < 5) {
          buffers.push_back({header.sequence, runningPts, kNoValue, header.durationNs});
        }
        recordProgress(appsrcProgress_, video, header.sequence, runningPts, nowNs());
      }
      return true;
    }
    if (flow != GST_FLOW_FLUSHING && flow != GST_FLOW_EOS) {
      failPlayback("appsrc rejected media buffer with flow " + std::to_string(static_cast<int>(flow)));
    }
    return false;
  }

  // The stream ended while playing: let what was queued reach the sinks, bounded so that a stuck
  // sink cannot hold the program open.
  void drain() {
    const std::uint64_t deadline = nowNs() + kDrainBoundNs;
    {
      std::unique_lock lock(queueMutex_);
      while (running_ && !(queue_.empty() && !pushing_) && nowNs() < deadline) {
        queueCv_.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    if (videoSrc_ != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(videoSrc_));
    if (audioSrc_ != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(audioSrc_));
    for (GstBus* bus : {videoBus_, audioBus_}) {
      if (bus == nullptr) continue;
      const std::uint64_t now = nowNs();
      if (now >= deadline) break;
      GstMessage* message = gst_bus_timed_pop_filtered(
          bus, deadline - now, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      if (message != nullptr) gst_message_unref(message);
    }
  }

  bool pollBus(GstBus* bus, const char* label) {
    if (bus == nullptr) return true;
    while (GstMessage* message = gst_bus_pop_filtered(
               bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_STATE_CHANGED |
                                                 GST_MESSAGE_LATENCY))) {
      const GstMessageType type = GST_MESSAGE_TYPE(message);
      GstElement* pipeline = bus == videoBus_ ? videoPipeline_ : audioPipeline_;
      if (type == GST_MESSAGE_LATENCY) {
        gst_bin_recalculate_latency(GST_BIN(pipeline));
      } else if (type == GST_MESSAGE_STATE_CHANGED && GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline)) {
        GstState oldState, newState, pending;
        gst_message_parse_state_changed(message, &oldState, &newState, &pending);
        const bool video = bus == videoBus_;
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
    return running_;
  }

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

  void failPlayback(const std::string& text) {
    {
      std::lock_guard lock(errorMutex_);
      if (error_.empty()) error_ = text;
    }
    {
      std::lock_guard lock(queueMutex_);
      running_ = false;
    }
    queueCv_.notify_all();
  }

  void teardown() {
    if (videoPipeline_ != nullptr && audioPipeline_ != nullptr) {
      GstClock* videoClock = gst_element_get_clock(videoPipeline_);
      GstClock* audioClock = gst_element_get_clock(audioPipeline_);
      std::lock_guard lock(statsMutex_);
      videoBaseTime_ = gst_element_get_base_time(videoPipeline_);
      audioBaseTime_ = gst_element_get_base_time(audioPipeline_);
      shareClock_ = videoClock != nullptr && videoClock == audioClock;
      if (videoClock != nullptr) gst_object_unref(videoClock);
      if (audioClock != nullptr) gst_object_unref(audioClock);
    }
    for (GstElement* pipeline : {videoPipeline_, audioPipeline_}) {
      if (pipeline != nullptr) gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    unrefInto(videoBus_);
    unrefInto(audioBus_);
    unrefInto(videoSink_);
    unrefInto(audioSink_);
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
  std::unique_ptr<platform::OwnWindow> window_;
  std::atomic<bool> windowAlive_{false};
  std::atomic<bool> running_{false};

  GstElement* videoPipeline_ = nullptr;
  GstElement* audioPipeline_ = nullptr;
  GstElement* videoSrc_ = nullptr;
  GstElement* statusSrc_ = nullptr;
  GstElement* videoSink_ = nullptr;
  GstElement* audioSrc_ = nullptr;
  GstElement* audioSink_ = nullptr;
  GstBus* videoBus_ = nullptr;
  GstBus* audioBus_ = nullptr;
  GstClock* clock_ = nullptr;

  mutable std::mutex errorMutex_;
  std::string error_;

  std::mutex formatMutex_;
  GstVideoInfo videoInfo_{};
  bool haveFormat_ = false;

  std::mutex generationMutex_;
  std::atomic<std::uint64_t> generation_{0};

  mutable std::mutex queueMutex_;
  std::condition_variable queueCv_;
  std::deque<Queued> queue_;
  bool pushing_ = false;
  std::uint64_t queuedBytes_ = 0;
  std::uint64_t occupancySum_ = 0;
  bool endOfStream_ = false;
  bool discontVideo_ = true;
  bool discontAudio_ = true;
  bool firstVideoSeen_ = false;
  bool firstAudioSeen_ = false;
  bool originSet_ = false;
  std::uint64_t firstVideoPts_ = 0;
  std::uint64_t firstAudioPts_ = 0;
  std::uint64_t basePts_ = 0;
  std::uint64_t offset_ = 0;
  PlaybackStatistics stats_;

  const std::int32_t warmupSeconds_;
  const std::int32_t measurementSeconds_;
  mutable std::mutex statsMutex_;
  std::array<StageSnapshot, kStageCount> stages_{};
  std::array<std::unique_ptr<CadenceRecorder>, kStageCount> recorders_;
  StageSnapshot audio_;
  std::uint64_t firstVideoSinkWall_ = 0;
  std::uint64_t firstAudioSinkWall_ = 0;
  std::uint64_t unpresentedInputs_ = 0;
  std::uint64_t presents_ = 0;
  std::uint64_t presentsWithoutInput_ = 0;
  std::uint64_t generationFlushCount_ = 0;
  std::uint64_t pendingGeneration_ = 0;
  std::uint64_t videoBaseTime_ = 0;
  std::uint64_t audioBaseTime_ = 0;
  bool shareClock_ = false;
  std::atomic<std::uint64_t> originWall_{0};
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
  std::uint64_t overruns_ = 0;
  std::uint64_t overrunsAfterWarmup_ = 0;
  std::vector<GenerationFirstPresent> firstPresents_;
  bool videoPlaying_ = false;
  bool audioPlaying_ = false;

  std::thread worker_;
};

}  // namespace

std::unique_ptr<Playback> makeSinkPlayback(PlaybackSettings settings) {
  return std::make_unique<SinkPlayback>(std::move(settings));
}

}  // namespace media_poc
