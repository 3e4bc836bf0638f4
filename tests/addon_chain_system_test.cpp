// The whole add-on chain as a user runs it: the host application's stand-in (its window and its
// control client) starts the add-on host; the host's four workers are the worker launcher's role
// names in a temporary install root; each launcher runs `pwsh`, which is the stand-in shell first
// on PATH; the operatorMonitor worker's shell runs the real operator-monitor-osd over the
// stand-in's window, and a sideband client feeds the overlay its states. Judged by the control
// answers, the workers' logs, the overlay window, its summary, and by what is left after the host
// is killed. Bounds are generous (seconds); every wait is on a state or a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/x11_window.hpp"

namespace kestova {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::eventually;
using testing::TempDir;

constexpr std::int64_t kBoundMs = 30000;

const char* const kRoleNames[] = {"talovin2-input-worker", "kestova-core-worker",
                                  "kestova-output-ndi-worker",
                                  "talovin2-operator-monitor-worker"};
const char* const kHostOptions[] = {"--input-worker", "--core-worker", "--ndi-worker",
                                    "--operator-monitor-worker"};
// Component (as the host names it), role (as the launcher names it).
const std::pair<const char*, const char*> kComponents[] = {
    {"input", "input"}, {"core", "core"}, {"ndi", "ndi"}, {"operatorMonitor", "operatorMonitor"}};

constexpr const char* kOsdTitle = "TALOVIN2 Vuzovera Zavudoz OSD";
constexpr int kSidebandStates = 5;

std::string uniqueSuffix() {
  static std::atomic<int> serial{0};
  return std::to_string(platform::currentProcessId()) + "-" + std::to_string(++serial);
}

// "<pid> <what> <value>" records of the pwsh stand-ins, grouped by process.
using WorkerLogs = std::map<std::string, std::map<std::string, std::string>>;
WorkerLogs readWorkerLogs(const std::string& path) {
  WorkerLogs logs;
  for (const std::string& line : testing::splitLines(testing::readText(path))) {
    const auto first = line.find(' ');
    if (first == std::string::npos) {
      continue;
    }
    const std::string pid = line.substr(0, first);
    const std::string rest = line.substr(first + 1);
    const auto second = rest.find(' ');
    const std::string what = rest.substr(0, second);
    logs[pid].emplace(what, second == std::string::npos ? std::string() : rest.substr(second + 1));
  }
  return logs;
}

// The argv of one stand-in from its log.
std::vector<std::string> argvOf(const std::map<std::string, std::string>& records) {
  std::vector<std::string> argv;
  for (std::size_t i = 0;; ++i) {
    const auto found = records.find("argv[" + std::to_string(i) + "]");
    if (found == records.end()) {
      return argv;
    }
    argv.push_back(found->second);
  }
}

// Field 4 of /proc/<pid>/stat: the parent (0 when the process is gone).
int parentOf(int pid) {
  const std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  int parent = 0;
  fields >> state >> parent;
  return parent;
}

// Every observedState of a control answer by component, wherever the document lists it.
std::map<std::string, std::string> observedStates(const Json& document) {
  std::map<std::string, std::string> states;
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (!node.is_object()) {
      return;
    }
    for (const auto& [key, value] : node.items()) {
      if (value.is_object() && value.contains("observedState") &&
          value["observedState"].is_string() && value.contains("component")) {
        states[key] = value["observedState"].get<std::string>();
      } else {
        walk(value);
      }
    }
  };
  walk(document);
  return states;
}

// The chain: an install root, the host application's stand-in as a process whose control commands
// come from a feeder script (the stand-in's --stdin mode), which waits for a file before
// system.stop so that the test decides how long the chain runs.
class Chain {
 public:
  explicit Chain(const std::string& display) : display_(display) {
    root_ = dir_.path() / "install";
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "scripts");
    for (const char* name : kRoleNames) {
      std::error_code ec;
      fs::create_hard_link(testing::binDir() + "/talovin2-product-component-worker",
                           root_ / "bin" / name, ec);
      if (ec) {
        fs::copy_file(testing::binDir() + "/talovin2-product-component-worker",
                      root_ / "bin" / name);
      }
    }
    fs::copy_file(KESTOVA_WORKER_SCRIPT, root_ / "scripts" / "Talovin2-ProductComponentWorker.ps1");
    const std::string suffix = uniqueSuffix();
    controlPipe_ = "\\\\.\\pipe\\kestova-chain-control-" + suffix;
    osdPipe_ = "\\\\.\\pipe\\kestova-chain-osd-" + suffix;
    osdSummary_ = dir_ / "osd-summary.json";
    workerLog_ = dir_ / "workers.log";
    goPath_ = dir_ / "go";

