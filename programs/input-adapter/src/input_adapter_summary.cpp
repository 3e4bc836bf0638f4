#include "kestova/input_adapter/input_adapter_summary.hpp"

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "json_lines_writer.hpp"
#include "kestova/media/helpers.hpp"
#include "kestova/platform/file_io.hpp"

namespace poc {

namespace {

std::string quoteSummaryText(std::string_view text) {
  return '"' + kestova::media::escapeJsonString(text) + '"';
}

}  // namespace

std::string composeInputAdapterSummary(const PublisherStatus& publisher,
                                       const CaptureBorderStatus& captureBorder) {
  JsonLinesWriter json(&quoteSummaryText);
  json.text("schema", kInputAdapterSummarySchema);
  json.boolean("started", publisher.started);
  json.boolean("eofSent", publisher.eofSent);
  json.boolean("transportFailed", publisher.transportFailed);
  json.count("transportGeneration", publisher.transportGeneration);
  json.count("reconnectCount", publisher.reconnectCount);
  json.count("disconnectCount", publisher.disconnectCount);
  json.count("sourceGenerationResets", publisher.sourceGenerationResets);
  json.count("droppedVideoFramesDisconnected", publisher.droppedVideoFramesDisconnected);
  json.count("droppedAudioFramesDisconnected", publisher.droppedAudioFramesDisconnected);
  json.text("endpoint", publisher.endpoint);
  json.count("videoFrames", publisher.videoFrames);
  json.count("audioBlocks", publisher.audioBlocks);
  json.count("audioFrames", publisher.audioFrames);
  json.count("videoBytes", publisher.videoBytes);
  json.count("audioBytes", publisher.audioBytes);
  json.count("lastVideoPtsNs", publisher.lastVideoPtsNs);
  json.count("lastAudioPtsNs", publisher.lastAudioPtsNs);

  json.open("captureBorder");
  json.boolean("borderlessSupported", captureBorder.borderlessSupported);
  json.boolean("accessRequested", captureBorder.accessRequested);
  json.boolean("accessAllowed", captureBorder.accessAllowed);
  json.boolean("disabled", captureBorder.disabled);
  json.textOrNull("error", captureBorder.error);
  json.close();

  const PublisherProgramSharedStatus& shared = publisher.programShared;
  json.open("programShared");
  json.boolean("enabled", shared.enabled);
  json.boolean("started", shared.started);
  json.boolean("connected", shared.connected);
  json.boolean("poolReady", shared.poolReady);
  json.count("sessionId", shared.sessionId);
  json.text("endpoint", shared.endpoint);
  json.count("consumerProcessId", shared.consumerProcessId);
  json.count("framesPublished", shared.framesPublished);
  json.count("droppedDisconnected", shared.droppedDisconnected);
  json.count("droppedNoFreeSlot", shared.droppedNoFreeSlot);
  json.count("rejectedFrames", shared.rejectedFrames);
  json.textOrNull("error", shared.error);
  json.close();

  json.textOrNull("error", publisher.error);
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
