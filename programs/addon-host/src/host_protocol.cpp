/*
 * Answers a control client's JSON lines with JSON lines and drives the workers on its behalf.
 * handleMessage checks and parses a line, dispatch hands it to a handler, and the handler reads
 * its fields, calls the WorkerControl and queues the reply. Requests refused on the way travel up
 * as exceptions and are turned into an error answer in handleMessage. beginSession must come
 * before hello, and hello before other commands; the version agreed there decides which commands
 * run and what shape the state document has. Wanted outputs, presentation and revision counters
 * outlive a session, since endSession clears only the session fields.
 */
#include "kestova/addon_host/host_protocol.hpp"

#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include "kestova/addon_host/borderless_capture.hpp"
#include "kestova/common/json_object.hpp"
#include "kestova/common/time.hpp"
#include "kestova/platform/utf8.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova::addon_host {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxLineBytes = 65536;
constexpr std::string_view kHostName = "talovin2-kestova-addon-host";

// A request that breaks the host's contract. Its text stays inside the host: the client gets
// the fixed `invalid_message` answer.
struct ContractFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure the JSON library would report if it checked what we check ourselves (a member name
// written twice); answered like every other JSON failure.
struct JsonFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command's own error answer (a gate that failed), carried out of the readers.
struct ProtocolRefusal {
  AddonErrorObject error;
};

// Throws, so code after a call runs only when the gate passed. The thrown type is not a
// std::exception; handleMessage has a handler of its own for it and sends the code and message to
// the client.
[[noreturn]] void refuse(std::string code, std::string message) {
  throw ProtocolRefusal{makeProtocolError(std::move(code), std::move(message))};
}

// Parses one JSON object. A member name that occurs twice in one object fails: with one value
// kept per name, a client could slip a second value past a check of the first.
Json parseObject(const std::string& text) {
  return kestova::common::parseJsonObjectUniqueNames<Json>(
      text, [] { throw JsonFailure("duplicate member name"); },
      [] { throw JsonFailure("top-level value is not an object"); });
}

void rejectUnknownFields(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (std::string_view name : allowed) known = known || it.key() == name;
    if (!known) throw ContractFailure("message contains an unknown field");
  }
}

// The two ways to fail give different answers: a missing field ends as invalid_message, a field of
// another type as invalid_json. An empty string passes, so callers check the content.
std::string requireStringField(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw ContractFailure("missing required string field");
  return it->get<std::string>();  // a non-string is the library's failure
}

// Accepts whole numbers from 0 up to just below 2^64 in any spelling: 3 and 3.0 both give 3, while
// 1.5 and -1 are refused. Beyond 2^53 the result is the nearest double, so 9007199254740993 comes
// back as 9007199254740992.
std::uint64_t requireUnsignedField(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw ContractFailure("missing required numeric field");
  // Every number is judged as the double the protocol defines it to be, even when the text
  // spells an integer the library could hold exactly.
  const double value = it->get<double>();
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (!std::isfinite(value) || value < 0.0 || value >= kTwo64 || std::trunc(value) != value) {
    throw ContractFailure("invalid unsigned integer field");
  }
  if (value >= kTwo63) {
    // The upper half is converted in two parts so the cast stays within the signed 64-bit range.
    // For 2^63 + 2048 the cast yields 2048 and the top bit is added back; the subtraction is exact
    // for doubles in this range.
    return static_cast<std::uint64_t>(value - kTwo63) + (std::uint64_t{1} << 63);
  }
  return static_cast<std::uint64_t>(value);  // -0 reads 0
}

bool requireBoolField(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw ContractFailure("missing required boolean field");
  return it->get<bool>();
}

// The nested object `name`; missing or not an object is the library's failure.
const Json& requireObjectField(const Json& object, const char* name) {
  // A missing name makes at throw the library's own exception, and the next check raises one of
  // the same family, so both end as invalid_json rather than invalid_message. The returned
  // reference points into the message and lives only as long as it does.
  const Json& member = object.at(name);
  if (!member.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string(name) + " is not an object",
                                             nullptr);
  }
  return member;
}