    // hello at version 3 (the stand-in's own pid, which bash keeps when it execs the stand-in),
    // system.start, outputs.set, status.get; system.stop and shutdown once the test is done.
    const std::string feeder = dir_ / "feed.sh";
    std::ofstream(feeder)
        << "printf '{\"type\":\"hello\",\"requestId\":\"1\",\"protocolVersion\":3,"
           "\"client\":{\"product\":\"TALOVIN2\",\"version\":\"chain-test\",\"pid\":%d}}\\n' "
           "\"$1\"\n"
           "echo '{\"type\":\"system.start\",\"requestId\":\"2\"}'\n"
           "echo '{\"type\":\"outputs.set\",\"requestId\":\"3\","
           "\"outputs\":{\"ndi\":true,\"operatorMonitor\":true}}'\n"
           "echo '{\"type\":\"status.get\",\"requestId\":\"4\"}'\n"
           "while [ ! -e \"$2\" ]; do sleep 0.05; done\n"
           "echo '{\"type\":\"system.stop\",\"requestId\":\"5\"}'\n"
           "echo '{\"type\":\"shutdown\",\"requestId\":\"6\"}'\n";

    platform::ProcessOptions o;
    o.executable = "/bin/bash";
    o.arguments = {"-c", "exec \"$0\" \"$@\" < <(/bin/bash \"$KESTOVA_CHAIN_FEEDER\" $$ "
                         "\"$KESTOVA_CHAIN_GO\")",
                   testing::binDir() + "/talovin2-host-stand-in",
                   "--window", "--size", "800x450", "--title", "TALOVIN2 Operator Monitor",
                   "--addon-control", "--stdin", "--summary", "--control-pipe", controlPipe_,
                   "--answer-timeout-ms", "90000",
                   // The overlay's sideband client: a countdown at 10 states a second (it
                   // waits while the overlay's pipe is not there yet).
                   "--osd-sideband", "--sideband-pipe", osdPipe_, "--sideband-rate", "10",
                   "--"};
    // A loaded machine may take seconds to start a worker (the overlay opens its display and
    // font first): the host's timeouts are generous, so only a real failure fails the start.
    o.arguments.insert(o.arguments.end(), {"--ready-timeout-ms", "30000", "--heartbeat-timeout-ms",
                                           "10000", "--stop-timeout-ms", "10000"});
    for (std::size_t i = 0; i < 4; ++i) {
      o.arguments.push_back(kHostOptions[i]);
      o.arguments.push_back((root_ / "bin" / kRoleNames[i]).string());
    }
    for (const std::string& argument :
         {std::string("--run-component"), testing::binDir() + "/operator-monitor-osd",
          std::string("--component-arg"), std::string("--pipe-name"),
          std::string("--component-arg"), osdPipe_, std::string("--component-arg"),
          std::string("--summary-path"), std::string("--component-arg"), osdSummary_,
          std::string("--component-arg"), std::string("--target-hwnd"),
          std::string("--component-arg"), std::string("{controller-window}")}) {
      o.arguments.insert(o.arguments.end(), {"--operator-monitor-worker-arg", argument});
    }
    const std::string path = platform::environmentVariable("PATH").value_or("/usr/bin:/bin");
    o.environment = {{"DISPLAY", display},
                     {"PATH", std::string(KESTOVA_PWSH_STAND_IN_DIR) + ":" + path},
                     {"KESTOVA_PWSH_LOG", workerLog_},
                     {"KESTOVA_CHAIN_FEEDER", feeder},
                     {"KESTOVA_CHAIN_GO", goPath_}};
    stdoutPath_ = dir_ / "stand-in.stdout";
    o.standardInput = platform::ChildStdio::null();
    o.standardOutput = platform::ChildStdio::file(stdoutPath_);
    o.standardError = platform::ChildStdio::file(dir_ / "stand-in.stderr");
    platform::StartError error;
    standIn_ = platform::Process::start(o, &job_, &error);
  }

  bool started() const { return standIn_.has_value(); }
  platform::Process& standIn() { return *standIn_; }
  const fs::path& root() const { return root_; }
  const std::string& osdPipe() const { return osdPipe_; }
  const std::string& osdSummary() const { return osdSummary_; }
  const std::string& display() const { return display_; }
  std::string errors() const { return testing::readText(dir_ / "stand-in.stderr"); }
  std::string output() const { return testing::readText(stdoutPath_); }
  WorkerLogs workerLogs() const { return readWorkerLogs(workerLog_); }
  std::string workerLogText() const { return testing::readText(workerLog_); }
  void letItStop() { std::ofstream(goPath_) << "go\n"; }

  // The response to request `id`, once the stand-in printed it.
  std::optional<Json> response(const std::string& id) const {
    for (const std::string& line : testing::splitLines(output())) {
      if (line.rfind("<- ", 0) != 0) {
        continue;
      }
      const Json parsed = Json::parse(line.substr(3), nullptr, false);
      if (parsed.is_object() && parsed.value("type", "") == "response" &&
          parsed.value("requestId", "") == id) {
        return parsed;
      }
    }
    return std::nullopt;
  }
  std::optional<Json> waitForResponse(const std::string& id) const {
    std::optional<Json> found;
    // An answer may wait for a start that takes up to the host's ready timeout.
    eventually([&] { return (found = response(id)).has_value(); }, 3 * kBoundMs, 20);
    return found;
  }

  // The states the stand-in's sideband client has sent, in order.
  std::vector<Json> sentStates() const {
    std::vector<Json> states;
    for (const std::string& line : testing::splitLines(output())) {
      if (line.rfind("-> ", 0) != 0) {
        continue;
      }
      const Json parsed = Json::parse(line.substr(3), nullptr, false);
      if (parsed.is_object() && parsed.value("type", "") == "operator-monitor.state") {
        states.push_back(parsed);
      }
    }
    return states;
  }

  // The pwsh stand-in of a role, once it has logged its argv.
  std::optional<std::map<std::string, std::string>> worker(const std::string& role) const {
    for (const auto& [pid, records] : workerLogs()) {
      const std::vector<std::string> argv = argvOf(records);
      const auto at = std::find(argv.begin(), argv.end(), "--role");
      if (at != argv.end() && at + 1 != argv.end() && at[1] == role) {
        auto copy = records;
        copy["pid"] = pid;
        return copy;
      }
    }
    return std::nullopt;
  }

 private:
  TempDir dir_;
  std::string display_;
  fs::path root_;
  std::string controlPipe_, osdPipe_, osdSummary_, workerLog_, goPath_, stdoutPath_;
  platform::Job job_;  // whatever a failed assertion leaves behind dies with the test
  std::optional<platform::Process> standIn_;
};

