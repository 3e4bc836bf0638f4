#pragma once
// input-adapter.json: what an Input Adapter mode run tells about itself once it has ended. It is
// written once, after the Core input publisher has stopped, from the publisher's status (the
// link to the Core and the Program shared path) and the capture's border report; nothing reads it
// back, but operators and tools do, so it must always be a whole, valid JSON document.
//
// Rules:
// - Members in a fixed order, two spaces of indentation per level, one member per line, LF line
//   ends, the document ends with "}" and LF. Counters are plain unsigned decimals.
// - Texts go through the shared JSON string escaper: every control byte is escaped (a tab becomes
//   \u0009) and invalid UTF-8 becomes U+FFFD, so no error text or endpoint name can break the
//   document. The three `error` members are null when empty; the two `endpoint` members are always
//   texts, "" included.
// - The publisher's `connected` flag is not written: after the run it is always false.
// - The document is composed whole in memory first and then replaces the file atomically (a
//   temporary file beside it, flushed, renamed), so a failed write can leave neither a truncated
//   document nor a damaged earlier one.

#include <filesystem>
#include <string>

#include "kestova/input_adapter/core_publisher.hpp"
#include "kestova/input_adapter/output_files.hpp"
#include "kestova/input_adapter/video_capture.hpp"

namespace poc {

inline constexpr const char* kInputAdapterSummarySchema = "talovin2-kestova-input-adapter-v1";
inline constexpr const char* kInputAdapterSummaryFileName = "input-adapter.json";

// The document's text.
std::string composeInputAdapterSummary(const PublisherStatus& publisher,
                                       const CaptureBorderStatus& captureBorder);

// Writes the document to `path`. The `error` member is the publisher's transport failure, or,
// when the transport did not fail but the capture target went away, the capture's text for that.
// A file that cannot be written whole leaves an earlier one at `path` as it was, and throws
// std::runtime_error "cannot create Input Adapter summary"; with `onFailure` set it is reported
// there instead (with the system's cause) and the result is false.
bool writeInputAdapterSummary(const std::filesystem::path& path, const PublisherStatus& publisher,
                              const CaptureStatus& capture,
                              const OutputFileFailureReport& onFailure = {});

}  // namespace poc
