#include "display_servers.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "kestova/platform/clock.hpp"

namespace kestova::testing {

namespace fs = std::filesystem;

namespace {

// Generous: a loaded two-core machine can take seconds to start a server.
constexpr std::int64_t kStartTimeoutMs = 20000;

std::string newFolder(const std::string& kind) {
  static std::atomic<int> counter{0};
  const fs::path folder = fs::temp_directory_path() /
                          ("kestova-" + kind + "-" + std::to_string(platform::currentProcessId()) +
                           "-" + std::to_string(counter++));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder, ignored);
  return folder.string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<platform::Process> startServer(const std::string& executable,
                                             std::vector<std::string> arguments,
                                             const std::string& folder,
                                             std::vector<std::pair<std::string, std::string>> env,
                                             std::string& error) {
  platform::ProcessOptions options;
  options.executable = executable;
  options.arguments = std::move(arguments);
  options.workingDirectory = folder;
  options.standardInput = platform::ChildStdio::null();
  options.standardOutput = platform::ChildStdio::file(folder + "/stdout");
  options.standardError = platform::ChildStdio::file(folder + "/stderr");
  options.environment = std::move(env);
  // A server must not outlive a test process that crashed, and must not see the terminal's Ctrl+C
  // before the test has cleaned up.
  options.ownProcessGroup = true;
  options.killWithParent = true;
  platform::StartError startError;
  auto process = platform::Process::start(options, nullptr, &startError);
  if (!process) {
    error = executable + " did not start (code " + std::to_string(startError.code) + ")";
  }
  return process;
}

void stopServer(std::optional<platform::Process>& process) {
  if (process && !process->exitCode()) {
    process->sendSignal(platform::Process::Signal::terminate);
    if (!process->waitForExit(5000)) {
      process->terminate(137);
      process->waitForExit(5000);
    }
  }
}

}  // namespace

XvfbServer::XvfbServer(Options options) : folder_(newFolder("xvfb")) {
  // -displayfd 1: the server picks a free display number and writes it to its standard output
  // once it accepts clients.
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) +
                             "x" + std::to_string(options.depth);
  std::vector<std::string> arguments = {"-displayfd", "1",      "-screen", "0",
                                        screen,       "-nolisten", "tcp",     "-noreset"};
  arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
  process_ = startServer("/usr/bin/Xvfb", std::move(arguments), folder_, {}, error_);
  if (!process_) {
    return;
  }
  const std::int64_t deadline = platform::nowNs() + kStartTimeoutMs * 1'000'000;
  while (platform::nowNs() < deadline) {
    const std::string text = readFile(folder_ + "/stdout");
    if (const auto end = text.find('\n'); end != std::string::npos && end > 0) {
      display_ = ":" + text.substr(0, end);
      return;
    }
    if (process_->exitCode()) {
      error_ = "Xvfb ended at start: " + readFile(folder_ + "/stderr");
      return;
    }
    platform::sleepForMs(10);
  }
  error_ = "Xvfb did not announce a display within 20 s";
}

XvfbServer::~XvfbServer() {
  stopServer(process_);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

XvfbServer& sharedXvfb() {
  static XvfbServer server;
  return server;
}

OpenboxSession::OpenboxSession(const std::string& display) : folder_(newFolder("openbox")) {
  // openbox announces itself on the root window (_NET_SUPPORTING_WM_CHECK) before it has finished
  // starting, and a window mapped in that gap is never managed. Its start-up command runs once
  // it manages windows, so that command's file is the sign of readiness.
  const std::string readyFile = folder_ + "/ready";
  // A private configuration folder, so nothing of the user's desktop takes part.
  process_ = startServer("/usr/bin/openbox",
                         {"--sm-disable", "--startup", "/usr/bin/touch '" + readyFile + "'"},
                         folder_,
                         {{"DISPLAY", display}, {"HOME", folder_}, {"XDG_CONFIG_HOME", folder_}},
                         error_);
  if (!process_) {
    return;
  }
  const std::int64_t deadline = platform::nowNs() + kStartTimeoutMs * 1'000'000;
  while (platform::nowNs() < deadline) {
    if (fs::exists(readyFile)) {
      running_ = true;
      return;
    }
    if (process_->exitCode()) {
      error_ = "openbox ended at start: " + readFile(folder_ + "/stderr");
      return;
    }
    platform::sleepForMs(10);
  }
  error_ = "openbox did not finish starting within 20 s";
}

OpenboxSession::~OpenboxSession() {
  stopServer(process_);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

}  // namespace kestova::testing
