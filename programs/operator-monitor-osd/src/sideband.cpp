#include "kestova/operator_monitor_osd/sideband.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "kestova/common/json_object.hpp"
#include "kestova/pipe_security/pipe_security.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/utf8.hpp"

namespace kestova::osd {

namespace {

using Json = nlohmann::ordered_json;
namespace kp = kestova::platform;

constexpr std::string_view kStateType = "operator-monitor.state";
constexpr std::size_t kMaxTextBytes = 64;
constexpr std::int64_t kAcceptRetryPauseMs = 100;
constexpr std::int64_t kCloseWriteWaitMs = 500;
constexpr std::int64_t kCloseRetryPauseMs = 25;
constexpr std::chrono::nanoseconds kCloseRequestBudget{2'500'000'000};

constexpr std::array<std::string_view, 9> kVersion1Keys = {
    "schemaVersion", "type",      "revision", "enabled",    "remain",
    "duration",      "startMode", "endMode",  "remainColor"};
constexpr std::array<std::string_view, 11> kVersion2Keys = {
    "schemaVersion", "type",    "revision",    "enabled",   "remain",   "duration",
    "startMode",     "endMode", "remainColor", "ftbActive", "dskActive"};

// What the JSON layer itself would refuse: not JSON, not an object, a doubled member name, a
// missing member or one of the wrong JSON type. All read as "not valid JSON".
struct JsonLayerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A check of the state's own rules failed with one of the parser messages.
struct RuleFailure {
  std::string_view message;
};

// One JSON object from one line. A member name given twice fails: with one value kept per name,
// a doubled member would slip a second value past the check of the member count.
Json parseObject(const std::string& text) {
  try {
    return kestova::common::parseJsonObjectUniqueNames<Json>(
        text, [] { throw JsonLayerFailure("duplicate member name"); },
        [] { throw JsonLayerFailure("not an object"); });
  } catch (const nlohmann::json::exception& failure) {
    throw JsonLayerFailure(failure.what());
  }
}

const Json& member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) throw JsonLayerFailure("missing member");
  return *it;
}

// Numbers are judged as the doubles the protocol defines them to be, even when the text spells
// an integer the library could hold exactly (2^64 - 1 is the double 2^64, which is refused).
double numberMember(const Json& object, std::string_view name) {
  const Json& value = member(object, name);
  if (!value.is_number()) throw JsonLayerFailure("not a number");
  return value.get<double>();
}

const std::string& stringMember(const Json& object, std::string_view name) {
  const Json& value = member(object, name);
  if (!value.is_string()) throw JsonLayerFailure("not a string");
  return value.get_ref<const std::string&>();
}

bool boolMember(const Json& object, std::string_view name) {
  const Json& value = member(object, name);
  if (!value.is_boolean()) throw JsonLayerFailure("not a boolean");
  return value.get<bool>();
}

bool validText(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::optional<RemainColor> colorFromName(std::string_view name) {
  if (name == "green") return RemainColor::green;
  if (name == "orange") return RemainColor::orange;
  if (name == "red") return RemainColor::red;
  if (name == "white") return RemainColor::white;
  return std::nullopt;
}

std::optional<std::uint64_t> revisionFromNumber(double value) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (!std::isfinite(value) || value < 1.0 || value >= kTwo64 || std::floor(value) != value) {
    return std::nullopt;
  }
  // A double at or above 2^63 does not convert to a signed type, and converting it to unsigned
  // directly is fine but spelled out here so the range is plain to see.
  if (value >= kTwo63) {
    return static_cast<std::uint64_t>(value - kTwo63) + (std::uint64_t{1} << 63);
  }
  return static_cast<std::uint64_t>(value);
}

DisplayState parseChecked(std::string_view line) {
  // Invalid UTF-8 is replaced first, so every limit below counts the bytes after replacement.
  const Json object = parseObject(kp::decodeUtf8Lenient(line));

  const double version = numberMember(object, "schemaVersion");
  bool fieldsMatch = false;
  if (version == 1.0) {
    fieldsMatch = object.size() == kVersion1Keys.size() && hasAllKeys(kVersion1Keys, object);
  } else if (version == 2.0) {
    fieldsMatch = object.size() == kVersion2Keys.size() && hasAllKeys(kVersion2Keys, object);
  }
  if (!fieldsMatch) throw RuleFailure{kSidebandFieldsMismatch};

  if (stringMember(object, "type") != kStateType) throw RuleFailure{kSidebandUnsupportedSchema};

  const std::optional<std::uint64_t> revision =
      revisionFromNumber(numberMember(object, "revision"));
  if (!revision) throw RuleFailure{kSidebandInvalidRevision};

  DisplayState state;
  state.revision = *revision;
  state.enabled = boolMember(object, "enabled");
  state.remain = stringMember(object, "remain");
  state.duration = stringMember(object, "duration");
  state.startMode = stringMember(object, "startMode");
  state.endMode = stringMember(object, "endMode");
  const std::string& colorName = stringMember(object, "remainColor");
  if (version == 2.0) {
    state.ftbActive = boolMember(object, "ftbActive");
    state.dskActive = boolMember(object, "dskActive");
  }

  const std::optional<RemainColor> color = colorFromName(colorName);
  if (!validText(state.remain) || !validText(state.duration) || !validText(state.startMode) ||
      !validText(state.endMode) || !color) {
    throw RuleFailure{kSidebandInvalidDisplayValue};
  }
  state.remainColor = *color;
  return state;
}

// The lifecycle events that are in use, for a joint wait.
std::vector<kp::WaitObject> lifecycleWaitSet(OsdSharedState& shared) {
  std::vector<kp::WaitObject> objects;
  if (shared.stopEvent.valid()) objects.emplace_back(shared.stopEvent);
  if (shared.shutdownEvent.valid()) objects.emplace_back(shared.shutdownEvent);
  return objects;
}

int cancelDescriptor(OsdSharedState& shared) {
  return shared.shutdownEvent.valid() ? shared.shutdownEvent.handle() : -1;
}

// Waits up to `ms` for a lifecycle event; true when one is set. Without any event in use (tests
// that run the pieces alone) it is a plain pause.
bool pauseForLifecycle(OsdSharedState& shared, std::int64_t ms) {
  std::vector<kp::WaitObject> objects = lifecycleWaitSet(shared);
  if (objects.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  const kp::EventWaitResult result = kp::waitAny(objects, ms);
  // A failed wait cannot tell; treating it as an end keeps a broken event from spinning a loop.
  return !result.timedOut();
}

enum class Woken { object, lifecycle, timeout, failed };

// One wait for `descriptor` together with the lifecycle events, up to timeoutMs (negative: without
// limit).
Woken waitWithLifecycle(OsdSharedState& shared, int descriptor, std::int64_t timeoutMs = -1) {
  std::vector<kp::WaitObject> objects = lifecycleWaitSet(shared);
  const std::size_t descriptorIndex = objects.size();
  objects.push_back(kp::WaitObject::descriptor(descriptor));
  const kp::EventWaitResult result = kp::waitAny(objects, timeoutMs);
  if (result.timedOut()) return Woken::timeout;
  if (!result.signalled()) return Woken::failed;
  return result.index == descriptorIndex ? Woken::object : Woken::lifecycle;
}

void notify(const std::function<void()>& callback) {
  if (callback) callback();
}

// One accepted client, from "connected" to "disconnected".
void serveClient(OsdSharedState& shared, kp::PipeConnection connection) {
  shared.counters.connections.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(shared.clientMutex);
    shared.clientPipe = &connection;
    ++shared.clientSerial;
  }
  readSidebandSession(shared, connection);
  // The pointer goes before the descriptor: once closed, Linux hands the number to the next
  // descriptor at once, and a close request must never reach that.
  {
    std::lock_guard<std::mutex> lock(shared.clientMutex);
    if (shared.clientPipe == &connection) shared.clientPipe = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(shared.displayMutex);
    shared.displayState.enabled = false;
  }
  notify(shared.notifyStateChanged);
  connection.close();
}

enum class ServeEnd { lifecycle, acceptFailed };

class LocalPipeListener : public SidebandListener {
 public:
  explicit LocalPipeListener(kp::PipeServer server) : server_(std::move(server)) {}
  int pendingDescriptor() const override { return server_.pendingDescriptor(); }
  kp::PipeAcceptResult accept(int cancelFd) override { return server_.accept(cancelFd, 0); }