Json makeResponse(const std::string& requestId) {
  Json response = Json::object();
  response["type"] = "response";
  response["ok"] = true;
  response["requestId"] = requestId;
  return response;
}

Json makeErrorResponse(const std::string& requestId, const AddonErrorObject& error) {
  Json response = Json::object();
  response["type"] = "response";
  response["ok"] = false;
  response["requestId"] = requestId;
  response["error"] = errorObjectJson(error);
  return response;
}

template <typename T>
Json optionalNumber(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_signed_v<T>) {
    // A negative value must leave before the unsigned cast: -1 would turn into 2^64 - 1 and go out
    // as a huge positive number.
    if (*value < 0) return Json(static_cast<std::int64_t>(*value));
  }
  return jsonNumber(static_cast<std::uint64_t>(*value));
}

Json optionalError(const std::optional<AddonErrorObject>& error) {
  return error ? errorObjectJson(*error) : Json(nullptr);
}

const WorkerStatus* findStatus(const std::vector<WorkerStatus>& statuses,
                               std::string_view component) {
  for (const WorkerStatus& status : statuses) {
    if (status.component == component) return &status;
  }
  return nullptr;
}

// Folds one step into the total: once a step has failed the total stays failed, and the first
// failure that carries details is the one reported. A step may fail without details, which is why
// callers build a fallback error.
void mergeSupervisorResult(WorkerGroupResult& running, const WorkerGroupResult& result) {
  if (result.ok) return;
  running.ok = false;
  if (!running.failure && result.failure) running.failure = result.failure;
}

}  // namespace

// Lives for one handleMessage call. The id is filled in before the type is read, so a later
// failure can still be answered under the client's id.
struct HostProtocol::Request {
  Json message;
  std::string requestId;  // "" until accepted
  std::string type;
};

// ---------------------------------------------------------------------------------------------

std::uint32_t countDisplays() { return platform::countDisplays(); }

static Json systemCaptureBorderAccess() {
  return captureBorderAccessJson(checkBorderlessCaptureAccess());
}

AddonErrorObject makeProtocolError(std::string code, std::string message) {
  AddonErrorObject error;
  error.component = "protocol";
  error.code = std::move(code);
  error.nativeCode = 0;
  error.message = std::move(message);
  error.attempt = 0;
  error.timestamp = poc::utcTimestamp();
  return error;
}

Json errorObjectJson(const AddonErrorObject& error) {
  Json object = Json::object();
  object["component"] = error.component;
  object["code"] = error.code;
  object["nativeCode"] = jsonNumber(error.nativeCode);
  object["message"] = error.message;
  object["attempt"] = jsonNumber(error.attempt);
  object["timestamp"] = error.timestamp;
  return object;
}

// The counterpart of requireUnsignedField: 9007199254740993 goes out as 9007199254740992, which is
// what a client holding doubles would make of it anyway.
Json jsonNumber(std::uint64_t value) {
  // The protocol's numbers are doubles: a counter beyond 2^53 goes out as the double nearest to
  // it, written as the whole number that double holds.
  const double nearest = static_cast<double>(value);
  if (nearest >= 18446744073709551616.0) return Json(nearest);  // 2^64 itself: no u64 holds it
  return Json(static_cast<std::uint64_t>(nearest));
}

std::string jsonToUtf8(const Json& value) {
  // No indentation keeps the document on one line, which the line-based replies need. The replace
  // handler writes a substitute character for bytes that are not valid UTF-8, where the default
  // would throw and lose the answer.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json componentStateJson(const WorkerStatus& status) {
  Json object = Json::object();
  object["desiredState"] = status.desiredState;
  const auto state = static_cast<std::uint32_t>(status.observedState);
  // This short form goes to version 1 clients and reports any state numbered above 3 as "failed";
  // componentStatusJson passes the state's own name on.
  object["observedState"] = state <= 3 ? std::string(workerStateName(status.observedState))
                                       : std::string("failed");
  object["generation"] = jsonNumber(status.generation);
  object["pid"] = optionalNumber(status.pid);
  object["lastPid"] = optionalNumber(status.lastPid);
  object["lastExitCode"] = optionalNumber(status.lastExitCode);
  object["lastStopForced"] = status.lastStopForced;
  object["error"] = optionalError(status.error);
  return object;
}

