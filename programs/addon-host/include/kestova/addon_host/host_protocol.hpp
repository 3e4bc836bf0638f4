#pragma once
// The add-on host's control protocol: one JSON object per line from the host application, one or
// more JSON objects per line back. The control session hands every framed line to
// `HostProtocol::handleMessage` and writes the reply's lines in order, each followed by a line
// feed; it ends the session after a reply whose `closeSession` is true.
//
// Rules every caller can rely on:
// - Every line gets at least one answer, and every answer is a JSON object with "type" and
//   "requestId" ("" until the request's id has been accepted). Nothing a client sends ends the
//   session except `shutdown`.
// - Failures of the JSON library (malformed text, a member of the wrong type, a missing nested
//   object, a member name written twice) answer `invalid_json`; every other failure (a broken
//   contract, exhausted memory, anything a command raises) answers `invalid_message`. The texts
//   of the contract checks are never sent: a client learns the code, not which member failed.
// - Numbers are read as doubles before they are checked, so an integer the JSON text spells
//   exactly but a double cannot hold (18446744073709551615) is judged as the double it becomes.
//   Whole numbers are written as JSON integers (1460, never 1460.0).
// - Invalid UTF-8 in a line is replaced by U+FFFD before parsing: the 0-byte and 64 KiB limits
//   count the raw bytes as framed, the 1-64-byte limits (`requestId`, hello `version`) count the
//   text after replacement.
// - The output wishes, the presentation fields and the state revision belong to the host and
//   outlive a session; `hello` belongs to the session.
// - Single-threaded: construction, the session hooks and `handleMessage` all run on the control
//   session's thread. The workers guard themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestova/addon_host/worker_supervisor.hpp"

namespace kestova::addon_host {

// The worker operations that commands use. `WorkerSupervisor` is the real one; tests drive the
// protocol with workers whose statuses and results they choose.
class WorkerControl {
 public:
  virtual ~WorkerControl() = default;
  virtual WorkerGroupResult startAllWorkers() = 0;
  virtual WorkerGroupResult startComponents(const std::vector<std::string>& names) = 0;
  virtual WorkerGroupResult stopAllWorkers() = 0;
  virtual WorkerGroupResult stopComponents(const std::vector<std::string>& names) = 0;
  virtual WorkerGroupResult waitForTransition() = 0;
  virtual WorkerGroupResult waitForComponentTransition(const std::vector<std::string>& names) = 0;
  virtual std::vector<WorkerStatus> pollAllWorkers() = 0;
  virtual bool hasComponent(std::string_view name) const = 0;
};

// How many displays are attached; asked by every `outputs.set` that wants an output.
using DisplayCountFunction = std::function<std::uint32_t()>;

// The displays of the X display named by DISPLAY (0 when there is none).
std::uint32_t countDisplays();

// The `captureBorderAccess` object of `capture.borderless.check`.
using BorderAccessFunction = std::function<nlohmann::ordered_json()>;

// The answer to one control line.
struct ControlReply {
  std::vector<std::string> lines;  // complete JSON objects without line terminators, in order
  bool closeSession = false;       // true only after `shutdown`
};

class HostProtocol {
 public:
  // Drives `supervisor` (not owned; it must outlive the protocol). An empty `displayCount` asks
  // the X server (`countDisplays`); an empty `borderAccess` asks the system's borderless capture
  // probe (`checkBorderlessCaptureAccess`).
  explicit HostProtocol(WorkerSupervisor& supervisor, DisplayCountFunction displayCount = {},
                        BorderAccessFunction borderAccess = {});
  explicit HostProtocol(WorkerControl& workers, DisplayCountFunction displayCount = {},
                        BorderAccessFunction borderAccess = {});
  ~HostProtocol();
  HostProtocol(const HostProtocol&) = delete;
  HostProtocol& operator=(const HostProtocol&) = delete;

  // A pipe client has been accepted: `hello` is required again. The host-wide state stays.
  void beginSession(std::uint32_t clientPid);
  void endSession();

