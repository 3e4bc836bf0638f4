/*
 * Answers one control request line with one JSON object. handleControlRequest locks the
 * controller, parses the line and picks a handler by the "command" member; the handlers then read
 * or change the shared runtime, configuration and last error, relying on that lock instead of
 * taking it themselves. Success replies are put together with ObjectWriter and failures with
 * buildErrorResponse. Neither adds the newline that ends a reply on the pipe, so the caller does.
 */
#include "kestova/output_ndi/control_protocol.hpp"

#include <set>

#include "kestova/output_ndi/json_writer.hpp"
#include "kestova/platform/utf8.hpp"

namespace kestova::output_ndi {

namespace {

constexpr const char* kInvalidCommand = "INVALID_COMMAND";
constexpr const char* kInvalidSettingType = "INVALID_SETTING_TYPE";

// Texts that reach a response from outside the protocol (a runtime's reason, a path in it) are
// repaired, so every response stays valid JSON whatever bytes they held. Valid text is unchanged.
std::string repaired(std::string_view text) { return platform::decodeUtf8Lenient(text); }

// A command that takes no members besides "command".
bool hasOnlyCommand(const JsonValue& request) { return request.members.size() == 1; }

// Builds a JSON object by appending text. Nothing checks that each open has its close or that a
// name is used once, so the caller keeps the order right. finish moves the text out, so one writer
// serves for one object.
class ObjectWriter {
 public:
  ObjectWriter() : text_("{") {}
  void key(std::string_view name) {
    // A member gets a comma unless it is the first of its object. After open the text ends in '{',
    // so "width" follows the brace directly; after close it ends in '}', so "audioFormat" is set
    // off from "videoFormat".
    if (text_.size() > 1 && text_.back() != '{') {
      text_ += ',';
    }
    text_ += writeJsonString(name);
    text_ += ':';
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    text_ += writeJsonString(value);
  }
  void number(std::string_view name, std::uint64_t value) {
    key(name);
    text_ += std::to_string(value);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    text_ += value ? "true" : "false";
  }
  void open(std::string_view name) {
    key(name);
    text_ += '{';
  }
  void close() { text_ += '}'; }
  std::string finish() {
    text_ += '}';
    return std::move(text_);
  }