// The overlay window of process `osdPid`, once listed.
std::optional<platform::TopLevelWindow> overlayOf(const std::string& display, std::uint32_t osdPid) {
  const platform::WindowListing listing = platform::listTopLevelWindows(display);
  for (const platform::TopLevelWindow& window : listing.windows) {
    if (window.processId == osdPid && window.title == kOsdTitle) {
      return window;
    }
  }
  return std::nullopt;
}

testing::XvfbServer& twoScreens() {
  static testing::XvfbServer server(testing::XvfbServer::Options::twoScreens());
  return server;
}

TEST(AddonChain, HostStandInDrivesLaunchersShellsAndTheOverlay) {
  ASSERT_TRUE(twoScreens().running()) << twoScreens().error();
  Chain chain(twoScreens().display());
  ASSERT_TRUE(chain.started());

  // hello at version 3; system.start answers at once (the overlay may still be starting);
  // outputs.set, which the second screen allows, waits for all four; status.get shows them.
  const auto hello = chain.waitForResponse("1");
  ASSERT_TRUE(hello) << chain.output() << chain.errors();
  EXPECT_EQ(hello->value("ok", false), true);
  EXPECT_EQ(hello->value("protocolVersion", 0), 3);
  const auto start = chain.waitForResponse("2");
  ASSERT_TRUE(start) << chain.output() << chain.errors();
  EXPECT_EQ(start->value("ok", false), true) << start->dump();
  for (const auto& [component, state] : observedStates((*start)["state"])) {
    EXPECT_TRUE(state == "running" || state == "starting") << component << " " << state;
  }
  const auto outputs = chain.waitForResponse("3");
  ASSERT_TRUE(outputs) << chain.output() << chain.errors();
  EXPECT_EQ(outputs->value("ok", false), true) << outputs->dump();
  const auto status = chain.waitForResponse("4");
  ASSERT_TRUE(status) << chain.output() << chain.errors();
  for (const Json* answer : {&*outputs, &*status}) {
    const auto states = observedStates((*answer)["state"]);
    for (const auto& [component, role] : kComponents) {
      const auto found = states.find(component);
      ASSERT_NE(found, states.end()) << component << " in " << answer->dump();
      EXPECT_EQ(found->second, "running") << component;
    }
  }

  // Each worker is a launcher link that ran the stand-in shell with the launcher's prefix, its
  // role and the host's three event names, in the install root.
  for (const auto& [component, role] : kComponents) {
    SCOPED_TRACE(role);
    const auto worker = chain.worker(role);
    ASSERT_TRUE(worker) << chain.workerLogText();
    const std::vector<std::string> argv = argvOf(*worker);
    const std::string script =
        (chain.root() / "scripts" / "Talovin2-ProductComponentWorker.ps1").string();
    const std::vector<std::string> prefix = {"-NoLogo", "-NoProfile", "-NonInteractive",
                                             "-ExecutionPolicy", "Bypass", "-File", script,
                                             "--role", role};
    ASSERT_GE(argv.size(), prefix.size() + 1);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), argv.begin() + 1))
        << ::testing::PrintToString(argv);
    EXPECT_EQ(worker->at("cwd"), chain.root().string());
    const std::string eventBase = std::string("Local\\talovin2-addon-") + component + "-";
    for (const char* event : {"stop", "ready", "heartbeat"}) {
      const auto at = std::find(argv.begin(), argv.end(), std::string("--") + event + "-event");
      ASSERT_NE(at, argv.end()) << event;
      ASSERT_NE(at + 1, argv.end()) << event;
      EXPECT_EQ(at[1].rfind(eventBase + event + "-", 0), 0u) << at[1];
    }
  }

  // The operatorMonitor shell runs the overlay over the stand-in's window, with the host's own
  // stop and ready names: the overlay set ready itself, or the host would not show it running.
  const auto monitor = chain.worker("operatorMonitor");
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(monitor->count("component-pid")) << ::testing::PrintToString(*monitor);
  const auto osdPid = static_cast<std::uint32_t>(std::stoul(monitor->at("component-pid")));
  EXPECT_TRUE(platform::processIsAlive(static_cast<pid_t>(osdPid)));

  // The stand-in's sideband client sends its states; the overlay shows its panel 12 pixels
  // inside the stand-in's window, at its full 520 x 132, with the countdown's first colour.
  ASSERT_TRUE(eventually([&] { return chain.sentStates().size() >= kSidebandStates; }, kBoundMs,
                         20))
      << chain.output();
  std::optional<platform::TopLevelWindow> overlay;
  ASSERT_TRUE(eventually(
      [&] {
        overlay = overlayOf(chain.display(), osdPid);
        return overlay && overlay->viewable;
      },
      kBoundMs, 20));
  EXPECT_TRUE(overlay->owned);
  const std::string target = chain.worker("operatorMonitor")->at("component-argv[6]");
  const platform::TargetWindowState targetState =
      platform::queryTargetWindow(chain.display(), std::stoull(target));
  const platform::TargetWindowState panel =
      platform::queryTargetWindow(chain.display(), overlay->id);
  ASSERT_TRUE(targetState.geometryKnown && panel.geometryKnown);
  EXPECT_EQ(panel.originX, targetState.originX + 12);
  EXPECT_EQ(panel.originY, targetState.originY + 12);
  EXPECT_EQ(panel.clientWidth, 520u);
  EXPECT_EQ(panel.clientHeight, 132u);
  // The countdown starts at 30 s and stays green for its first 20 s.
  ASSERT_EQ(chain.sentStates().back().value("remainColor", ""), "green");
  const auto greenPixels = [&] {
    const std::optional<platform::BgraImage> pixels =
        platform::readWindowPixels(chain.display(), overlay->id);
    std::size_t count = 0;
    for (std::uint32_t y = 0; pixels && y < pixels->height; ++y) {
      for (std::uint32_t x = 0; x < pixels->width; ++x) {
        const std::uint8_t* p = pixels->pixels.data() + y * pixels->stride + x * 4;
        count += p[0] == 80 && p[1] == 255 && p[2] == 0 ? 1 : 0;  // RGB(0, 255, 80)
      }
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return greenPixels() > 20; }, kBoundMs, 50));

  chain.letItStop();
  const auto stop = chain.waitForResponse("5");
  ASSERT_TRUE(stop) << chain.output() << chain.errors();
  EXPECT_EQ(stop->value("ok", false), true) << stop->dump();
  const auto stopped = observedStates((*stop)["state"]);
  for (const auto& [component, role] : kComponents) {
    const auto found = stopped.find(component);
    ASSERT_NE(found, stopped.end()) << component;
    EXPECT_EQ(found->second, "stopped") << component;
  }
  const auto shutdown = chain.waitForResponse("6");
  ASSERT_TRUE(shutdown) << chain.output() << chain.errors();
  EXPECT_EQ(chain.standIn().waitForExit(kBoundMs), std::optional<int>(0)) << chain.errors();
  EXPECT_NE(chain.output().find("\nhost exited with code 0\n"), std::string::npos);

  // The overlay ended on the host's stop event, and its summary is there.
  EXPECT_FALSE(platform::processIsAlive(static_cast<pid_t>(osdPid)));
  const Json summary = Json::parse(testing::readText(chain.osdSummary()), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << testing::readText(chain.osdSummary());
  EXPECT_EQ(summary.value("feature", ""), "operator-monitor-osd");
  // Every state the overlay read was taken: the sent states up to the stop, the last one shown
  // among them (states sent while the overlay was ending may not have been read).
  const std::vector<Json> sent = chain.sentStates();
  const auto received = summary.value("receivedStates", 0u);
  EXPECT_GE(received, static_cast<unsigned>(kSidebandStates));
  EXPECT_LE(received, sent.size());
  EXPECT_EQ(summary.value("invalidStates", 1u), 0u);
  EXPECT_EQ(summary.value("staleStates", 1u), 0u);
  EXPECT_EQ(summary.value("connections", 0u), 1u);
  EXPECT_GE(summary.value("paintCount", 0u), 1u);
  ASSERT_GE(sent.size(), received);
  EXPECT_EQ(summary.value("lastRevision", 0u), sent[received - 1].value("revision", 0u));
  EXPECT_EQ(chain.worker("operatorMonitor")->at("component-exit"), "0");
}