  // One line as the session framed it, without its terminator. Never throws.
  ControlReply handleMessage(std::string_view line);

  // The `state.changed` document as compact text. Polls every worker and raises the state
  // revision by one when any worker changed since the last document.
  std::string makeStateChangedEvent();

  bool helloCompleted() const { return helloCompleted_; }
  std::uint32_t negotiatedVersion() const { return negotiatedVersion_; }
  std::uint64_t stateRevision() const { return stateRevision_; }
  std::uint64_t presentationRevision() const { return presentationRevision_; }
  bool ndiDesired() const { return ndiDesired_; }
  bool operatorMonitorDesired() const { return operatorMonitorDesired_; }

 private:
  struct Request;
  HostProtocol(std::unique_ptr<WorkerControl> owned, DisplayCountFunction displayCount,
               BorderAccessFunction borderAccess);
  nlohmann::ordered_json stateDocument();
  void dispatch(Request& request, ControlReply& reply);
  void handleHello(Request& request, ControlReply& reply);
  void handleOutputsSet(Request& request, ControlReply& reply);
  void handleSystemStart(Request& request, ControlReply& reply);
  void handleSystemStop(Request& request, ControlReply& reply);
  void handlePresentationUpdate(Request& request, ControlReply& reply);
  void handleShutdown(Request& request, ControlReply& reply);
  // system.stop and shutdown: every worker stopped, the answer, and a state document after it
  // when `followWithState`.
  void stopAllAndAnswer(Request& request, ControlReply& reply, bool followWithState);
  void answerWithState(Request& request, ControlReply& reply, bool ok,
                       const std::optional<AddonErrorObject>& failure, bool followedByState);

  std::unique_ptr<WorkerControl> ownedWorkers_;  // the adapter over a WorkerSupervisor
  WorkerControl& workers_;
  DisplayCountFunction displayCount_;
  BorderAccessFunction borderAccess_;
  bool helloCompleted_ = false;
  std::uint32_t negotiatedVersion_ = 0;
  std::uint32_t sessionClientPid_ = 0;
  bool sessionActive_ = false;
  std::uint64_t stateRevision_ = 0;
  std::uint64_t observedChangeTotal_ = 0;
  std::uint64_t presentationRevision_ = 0;
  std::uint32_t rendererPid_ = 0;
  std::string fullscreenHwnd_;
  bool ndiDesired_ = false;
  bool operatorMonitorDesired_ = false;
};

// ---------------------------------------------------------------------------------------------
// The pieces of the documents, for the session and for tests.

// A protocol error: component "protocol", nativeCode 0, attempt 0, timestamp now.
AddonErrorObject makeProtocolError(std::string code, std::string message);

// {component, code, nativeCode, message, attempt, timestamp}, all always present.
nlohmann::ordered_json errorObjectJson(const AddonErrorObject& error);

// A worker's status in the short form of protocol version 1 (every failure state reads "failed").
nlohmann::ordered_json componentStateJson(const WorkerStatus& status);
// The full form of versions 2 and 3.
nlohmann::ordered_json componentStatusJson(const WorkerStatus& status);
// {desired, observedState, pid} of the output `component` ("unavailable", null pid when absent).
nlohmann::ordered_json outputEntryJson(const std::vector<WorkerStatus>& statuses,
                                       std::string_view component, bool desired);
// The shared capture's state from the workers named "input" and "core".
std::string sharedCaptureObservedState(const std::vector<WorkerStatus>& statuses);

// "0x" or "0X" and 1 to 16 hexadecimal digits, nothing else.
bool isHwndText(std::string_view text);

// A value as the JSON number a double gives it, written as an integer when whole.
nlohmann::ordered_json jsonNumber(std::uint64_t value);

// Compact JSON text, invalid UTF-8 in strings replaced by U+FFFD.
std::string jsonToUtf8(const nlohmann::ordered_json& value);

}  // namespace kestova::addon_host