 private:
  kp::PipeServer server_;
};

std::unique_ptr<SidebandListener> listenOnLocalPipe(std::string_view pipeName,
                                                    const kp::PipeServerOptions& options,
                                                    std::uint32_t* error) {
  std::optional<kp::PipeServer> server = kp::PipeServer::create(pipeName, options, error);
  if (!server) return nullptr;
  return std::make_unique<LocalPipeListener>(std::move(*server));
}

// Accepts clients from one server until a lifecycle event is set or accepting fails.
ServeEnd serveClients(OsdSharedState& shared, SidebandListener& server) {
  for (;;) {
    if (shared.lifecycleEnded()) return ServeEnd::lifecycle;
    switch (waitWithLifecycle(shared, server.pendingDescriptor())) {
      case Woken::lifecycle: return ServeEnd::lifecycle;
      case Woken::timeout:
      case Woken::failed: return ServeEnd::acceptFailed;
      case Woken::object: break;
    }
    kp::PipeAcceptResult accepted = server.accept(cancelDescriptor(shared));
    switch (accepted.status) {
      case kp::PipeAcceptResult::Status::connected:
        serveClient(shared, std::move(accepted.connection));
        break;
      case kp::PipeAcceptResult::Status::timeout: break;  // nobody after all; wait again
      case kp::PipeAcceptResult::Status::cancelled: return ServeEnd::lifecycle;
      case kp::PipeAcceptResult::Status::failed: return ServeEnd::acceptFailed;
    }
  }
}

}  // namespace

