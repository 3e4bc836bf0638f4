#pragma once
// The OSD's sideband: one local client on the host application's side sends what to show as
// `operator-monitor.state` lines; the OSD answers with one `operator-monitor.close-requested`
// line when the window it overlays has gone.
//
// Rules every user can rely on:
// - Wire format: UTF-8 JSON texts, each ended by a line feed; one carriage return right before
//   the line feed is dropped; empty lines are skipped. Unconsumed bytes wait in a buffer of at
//   most 65536 bytes: a read that leaves more there drops the client (one `invalidStates`)
//   before any line in that buffer is handled.
// - A line that does not parse costs one `invalidStates` and nothing else; the session goes on.
// - A client may be silent between lines for as long as it likes, but once a line has started its
//   line feed must arrive within 2 s. A client that stops inside a line is dropped as a lost
//   connection (one `stalledConnections`), so it cannot hold the one-client pipe.
// - Revision gate: a state is taken only when its revision is above the one shown; otherwise it
//   counts as stale. The revision is never reset, so a client that reconnects must continue
//   above the last accepted revision.
// - The server serves one client at a time; a second client meanwhile is refused as busy by the
//   pipe layer. A disconnect switches the panel off and keeps revision and texts.
// - The pipe thread waits on the stop event, the shutdown event and the pipe at once, so either
//   event ends it promptly, whatever it is waiting for.
// - A failed accept is counted in `pipeErrors`; the server is then recreated after a pause of
//   100 ms that either lifecycle event cuts short, so a lasting failure never spins.
// - The close request goes out whole or not at all from a reader's point of view: a retry sends
//   only the bytes not yet written, and only to the connection that got the first part; a client
//   that connected since gets the whole line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kestova/operator_monitor_osd/osd_state.hpp"

namespace kestova::osd {

// The close request: 85 bytes of JSON and a line feed.
inline constexpr std::string_view kCloseRequestLine =
    "{\"schemaVersion\":1,\"type\":\"operator-monitor.close-requested\",\"reason\":\"window-close\"}\n";
static_assert(kCloseRequestLine.size() == 86);

inline constexpr std::size_t kSidebandReadBytes = 4096;
inline constexpr std::size_t kSidebandMaxPendingBytes = 65536;
// How long the rest of a line may take once its first byte has arrived.
inline constexpr std::int64_t kSidebandStartedLineBoundNs = 2'000'000'000;

// Parser messages, kept in the error text of `parseSidebandState`.
inline constexpr std::string_view kSidebandNotJson = "OSD sideband is not valid JSON";
inline constexpr std::string_view kSidebandFieldsMismatch =
    "OSD sideband fields do not match its schema version";
inline constexpr std::string_view kSidebandUnsupportedSchema = "unsupported OSD sideband schema";
inline constexpr std::string_view kSidebandInvalidRevision = "invalid OSD sideband revision";
inline constexpr std::string_view kSidebandInvalidDisplayValue =
    "invalid OSD sideband display value";
inline constexpr std::string_view kSidebandSchemaNotSatisfied =
    "OSD sideband does not satisfy its schema version";

// One state line (UTF-8; invalid sequences are replaced by U+FFFD before anything else) to the
// state it describes; none with `error` set to one of the messages above.
std::optional<DisplayState> parseSidebandState(std::string_view line, std::string& error);

// True when `object` has every key of `keys`.
bool hasAllKeys(std::span<const std::string_view> keys, const nlohmann::ordered_json& object);

// What applying one parsed line did (the counters tell the same).
enum class ApplyOutcome { accepted, stale, invalid };

// Parses `line` and puts it through the revision gate: counters, displayState and, for an
// accepted state, notifyStateChanged.
ApplyOutcome applySidebandLine(OsdSharedState& shared, std::string_view line);

// The session's framing and limits without the pipe: bytes in, lines applied. The session reader
// feeds it what each read returns; a fuzzer or a test feeds it any chunks.
class SidebandSession {
 public:
  explicit SidebandSession(OsdSharedState& shared) : shared_(shared) {}

  // Appends `chunk`; false when the pending bytes then exceed 65536 (the client is to be dropped;
  // `invalidStates` has been counted and no line of this buffer was handled). Otherwise every
  // complete line is applied in order and true is returned.
  bool feed(std::span<const std::byte> chunk);
  bool feed(std::string_view chunk);

  // The bytes of a line that has started and not ended yet.
  std::size_t pendingBytes() const { return pending_.size(); }
  // How many line feeds have ended a line (empty ones included) so far.
  std::uint64_t linesEnded() const { return linesEnded_; }

 private:
  OsdSharedState& shared_;
  std::string pending_;
  std::uint64_t linesEnded_ = 0;
};

// Reads `connection` and applies its lines until the client leaves, a read fails, the buffer
// overflows, the client stops inside a line for 2 s or a lifecycle event is set.
void readSidebandSession(OsdSharedState& shared, platform::PipeConnection& connection);

// Serves `pipeName` ("\\.\pipe\NAME"), one client at a time, until a lifecycle event is set.
// A server that cannot be created counts one `pipeErrors` and ends the sideband (the OSD runs on
// without it). Throws when the pipe security cannot be built.
void runSidebandServer(OsdSharedState& shared, std::string_view pipeName);

// The pipe server as the server loop uses it. Replaceable for tests of failed accepts, which a
// real local pipe absorbs itself (it pauses on a lack of descriptors) and so never shows.
class SidebandListener {
 public:
  virtual ~SidebandListener() = default;
  // Readable while a client waits for `accept`, and after a failure that `accept` reports.
  virtual int pendingDescriptor() const = 0;
  // Takes the waiting client without waiting (timeout when there is none after all).
  virtual platform::PipeAcceptResult accept(int cancelFd) = 0;
};
// Creates the server of `pipeName`; none with `error` set when that fails.
using SidebandListenerFactory = std::function<std::unique_ptr<SidebandListener>(
    std::string_view pipeName, const platform::PipeServerOptions& options, std::uint32_t* error)>;
void runSidebandServer(OsdSharedState& shared, std::string_view pipeName,
                       const SidebandListenerFactory& listen);

// The pipe thread's body: runSidebandServer; anything escaping it counts one `pipeErrors` and
// asks the UI to close (requestClose), which ends the OSD.
void pipeThreadMain(OsdSharedState& shared, std::string pipeName) noexcept;

// How a close request ended.
enum class CloseRequestOutcome { sent, failed };

// UI thread: writes the close request to the current client, retrying (writes of at most 500 ms,
// pauses of 25 ms that a lifecycle event cuts short) for up to 2.5 s, so a client that connects
// within that time still gets it. Counts closeRequests, then closeRequestsSent or
// closeRequestsFailed. Gives up early when a lifecycle event is set.
CloseRequestOutcome sendCloseRequest(OsdSharedState& shared);

// One write attempt of the close request: the bytes still to go, the cancel descriptor and the
// attempt's wait. Replaceable for tests, since a real local pipe writes a line this short whole
// or not at all and so never shows what a short write must lead to.
using CloseRequestWrite = std::function<platform::PipeIoResult(
    platform::PipeConnection&, std::span<const std::byte>, int cancelFd, std::int64_t timeoutMs)>;
CloseRequestOutcome sendCloseRequest(OsdSharedState& shared, const CloseRequestWrite& write);

}  // namespace kestova::osd
