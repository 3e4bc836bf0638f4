// talovin2-kestova-addon-host: serves the host application's control pipe and supervises the
// add-on's component workers.
//
// Start-up order matters: the two session variables go into the environment before any thread
// exists (setenv is not safe against concurrent getenv, and workers inherit the environment), the
// pipe name is taken before the "control pipe" line is printed (a controller that connects as soon
// as it reads the line finds a server), and the line is flushed at once because a controller
// reading standard output through a pipe would otherwise wait for a full buffer.
#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kestova/addon_host/control_server.hpp"
#include "kestova/addon_host/host_options.hpp"
#include "kestova/addon_host/host_protocol.hpp"
#include "kestova/addon_host/worker_supervisor.hpp"
#include "kestova/pipe_security/pipe_security.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/stop_signal.hpp"

namespace ah = kestova::addon_host;
namespace kp = kestova::platform;
namespace ps = kestova::pipe_security;

namespace {

// Set by the stop signals (published to `stop_signal`), by the shutdown command and by the
// exit-on-disconnect rule; never goes back to false.
std::atomic<bool> stopRequested{false};

void publishSessionEnvironment(std::uint32_t controllerPid) {
  const std::string hostPid = std::to_string(kp::currentProcessId());
  if (!kp::setEnvironmentVariable("TALOVIN2_ADDON_CONTROLLER_PID",
                                  std::to_string(controllerPid)) ||
      !kp::setEnvironmentVariable("TALOVIN2_ADDON_HOST_PID", hostPid)) {
    throw std::runtime_error("failed to publish RODIZ session environment");
  }
}

// Releases the pipe's access rule on every way out of the accept loop.
struct PipeSecurityOwner {
  ps::PipeSecurity security = ps::buildPipeSecurity();
  ~PipeSecurityOwner() { ps::releasePipeSecurity(security); }
};

int runHost(int argc, char** argv) {
  const ah::HostCommandLine commandLine = ah::parseHostOptions(argc, argv);
  if (commandLine.helpRequested) {
    ah::printHostUsage();
    return 0;
  }
  const ah::HostOptions& options = commandLine.options;
  publishSessionEnvironment(options.controllerPid);

  ah::WorkerSupervisor supervisor(ah::makeWorkerSpecs(options));
  ah::HostProtocol protocol(supervisor);

  // The cancel object of every blocking pipe call of the main thread; the monitor thread raises
  // it once a stop signal has arrived.
  std::uint32_t error = 0;
  std::optional<kp::LocalEvent> cancel = kp::LocalEvent::create(kp::EventReset::manual, false,
                                                                 &error);
  if (!cancel) {
    throw std::runtime_error("DuplicateHandle(main thread) failed");
  }
  // Declared after the supervisor and the protocol, so it is joined before they go.
  ah::MonitorThread monitor([&supervisor] { supervisor.pollAllWorkers(); }, &*cancel);

  PipeSecurityOwner pipeSecurity;
  kp::publishStopFlag(&stopRequested);
  if (!kp::installStopSignalHandlers(kp::StopEvents::all)) {
    throw std::runtime_error("SetConsoleCtrlHandler failed");
  }

  ah::ControlServerConfig config;
  config.pipeName = options.pipeName;
  config.controllerPid = options.controllerPid;
  config.exitOnDisconnect = options.exitOnDisconnect;
  config.access = pipeSecurity.security.serverOptions().access;
  std::optional<ah::ControlServer> server = ah::ControlServer::create(config, std::cerr);
  if (!server) {
    return 1;  // the workers are stopped as their records go
  }
  std::cout << "addon-host control pipe: " << options.pipeName << '\n' << std::flush;

  ah::ControlSessionHooks hooks;
  hooks.beginSession = [&protocol](std::uint32_t clientPid) { protocol.beginSession(clientPid); };
  hooks.handleMessage = [&protocol](std::string_view line) {
    ah::ControlReply reply = protocol.handleMessage(line);
    return ah::SessionAnswer{std::move(reply.lines), reply.closeSession};
  };
  hooks.endSession = [&protocol] { protocol.endSession(); };
  const ah::ControlServer::End end = server->run(hooks, stopRequested, cancel->handle(), std::cerr);
  server.reset();  // the name is free for the next host while the workers stop
  if (end == ah::ControlServer::End::failed) {
    return 1;
  }
  return supervisor.stopAllWorkers().ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  kp::ignoreBrokenPipeSignal();
  kp::prepareSupervisorProcess();
  try {
    return runHost(argc, argv);
  } catch (const std::exception& failure) {
    std::cout.flush();
    std::cerr << "addon-host error: " << failure.what() << '\n' << std::flush;
    return 1;
  }
}
