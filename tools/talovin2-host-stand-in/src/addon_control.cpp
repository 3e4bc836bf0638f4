/*
 * Builds the JSON requests of an add-on control session, reads the answers and drives the session
 * to an exit code. AddonControlRole::run connects to the pipe, then sends one line at a time and
 * waits for its answer, while a Receiver thread reads the pipe, prints what arrives and queues the
 * answers under its mutex. A host to be started here needs startHost before run, because
 * connecting and the final cleanup both look at host_. One request is in flight at a time, which
 * lets an answer be matched by type and not by request id.
 */
#include "addon_control.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/stop_signal.hpp"

namespace kestova::host_stand_in {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kKnownCommands[] = {
    "hello",       "status.get",          "capture.borderless.check", "outputs.set",
    "system.start", "system.stop",        "presentation.update",      "shutdown"};

}  // namespace

bool knownCommand(std::string_view command) {
  return std::find(std::begin(kKnownCommands), std::end(kKnownCommands), command) !=
         std::end(kKnownCommands);
}

// Gives nullopt for an unknown command. ordered_json writes fields in the order they were set, and
// dump() without an indent yields a single line, which the newline framing in run relies on:
// "system.stop" with id 3 becomes {"type":"system.stop","requestId":"3"}.
std::optional<std::string> buildCommand(std::string_view command, const CommandContext& context) {
  if (!knownCommand(command)) {
    return std::nullopt;
  }
  Json message;
  message["type"] = std::string(command);
  message["requestId"] = context.requestId;
  if (command == "hello") {
    message["protocolVersion"] = context.protocolVersion;
    message["client"] = Json{{"product", "TALOVIN2"},
                             {"version", "host-stand-in"},
                             {"pid", context.pid}};
  } else if (command == "outputs.set") {
    message["outputs"] = Json{{"ndi", context.ndi}, {"operatorMonitor", context.operatorMonitor}};
  } else if (command == "presentation.update") {
    message["fullscreenHwnd"] = context.fullscreenHwnd;
    message["rendererPid"] = context.pid;
    message["presentationRevision"] = context.presentationRevision;
  }
  return message.dump();
}

Answer readAnswer(std::string_view line) {
  Answer answer;
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so the check
  // below covers it along with arrays and bare numbers.
  const Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    return answer;
  }
  const auto text = [](const Json& object, const char* key) -> std::string {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string()) {
    return answer;
  }
  answer.json = true;
  answer.type = type->get<std::string>();
  answer.requestId = text(parsed, "requestId");
  // Left unset unless the field is a real boolean, so a missing "ok" stays distinct from false and
  // shows as "-" in the summary.
  if (const auto ok = parsed.find("ok"); ok != parsed.end() && ok->is_boolean()) {
    answer.ok = ok->get<bool>();
  }
  if (const auto error = parsed.find("error"); error != parsed.end() && error->is_object()) {
    answer.errorCode = text(*error, "code");
  }
  // A state.changed message carries the components at its top level, other messages inside
  // "state". hasState is set only for the second form, because expectsStateChanged asks whether a
  // response contained a state.
  const Json* state = nullptr;
  if (answer.type == "state.changed") {
    state = &parsed;
  } else if (const auto found = parsed.find("state"); found != parsed.end() && found->is_object()) {
    state = &*found;
    answer.hasState = true;
  }
  if (state != nullptr) {
    // Versions 2 and 3 list every component; version 1 only the first, as "worker".
    const auto components = state->find("components");
    if (components != state->end() && components->is_object()) {
      for (const auto& [name, status] : components->items()) {
        // A component whose status is not an object still gets an entry, with an empty state that
        // summaryLine prints as "-".
        answer.observedStates.emplace_back(
            name, status.is_object() ? text(status, "observedState") : std::string());
      }
    } else if (const auto worker = state->find("worker");
               worker != state->end() && worker->is_object()) {
      answer.observedStates.emplace_back("worker", text(*worker, "observedState"));
    }
  }
  return answer;
}

