#include "display_servers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/x11_window.hpp"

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
  // A server must not outlive a test process that crashed, and must not see the
  // terminal's Ctrl+C before the test has cleaned up.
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

// Waits until a server started with "-displayfd 1" has written its display
// number to the standard output file in `folder`; ":N" then, or empty with
// `error` set.
std::string waitForDisplayNumber(platform::Process& process, const std::string& folder,
                                 const std::string& name, std::string& error) {
  const std::int64_t deadline = platform::nowNs() + kStartTimeoutMs * 1'000'000;
  while (platform::nowNs() < deadline) {
    const std::string text = readFile(folder + "/stdout");
    if (const auto end = text.find('\n'); end != std::string::npos && end > 0) {
      return ":" + text.substr(0, end);
    }
    if (process.exitCode()) {
      error = name + " ended at start: " + readFile(folder + "/stderr");
      return {};
    }
    platform::sleepForMs(10);
  }
  error = name + " did not announce a display within 20 s";
  return {};
}

}  // namespace

XvfbServer::XvfbServer(Options options) : folder_(newFolder("xvfb")) {
  // -displayfd 1: the server picks a free display number and writes it to its
  // standard output once it accepts clients.
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) +
                             "x" + std::to_string(options.depth);
  std::vector<std::string> arguments = {"-displayfd", "1", "-screen", "0", screen, "-noreset"};
  for (std::size_t i = 0; i < options.moreScreens.size(); ++i) {
    const auto& more = options.moreScreens[i];
    arguments.insert(arguments.end(),
                     {"-screen", std::to_string(i + 1),
                      std::to_string(more.width) + "x" + std::to_string(more.height) + "x" +
                          std::to_string(options.depth)});
  }
  if (options.xinerama) {
    arguments.emplace_back("+xinerama");
  }
  if (!options.sharedMemory) {
    arguments.insert(arguments.end(), {"-extension", "MIT-SHM"});
  }
  arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
  if (options.listenTcp) {
    arguments.insert(arguments.end(), {"-listen", "tcp"});
  } else {
    arguments.insert(arguments.end(), {"-nolisten", "tcp"});
  }
  process_ = startServer("/usr/bin/Xvfb", std::move(arguments), folder_, {}, error_);
  if (process_) {
    display_ = waitForDisplayNumber(*process_, folder_, "Xvfb", error_);
  }
}

