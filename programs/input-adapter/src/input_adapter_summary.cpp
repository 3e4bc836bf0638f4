/*
 * Renders the publisher's status and the capture border state as one JSON document and puts it on
 * disk under the given path. The composing step only builds text; the writing step first merges
 * the capture's error into a copy of the status, then composes from that copy and replaces the
 * file. A failed write goes to the caller's report when there is one, and is thrown otherwise.
 */
#include "kestova/input_adapter/input_adapter_summary.hpp"

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "json_lines_writer.hpp"
#include "kestova/media/helpers.hpp"
#include "kestova/platform/file_io.hpp"

namespace poc {

namespace {

// The writer inserts this result as it stands, for keys as well as for text values, so the
// surrounding quotes have to be added here.
std::string quoteSummaryText(std::string_view text) {
  return '"' + kestova::media::escapeJsonString(text) + '"';
}

}  // namespace

std::string composeInputAdapterSummary(const PublisherStatus& publisher,
                                       const CaptureBorderStatus& captureBorder) {
  // The root object is open from here on. Each open() below needs its own close() before finish(),
  // which closes just one level.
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

  // Members up to the matching close() sit at depth 2, so their lines start with four spaces.
  json.open("captureBorder");
  json.boolean("borderlessSupported", captureBorder.borderlessSupported);
  json.boolean("accessRequested", captureBorder.accessRequested);
  json.boolean("accessAllowed", captureBorder.accessAllowed);
  json.boolean("disabled", captureBorder.disabled);
  // An empty error becomes null, which keeps the key present in every document.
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

  // Written after both nested objects are closed, so this "error" belongs to the root and not to
  // one of them.
  json.textOrNull("error", publisher.error);
  return json.finish();
}

bool writeInputAdapterSummary(const std::filesystem::path& path, const PublisherStatus& publisher,
                              const CaptureStatus& capture,
                              const OutputFileFailureReport& onFailure) {
  // A copy, because the error may be filled in below and the caller's status is const.
  PublisherStatus status = publisher;
  // A run that ended because its capture target went away failed too, though its transport
  // did not: the document says why, as the transport's failure would.
  if (status.error.empty() && capture.targetClosed) {
    // Reached only without a publisher error, so a transport failure keeps precedence over the
    // closed target.
    status.error = capture.error;
  }
  const std::string document = composeInputAdapterSummary(status, capture.captureBorder);
  // Written, flushed and checked as a whole before it takes the name: a full disk or a vanished
  // folder never leaves a truncated document behind.
  const kestova::platform::FileReplace written = kestova::platform::replaceFileWhole(
      path, kestova::platform::temporaryPathFor(path), document);
  if (written.written) {
    return true;
  }
  constexpr char kText[] = "cannot create Input Adapter summary";
  // Without a report the exception carries the fixed text alone; the path and the cause reach the
  // caller only through the report.
  if (!onFailure) {
    throw std::runtime_error(kText);
  }
  onFailure(OutputFileFailure{path, kText, written.cause});
  return false;
}

}  // namespace poc
