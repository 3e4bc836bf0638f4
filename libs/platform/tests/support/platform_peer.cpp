// The other process of the platform tests: opens, creates, sets and waits on named events and
// installs stop handlers, as a program of the system would, and reports through its exit code.
//
//   platform_peer set NAME                          open NAME and set it
//   platform_peer wait TIMEOUT_MS NAME...           wait for any of the events; exit code = index
//   platform_peer create-and-wait NAME manual|auto TIMEOUT_MS
//                                                   create NAME, wait for it, close it (unlinks)
//   platform_peer create-and-die NAME manual|auto 0|1
//                                                   create NAME and die of SIGKILL, leaving it stale
//   platform_peer stop-signals EVENT_BITS SIGNAL... install handlers for a set of stop events,
//                                                   then raise each signal in turn
//   platform_peer pipe-own-server PIPE_NAME         create a pipe server with a default access
//                                                   rule and connect to it as a client
//
// Exit codes: 0 (or the wait index) on success, 100 timeout, 101 open or create failed, 102 wait
// failed, 103 a handled signal set no stop flag, 2 usage. Failure codes go to standard error.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/stop_signal.hpp"

namespace kp = kestova::platform;

namespace {

constexpr int kTimeout = 100;
constexpr int kOpenFailed = 101;
constexpr int kWaitFailed = 102;
constexpr int kNoStopFlag = 103;
constexpr int kUsage = 2;

kp::EventReset resetOf(const std::string& text) {
  return text == "manual" ? kp::EventReset::manual : kp::EventReset::automatic;
}

int report(int exitCode, const char* what, std::uint32_t code) {
  std::fprintf(stderr, "platform_peer: %s failed with %u\n", what, code);
  return exitCode;
}

int waitAndReport(std::vector<kp::WaitObject>& objects, std::int64_t timeoutMs) {
  const kp::EventWaitResult result = kp::waitAny(objects, timeoutMs);
  if (result.timedOut()) {
    return kTimeout;
  }
  if (!result.signalled()) {
    return report(kWaitFailed, "wait", result.error);
  }
  return static_cast<int>(result.index);
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    return kUsage;
  }
  const std::string& mode = args[0];
  std::uint32_t code = 0;
  if (mode == "set" && args.size() == 2) {
    auto event = kp::NamedEvent::open(args[1], &code);
    if (!event) {
      return report(kOpenFailed, "open", code);
    }
    return event->set() ? 0 : kWaitFailed;
  }
  if (mode == "wait" && args.size() >= 3) {
    std::vector<kp::NamedEvent> events;
    for (std::size_t i = 2; i < args.size(); ++i) {
      auto event = kp::NamedEvent::open(args[i], &code);
      if (!event) {
        return report(kOpenFailed, "open", code);
      }
      events.push_back(std::move(*event));
    }
    std::vector<kp::WaitObject> objects(events.begin(), events.end());
    return waitAndReport(objects, std::stoll(args[1]));
  }
  if (mode == "create-and-wait" && args.size() == 4) {
    auto event = kp::NamedEvent::create(args[1], resetOf(args[2]), false, &code);
    if (!event) {
      return report(kOpenFailed, "create", code);
    }
    std::vector<kp::WaitObject> objects{*event};
    return waitAndReport(objects, std::stoll(args[3]));
  }
  if (mode == "create-and-die" && args.size() == 4) {
    auto event = kp::NamedEvent::create(args[1], resetOf(args[2]), args[3] == "1", &code);
    if (!event) {
      return report(kOpenFailed, "create", code);
    }
    ::kill(::getpid(), SIGKILL);
    return kUsage;
  }
  if (mode == "stop-signals" && args.size() >= 2) {
    if (!kp::installStopSignalHandlers(static_cast<kp::StopEvents>(std::stoul(args[1])))) {
      return report(kOpenFailed, "install", 0);
    }
    for (std::size_t i = 2; i < args.size(); ++i) {
      kp::resetStopSignal();
      const int signalNumber = std::stoi(args[i]);
      ::raise(signalNumber);
      // Still here: the handler took it, and must have recorded it.
      if (kp::stopSignalNumber() != signalNumber) {
        return kNoStopFlag;
      }
    }
    return 0;
  }
  if (mode == "pipe-own-server" && args.size() == 2) {
    auto server = kp::PipeServer::create(args[1], kp::PipeAccessRule{}, &code);
    if (!server) {
      return report(kOpenFailed, "pipe server create", code);
    }
    if (!kp::connectPipe(args[1], &code)) {
      return report(kWaitFailed, "pipe connect", code);
    }
    return 0;
  }
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "platform_peer: %s\n", error.what());
    return kUsage;
  }
}