Json componentStatusJson(const WorkerStatus& status) {
  Json object = Json::object();
  object["component"] = status.component;
  object["desiredState"] = status.desiredState;
  object["observedState"] = std::string(workerStateName(status.observedState));
  object["generation"] = jsonNumber(status.generation);
  object["pid"] = optionalNumber(status.pid);
  object["lastPid"] = optionalNumber(status.lastPid);
  object["lastExitCode"] = optionalNumber(status.lastExitCode);
  object["lastStopForced"] = status.lastStopForced;
  object["restartCount"] = jsonNumber(status.restartCount);
  object["restartLimit"] = jsonNumber(status.restartLimit);
  object["restartPending"] = status.restartPending;
  object["restartExhausted"] = status.restartExhausted;
  object["restartBackoffMs"] = jsonNumber(status.restartBackoffMs);
  object["readyTimeoutMs"] = jsonNumber(status.readyTimeoutMs);
  object["heartbeatTimeoutMs"] = jsonNumber(status.heartbeatTimeoutMs);
  object["stopTimeoutMs"] = jsonNumber(status.stopTimeoutMs);
  object["error"] = optionalError(status.error);
  object["lastFailureState"] = status.lastFailureState
                                   ? Json(std::string(workerStateName(*status.lastFailureState)))
                                   : Json(nullptr);
  object["lastFailure"] = optionalError(status.lastFailure);
  return object;
}

Json outputEntryJson(const std::vector<WorkerStatus>& statuses, std::string_view component,
                     bool desired) {
  const WorkerStatus* status = findStatus(statuses, component);
  Json entry = Json::object();
  entry["desired"] = desired;
  entry["observedState"] =
      status ? std::string(workerStateName(status->observedState)) : std::string("unavailable");
  entry["pid"] = status ? optionalNumber(status->pid) : Json(nullptr);
  return entry;
}

// Folds input and core into one state, with the order of the tests as the priority. Running and
// stopped need both workers; one worker starting or stopping is enough for those states, and
// starting wins. Input running with core starting gives "starting"; input running with core
// stopped matches nothing and gives "failed".
std::string sharedCaptureObservedState(const std::vector<WorkerStatus>& statuses) {
  const WorkerStatus* input = findStatus(statuses, "input");
  const WorkerStatus* core = findStatus(statuses, "core");
  if (!input || !core) return "unavailable";
  const auto either = [&](WorkerState state) {
    return input->observedState == state || core->observedState == state;
  };
  const auto both = [&](WorkerState state) {
    return input->observedState == state && core->observedState == state;
  };
  if (both(WorkerState::running)) return "running";
  if (either(WorkerState::starting)) return "starting";
  if (either(WorkerState::stopping)) return "stopping";
  if (both(WorkerState::stopped)) return "stopped";
  return "failed";
}

