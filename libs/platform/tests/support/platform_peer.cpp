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
//   platform_peer gpu-start                         create a software GPU device (its start-up
//                                                   clean-up of shared names runs) and exit
//   platform_peer slot-reader EVENT TOKEN_FILE COUNT
//                                                   wait for EVENT, read "READY RELEASE TEXTURE"
//                                                   tokens from TOKEN_FILE, open them, and for
//                                                   frame 1..COUNT: wait for the ready fence,
//                                                   check the slot holds frame N's pattern
//                                                   (slotPattern), signal the release fence to N
//
//   platform_peer tcp-hold PORT EVENT [forked]      connect to 127.0.0.1:PORT, hold the connection
//                                                   until EVENT is set, then exit; "forked": fork
//                                                   after connecting, so two processes hold it
//
// Exit codes: 0 (or the wait index) on success, 100 timeout, 101 open or create failed, 102 wait
// failed, 103 a handled signal set no stop flag, 104 a slot did not hold its frame, 2 usage.
// Failure codes go to standard error.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "kestova/platform/socket.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "shared_slot_pattern.hpp"

namespace kp = kestova::platform;

namespace {

constexpr int kTimeout = 100;
constexpr int kOpenFailed = 101;
constexpr int kWaitFailed = 102;
constexpr int kNoStopFlag = 103;
constexpr int kWrongSlot = 104;
// Hang guard for waits on the test process (as the tests' own).
constexpr std::int64_t kGuardMs = 30000;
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

// Waits for a fence value, across the 1000 ms limit of one wait (a loaded machine may take longer
// to produce a frame), up to the hang guard.
bool waitLong(const kp::GpuFence& fence, std::uint64_t value) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  while (fence.waitFor(value) != kp::kGpuOk) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
  }
  return true;
}

int slotReader(const std::string& eventName, const std::string& tokenFile, std::uint64_t count) {
  std::uint32_t code = 0;
  auto go = kp::NamedEvent::open(eventName, &code);
  if (!go) {
    return report(kOpenFailed, "open event", code);
  }
  std::vector<kp::WaitObject> objects{*go};
  if (!kp::waitAny(objects, kGuardMs).signalled()) {
    return report(kTimeout, "wait for tokens", 0);
  }
  std::uint64_t readyToken = 0, releaseToken = 0, textureToken = 0;
  std::ifstream(tokenFile) >> readyToken >> releaseToken >> textureToken;
  auto device = kp::GpuDevice::create(&code);
  if (!device) {
    return report(kOpenFailed, "device", code);
  }
  auto ready = device->openSharedFence(readyToken, &code);
  if (!ready) {
    return report(kOpenFailed, "open ready fence", code);
  }
  auto release = device->openSharedFence(releaseToken, &code);
  if (!release) {
    return report(kOpenFailed, "open release fence", code);
  }
  auto slot = device->openSharedTexture(textureToken, &code);
  if (!slot) {
    return report(kOpenFailed, "open texture", code);
  }
  kp::GpuContext& context = device->immediateContext();
  for (std::uint64_t frame = 1; frame <= count; ++frame) {
    if (!waitLong(*ready, frame)) {
      return report(kTimeout, "ready fence", static_cast<std::uint32_t>(frame));
    }
    kp::Nv12ConstImageView planes;
    if (context.readNv12(*slot, planes) != kp::kGpuOk) {
      return report(kWaitFailed, "read slot", 0);
    }
    if (!kp::test::holdsSlotPattern(planes, frame)) {
      return report(kWrongSlot, "slot check", static_cast<std::uint32_t>(frame));
    }
    // Only after the last read: the producer overwrites the slot once it sees this value.
    context.signal(*release, frame);
  }
  return 0;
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
  if (mode == "gpu-start" && args.size() == 1) {
    return kp::GpuDevice::create(&code) ? 0 : report(kOpenFailed, "device", code);
  }
  if (mode == "tcp-hold" && (args.size() == 3 || (args.size() == 4 && args[3] == "forked"))) {
    auto go = kp::NamedEvent::open(args[2], &code);
    if (!go) {
      return report(kOpenFailed, "open event", code);
    }
    kp::Socket socket = kp::newTcpSocket();
    const std::int64_t deadline = kp::nowNs() + kGuardMs * 1000000;
    if (!socket || !kp::connectTcpLoopback(socket.get(), static_cast<std::uint16_t>(std::stoul(args[1])), deadline)) {
      return report(kOpenFailed, "connect", static_cast<std::uint32_t>(kp::lastSocketError()));
    }
    // A program that forks without exec while it holds a connection: both copies own it.
    const pid_t forked = args.size() == 4 ? ::fork() : -1;
    std::vector<kp::WaitObject> objects{*go};
    const int result = kp::waitAny(objects, kGuardMs).signalled() ? 0 : kTimeout;
    if (forked == 0) {
      ::_exit(result);
    }
    if (forked > 0) {
      int status = 0;
      ::waitpid(forked, &status, 0);
    }
    return result;
  }
  if (mode == "slot-reader" && args.size() == 4) {
    return slotReader(args[1], args[2], std::stoull(args[3]));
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
