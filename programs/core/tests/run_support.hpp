#pragma once
// Runs of the built Core with real children for system tests: a program folder assembled like an
// installation (the Core, the canonical runtime, the router and the output window), a
// configuration made from the example, and the Core as a child process whose streams, documents
// and events the tests read. The windows open on the test program's private Xvfb and play their
// sound into its private PulseAudio: the Core's environment names both, and its children inherit
// it.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "configuration.hpp"
#include "display_servers.hpp"
#include "kestova/platform/process.hpp"
#include "test_support.hpp"

namespace kestova::core::testing {

namespace fs = std::filesystem;

inline fs::path builtProgram(const std::string& name) {
  const char* dir = std::getenv("KESTOVA_BIN_DIR");
  return (dir != nullptr ? fs::path(dir) : fs::path("bin")) / name;
}

inline fs::path fixtureProgram(const std::string& name) { return fs::path(KESTOVA_FIXTURE_DIR) / name; }

inline fs::path sourceFile(const std::string& relative) {
  const char* dir = std::getenv("KESTOVA_SOURCE_DIR");
  return (dir != nullptr ? fs::path(dir) : fs::path(KESTOVA_CORE_SOURCE_DIR)) / relative;
}

// A hard link where the file system allows one, else a copy.
inline void placeProgram(const fs::path& source, const fs::path& target) {
  fs::create_directories(target.parent_path());
  std::error_code ec;
  fs::remove(target, ec);
  fs::create_hard_link(source, target, ec);
  if (ec) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  }
}

// The folder the Core runs from; its children are found beside it.
class ProgramFolder {
 public:
  explicit ProgramFolder(fs::path folder) : folder_(std::move(folder)) {
    placeProgram(builtProgram("kestova-core"), core());
    placeProgram(builtProgram("kestova-canonical-runtime"), folder_ / "kestova-canonical-runtime");
    placeProgram(builtProgram("kestova-router"), folder_ / "kestova-router");
    placeProgram(builtProgram("kestova-output-window"), folder_ / "kestova-output-window");
  }
  fs::path core() const { return folder_ / "kestova-core"; }
  fs::path operator/(const std::string& name) const { return folder_ / name; }

  // Puts the child fixture in the program's place; the program moves to real/, where the fixture
  // runs it unless KESTOVA_CHILD_FIXTURE gives the child another behaviour.
  void useChildFixture(const std::string& program) {
    fs::create_directories(folder_ / "real");
    fs::rename(folder_ / program, folder_ / "real" / program);
    placeProgram(fixtureProgram("core-child-fixture"), folder_ / program);
  }
  void remove(const std::string& program) { fs::remove(folder_ / program); }
  // A copy of its own without execute permission (a hard link would share the build's file).
  void makeUnexecutable(const std::string& program) {
    const fs::path target = folder_ / program;
    const fs::path copy = folder_ / (program + ".copy");
    fs::copy_file(target, copy);
    fs::rename(copy, target);
    fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
  }

 private:
  fs::path folder_;
};

inline std::vector<Json> readEvents(const fs::path& path) {
  std::vector<Json> events;
  for (const std::string& line : kestova::testing::splitLines(readFile(path))) {
    events.push_back(Json::parse(line));
  }
  return events;
}

inline std::vector<std::string> eventTypes(const std::vector<Json>& events) {
  std::vector<std::string> types;
  for (const Json& event : events) {
    types.push_back(event["eventType"].get<std::string>());
  }
  return types;
}

// The events of one type, in order.
inline std::vector<Json> eventsOfType(const std::vector<Json>& events, const std::string& type) {
  std::vector<Json> out;
  for (const Json& event : events) {
    if (event["eventType"] == type) {
      out.push_back(event);
    }
  }
  return out;
}

