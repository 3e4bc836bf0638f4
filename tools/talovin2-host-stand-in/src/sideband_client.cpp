/*
 * Connects to a named pipe as a client, writes JSON state lines or lines from standard input, and
 * prints what comes back. An outer loop connects, serves the connection until it ends, and
 * connects again if allowed; within a connection, one wait covers the cancel descriptors, the
 * pipe, the input event and the next due time. The start time, the count of states and the queued
 * input belong to the whole run, so a new connection continues where the schedule stands. The
 * countdown helpers are plain functions of the options, the state number and the elapsed seconds.
 */
#include "sideband_client.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon_control.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"

namespace kestova::host_stand_in {

namespace {

namespace kp = kestova::platform;

constexpr std::int64_t kRetryPauseMs = 100;
constexpr std::int64_t kWriteTimeoutMs = 5000;

void print(std::FILE* out, std::string_view prefix, std::string_view text) {
  // One call per line: stdio locks the stream per call, so lines of other roles never mix in.
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

bool isCloseRequest(const std::string& line) {
  // With exceptions off, a malformed line parses to a discarded value, which is not an object, so
  // it is printed like any other line but never ends the role.
  const auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  return json.is_object() && json.contains("type") &&
         json["type"] == "operator-monitor.close-requested";
}

// Lines of standard input, read on a thread of their own: a read of standard input cannot be
// cancelled, so the thread is left behind when the role ends (the program's end takes it).
struct StandardInputFeed {
  std::mutex mutex;
  std::deque<std::string> lines;
  bool ended = false;
  kp::LocalEvent ready;  // auto reset: set for every line and at the end

  static std::shared_ptr<StandardInputFeed> start() {
    auto feed = std::make_shared<StandardInputFeed>();
    std::uint32_t error = 0;
    auto event = kp::LocalEvent::create(kp::EventReset::automatic, false, &error);
    if (!event) return nullptr;
    feed->ready = std::move(*event);
    // The thread holds its own reference to the feed, so the mutex, queue and event stay alive
    // while it blocks in getline after the role has gone.
    std::thread([feed] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard<std::mutex> lock(feed->mutex);
        feed->lines.push_back(std::move(line));
        // Several lines may merge into one wake-up. None is lost, because take() empties the whole
        // queue each time.
        feed->ready.set();
      }
      std::lock_guard<std::mutex> lock(feed->mutex);
      feed->ended = true;
      feed->ready.set();
    }).detach();
    return feed;
  }

  std::deque<std::string> take(bool& endedOut) {
    std::lock_guard<std::mutex> lock(mutex);
    // Read under the same lock as the lines: when it is true, the returned batch is the last one.
    endedOut = ended;
    return std::exchange(lines, {});
  }
};

// The state of one run: go() drives it, connect() and serve() alternate, and failed_ tells an
// error from an ordinary end. It keeps a reference to the options, which must outlive it, but
// copies the cancel descriptors.
class Run {
 public:
  Run(const SidebandClientOptions& options, std::FILE* out, std::span<const int> cancelFds,
      std::int64_t endNs)
      : options_(options), out_(out), cancelFds_(cancelFds.begin(), cancelFds.end()),
        endNs_(endNs) {}

  int go() {
    if (options_.fromStandardInput) {
      input_ = StandardInputFeed::start();
      if (!input_) return fail("cannot create an event for standard input");
    }
    // Set once, before the first connection, so time spent waiting or disconnected still counts
    // down.
    startNs_ = kp::nowNs();
    for (;;) {
      std::optional<kp::PipeConnection> connection = connect();
      // connect() returns nothing for an error as well as for a cancel or the end time; only the
      // error sets failed_.
      if (failed_) return 1;
      if (!connection) return 0;
      print(out_, "", "sideband connected");
      const Session end = serve(*connection);
      connection->close();
      // A failed wait also finishes the session, so the exit code has to come from failed_.
      if (end == Session::finished) return failed_ ? 1 : 0;
      print(out_, "", "sideband disconnected");
      if (!options_.reconnect || nothingMoreToSend()) return 0;
    }
  }

 private:
  enum class Session { finished, disconnected };

  int fail(const std::string& text) {
    std::fprintf(stderr, "talovin2-host-stand-in: sideband: %s\n", text.c_str());
    failed_ = true;
    return 1;
  }

  bool pastEnd() const { return endNs_ >= 0 && kp::nowNs() >= endNs_; }

  // Input is used up only when the reader has ended and the queue is empty. Generated states
  // without a limit never run out.
  bool nothingMoreToSend() const {
    if (options_.fromStandardInput) return inputEnded_ && queued_.empty();
    return options_.stateLimit && sent_ >= *options_.stateLimit;
  }