 private:
  std::string text_;
};

// Command and message are written without repair, which holds because the callers pass fixed
// literals. Text from outside has to go through repaired first.
std::string stateResponse(const char* command, bool running, std::string_view message) {
  ObjectWriter writer;
  writer.boolean("ok", true);
  writer.string("command", command);
  writer.string("adapterState", running ? "running" : "stopped");
  writer.string("message", message);
  return writer.finish();
}

std::string handleStart(HostController& controller, const JsonValue& request) {
  if (!hasOnlyCommand(request)) {
    return buildErrorResponse(kInvalidCommand, "start does not accept additional fields");
  }
  // Starting a running adapter counts as success, so a client may repeat the command without an
  // error.
  if (controller.runtime.isRunning()) {
    return stateResponse("start", true, "adapter is already running");
  }
  std::string code;
  std::string message;
  // Runs under the mutex that handleControlRequest holds; the code and message from a failure go
  // into the error reply.
  if (!controller.startLocked(code, message)) {
    return buildErrorResponse(code, message);
  }
  return stateResponse("start", true, "started");
}

std::string handleStop(HostController& controller, const JsonValue& request) {
  if (!hasOnlyCommand(request)) {
    return buildErrorResponse(kInvalidCommand, "stop does not accept additional fields");
  }
  // Read before the stop, because afterwards the reply could not tell a real stop from a repeated
  // one.
  const bool wasRunning = controller.runtime.isRunning();
  controller.runtime.stop();
  return stateResponse("stop", false, wasRunning ? "stopped" : "adapter is already stopped");
}

}  // namespace

// Code "A" with message "b" gives {"ok":false,"error":{"code":"A","message":"b"}}. Both are
// repaired because a message may hold exception text or echo the client's own bytes, such as an
// unknown command word.
std::string buildErrorResponse(std::string_view code, std::string_view message) {
  std::string text = "{\"ok\":false,\"error\":{\"code\":";
  text += writeJsonString(repaired(code));
  text += ",\"message\":";
  text += writeJsonString(repaired(message));
  text += "}}";
  return text;
}

std::string buildStatusResponse(HostController& controller) {
  // All runtime fields come from this one snapshot instead of separate calls made while the
  // runtime goes on working.
  const RuntimeSnapshot snapshot = controller.runtime.snapshot();
  const AdapterConfiguration& configuration = controller.configuration;
  ObjectWriter writer;
  writer.boolean("ok", true);
  writer.string("command", "status");
  writer.string("adapterState", repaired(snapshot.adapterState));
  writer.string("kestovaConnectionState", repaired(snapshot.kestovaConnectionState));
  writer.string("ndiSenderState", repaired(snapshot.ndiSenderState));
  writer.string("sourceName", repaired(configuration.sourceName));
  writer.string("profile", repaired(configuration.profile));
  writer.number("generation", snapshot.generation);
  writer.open("videoFormat");
  writer.number("width", snapshot.videoFormat.width);
  writer.number("height", snapshot.videoFormat.height);
  writer.number("strideBytes", snapshot.videoFormat.strideBytes);
  writer.number("frameRateNumerator", snapshot.videoFormat.frameRateNumerator);
  writer.number("frameRateDenominator", snapshot.videoFormat.frameRateDenominator);
  writer.string("pixelFormat", repaired(snapshot.videoFormat.pixelFormat));
  writer.close();
  writer.open("audioFormat");
  writer.number("sampleRate", snapshot.audioFormat.sampleRate);
  writer.number("channels", snapshot.audioFormat.channels);
  writer.number("framesPerBlock", snapshot.audioFormat.framesPerBlock);
  writer.string("sampleFormat", repaired(snapshot.audioFormat.sampleFormat));
  writer.close();
  writer.number("sentVideoFrames", snapshot.sentVideoFrames);
  writer.number("receivedVideoFrames", snapshot.receivedVideoFrames);
  writer.number("sentAudioSamples", snapshot.sentAudioSamples);
  writer.number("receivedAudioSamples", snapshot.receivedAudioSamples);
  writer.number("droppedVideoFrames", snapshot.droppedVideoFrames);
  writer.number("droppedAudioBlocks", snapshot.droppedAudioBlocks);
  writer.number("staleGenerationDrops", snapshot.staleGenerationDrops);
  writer.number("queueBytes", snapshot.queueBytes);
  writer.number("queueCapacityBytes", snapshot.queueCapacityBytes);
  writer.number("reconnectCount", snapshot.reconnectCount);
  // An error held by the controller hides the runtime's own until it is cleared, as a successful
  // configure does.
  writer.string("lastError", repaired(controller.lastError.empty() ? snapshot.lastError
                                                                   : controller.lastError));
  return writer.finish();
}

// Changes are collected in a copy, which replaces the live configuration only after type checks,
// validation and saving have passed. A failure up to that point leaves the runtime and the current
// settings alone. A failed restart comes later: by then the new configuration is in place, and it
// is not rolled back.
std::string handleConfigure(HostController& controller, const JsonValue& request) {
  static const std::set<std::string, std::less<>> kStringSettings = {"sourceName", "profile",
                                                                     "runtimeDirectory"};
  AdapterConfiguration merged = controller.configuration;
  bool anySetting = false;
  // The members come in byte-wise key order, so the first failing key is the same whatever
  // order the client wrote them in.
  for (const auto& [key, value] : request.members) {
    if (key == "command") {
      continue;
    }
    if (key == "verbose") {
      if (!value.isBool()) {
        return buildErrorResponse(kInvalidSettingType, "verbose must be true or false");
      }
      merged.verbose = value.flag;
    } else if (key == "endpointOverride") {
      // null clears the override, and so does an empty string; resolveEgressEndpoint then works
      // from the runtime directory.
      if (value.isNull()) {
        merged.endpointOverride.clear();
      } else if (value.isString()) {
        merged.endpointOverride = value.text;
      } else {
        return buildErrorResponse(kInvalidSettingType,
                                  "endpointOverride must be a string or null");
      }
    } else if (kStringSettings.count(key) != 0) {
      if (!value.isString()) {
        return buildErrorResponse(kInvalidSettingType, key + " must be a string");
      }
      if (key == "sourceName") {
        merged.sourceName = value.text;
      } else if (key == "profile") {
        merged.profile = value.text;
      } else {
        // Only "runtimeDirectory" is left of the names in the set. A name added to kStringSettings
        // needs its own branch above, or its value would land here.
        merged.runtimeDirectory = value.text;
      }
    } else {
      return buildErrorResponse("UNKNOWN_SETTING", "configure does not accept: " + key);
    }
    anySetting = true;
  }
  // {"command":"configure"} alone ends here, since "command" does not count as a setting.
  if (!anySetting) {
    return buildErrorResponse("MISSING_SETTING", "configure requires at least one setting");
  }
  std::string code;
  std::string message;
  if (!validateAdapterOptions(merged, code, message)) {
    return buildErrorResponse(code, message);
  }
  // Saving comes before the running adapter is touched, so a failed write leaves it on its old
  // settings. With an empty path no file is written and the change is kept in memory only.
  if (!controller.configPath.empty() &&
      !saveConfigurationFile(controller.configPath, merged, code, message)) {
    controller.lastError = message;
    return buildErrorResponse(code, message);
  }
  // The runtime is stopped before its configuration is replaced, and is started again only if it
  // was running. A stopped adapter just gets the new values.
  const bool wasRunning = controller.runtime.isRunning();
  if (wasRunning) {
    controller.runtime.stop();
  }
  controller.configuration = merged;
  if (wasRunning && !controller.startLocked(code, message)) {
    return buildErrorResponse("CONFIGURE_RESTART_FAILED",
                              "configuration was saved, but restart failed: " + message);
  }
  controller.lastError.clear();
  return stateResponse("configure", controller.runtime.isRunning(),
                       wasRunning ? "configuration applied and adapter restarted"
                                  : "configuration applied; adapter remains stopped");
}

std::string handleControlRequest(HostController& controller, std::string_view line) {
  // Held until the reply is built, so a status request waits while another thread's start, stop or
  // configure is still in progress.
  std::lock_guard<std::mutex> lock(controller.mutex);
  JsonValue request;
  std::string error;
  if (!JsonParser::parseDocument(line, request, error)) {
    return buildErrorResponse("INVALID_JSON", error);
  }
  if (!request.isObject()) {
    return buildErrorResponse(kInvalidCommand, "control request must be a JSON object");
  }
  const auto command = request.members.find("command");
  if (command == request.members.end() || !command->second.isString()) {
    return buildErrorResponse(kInvalidCommand, "control request requires a string command");
  }
  const std::string& word = command->second.text;
  if (word == "status") {
    // Counting one member is enough, because the lookup above has shown that "command" is present.
    if (!hasOnlyCommand(request)) {
      return buildErrorResponse(kInvalidCommand, "status does not accept additional fields");
    }
    return buildStatusResponse(controller);
  }
  if (word == "start") {
    return handleStart(controller, request);
  }
  if (word == "stop") {
    return handleStop(controller, request);
  }
  if (word == "configure") {
    return handleConfigure(controller, request);
  }
  return buildErrorResponse(kInvalidCommand, "unknown control command: " + word);
}

}  // namespace kestova::output_ndi