// Why the ports that endpoint names hash into (20000-44999) are not safe from the kernel here, or
// empty when they are. Those that the kernel may hand out as the local port of an outgoing
// connection (any test's, at any time) may be taken just when a router wants to listen on them,
// and a run then fails at random. `make ports` reserves the range (as root); an ephemeral range
// that lies wholly outside it is as good.
inline std::string endpointPortsUnsafeReason() {
  constexpr int kFirst = 20000;
  constexpr int kLast = 44999;
  int ephemeralFirst = 0;
  int ephemeralLast = 0;
  {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(in >> ephemeralFirst >> ephemeralLast)) {
      return "cannot read net.ipv4.ip_local_port_range";
    }
  }
  const int first = std::max(kFirst, ephemeralFirst);
  const int last = std::min(kLast, ephemeralLast);
  if (first > last) {
    return {};
  }
  // A list such as "20000-44999" or "8080,20000-30000,30001-44999".
  std::vector<std::pair<int, int>> reserved;
  std::string text = readFile("/proc/sys/net/ipv4/ip_local_reserved_ports");
  std::replace(text.begin(), text.end(), ',', ' ');
  std::istringstream items(text);
  for (std::string item; items >> item;) {
    const auto dash = item.find('-');
    const int low = std::atoi(item.substr(0, dash).c_str());
    const int high = dash == std::string::npos ? low : std::atoi(item.substr(dash + 1).c_str());
    reserved.emplace_back(low, high);
  }
  for (int port = first; port <= last; ++port) {
    const bool covered = std::any_of(reserved.begin(), reserved.end(), [&](const auto& range) {
      return range.first <= port && port <= range.second;
    });
    if (!covered) {
      return "port " + std::to_string(port) + " lies in the ephemeral range " +
             std::to_string(ephemeralFirst) + "-" + std::to_string(ephemeralLast) +
             " and is not reserved: the Core's runs here may fail at random. Reserve the ports first "
             "(as root: make ports, or sysctl -w net.ipv4.ip_local_reserved_ports=20000-44999)";
    }
  }
  return {};
}

// One run of the Core in a scratch folder: program folder, configuration, runtime directory.
class CoreRun {
 public:
  CoreRun() : programs_(scratch_ / "programs") {
    // Said once for each test, so that a run that fails now and then on such a machine shows why.
    // The runs go on: most of them never meet a taken port, and a machine where the range cannot
    // be reserved (a container without the right) still runs every test.
    static const ::testing::TestInfo* warned = nullptr;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (const std::string reason = endpointPortsUnsafeReason(); !reason.empty() && test != warned) {
      warned = test;
      std::cerr << "warning: " << reason << "\n";
    }
    config_ = Json::parse(readFile(sourceFile("examples/kestova-core.json")));
    // Short deadlines keep failing runs short; the start-up one stays generous for a loaded
    // machine.
    config_["core"]["startupDeadlineMilliseconds"] = 60000;
    config_["core"]["shutdownDeadlineMilliseconds"] = 20000;
    // A GStreamer root of the tests' own, so the runs do not depend on the machine's packages.
    const fs::path library =
        scratch_ / "gstreamer" / "lib" / KESTOVA_LIBRARY_ARCHITECTURE / "libgstreamer-1.0.so.0";
    writeFile(library, "");
    environment_ = {{"KESTOVA_GSTREAMER_ROOT", (scratch_ / "gstreamer").string()}};
    // The windows' display and sound server. A server that did not start fails the test here:
    // every window would otherwise fail at its start, far from the cause.
    auto& xvfb = kestova::testing::sharedXvfb();
    auto& pulse = kestova::testing::sharedPulseAudio();
    EXPECT_TRUE(xvfb.running()) << xvfb.error();
    EXPECT_TRUE(pulse.running()) << pulse.error();
    environment_.emplace_back("DISPLAY", xvfb.display());
    environment_.emplace_back("PULSE_SERVER", pulse.server());
  }
  ~CoreRun() {
    if (core_ && !core_->exitCode()) {
      core_->terminate(137);
      core_->waitForExit(10000);
    }
  }

  ProgramFolder& programs() { return programs_; }
  Json& config() { return config_; }
  fs::path runtimeDirectory() const { return scratch_ / "rt"; }
  fs::path scratch(const std::string& name) const { return scratch_ / name; }
  void setEnvironment(const std::string& name, const std::string& value) {
    environment_.emplace_back(name, value);
  }