XvfbServer::~XvfbServer() {
  stopServer(process_);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

namespace {

// Both modelines share the CEA 1080p timing (2200 x 1125 total), so the refresh
// is set by the dot clock alone: 148.5 MHz gives 60 Hz, 148.352 MHz gives 59.94
// Hz (the driver keeps kHz).
std::string xorgConfiguration(XorgDummyServer::Refresh refresh) {
  const std::string first =
      refresh == XorgDummyServer::Refresh::hz60 ? "\"1920x1080_60\"" : "\"1920x1080_59.94\"";
  const std::string second =
      refresh == XorgDummyServer::Refresh::hz60 ? "\"1920x1080_59.94\"" : "\"1920x1080_60\"";
  return "Section \"ServerFlags\"\n"
         "  Option \"AutoAddDevices\" \"false\"\n"
         "  Option \"AutoAddGPU\" \"false\"\n"
         "  Option \"AutoBindGPU\" \"false\"\n"
         "  Option \"DontVTSwitch\" \"true\"\n"
         "  Option \"AllowMouseOpenFail\" \"true\"\n"
         "EndSection\n"
         "Section \"Device\"\n"
         "  Identifier \"dummy\"\n"
         "  Driver \"dummy\"\n"
         "  VideoRam 64000\n"
         "EndSection\n"
         "Section \"Monitor\"\n"
         "  Identifier \"monitor\"\n"
         "  HorizSync 5.0 - 1000.0\n"
         "  VertRefresh 5.0 - 200.0\n"
         "  Modeline \"1920x1080_60\" 148.500 1920 2008 2052 2200 1080 1084 "
         "1089 1125 +hsync +vsync\n"
         "  Modeline \"1920x1080_59.94\" 148.352 1920 2008 2052 2200 1080 1084 "
         "1089 1125 +hsync "
         "+vsync\n"
         "EndSection\n"
         "Section \"Screen\"\n"
         "  Identifier \"screen\"\n"
         "  Device \"dummy\"\n"
         "  Monitor \"monitor\"\n"
         "  DefaultDepth 24\n"
         "  SubSection \"Display\"\n"
         "    Depth 24\n"
         "    Modes " +
         first + " " + second +
         "\n"
         "    Virtual 1920 1080\n"
         "  EndSubSection\n"
         "EndSection\n"
         "Section \"ServerLayout\"\n"
         "  Identifier \"layout\"\n"
         "  Screen \"screen\"\n"
         "EndSection\n";
}

std::string lastLines(const std::string& text, std::size_t count) {
  std::size_t position = text.size();
  for (std::size_t found = 0; position > 0 && found <= count;) {
    --position;
    if (text[position] == '\n') {
      ++found;
    }
  }
  return text.substr(position);
}

}  // namespace

XorgDummyServer::XorgDummyServer(Options options) : folder_(newFolder("xorg")) {
  std::string executable = "/usr/lib/xorg/Xorg";
  std::error_code ignored;
  if (!fs::exists(executable, ignored)) {
    executable = "/usr/bin/Xorg";
  }
  if (!fs::exists(executable, ignored)) {
    error_ = "Xorg is not installed (package xserver-xorg-core)";
    return;
  }
  if (!fs::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so", ignored)) {
    error_ =
        "the dummy video driver is not installed (package "
        "xserver-xorg-video-dummy)";
    return;
  }
  const std::string config = folder_ + "/xorg.conf";
  {
    std::ofstream out(config);
    out << xorgConfiguration(options.refresh);
  }
  fs::create_directories(folder_ + "/xorg.conf.d", ignored);
  process_ = startServer(
      executable,
      {"-displayfd", "1", "-config", config, "-configdir", folder_ + "/xorg.conf.d", "-logfile",
       folder_ + "/Xorg.log", "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"},
      folder_, {}, error_);
  if (process_) {
    display_ = waitForDisplayNumber(*process_, folder_, "Xorg", error_);
    if (display_.empty()) {
      // Xorg accepts an absolute configuration path and its own log path only
      // from root; its log says so, as it says what else went wrong.
      error_ += "\n" + lastLines(readFile(folder_ + "/Xorg.log"), 15);
    }
  }
}

XorgDummyServer::~XorgDummyServer() {
  stopServer(process_);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

XvfbServer& sharedXvfb() {
  static XvfbServer server;
  return server;
}

namespace {

// openbox's _NET_CLIENT_LIST as xprop prints it; nothing when xprop fails.
std::optional<std::string> clientList(const std::string& display, const std::string& folder) {
  std::string error;
  auto query = startServer("/usr/bin/xprop", {"-root", "_NET_CLIENT_LIST"}, folder,
                           {{"DISPLAY", display}}, error);
  if (!query || query->waitForExit(5000) != 0) {
    return std::nullopt;
  }
  return readFile(folder + "/stdout");
}

}  // namespace

OpenboxSession::OpenboxSession(const std::string& display) : folder_(newFolder("openbox")) {
  // A private configuration folder, so nothing of the user's desktop takes
  // part.
  process_ =
      startServer("/usr/bin/openbox", {"--sm-disable"}, folder_,
                  {{"DISPLAY", display}, {"HOME", folder_}, {"XDG_CONFIG_HOME", folder_}}, error_);
  if (!process_) {
    return;
  }
  // openbox announces itself (_NET_SUPPORTING_WM_CHECK) before it manages
  // windows, and a window mapped in between can stay unmanaged and unmapped for
  // good. Ready means a probe window made it into openbox's _NET_CLIENT_LIST; a
  // probe that does not within a second is replaced.
  auto loop = platform::WindowLoop::open(display);
  if (!loop) {
    error_ = "cannot connect to " + display + " to watch openbox start";
    return;
  }
  const std::string probeFolder = folder_ + "/probe";
  fs::create_directories(probeFolder);
  const std::int64_t deadline = platform::nowNs() + kStartTimeoutMs * 1'000'000;
  while (platform::nowNs() < deadline) {
    platform::WindowSpec spec;
    spec.title = "openbox readiness probe";
    spec.width = 16;
    spec.height = 16;
    auto probe = loop->createWindow(spec);
    if (!probe) {
      error_ = "cannot make a window on " + display + " to watch openbox start";
      return;
    }
    char id[32];
    std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(probe->id()));
    const std::int64_t probeDeadline = std::min(deadline, platform::nowNs() + 1'000'000'000);
    bool managed = false;
    while (!managed && platform::nowNs() < probeDeadline) {
      const std::optional<std::string> list = clientList(display, probeFolder);
      managed = list && list->find(id) != std::string::npos;
      if (!managed) {
        if (process_->exitCode()) {
          error_ = "openbox ended at start: " + readFile(folder_ + "/stderr");
          return;
        }
        platform::sleepForMs(20);
      }
    }
    if (!managed) {
      continue;
    }
    // The probe goes before the session counts as ready, and openbox must have
    // let it go: the server hands a closed connection's resource ids to the
    // next client, and a test window that got the probe's id while openbox
    // still managed the probe would be taken for it.
    probe.reset();
    loop.reset();
    while (platform::nowNs() < deadline) {
      const std::optional<std::string> list = clientList(display, probeFolder);
      if (list && list->find(id) == std::string::npos) {
        running_ = true;
        return;
      }
      if (process_->exitCode()) {
        error_ = "openbox ended at start: " + readFile(folder_ + "/stderr");
        return;
      }
      platform::sleepForMs(20);
    }
    error_ = "openbox did not let its probe window go within 20 s";
    return;
  }
  error_ = "openbox did not manage a window within 20 s";
}

OpenboxSession::~OpenboxSession() {
  stopServer(process_);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

namespace {

// Runs a short-lived tool to its end with `folder` as working directory; its exit code, or none
// when it did not start or hung (then it is killed).
std::optional<int> runTool(const std::string& executable, std::vector<std::string> arguments,
                           const std::string& folder) {
  std::string error;
  auto tool = startServer(executable, std::move(arguments), folder, {}, error);
  if (!tool) {
    return std::nullopt;
  }
  const std::optional<int> code = tool->waitForExit(10000);
  if (!code) {
    tool->terminate(137);
    tool->waitForExit(5000);
  }
  return code;
}

}  // namespace

PulseAudioServer::PulseAudioServer() : folder_(newFolder("pulse")) {
  const std::string socket = folder_ + "/native";
  {
    std::ofstream script(folder_ + "/server.pa");
    script << "load-module module-native-protocol-unix socket=" << socket
           << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=" << kSinkName
           << " rate=48000 channels=2\n"
           << "set-default-sink " << kSinkName << "\n";
  }
  // -n: none of the system's default script (no hardware, no session bus, no other socket);
  // the daemon never exits on its own while the test needs it.
  process_ = startServer("/usr/bin/pulseaudio",
                         {"-n", "-F", folder_ + "/server.pa", "--daemonize=no",
                          "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                          "--realtime=no", "--high-priority=no", "--log-target=stderr"},
                         folder_, {{"HOME", folder_}, {"XDG_RUNTIME_DIR", folder_},
                                   {"XDG_CONFIG_HOME", folder_ + "/config"}},
                         error_);
  if (!process_) {
    return;
  }
  // Ready once a client gets an answer: the socket file appears before the null sink is loaded.
  const std::string server = "unix:" + socket;
  const std::string probeFolder = folder_ + "/probe";
  fs::create_directories(probeFolder);
  const std::int64_t deadline = platform::nowNs() + kStartTimeoutMs * 1'000'000;
  while (platform::nowNs() < deadline) {
    if (process_->exitCode()) {
      error_ = "pulseaudio ended at start: " + readFile(folder_ + "/stderr");
      return;
    }
    std::error_code ignored;
    if (fs::exists(socket, ignored) &&
        runTool("/usr/bin/pactl", {"-s", server, "get-sink-volume", kSinkName}, probeFolder) ==
            0) {
      server_ = server;
      return;
    }
    platform::sleepForMs(20);
  }
  error_ = "pulseaudio did not answer within 20 s: " + readFile(folder_ + "/stderr");
}

PulseAudioServer::~PulseAudioServer() {
  stopServer(process_);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

PulseAudioServer& sharedPulseAudio() {
  static PulseAudioServer server;
  return server;
}

MonitorRecording::MonitorRecording(const PulseAudioServer& server)
    : folder_(newFolder("monitor")) {
  if (!server.running()) {
    error_ = "the sound server is not running: " + server.error();
    return;
  }
  // A short latency makes parec hand its samples over in small pieces, so a test waiting for a
  // sound sees it soon after it was played.
  process_ = startServer("/usr/bin/parec",
                         {"--server=" + server.server(), "--device=" +
                          std::string(PulseAudioServer::kMonitorName),
                          "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                          "--latency-msec=20"},
                         folder_, {}, error_);
  if (!process_) {
    return;
  }
  // Recording once the first samples are in: the monitor of the null sink carries silence while
  // nothing plays, so a sound played from now on is in the recording. parec connects in its own
  // time, and a loaded machine can take seconds for that.
  const std::string output = folder_ + "/stdout";
  const std::int64_t deadline = platform::nowNs() + kStartTimeoutMs * 1'000'000;
  while (platform::nowNs() < deadline) {
    std::error_code ignored;
    if (fs::file_size(output, ignored) > 0 && !ignored) {
      return;
    }
    if (process_->exitCode()) {
      error_ = "parec ended at start: " + readFile(folder_ + "/stderr");
      return;
    }
    platform::sleepForMs(10);
  }
  error_ = "parec recorded nothing within 20 s: " + readFile(folder_ + "/stderr");
}

MonitorRecording::~MonitorRecording() {
  stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void MonitorRecording::stop() { stopServer(process_); }

std::vector<std::int16_t> MonitorRecording::samples() const {
  const std::string bytes = readFile(folder_ + "/stdout");
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto low = static_cast<std::uint8_t>(bytes[2 * i]);
    const auto high = static_cast<std::uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  }
  return samples;
}

int peakAmplitude(const std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (const std::int16_t sample : samples) {
    peak = std::max(peak, sample < 0 ? -static_cast<int>(sample) : static_cast<int>(sample));
  }
  return peak;
}

}  // namespace kestova::testing