// Decides whether an exchange must wait for a second message. The first two commands need ok to be
// true; the next three need only a state in the response, even with ok false. Other commands,
// "status.get" among them, end with the response.
bool expectsStateChanged(std::string_view command, const Answer& response) {
  if (command == "hello" || command == "presentation.update") {
    return response.ok == true;
  }
  if (command == "outputs.set" || command == "system.start" || command == "system.stop") {
    return response.hasState;
  }
  return false;
}

// Prints "-" for an absent value, so the fixed fields keep their places: a hello with ok true and
// nothing else gives "answer command=hello ok=true error=-".
std::string summaryLine(std::string_view command, const Answer& answer) {
  std::string line = "answer command=" + std::string(command);
  line += " ok=";
  line += answer.ok ? (*answer.ok ? "true" : "false") : "-";
  line += " error=" + (answer.errorCode.empty() ? std::string("-") : answer.errorCode);
  for (const auto& [name, state] : answer.observedStates) {
    line += " " + name + "=" + (state.empty() ? std::string("-") : state);
  }
  return line;
}

// Cuts complete lines out of a byte stream whose reads can end anywhere. Feeding "ab\r\ncd"
// returns "ab" and keeps "cd"; feeding "e\n" next returns "cde". A "\r" that ends one read stays
// pending and is removed once its "\n" arrives.
std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pending_.find('\n', start);
    if (end == std::string::npos) {
      break;
    }
    std::string line = pending_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    start = end + 1;
  }
  pending_.erase(0, start);
  return lines;
}