// Checks the form only: "0x" followed by 1 to 16 hexadecimal digits, which is as many as a 64-bit
// value needs. "0x" alone is too short at 2 characters.
bool isHwndText(std::string_view text) {
  if (text.size() < 3 || text.size() > 18) return false;
  if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

HostProtocol::HostProtocol(WorkerControl& workers, DisplayCountFunction displayCount,
                           BorderAccessFunction borderAccess)
    : workers_(workers),
      displayCount_(displayCount ? std::move(displayCount) : DisplayCountFunction(countDisplays)),
      borderAccess_(borderAccess ? std::move(borderAccess)
                                 : BorderAccessFunction(systemCaptureBorderAccess)) {}

HostProtocol::HostProtocol(std::unique_ptr<WorkerControl> owned,
                           DisplayCountFunction displayCount, BorderAccessFunction borderAccess)
    : HostProtocol(*owned, std::move(displayCount), std::move(borderAccess)) {
  // workers_ already refers to the object itself, not to the pointer, so moving the pointer into
  // the member leaves the reference valid and ties the object's lifetime to this HostProtocol. The
  // pointer passed in must not be null, as it has been dereferenced by now.
  ownedWorkers_ = std::move(owned);
}

HostProtocol::~HostProtocol() = default;

void HostProtocol::beginSession(std::uint32_t clientPid) {
  sessionClientPid_ = clientPid;
  sessionActive_ = true;
  helloCompleted_ = false;
  negotiatedVersion_ = 0;
}

void HostProtocol::endSession() {
  helloCompleted_ = false;
  negotiatedVersion_ = 0;
  sessionActive_ = false;
}

// Not a plain read: it polls the workers and may raise stateRevision_, so two calls in a row can
// give different documents. Version 1 gets only the first worker in short form, version 2 all
// components, and version 3 the outputs as well. Before a hello the version is 0 and the form is
// that of version 2.
Json HostProtocol::stateDocument() {
  const std::vector<WorkerStatus> statuses = workers_.pollAllWorkers();
  std::uint64_t changes = 0;
  for (const WorkerStatus& status : statuses) changes += status.changeCount;
  // One rise per document, however many workers changed in between.
  if (changes != observedChangeTotal_) {
    observedChangeTotal_ = changes;
    ++stateRevision_;
  }

  Json document = Json::object();
  document["type"] = "state.changed";
  document["stateRevision"] = jsonNumber(stateRevision_);
  document["hostState"] = "active";
  Json presentation = Json::object();
  presentation["revision"] = jsonNumber(presentationRevision_);
  presentation["fullscreenHwnd"] = fullscreenHwnd_;
  presentation["rendererPid"] = jsonNumber(rendererPid_);
  document["presentation"] = std::move(presentation);

  if (negotiatedVersion_ == 1) {
    if (!statuses.empty()) document["worker"] = componentStateJson(statuses.front());
    return document;
  }
  Json components = Json::object();
  for (const WorkerStatus& status : statuses) {
    components[status.component] = componentStatusJson(status);
  }
  document["components"] = std::move(components);
  if (!statuses.empty()) document["worker"] = componentStatusJson(statuses.front());
  if (negotiatedVersion_ < 3) return document;

  Json outputs = Json::object();
  outputs["ndi"] = outputEntryJson(statuses, "ndi", ndiDesired_);
  outputs["operatorMonitor"] = outputEntryJson(statuses, "operatorMonitor", operatorMonitorDesired_);
  outputs["sharedCaptureDesired"] = ndiDesired_ || operatorMonitorDesired_;
  outputs["sharedCaptureObservedState"] = sharedCaptureObservedState(statuses);
  document["outputs"] = std::move(outputs);
  return document;
}

std::string HostProtocol::makeStateChangedEvent() { return jsonToUtf8(stateDocument()); }

ControlReply HostProtocol::handleMessage(std::string_view line) {
  ControlReply reply;
  Request request;
  // Reads requestId through the reference, so errors before it is accepted go out with an empty
  // id. It must not throw, because it also runs inside the catch handlers below.
  const auto answerError = [&](const AddonErrorObject& error) noexcept {
    try {
      reply.lines.push_back(jsonToUtf8(makeErrorResponse(request.requestId, error)));
    } catch (...) {
      // Only memory can fail here; a fixed line keeps the promise of one answer per line.
      reply.lines.push_back(
          R"({"type":"response","ok":false,"requestId":"","error":{"component":"protocol",)"
          R"("code":"invalid_message","nativeCode":0,"message":"control message does not )"
          R"(satisfy the host contract","attempt":0,"timestamp":""}})");
    }
  };

  try {
    // The size limits count the bytes as framed; replacement may grow a line afterwards.
    if (line.empty()) {
      answerError(makeProtocolError("empty_message", "control message must not be empty"));
      return reply;
    }
    if (line.size() > kMaxLineBytes) {
      answerError(makeProtocolError("message_too_large", "control message exceeds 64 KiB"));
      return reply;
    }
    try {
      request.message = parseObject(platform::decodeUtf8Lenient(line));
      std::string requestId = requireStringField(request.message, "requestId");
      // The length counts bytes, not characters. Storing the id only after this check keeps an
      // unsuitable one from being echoed back.
      if (requestId.empty() || requestId.size() > 64) {
        throw ContractFailure("invalid requestId");
      }
      request.requestId = std::move(requestId);
      request.type = requireStringField(request.message, "type");
      dispatch(request, reply);
    } catch (const ProtocolRefusal& refusal) {
      answerError(refusal.error);
    } catch (const nlohmann::json::exception&) {
      answerError(makeProtocolError("invalid_json", "control message is not valid JSON"));
    } catch (const JsonFailure&) {
      answerError(makeProtocolError("invalid_json", "control message is not valid JSON"));
    } catch (...) {
      // Takes ContractFailure and whatever else a handler or worker call throws; the client gets
      // the fixed text and not the exception's own.
      answerError(makeProtocolError("invalid_message",
                                    "control message does not satisfy the host contract"));
    }
  } catch (...) {
    // Reached when building an error answer itself threw, since a handler does not catch what its
    // neighbours throw. The error is spelled out with an empty timestamp instead of calling
    // makeProtocolError a second time.
    answerError(AddonErrorObject{"protocol", "invalid_message", 0,
                                 "control message does not satisfy the host contract", 0, ""});
  }
  if (reply.lines.empty()) {
    answerError(AddonErrorObject{"protocol", "invalid_message", 0,
                                 "control message does not satisfy the host contract", 0, ""});
  }
  return reply;
}