TEST(AddonChain, KillingTheHostLeavesNoLauncherShellOrOverlay) {
  ASSERT_TRUE(twoScreens().running()) << twoScreens().error();
  Chain chain(twoScreens().display());
  ASSERT_TRUE(chain.started());
  const auto outputs = chain.waitForResponse("3");
  ASSERT_TRUE(outputs) << chain.output() << chain.errors();
  ASSERT_EQ(outputs->value("ok", false), true) << outputs->dump();

  // Every process of the chain below the host: the shells, their launchers (their parents) and
  // the overlay.
  std::set<int> chainPids;
  int hostPid = 0;
  for (const auto& [component, role] : kComponents) {
    const auto worker = chain.worker(role);
    ASSERT_TRUE(worker) << role << "\n" << chain.workerLogText() << chain.output();
    const int shell = std::stoi(worker->at("pid"));
    const int launcher = parentOf(shell);
    ASSERT_GT(launcher, 1) << role;
    chainPids.insert(shell);
    chainPids.insert(launcher);
    hostPid = std::stoi(worker->at("TALOVIN2_ADDON_HOST_PID"));
    if (worker->count("component-pid")) {
      chainPids.insert(std::stoi(worker->at("component-pid")));
    }
  }
  ASSERT_EQ(chainPids.size(), 9u);
  for (const int pid : chainPids) {
    EXPECT_TRUE(platform::processIsAlive(pid)) << pid;
  }
  ASSERT_GT(hostPid, 1);
  ASSERT_TRUE(platform::signalProcess(hostPid, platform::Process::Signal::kill));
  for (const int pid : chainPids) {
    EXPECT_TRUE(eventually([&] { return !platform::processIsAlive(pid); }, kBoundMs, 20)) << pid;
  }
  // The stand-in notices the host's end; let its feeder finish.
  chain.letItStop();
  EXPECT_TRUE(chain.standIn().waitForExit(kBoundMs).has_value());
}

}  // namespace
}  // namespace kestova