  // Milliseconds until `deadlineNs` or the end, whichever is first; -1 for neither.
  std::int64_t timeoutUntil(std::int64_t deadlineNs) const {
    std::int64_t until = deadlineNs;
    if (endNs_ >= 0 && (until < 0 || endNs_ < until)) until = endNs_;
    if (until < 0) return -1;
    // Rounds up to whole milliseconds: 0.4 ms left gives 1. Rounding down would give 0 and make
    // the caller spin until the time is reached.
    return std::max<std::int64_t>(0, (until - kp::nowNs() + 999'999) / 1'000'000);
  }

  // Waits for a cancel descriptor or `ms`; true when cancelled.
  bool pause(std::int64_t ms) {
    std::vector<kp::WaitObject> objects;
    for (int fd : cancelFds_) objects.push_back(kp::WaitObject::descriptor(fd));
    // With nothing to wait on, a plain sleep gives the same pause, and no cancel is possible.
    if (objects.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return false;
    }
    return kp::waitAny(objects, ms).signalled();
  }

  std::optional<kp::PipeConnection> connect() {
    bool announced = false;
    for (;;) {
      if (pastEnd()) return std::nullopt;
      std::uint32_t error = 0;
      std::optional<kp::PipeConnection> connection = kp::connectPipe(options_.pipeName, &error);
      if (connection) return connection;
      // No OSD yet (it starts later than its client, in the chain) or another client has it.
      if (error != 2 && error != 231) {
        fail("cannot connect to " + options_.pipeName + " (code " + std::to_string(error) + ")");
        return std::nullopt;
      }
      if (!announced) {
        print(out_, "", "sideband waiting for " + options_.pipeName +
                            (error == 231 ? " (busy)" : " (no server yet)"));
        announced = true;
      }
      std::int64_t ms = kRetryPauseMs;
      // Cuts the pause at the end time: with 30 ms left it waits 30 ms rather than 100, and the
      // check at the top of the loop then stops.
      const std::int64_t toEnd = timeoutUntil(-1);
      if (toEnd >= 0) ms = std::min(ms, toEnd);
      if (pause(ms)) {
        return std::nullopt;
      }
    }
  }

  bool send(kp::PipeConnection& connection, const std::string& line) {
    const std::string bytes = line + "\n";
    const int cancel = cancelFds_.empty() ? -1 : cancelFds_.front();
    const kp::PipeIoResult result =
        connection.write(std::as_bytes(std::span(bytes.data(), bytes.size())), cancel,
                         kWriteTimeoutMs);
    if (!result.ok()) return false;
    // Printed only after the write succeeded, so the output lists no line that failed to go out.
    print(out_, "-> ", line);
    return true;
  }

  // Computed from the index rather than by adding up intervals, so rounding does not build up: at
  // 3 states per second, state 1 is due after 333333333 ns and state 3 after exactly 1 s.
  std::int64_t dueNs(std::uint64_t index) const {
    return startNs_ + static_cast<std::int64_t>(std::llround(
                          static_cast<double>(index) * 1e9 / options_.statesPerSecond));
  }

  // Sends what is due; false when the connection failed.
  bool sendDue(kp::PipeConnection& connection) {
    if (options_.fromStandardInput) {
      bool ended = false;
      for (std::string& line : input_->take(ended)) queued_.push_back(std::move(line));
      inputEnded_ = ended;
      while (!queued_.empty()) {
        // The line leaves the queue only after it was sent. After a failure it stays in front and
        // goes out first on the next connection.
        if (!send(connection, queued_.front())) return false;
        queued_.pop_front();
      }
      return true;
    }
    const std::int64_t now = kp::nowNs();
    while (!nothingMoreToSend() && dueNs(sent_) <= now) {
      // Taken from the due time, not from the current time, so a late wake-up does not change a
      // state's content. At 4 states per second, states 0 to 3 show second 0 and state 4 shows
      // second 1.
      const std::uint64_t elapsed = static_cast<std::uint64_t>((dueNs(sent_) - startNs_) /
                                                               1'000'000'000);
      const CountdownView view = countdownView(options_, sent_, elapsed);
      if (!send(connection, countdownStateLine(options_, view))) return false;
      ++sent_;
    }
    return true;
  }

  Session serve(kp::PipeConnection& connection) {
    if (!options_.fromStandardInput) {
      // States that fell due while no OSD listened are skipped, not sent in a burst.
      const double behind =
          static_cast<double>(kp::nowNs() - startNs_) * options_.statesPerSecond / 1e9;
      // At 4 states per second, a connection 10 s after the start begins at state 40. The maximum
      // keeps the count from going back after a quick reconnect: if state 40 has gone out, sent_
      // is 41 and stays there.
      sent_ = std::max<std::uint64_t>(sent_, static_cast<std::uint64_t>(std::floor(behind)));
      if (options_.stateLimit) sent_ = std::min(sent_, *options_.stateLimit);
    }
    // Belongs to this connection, so half a line from an earlier one is never joined to new data.
    LineSplitter splitter;
    std::array<std::byte, 4096> buffer{};
    for (;;) {
      if (!sendDue(connection)) return Session::disconnected;
      std::vector<kp::WaitObject> objects;
      for (int fd : cancelFds_) objects.push_back(kp::WaitObject::descriptor(fd));
      // The order of the objects carries meaning: cancel descriptors come before this index and
      // the input event after it, and the checks below tell them apart by comparing with it.
      const std::size_t pipeIndex = objects.size();
      objects.push_back(kp::WaitObject::descriptor(connection.descriptor()));
      if (input_) objects.emplace_back(input_->ready);
      std::int64_t next = -1;
      // Stays -1 in input mode, where the event wakes the loop, and once the limit is reached; the
      // wait is then bounded by the end time alone, if there is one.
      if (!options_.fromStandardInput && !nothingMoreToSend()) next = dueNs(sent_);
      const kp::EventWaitResult woken = kp::waitAny(objects, timeoutUntil(next));
      if (woken.status == kp::EventWaitResult::Status::failed) {
        fail("waiting failed (code " + std::to_string(woken.error) + ")");
        return Session::finished;
      }
      if (pastEnd()) return Session::finished;
      if (!woken.signalled() || woken.index > pipeIndex) continue;  // a state or a line is due
      if (woken.index < pipeIndex) return Session::finished;        // cancelled
      const kp::PipeIoResult got = connection.read(buffer, -1, 0);
      // A wake-up that brings no data is not an end of the connection; the loop just waits again.
      if (got.status == kp::PipeIoResult::Status::timeout) continue;
      if (!got.ok()) {
        if (!splitter.pending().empty()) print(out_, "<- (unfinished) ", splitter.pending());
        return Session::disconnected;
      }
      for (const std::string& line : splitter.feed(
               std::string_view(reinterpret_cast<const char*>(buffer.data()), got.bytes))) {
        print(out_, "<- ", line);
        // Ends the session at once: later lines from the same read are not printed.
        if (isCloseRequest(line)) {
          print(out_, "", "sideband close request received");
          return Session::finished;
        }
      }
    }
  }

  const SidebandClientOptions& options_;
  std::FILE* out_;
  std::vector<int> cancelFds_;
  std::int64_t endNs_;
  std::int64_t startNs_ = 0;
  std::uint64_t sent_ = 0;
  std::shared_ptr<StandardInputFeed> input_;
  std::deque<std::string> queued_;
  bool inputEnded_ = false;
  bool failed_ = false;
};

}  // namespace

std::string clockText(std::uint64_t seconds) {
  char text[32];
  // Hours are not wrapped at a day and may grow past two digits: 3661 gives 01:01:01 and 360000
  // gives 100:00:00.
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60));
  return text;
}

CountdownView countdownView(const SidebandClientOptions& options, std::uint64_t index,
                            std::uint64_t elapsedSeconds) {
  CountdownView view;
  view.revision = options.firstRevision + index;
  // One more than the countdown, so that 0 gets a second of its own: from 30, second 30 shows 0
  // and second 31 shows 30 again.
  const std::uint64_t period = std::uint64_t{options.countdownSeconds} + 1;
  view.remainSeconds =
      static_cast<std::uint32_t>(options.countdownSeconds - elapsedSeconds % period);
  // Thirds and sixths of the countdown, rounded down: 30 s is orange from 10 s, red from 5 s.
  if (std::uint64_t{view.remainSeconds} * 6 <= options.countdownSeconds) {
    // Tested before orange, since each value that passes here would pass that test too. From 30, 5
    // x 6 = 30 is red, while 6 x 6 = 36 falls through to orange.
    view.remainColor = "red";
  } else if (std::uint64_t{view.remainSeconds} * 3 <= options.countdownSeconds) {
    view.remainColor = "orange";
  } else {
    view.remainColor = "green";
  }
  if (options.schemaVersion >= 2) {
    // Off in seconds 0 to 3 and on in 4 to 7; the other flag is off in 0 to 5 and on in 6 to 11,
    // so both are on in seconds 6 and 7.
    view.ftbActive = elapsedSeconds / 4 % 2 == 1;
    view.dskActive = elapsedSeconds / 6 % 2 == 1;
  }
  return view;
}

std::string countdownStateLine(const SidebandClientOptions& options, const CountdownView& view) {
  // The ordered type writes the keys in the order they are added here; the default JSON object
  // would sort them.
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["schemaVersion"] = options.schemaVersion;
  state["type"] = "operator-monitor.state";
  state["revision"] = view.revision;
  state["enabled"] = true;
  state["remain"] = clockText(view.remainSeconds);
  state["duration"] = clockText(options.countdownSeconds);
  state["startMode"] = "AUTO";
  state["endMode"] = "NEXT";
  state["remainColor"] = view.remainColor;
  if (options.schemaVersion >= 2) {
    state["ftbActive"] = view.ftbActive;
    state["dskActive"] = view.dskActive;
  }
  return state.dump();
}

SidebandClientRole::SidebandClientRole(SidebandClientOptions options, std::FILE* out)
    : options_(std::move(options)), out_(out) {}

int SidebandClientRole::run(std::span<const int> cancelFds, std::int64_t endNs) {
  // Each call builds a new Run, so the countdown and the count of states start over.
  return Run(options_, out_, cancelFds, endNs).go();
}

}  // namespace kestova::host_stand_in