// The order of the tests shows in the answers: hello is let through first, and until it has
// succeeded even an unknown command is answered with hello_required, not unsupported_command.
void HostProtocol::dispatch(Request& request, ControlReply& reply) {
  const std::string& type = request.type;
  if (type == "hello") return handleHello(request, reply);
  if (!helloCompleted_) refuse("hello_required", "hello must succeed before other commands");

  if (type == "status.get") {
    rejectUnknownFields(request.message, {"type", "requestId"});
    Json response = makeResponse(request.requestId);
    response["state"] = stateDocument();
    reply.lines.push_back(jsonToUtf8(response));
    return;
  }
  if (type == "capture.borderless.check") {
    rejectUnknownFields(request.message, {"type", "requestId"});
    Json response = makeResponse(request.requestId);
    response["captureBorderAccess"] = borderAccess_();
    reply.lines.push_back(jsonToUtf8(response));
    return;
  }
  if (type == "outputs.set") return handleOutputsSet(request, reply);
  if (type == "system.start") return handleSystemStart(request, reply);
  if (type == "system.stop") return handleSystemStop(request, reply);
  if (type == "presentation.update") return handlePresentationUpdate(request, reply);
  if (type == "shutdown") return handleShutdown(request, reply);
  refuse("unsupported_command", "command is outside the negotiated protocol version");
}

// failure must hold a value when ok is false, because it is dereferenced; the handlers therefore
// fill in a fallback error first. The state is attached to failures too, so the client sees how
// far a command got.
void HostProtocol::answerWithState(Request& request, ControlReply& reply, bool ok,
                                   const std::optional<AddonErrorObject>& failure,
                                   bool followedByState) {
  Json response = ok ? makeResponse(request.requestId)
                     : makeErrorResponse(request.requestId, *failure);
  response["state"] = stateDocument();
  reply.lines.push_back(jsonToUtf8(response));
  if (followedByState) reply.lines.push_back(makeStateChangedEvent());
}

