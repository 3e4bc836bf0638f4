/*
 * Plays blocks of 48 kHz stereo S16LE sound through a GStreamer pipeline fed by an appsrc, with a
 * timeline that starts again at 0 for each generation. After a start, the caps and a flush to a
 * generation of at least 1 must both succeed, in either order, before a block is accepted; polling
 * the bus is how pipeline errors come to light. mutex_ guards the stream state and the figures,
 * while started_ and pipeline_ change outside it, so starting, stopping and feeding belong on one
 * thread. Stopping drops the pipeline but keeps the figures for a later snapshot.
 */
#include "kestova/output_window/program_thru_audio.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <utility>

#include "kestova/output_window/audio_output.hpp"

namespace media_poc {

namespace {

// unique_ptr calls its deleter for non-null pointers only, so the unref needs no check. Taking
// gpointer lets one deleter serve elements and buses alike.
struct ObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
template <class T>
using GstOwner = std::unique_ptr<T, ObjectUnref>;

// Messages and caps are GStreamer mini objects, not GstObjects, so each needs its own unref call.
struct MessageUnref {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

}  // namespace

// Released in reverse order of acquisition: bus and appsrc before the pipeline that holds them.
struct ProgramThruAudioPlayer::Pipeline {
  GstOwner<GstElement> pipeline;
  // An extra reference from the lookup by name, held beside the one the bin has.
  GstOwner<GstElement> appsrc;
  GstOwner<GstBus> bus;