namespace {

// Prints whole lines from several threads without mixing them.
class Printer {
 public:
  explicit Printer(std::FILE* out) : out_(out) {}
  void line(std::string_view prefix, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(prefix.data(), 1, prefix.size(), out_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

// The receiving half: prints every line and hands the responses to the sender.
class Receiver {
 public:
  Receiver(platform::PipeConnection& connection, Printer& printer, int cancelFd)
      : connection_(connection), printer_(printer), cancelFd_(cancelFd) {
    // Started in the body, once the mutex, condition variable and queue exist, because run() may
    // use them at once.
    thread_ = std::thread([this] { run(); });
  }
  ~Receiver() { join(); }
  // The thread ends only when a read fails, so the pipe must end or the cancel event must be set
  // first, or this blocks. The joinable check lets the destructor follow an explicit join.
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // The next answer of `type` (earlier answers of other types are dropped: they were printed),
  // waiting up to timeoutMs; nullopt when the pipe ended first or on timeout.
  std::optional<Answer> next(std::string_view type, std::int64_t timeoutMs) {
    // One deadline covers the whole call, so dropped answers do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!changed_.wait_until(lock, deadline, [&] { return !responses_.empty() || ended_; })) {
        return std::nullopt;
      }
      // Queued answers are handed out even after the pipe has ended; the end counts only once the
      // queue is empty.
      if (responses_.empty()) {
        return std::nullopt;  // ended
      }
      Answer answer = std::move(responses_.front());
      responses_.pop_front();
      // Dropping makes the order matter: a state.changed queued before the response is discarded
      // while waiting for that response, so only a later one satisfies the next wait.
      if (answer.type == type) {
        return answer;
      }
    }
  }
  // Waits up to timeoutMs for the host to close the pipe; true when it did.
  bool waitForEnd(std::int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_; });
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  void run() {
    std::vector<std::byte> buffer(4096);
    LineSplitter splitter;
    for (;;) {
      const platform::PipeIoResult result = connection_.read(buffer, cancelFd_);
      if (!result.ok()) {
        break;
      }
      const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), result.bytes);
      for (const std::string& line : splitter.feed(bytes)) {
        // Printed before it is queued, so the received line appears ahead of the summary that the
        // sender prints for it.
        printer_.line("<- ", line);
        Answer answer = readAnswer(line);
        if (answer.type == "response" || answer.type == "state.changed") {
          std::lock_guard<std::mutex> lock(mutex_);
          responses_.push_back(std::move(answer));
          changed_.notify_all();
        }
      }
    }
    if (!splitter.pending().empty()) {
      printer_.line("<- (unfinished) ", splitter.pending());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // The connection and the printer are borrowed and must outlive the thread, so
  // AddonControlRole::run declares them before the Receiver.
  platform::PipeConnection& connection_;
  Printer& printer_;
  int cancelFd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> responses_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace

AddonControlRole::AddonControlRole(AddonControlOptions options, std::FILE* out)
    : options_(std::move(options)), out_(out) {}

AddonControlRole::~AddonControlRole() = default;

// Succeeds without doing anything when the options do not ask for a host; host_ then stays empty
// and the later steps skip their host checks.
bool AddonControlRole::startHost(std::string& error) {
  if (!options_.startHost) {
    return true;
  }
  platform::ProcessOptions process;
  process.executable = options_.hostPath.empty()
                           ? (std::filesystem::path(platform::selfExecutableDirectory()) /
                              kAddonHostProgram)
                                 .string()
                           : options_.hostPath;
  process.arguments = {"--pipe-name", options_.pipeName, "--controller-pid",
                       std::to_string(platform::currentProcessId())};
  process.arguments.insert(process.arguments.end(), options_.hostArguments.begin(),
                           options_.hostArguments.end());
  // The host shares this program's terminal, so a person sees its output and its Ctrl+C, and it
  // must not outlive this program if this one is killed.
  process.killWithParent = true;
  platform::StartError startError;
  host_ = platform::Process::start(process, nullptr, &startError);
  if (!host_) {
    error = "cannot start the add-on host " + process.executable + " (code " +
            std::to_string(startError.code) + ")";
    return false;
  }
  return true;
}

// Tries at least once, even with a timeout of 0, because the deadline is tested after an attempt.
// A stop signal or the early end of a host started here also gives up, with the reason in error.
std::optional<platform::PipeConnection> AddonControlRole::connect(std::string& error) {
  const std::int64_t deadline = platform::nowNs() + options_.connectTimeoutMs * 1'000'000;
  for (;;) {
    std::uint32_t code = 0;
    auto connection = platform::connectPipe(options_.pipeName, &code);
    if (connection) {
      return connection;
    }
    const std::int64_t now = platform::nowNs();
    if (now >= deadline || platform::stopSignalled()) {
      error = "cannot connect to " + options_.pipeName + " (code " + std::to_string(code) + ")";
      return std::nullopt;
    }
    if (host_) {
      if (const auto exitCode = host_->exitCode()) {
        error = "the add-on host ended with code " + std::to_string(*exitCode) +
                " before its control pipe could be reached";
        return std::nullopt;
      }
    }
    if (code == 231) {  // busy: another client holds it; wait until it is free
      // The time left is passed in whole milliseconds, so 2,500,000 ns becomes 2. The result is
      // not needed: the loop tries again and checks the deadline and the stop signal itself.
      platform::waitForPipe(options_.pipeName, (deadline - now) / 1'000'000,
                            platform::stopSignalEventHandle());
      continue;
    }
    // No event tells when another program creates its pipe, so a host that is still starting is
    // asked again after a short pause (also a wait for the host's end, so its exit shows at once).
    if (host_) {
      std::vector<platform::Process*> processes = {&*host_};
      platform::Process::waitForAny(processes, 20);
    } else {
      platform::sleepForMs(20);
    }
  }
}

// Returns 1 after any call of fail, or when a host started here does not exit with 0. An answer
// with ok false is still an answer and does not make the run fail.
int AddonControlRole::run(const std::string& windowHwnd) {
  Printer printer(out_);
  std::string error;
  bool failed = false;
  const auto fail = [&](const std::string& text) {
    std::fprintf(stderr, "talovin2-host-stand-in: %s\n", text.c_str());
    failed = true;
  };

  bool shutdownSent = false;
  std::optional<platform::PipeConnection> connection = connect(error);
  if (connection) {
    std::uint32_t code = 0;
    // Manual reset keeps the event set, so the receiver's read notices it even if it is not
    // waiting at that moment.
    auto cancel = platform::LocalEvent::create(platform::EventReset::manual, false, &code);
    if (!cancel) {
      fail("cannot create an event (code " + std::to_string(code) + ")");
    } else {
      Receiver receiver(*connection, printer, cancel->handle());
      CommandContext context;
      context.protocolVersion = options_.protocolVersion;
      context.pid = static_cast<std::uint32_t>(platform::currentProcessId());
      context.ndi = options_.ndi;
      context.operatorMonitor = options_.operatorMonitor;
      // An explicit option wins over the window's handle, and "0x1" keeps the field filled when
      // neither is given.
      context.fullscreenHwnd = !options_.fullscreenHwnd.empty() ? options_.fullscreenHwnd
                               : !windowHwnd.empty()             ? windowHwnd
                                                                 : "0x1";
      std::uint64_t requestNumber = 0;
      // Sends one line and waits for its response; false when no answer came.
      const auto exchange = [&](const std::string& label, const std::string& line) {
        // Printed before the write, so the request cannot appear after its own answer.
        printer.line("-> ", line);
        const std::string framed = line + "\n";
        const auto written = connection->write(
            std::as_bytes(std::span<const char>(framed.data(), framed.size())));
        if (!written.ok()) {
          fail("the control pipe closed before " + label + " could be sent (code " +
               std::to_string(written.error) + ")");
          return false;
        }
        const std::optional<Answer> answer = receiver.next("response", options_.answerTimeoutMs);
        if (!answer) {
          fail(receiver.ended() ? "the control pipe closed before the answer to " + label
                                : "no answer to " + label + " within " +
                                      std::to_string(options_.answerTimeoutMs) + " ms");
          return false;
        }
        // This second wait has its own full timeout, so with answerTimeoutMs at 5000 the two waits
        // can take up to about 10000 ms.
        if (expectsStateChanged(label, *answer) &&
            !receiver.next("state.changed", options_.answerTimeoutMs)) {
          fail(receiver.ended() ? "the control pipe closed before the state.changed after " + label
                                : "no state.changed after " + label + " within " +
                                      std::to_string(options_.answerTimeoutMs) + " ms");
          return false;
        }
        if (options_.summary) {
          printer.line("", summaryLine(label, *answer));
        }
        return true;
      };

      if (options_.fromStandardInput) {
        std::string line;
        while (!platform::stopSignalled() && std::getline(std::cin, line)) {
          if (!line.empty() && line.back() == '\r') {
            line.pop_back();
          }
          // readAnswer serves here only to find the type; the line is sent even when it is not
          // JSON. Without a type it is labelled "the line", for which no state.changed is awaited.
          const Answer sent = readAnswer(line);
          shutdownSent = shutdownSent || sent.type == "shutdown";
          if (!exchange(sent.type.empty() ? "the line" : sent.type, line)) {
            break;
          }
        }
      } else {
        for (const std::string& command : options_.commands) {
          if (platform::stopSignalled()) {
            break;
          }
          context.requestId = std::to_string(++requestNumber);
          const std::optional<std::string> line = buildCommand(command, context);
          if (!line) {
            fail("unknown command " + command);
            break;
          }
          if (command == "presentation.update") {
            // Raised after the line was built, so the first update carries the starting revision
            // and the next one is 1 higher.
            ++context.presentationRevision;
          }
          // Set before the exchange, so a shutdown that gets no answer leaves both this flag and
          // failed true, and the host is then interrupted below.
          shutdownSent = shutdownSent || command == "shutdown";
          if (!exchange(command, *line)) {
            break;
          }
        }
      }
      // After shutdown the host closes the pipe itself once its answer is read.
      if (shutdownSent && !failed) {
        receiver.waitForEnd(options_.answerTimeoutMs);
      }
      // The order matters: setting the event ends a pending read, join waits for the thread, and
      // only then is the connection closed, when the receiver no longer uses it.
      cancel->set();
      receiver.join();
      connection->close();
    }
  } else {
    fail(error);
  }

  if (host_) {
    // A host that was not told to shut down (or did not answer it) is stopped as a terminal's
    // Ctrl+C stops it.
    if ((!shutdownSent || failed) && !host_->exitCode()) {
      host_->sendSignal(platform::Process::Signal::interrupt);
    }
    std::optional<int> code = host_->waitForExit(options_.answerTimeoutMs);
    if (!code) {
      fail("the add-on host did not end; killed");
      host_->terminate(137);
      code = host_->waitForExit(10000);
    }
    printer.line("", "host exited with code " + (code ? std::to_string(*code) : "?"));
    // An optional without a value also differs from 0, so a host whose end was not seen counts as
    // a failure.
    if (code != 0) {
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace kestova::host_stand_in