// Changes nothing until all checks have passed, so a refused hello leaves an earlier agreement in
// force. A second successful hello in the same session replaces the version.
void HostProtocol::handleHello(Request& request, ControlReply& reply) {
  rejectUnknownFields(request.message, {"type", "requestId", "protocolVersion", "client"});
  const std::uint64_t version = requireUnsignedField(request.message, "protocolVersion");
  if (version < 1 || version > 3) {
    refuse("protocol_version_mismatch", "protocolVersion must be 1, 2 or 3");
  }
  const Json& client = requireObjectField(request.message, "client");
  rejectUnknownFields(client, {"product", "version", "pid"});
  const std::string product = requireStringField(client, "product");
  const std::string clientVersion = requireStringField(client, "version");
  const std::uint64_t pid = requireUnsignedField(client, "pid");
  if (product != "TALOVIN2" || clientVersion.empty() || clientVersion.size() > 64 || pid < 1 ||
      pid > 4294967295u) {
    throw ContractFailure("invalid hello client");
  }
  // The pid in the message is only a claim; it must equal the one given to beginSession, and
  // outside a session no pid is accepted.
  if (!sessionActive_ || pid != sessionClientPid_) {
    refuse("client_pid_mismatch", "hello PID does not match the Named Pipe client");
  }
  helloCompleted_ = true;
  // Must be set before the event is built, since the document's shape follows the version.
  negotiatedVersion_ = static_cast<std::uint32_t>(version);
  ++stateRevision_;
  Json response = makeResponse(request.requestId);
  response["protocolVersion"] = jsonNumber(version);
  response["host"] = kHostName;
  reply.lines.push_back(jsonToUtf8(response));
  reply.lines.push_back(makeStateChangedEvent());
}

// Brings the workers to the wanted outputs in stages: unwanted outputs stop first, then input and
// core start, then operatorMonitor, and ndi last, once the wait for the others has succeeded. All
// fields and gates are checked before anything is changed.
void HostProtocol::handleOutputsSet(Request& request, ControlReply& reply) {
  rejectUnknownFields(request.message, {"type", "requestId", "outputs"});
  if (negotiatedVersion_ < 3) {
    refuse("protocol_version_mismatch", "outputs.set requires protocolVersion 3");
  }
  for (const char* name : {"input", "core", "ndi", "operatorMonitor"}) {
    if (!workers_.hasComponent(name)) {
      refuse("outputs_not_configured", "Output components are not configured");
    }
  }
  const Json& outputs = requireObjectField(request.message, "outputs");
  rejectUnknownFields(outputs, {"ndi", "operatorMonitor"});
  const bool ndi = requireBoolField(outputs, "ndi");
  const bool operatorMonitor = requireBoolField(outputs, "operatorMonitor");

  // The displays are counted only when an output is wanted, so turning both off works with a
  // single screen too.
  if ((ndi || operatorMonitor) && displayCount_() < 2) {
    // The outputs would cover the operator's only screen: nothing of the capture road runs.
    ndiDesired_ = false;
    operatorMonitorDesired_ = false;
    const WorkerGroupResult stopped = workers_.stopAllWorkers();
    AddonErrorObject error = makeProtocolError(
        "second_display_required", "2枚目のディスプレイがないため動作を終了します");
    error.component = "display";
    // A failed stop matters more than the missing display, so its error replaces the prepared one.
    // The answer is a failure even when the stop succeeded.
    if (!stopped.ok && stopped.failure) error = *stopped.failure;
    answerWithState(request, reply, false, error, true);
    return;
  }

  // Stored before the workers are driven, so the state shows what is wanted even if a later step
  // fails.
  ndiDesired_ = ndi;
  operatorMonitorDesired_ = operatorMonitor;
  WorkerGroupResult running;
  std::vector<std::string> stopList;
  if (!ndi) stopList.push_back("ndi");
  if (!operatorMonitor) stopList.push_back("operatorMonitor");
  if (!stopList.empty()) mergeSupervisorResult(running, workers_.stopComponents(stopList));
  if (!ndi && !operatorMonitor) {
    mergeSupervisorResult(running, workers_.stopComponents({"core", "input"}));
  } else {
    // Runs even if stopping an unwanted output has failed; the starts after it are then skipped
    // because running.ok is already false.
    mergeSupervisorResult(running, workers_.startComponents({"input", "core"}));
    if (running.ok) {
      std::vector<std::string> waitList = {"input", "core"};
      if (operatorMonitor) {
        mergeSupervisorResult(running, workers_.startComponents({"operatorMonitor"}));
        waitList.push_back("operatorMonitor");
      }
      if (running.ok) mergeSupervisorResult(running, workers_.waitForComponentTransition(waitList));
    }
    std::vector<std::string> ndiList;
    if (ndi) ndiList.push_back("ndi");
    if (running.ok) {
      mergeSupervisorResult(running, workers_.startComponents(ndiList));
      if (running.ok) mergeSupervisorResult(running, workers_.waitForComponentTransition(ndiList));
    }
  }
  std::optional<AddonErrorObject> failure = running.failure;
  if (!running.ok && !failure) {
    failure = makeProtocolError("output_transition_incomplete",
                                "output desired state was not fully applied");
  }
  answerWithState(request, reply, running.ok, failure, true);
}