  // Starts `kestova-core run` (or another command) from the program folder; through `launcher`
  // (a program and its first arguments, followed by the Core's path and arguments) when given.
  void start(std::vector<std::string> extra = {}, const std::string& streams = "core",
             const std::vector<std::string>& launcher = {}) {
    writeFile(scratch_ / "config.json", config_.dump(2));
    platform::ProcessOptions options;
    options.executable = programs_.core().string();
    options.arguments = {"run", "--config", (scratch_ / "config.json").string(),
                         "--runtime-directory", runtimeDirectory().string()};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    if (!launcher.empty()) {
      options.arguments.insert(options.arguments.begin(), options.executable);
      options.arguments.insert(options.arguments.begin(), launcher.begin() + 1, launcher.end());
      options.executable = launcher.front();
    }
    options.standardInput = platform::ChildStdio::null();
    options.standardOutput = platform::ChildStdio::file((scratch_ / (streams + ".out")).string());
    options.standardError = platform::ChildStdio::file((scratch_ / (streams + ".err")).string());
    options.environment = environment_;
    options.killWithParent = true;
    streams_ = streams;
    platform::StartError error;
    core_ = platform::Process::start(options, nullptr, &error);
    ASSERT_TRUE(core_.has_value()) << "cannot start the Core: " << error.code;
  }

  platform::Process& core() { return *core_; }
  std::string out() const { return readFile(scratch_ / (streams_ + ".out")); }
  std::string err() const { return readFile(scratch_ / (streams_ + ".err")); }

  // Waits for the "running" line; the Core is still running then. False at once when the Core
  // ends without it.
  bool waitRunning(std::int64_t timeoutMs = 60000) {
    const auto running = [&] { return out().find("kestova-core: running instance=") != std::string::npos; };
    kestova::testing::eventually([&] { return running() || core_->exitCode().has_value(); }, timeoutMs, 20);
    return running();
  }
  std::optional<int> waitExit(std::int64_t timeoutMs = 60000) { return core_->waitForExit(timeoutMs); }

  std::string instanceId() const {
    const std::string text = out();
    const std::string marker = "running instance=";
    const auto at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at + marker.size(), 36);
  }

  // The state document as the Core last published it.
  Json state() const { return Json::parse(readFile(runtimeDirectory() / "state.json")); }
  bool waitForState(const std::function<bool(const Json&)>& predicate, std::int64_t timeoutMs = 30000) {
    return kestova::testing::eventually(
        [&] {
          Json document;
          return readJsonObjectFile(runtimeDirectory() / "state.json", document) && predicate(document);
        },
        timeoutMs, 25);
  }
  std::vector<Json> events() const { return readEvents(runtimeDirectory() / "core-events.jsonl"); }

  // The host process id of a child in the state document.
  int childPid(const std::string& id) const {
    const Json document = state();
    for (const Json& entry : document["managedProcesses"]) {
      if (entry["id"] == id) {
        return entry["hostProcessId"].get<int>();
      }
    }
    return -1;
  }

  // What to look at when a run went wrong: the Core's error stream, its events and the
  // children's error logs.
  std::string diagnostics() const {
    std::string text = "core stderr: " + err() + "\nevents:\n" +
                       readFile(runtimeDirectory() / "core-events.jsonl");
    std::error_code ec;
    for (fs::directory_iterator it(runtimeDirectory() / "logs", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".log" && it->path().string().find("stderr") != std::string::npos) {
        text += it->path().filename().string() + ": " + readFile(it->path()).substr(0, 2000) + "\n";
      }
    }
    return text;
  }

  void requestStop() { writeFile(runtimeDirectory() / "stop.request", "stop\n"); }

  // A window's summary file, parsed; null when it is missing or no JSON.
  Json windowSummary(const std::string& consumer) const {
    Json document;
    if (!readJsonObjectFile(runtimeDirectory() / (consumer + ".summary.json"), document)) {
      return nullptr;
    }
    return document;
  }
  // The document of the "<consumer> summary " line a window prints last, parsed; null when the
  // log holds no such line.
  Json windowSummaryLine(const std::string& consumer) const {
    const std::string log = readFile(runtimeDirectory() / "logs" / (consumer + ".stdout.log"));
    const std::string marker = consumer + " summary ";
    std::size_t begin = 0;
    if (const auto at = log.rfind("\n" + marker); at != std::string::npos) {
      begin = at + 1;
    } else if (log.rfind(marker, 0) != 0) {
      return nullptr;
    }
    Json document = Json::parse(log.substr(begin + marker.size()), nullptr, false);
    return document.is_discarded() ? Json() : document;
  }

 private:
  ScratchDir scratch_;
  ProgramFolder programs_;
  Json config_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::optional<platform::Process> core_;
  std::string streams_ = "core";
};

}  // namespace kestova::core::testing