bool hasAllKeys(std::span<const std::string_view> keys, const Json& object) {
  for (std::string_view key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

std::optional<DisplayState> parseSidebandState(std::string_view line, std::string& error) {
  try {
    DisplayState state = parseChecked(line);
    error.clear();
    return state;
  } catch (const RuleFailure& failure) {
    error = failure.message;
  } catch (const JsonLayerFailure&) {
    error = kSidebandNotJson;
  } catch (const nlohmann::json::exception&) {
    error = kSidebandNotJson;
  } catch (const std::exception&) {
    error = kSidebandSchemaNotSatisfied;
  }
  return std::nullopt;
}

ApplyOutcome applySidebandLine(OsdSharedState& shared, std::string_view line) {
  std::string error;
  std::optional<DisplayState> state = parseSidebandState(line, error);
  if (!state) {
    shared.counters.invalidStates.fetch_add(1);
    return ApplyOutcome::invalid;
  }
  const bool ftb = state->ftbActive;
  const bool dsk = state->dskActive;
  {
    std::lock_guard<std::mutex> lock(shared.displayMutex);
    if (state->revision <= shared.displayState.revision) {
      shared.counters.staleStates.fetch_add(1);
      return ApplyOutcome::stale;
    }
    shared.displayState = std::move(*state);
  }
  shared.counters.receivedStates.fetch_add(1);
  if (ftb) shared.counters.ftbActiveStates.fetch_add(1);
  if (dsk) shared.counters.dskActiveStates.fetch_add(1);
  notify(shared.notifyStateChanged);
  return ApplyOutcome::accepted;
}

bool SidebandSession::feed(std::span<const std::byte> chunk) {
  return feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

bool SidebandSession::feed(std::string_view chunk) {
  // The bytes that were pending before hold no line feed, so the search starts with the chunk.
  std::size_t searchFrom = pending_.size();
  pending_.append(chunk);
  if (pending_.size() > kSidebandMaxPendingBytes) {
    // Nothing in this buffer is handled: the client broke the limit, and the lines it may also
    // hold cannot be told apart from the flood.
    shared_.counters.invalidStates.fetch_add(1);
    pending_.clear();
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pending_.find('\n', searchFrom);
    if (end == std::string::npos) break;
    std::string_view line(pending_.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) applySidebandLine(shared_, line);
    ++linesEnded_;
    start = searchFrom = end + 1;
  }
  pending_.erase(0, start);
  return true;
}

void readSidebandSession(OsdSharedState& shared, kp::PipeConnection& connection) {
  SidebandSession session(shared);
  std::array<std::byte, kSidebandReadBytes> buffer{};
  // While a line has started, when the rest of it must have arrived.
  bool lineStarted = false;
  std::int64_t lineDeadlineNs = 0;
  for (;;) {
    if (shared.lifecycleEnded()) return;
    std::int64_t timeoutMs = -1;
    if (lineStarted) {
      // Rounded up, so the wait never ends before the deadline.
      timeoutMs = std::max<std::int64_t>(0, (lineDeadlineNs - kp::nowNs() + 999'999) / 1'000'000);
    }
    switch (waitWithLifecycle(shared, connection.descriptor(), timeoutMs)) {
      case Woken::object:
        break;
      case Woken::timeout:
        if (!lineStarted || kp::nowNs() < lineDeadlineNs) continue;
        // Stopped inside a line: a lost connection, so the next client is not locked out.
        shared.counters.stalledConnections.fetch_add(1);
        return;
      case Woken::lifecycle:
      case Woken::failed:
        return;
    }
    const kp::PipeIoResult got = connection.read(buffer, cancelDescriptor(shared), 0);
    const std::int64_t readNs = kp::nowNs();
    switch (got.status) {
      case kp::PipeIoResult::Status::ok: break;
      case kp::PipeIoResult::Status::timeout: continue;  // woken without data; wait again
      case kp::PipeIoResult::Status::ended:
      case kp::PipeIoResult::Status::cancelled:
      case kp::PipeIoResult::Status::failed: return;
    }
    const std::uint64_t linesBefore = session.linesEnded();
    if (!session.feed(std::span<const std::byte>(buffer.data(), got.bytes))) return;
    // A line that begins in this read has until two seconds after it; one still waiting for its
    // end keeps the deadline it had.
    const bool started = session.pendingBytes() != 0;
    if (started && (session.linesEnded() != linesBefore || !lineStarted)) {
      lineDeadlineNs = readNs + kSidebandStartedLineBoundNs;
    }
    lineStarted = started;
  }
}

void runSidebandServer(OsdSharedState& shared, std::string_view pipeName) {
  runSidebandServer(shared, pipeName, listenOnLocalPipe);
}

void runSidebandServer(OsdSharedState& shared, std::string_view pipeName,
                       const SidebandListenerFactory& listen) {
  pipe_security::PipeSecurity security = pipe_security::buildPipeSecurity();
  struct Release {
    pipe_security::PipeSecurity& security;
    ~Release() { pipe_security::releasePipeSecurity(security); }
  } release{security};

  while (!shared.lifecycleEnded()) {
    std::uint32_t error = 0;
    std::unique_ptr<SidebandListener> server =
        listen(pipeName, security.serverOptions(), &error);
    shared.markSidebandTried();
    if (!server) {
      // The OSD runs on without a sideband.
      shared.counters.pipeErrors.fetch_add(1);
      return;
    }
    if (serveClients(shared, *server) == ServeEnd::lifecycle) return;
    // Accepting failed (no descriptors left, ...). The server is dropped and made anew after a
    // pause, so a failure that lasts costs one count per 100 ms instead of a spinning thread.
    shared.counters.pipeErrors.fetch_add(1);
    server.reset();
    if (pauseForLifecycle(shared, kAcceptRetryPauseMs)) return;
  }
}

void pipeThreadMain(OsdSharedState& shared, std::string pipeName) noexcept {
  try {
    runSidebandServer(shared, pipeName);
    shared.markSidebandTried();
    return;
  } catch (...) {
  }
  shared.markSidebandTried();
  shared.counters.pipeErrors.fetch_add(1);
  try {
    notify(shared.requestClose);
  } catch (...) {
    // Nothing is left to tell; the UI still sees the lifecycle events on its timer.
  }
}

CloseRequestOutcome sendCloseRequest(OsdSharedState& shared) {
  return sendCloseRequest(shared, [](kp::PipeConnection& connection,
                                     std::span<const std::byte> bytes, int cancelFd,
                                     std::int64_t timeoutMs) {
    return connection.write(bytes, cancelFd, timeoutMs);
  });
}

CloseRequestOutcome sendCloseRequest(OsdSharedState& shared, const CloseRequestWrite& write) {
  shared.counters.closeRequests.fetch_add(1);
  const auto start = std::chrono::steady_clock::now();
  // How much of the line the connection `partSerial` has got. Bytes that are out cannot be taken
  // back, so that connection only ever gets the rest; any other connection gets the whole line.
  std::size_t written = 0;
  std::uint64_t partSerial = 0;
  for (;;) {
    bool complete = false;
    {
      std::lock_guard<std::mutex> lock(shared.clientMutex);
      if (shared.clientPipe != nullptr) {
        if (shared.clientSerial != partSerial) written = 0;
        partSerial = shared.clientSerial;
        const std::string_view rest = kCloseRequestLine.substr(written);
        const kp::PipeIoResult result =
            write(*shared.clientPipe, std::as_bytes(std::span(rest.data(), rest.size())),
                  cancelDescriptor(shared), kCloseWriteWaitMs);
        written += std::min(result.bytes, rest.size());
        complete = written == kCloseRequestLine.size();
      }
    }
    if (complete) {
      shared.counters.closeRequestsSent.fetch_add(1);
      return CloseRequestOutcome::sent;
    }
    if (shared.lifecycleEnded()) break;
    if (std::chrono::steady_clock::now() - start >= kCloseRequestBudget) break;
    if (pauseForLifecycle(shared, kCloseRetryPauseMs)) break;
  }
  shared.counters.closeRequestsFailed.fetch_add(1);
  return CloseRequestOutcome::failed;
}

}  // namespace kestova::osd