void HostProtocol::handleSystemStart(Request& request, ControlReply& reply) {
  rejectUnknownFields(request.message, {"type", "requestId"});
  // For a version 3 client whose host has both outputs, a start means both are wanted, so the
  // outputs block agrees with the workers started below. For other versions the flags keep their
  // values.
  if (negotiatedVersion_ == 3 && workers_.hasComponent("ndi") &&
      workers_.hasComponent("operatorMonitor")) {
    ndiDesired_ = true;
    operatorMonitorDesired_ = true;
  }
  WorkerGroupResult result = workers_.startAllWorkers();
  // Only version 1 waits here for the transition; later versions get the state as it is when
  // startAllWorkers returns.
  if (result.ok && negotiatedVersion_ == 1) result = workers_.waitForTransition();
  std::optional<AddonErrorObject> failure = result.failure;
  if (!result.ok && !failure) {
    failure = makeProtocolError("startup_incomplete", "worker did not complete startup");
  }
  answerWithState(request, reply, result.ok, failure, true);
}

// Shared by system.stop and shutdown. The field check comes first, so a request with an unknown
// field stops nothing.
void HostProtocol::stopAllAndAnswer(Request& request, ControlReply& reply,
                                    bool followWithState) {
  rejectUnknownFields(request.message, {"type", "requestId"});
  ndiDesired_ = false;
  operatorMonitorDesired_ = false;
  const WorkerGroupResult result = workers_.stopAllWorkers();
  std::optional<AddonErrorObject> failure = result.failure;
  if (!result.ok && !failure) {
    failure = makeProtocolError("stop_incomplete", "worker did not complete stop");
  }
  answerWithState(request, reply, result.ok, failure, followWithState);
}

void HostProtocol::handleSystemStop(Request& request, ControlReply& reply) {
  stopAllAndAnswer(request, reply, true);
}

void HostProtocol::handlePresentationUpdate(Request& request, ControlReply& reply) {
  rejectUnknownFields(request.message,
                      {"type", "requestId", "fullscreenHwnd", "rendererPid",
                       "presentationRevision"});
  std::string hwnd = requireStringField(request.message, "fullscreenHwnd");
  const std::uint64_t rendererPid = requireUnsignedField(request.message, "rendererPid");
  const std::uint64_t revision = requireUnsignedField(request.message, "presentationRevision");
  // The revision must rise strictly: with 5 stored, 5 and 4 are refused and 6 is taken. Neither
  // beginSession nor endSession resets the stored value, so a client that reconnects has to go on
  // above it. All tests precede the first store, so a refused update leaves the old values whole.
  if (!isHwndText(hwnd) || rendererPid < 1 || rendererPid > 4294967295u ||
      revision <= presentationRevision_) {
    refuse("invalid_presentation", "presentation fields are invalid or stale");
  }
  fullscreenHwnd_ = std::move(hwnd);
  rendererPid_ = static_cast<std::uint32_t>(rendererPid);
  presentationRevision_ = revision;
  ++stateRevision_;
  answerWithState(request, reply, true, std::nullopt, true);
}

void HostProtocol::handleShutdown(Request& request, ControlReply& reply) {
  stopAllAndAnswer(request, reply, false);
  // Set also when the workers failed to stop, as that is answered and not thrown. A request with
  // an unknown field throws before this line and leaves the session open.
  reply.closeSession = true;
}

}  // namespace kestova::addon_host
