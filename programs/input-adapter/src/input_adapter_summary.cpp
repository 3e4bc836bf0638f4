#include "kestova/input_adapter/input_adapter_summary.hpp"

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "kestova/media/helpers.hpp"
#include "kestova/platform/file_io.hpp"

namespace poc {

namespace {

// Builds the document one member per line. Every member but the last of an object ends with a
// comma, so each line is written when the next one starts (or the object closes).
class JsonLines {
 public:
  void open(std::string_view key) {
    member(key);
    text_ += '{';
    ++depth_;
    first_ = true;
  }
  void close() {
    --depth_;
    text_ += '\n';
    indent();
    text_ += '}';
    first_ = false;
  }
  void boolean(std::string_view key, bool value) {
    member(key);
    text_ += value ? "true" : "false";
  }
  void number(std::string_view key, std::uint64_t value) {
    member(key);
    text_ += std::to_string(value);
  }
  void string(std::string_view key, std::string_view value) {
    member(key);
    quoted(value);
  }
  void stringOrNull(std::string_view key, std::string_view value) {
    if (value.empty()) {
      member(key);
      text_ += "null";
    } else {
      string(key, value);
    }
  }
  void openDocument() {
    text_ += '{';
    depth_ = 1;
    first_ = true;
  }
  std::string finish() {
    close();
    text_ += '\n';
    return std::move(text_);
  }

 private:
  void member(std::string_view key) {
    if (!first_) {
      text_ += ',';
    }
    first_ = false;
    text_ += '\n';
    indent();
    quoted(key);
    text_ += ": ";
  }
  void indent() { text_.append(2 * static_cast<std::size_t>(depth_), ' '); }
  void quoted(std::string_view value) {
    text_ += '"';
    text_ += kestova::media::escapeJsonString(value);
    text_ += '"';
  }

  std::string text_;
  int depth_ = 0;
  bool first_ = true;
};

}  // namespace

std::string composeInputAdapterSummary(const PublisherStatus& publisher,
                                       const CaptureBorderStatus& captureBorder) {
  JsonLines json;
  json.openDocument();
  json.string("schema", kInputAdapterSummarySchema);
  json.boolean("started", publisher.started);
  json.boolean("eofSent", publisher.eofSent);
  json.boolean("transportFailed", publisher.transportFailed);
  json.number("transportGeneration", publisher.transportGeneration);
  json.number("reconnectCount", publisher.reconnectCount);
  json.number("disconnectCount", publisher.disconnectCount);
  json.number("sourceGenerationResets", publisher.sourceGenerationResets);
  json.number("droppedVideoFramesDisconnected", publisher.droppedVideoFramesDisconnected);
  json.number("droppedAudioFramesDisconnected", publisher.droppedAudioFramesDisconnected);
  json.string("endpoint", publisher.endpoint);
  json.number("videoFrames", publisher.videoFrames);
  json.number("audioBlocks", publisher.audioBlocks);
  json.number("audioFrames", publisher.audioFrames);
  json.number("videoBytes", publisher.videoBytes);
  json.number("audioBytes", publisher.audioBytes);
  json.number("lastVideoPtsNs", publisher.lastVideoPtsNs);
  json.number("lastAudioPtsNs", publisher.lastAudioPtsNs);

  json.open("captureBorder");
  json.boolean("borderlessSupported", captureBorder.borderlessSupported);
  json.boolean("accessRequested", captureBorder.accessRequested);
  json.boolean("accessAllowed", captureBorder.accessAllowed);
  json.boolean("disabled", captureBorder.disabled);
  json.stringOrNull("error", captureBorder.error);
  json.close();

  const PublisherProgramSharedStatus& shared = publisher.programShared;
  json.open("programShared");
  json.boolean("enabled", shared.enabled);
  json.boolean("started", shared.started);
  json.boolean("connected", shared.connected);
  json.boolean("poolReady", shared.poolReady);
  json.number("sessionId", shared.sessionId);
  json.string("endpoint", shared.endpoint);
  json.number("consumerProcessId", shared.consumerProcessId);
  json.number("framesPublished", shared.framesPublished);
  json.number("droppedDisconnected", shared.droppedDisconnected);
  json.number("droppedNoFreeSlot", shared.droppedNoFreeSlot);
  json.number("rejectedFrames", shared.rejectedFrames);
  json.stringOrNull("error", shared.error);
  json.close();

  json.stringOrNull("error", publisher.error);
  return json.finish();
}

void writeInputAdapterSummary(const std::filesystem::path& path, const PublisherStatus& publisher,
                              const CaptureStatus& capture) {
  const std::string document = composeInputAdapterSummary(publisher, capture.captureBorder);
  // Written, flushed and checked as a whole before it takes the name: a full disk or a vanished
  // folder fails the run's end visibly instead of leaving a truncated document behind.
  if (!kestova::platform::replaceFileAtomically(path, document)) {
    throw std::runtime_error("cannot create Input Adapter summary");
  }
}

}  // namespace poc