  ~Pipeline() {
    if (pipeline) {
      // An element must be in the NULL state before its last reference goes; this also stops the
      // streaming threads. It serves a half-built pipeline from a failed start as well.
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
    bus.reset();
    appsrc.reset();
    pipeline.reset();
  }
};

// One second of sound is 48000 frames x 2 channels x 2 bytes = 192000 bytes, the appsrc's limit.
// The queue's zeros switch off its buffer and byte limits, leaving 300 ms as its only bound. Both
// leak downstream, dropping the oldest sound when full, and block=false keeps a push from waiting.
// The name audio_src is what the start looks up.
std::string programThruAudioLaunch(bool useWasapi) {
  return "appsrc name=audio_src is-live=true format=time block=false max-bytes=192000 "
         "leaky-type=downstream ! queue max-size-buffers=0 max-size-bytes=0 "
         "max-size-time=300000000 leaky=downstream ! audioconvert ! audioresample ! " +
         std::string(audioSinkFactory(useWasapi)) + " name=audio_sink sync=true";
}

ProgramThruAudioPlayer::ProgramThruAudioPlayer(bool useWasapi) : useWasapi_(useWasapi) {}

ProgramThruAudioPlayer::~ProgramThruAudioPlayer() { stopAudioPipeline(); }

bool ProgramThruAudioPlayer::startAudioPipeline(std::string& error) {
  if (started_) {
    return true;
  }
  // Before pipeline_ is assigned, the stop here finds nothing to release and the local owner frees
  // what was built. Later failures are torn down through pipeline_.
  const auto fail = [&](std::string text) {
    error = std::move(text);
    stopAudioPipeline();
    return false;
  };
  gst_init(nullptr, nullptr);  // once per process; later calls return at once
  auto pipeline = std::make_unique<Pipeline>();
  GError* rawError = nullptr;
  GstElement* launched = gst_parse_launch(programThruAudioLaunch(useWasapi_).c_str(), &rawError);
  if (launched != nullptr) {
    // A floating reference from the parser becomes ours.
    pipeline->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(launched)));
  }
  const std::unique_ptr<GError, ErrorFree> launchError(rawError);
  // A launch that reports an error fails even when it built something: an element is missing.
  if (launchError) {
    return fail(launchError->message != nullptr && launchError->message[0] != '\0'
                    ? launchError->message
                    : "failed to create Program Thru audio pipeline");
  }
  if (!pipeline->pipeline) {
    return fail("failed to create Program Thru audio pipeline");
  }
  // Moved into the member before the lookups, so that a failure below tears it down through the
  // stop.
  pipeline_ = std::move(pipeline);
  if (GST_IS_BIN(pipeline_->pipeline.get())) {
    pipeline_->appsrc.reset(gst_bin_get_by_name(GST_BIN(pipeline_->pipeline.get()), "audio_src"));
  }
  pipeline_->bus.reset(gst_element_get_bus(pipeline_->pipeline.get()));
  if (!pipeline_->appsrc || !GST_IS_APP_SRC(pipeline_->appsrc.get()) || !pipeline_->bus) {
    return fail("Program Thru audio pipeline is missing appsrc or bus");
  }
  GstAppSrc* appsrc = GST_APP_SRC(pipeline_->appsrc.get());
  gst_app_src_set_stream_type(appsrc, GST_APP_STREAM_TYPE_STREAM);
  // The same limit as in the launch text. This call comes later and wins, so change both together.
  gst_app_src_set_max_bytes(appsrc, 192000);
  // Only an outright failure counts. An asynchronous change is normal here, and the arrival in
  // PLAYING is noticed later by pollAudioBus.
  if (gst_element_set_state(pipeline_->pipeline.get(), GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    return fail("failed to start Program Thru audio pipeline");
  }
  {
    // A new pipeline has no caps and no generation yet; the figures of the run stay.
    std::lock_guard lock(mutex_);
    // Generation 0 means none: blocks are refused until a flush names one, and even a generation
    // number used before the restart counts as new.
    capsSet_ = false;
    framesPerBlock_ = 0;
    generation_ = 0;
    baseSet_ = false;
    basePtsNs_ = 0;
  }
  started_ = true;
  return true;
}

bool ProgramThruAudioPlayer::setAudioCaps(std::uint32_t sampleRate, std::uint32_t channels,
                                          const std::string& sampleFormat,
                                          std::uint32_t framesPerBlock, std::string& error) {
  if (!started_ || sampleRate != 48000 || channels != 2 || sampleFormat != "S16LE" ||
      framesPerBlock < 1) {
    error = "unsupported Program Thru audio format";
    return false;
  }
  // The constants repeat what the check above has just demanded. The argument list must end with a
  // null pointer.
  const std::unique_ptr<GstCaps, CapsUnref> caps(gst_caps_new_simple(
      "audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
      "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr));
  if (!caps) {
    error = "failed to allocate Program Thru audio caps";
    return false;
  }
  gst_app_src_set_caps(GST_APP_SRC(pipeline_->appsrc.get()), caps.get());
  std::lock_guard lock(mutex_);
  framesPerBlock_ = framesPerBlock;
  capsSet_ = true;
  return true;
}

bool ProgramThruAudioPlayer::flushAudioGeneration(std::uint32_t generation, std::string& error) {
  if (!started_ || generation < 1) {
    error = "invalid Program Thru audio generation";
    return false;
  }
  {
    // Asking for the current generation again succeeds without a flush, so queued sound survives
    // and the change is not counted.
    std::lock_guard lock(mutex_);
    if (generation_ == generation) {
      return true;
    }
  }
  // Sound of the old generation still queued in the pipeline is dropped, and the running time
  // starts again at 0, where the new generation's first block is placed. The events travel through
  // GStreamer's streaming threads, which may take the bus and stats paths; the mutex stays free.
  GstElement* pipeline = pipeline_->pipeline.get();
  // The two events form a pair: the start makes the elements discard data, the stop lets it flow
  // again, and TRUE resets the running time.
  const bool started = gst_element_send_event(pipeline, gst_event_new_flush_start()) != FALSE;
  const bool stopped =
      started && gst_element_send_event(pipeline, gst_event_new_flush_stop(TRUE)) != FALSE;
  if (!stopped) {
    error = "failed to flush Program Thru audio generation";
    return false;
  }
  std::lock_guard lock(mutex_);
  // Changed only after both events went through, so a failed flush leaves the old generation and
  // its base in force.
  generation_ = generation;
  baseSet_ = false;
  basePtsNs_ = 0;
  ++stats_.generationChanges;
  return true;
}

bool ProgramThruAudioPlayer::pushAudioBlock(kestova::media::MediaPacket&& block,
                                            std::string& error) {
  // The payload is ours from here and goes away with this frame, whatever happens.
  const kestova::media::MediaPacket packet = std::move(block);
  std::uint64_t localPts = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || !capsSet_ || generation_ == 0 ||
        packet.header.type != kestova::media::MediaPacketType::audioBlock ||
        packet.payload.empty()) {
      error = "invalid Program Thru audio block";
      return false;
    }
    // The first block of a generation sets its zero point. With a base of 5,000,000,000, a block
    // stamped 5,020,000,000 is placed at 20,000,000 ns.
    if (!baseSet_) {
      baseSet_ = true;
      basePtsNs_ = packet.header.ptsNs;
      if (stats_.pushedBlocks == 0) {
        stats_.firstSourcePtsNanoseconds = packet.header.ptsNs;
      }
    }
    // A block stamped before the base lands at 0, as the unsigned difference would wrap to a huge
    // time.
    localPts = packet.header.ptsNs >= basePtsNs_ ? packet.header.ptsNs - basePtsNs_ : 0;
    generation = generation_;
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.payload.size(), nullptr);
  if (buffer == nullptr) {
    error = "failed to allocate Program Thru audio buffer";
    return false;
  }
  if (gst_buffer_fill(buffer, 0, packet.payload.data(), packet.payload.size()) !=
      packet.payload.size()) {
    // Until the push, the buffer is still ours to release.
    gst_buffer_unref(buffer);
    error = "failed to fill Program Thru audio buffer";
    return false;
  }
  GST_BUFFER_PTS(buffer) = localPts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = packet.header.durationNs;
  // The offset fields carry the packet's sequence and generation here, not sample positions.
  GST_BUFFER_OFFSET(buffer) = packet.header.sequence;
  GST_BUFFER_OFFSET_END(buffer) = generation;
  // The appsrc takes the buffer in every case.
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(pipeline_->appsrc.get()), buffer);
  std::lock_guard lock(mutex_);
  if (flow != GST_FLOW_OK) {
    ++stats_.appsrcFailures;
    error = "Program Thru audio appsrc flow=" + std::to_string(static_cast<int>(flow));
    return false;
  }
  ++stats_.pushedBlocks;
  stats_.pushedBytes += packet.payload.size();
  stats_.lastSourcePtsNanoseconds = packet.header.ptsNs;
  // Saturating: a forged duration must not wrap the end back below earlier ends.
  const std::uint64_t end = packet.header.durationNs > UINT64_MAX - localPts
                                ? UINT64_MAX
                                : localPts + packet.header.durationNs;
  // The maximum runs across generations although each restarts at 0: after an end at 10 s, a new
  // generation reaching 2 s leaves 10 s.
  stats_.lastLocalEndNanoseconds = std::max(stats_.lastLocalEndNanoseconds, end);
  return true;
}

bool ProgramThruAudioPlayer::pollAudioBus(std::string& error) {
  if (!started_) {
    error = "Program Thru audio pipeline is not running";
    return false;
  }
  // Drains the bus without waiting, as the pop returns null at once when it is empty. An error
  // ends the drain early and leaves later messages queued.
  for (;;) {
    const std::unique_ptr<GstMessage, MessageUnref> message(gst_bus_pop(pipeline_->bus.get()));
    if (!message) {
      return true;
    }
    switch (GST_MESSAGE_TYPE(message.get())) {
      case GST_MESSAGE_ERROR: {
        GError* raw = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message.get(), &raw, &debug);
        const std::unique_ptr<GError, ErrorFree> parsed(raw);
        g_free(debug);
        error = parsed && parsed->message != nullptr && parsed->message[0] != '\0'
                    ? parsed->message
                    : "Program Thru audio error";
        return false;
      }
      case GST_MESSAGE_STATE_CHANGED:
        // Elements inside the pipeline post state changes too; only the pipeline's own says that
        // the whole has reached PLAYING.
        if (GST_MESSAGE_SRC(message.get()) == GST_OBJECT(pipeline_->pipeline.get())) {
          GstState newState = GST_STATE_VOID_PENDING;
          gst_message_parse_state_changed(message.get(), nullptr, &newState, nullptr);
          if (newState == GST_STATE_PLAYING) {
            std::lock_guard lock(mutex_);
            stats_.reachedPlaying = true;
          }
        }
        break;
      default:
        break;
    }
  }
}

void ProgramThruAudioPlayer::endAudioStream() {
  if (started_ && pipeline_ && pipeline_->appsrc) {
    // Only marks the end of the input and does not wait for queued sound to play out.
    gst_app_src_end_of_stream(GST_APP_SRC(pipeline_->appsrc.get()));
  }
}

void ProgramThruAudioPlayer::stopAudioPipeline() {
  // The Pipeline destructor does the shutdown. Repeated calls do no harm, and stats_ is left alone
  // so that a snapshot after the stop still has the run's figures.
  pipeline_.reset();
  started_ = false;
}

AudioPlaybackStats ProgramThruAudioPlayer::audioPlaybackSnapshot() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace media_poc
