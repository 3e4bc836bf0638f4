// `kestova-core run` end to end: the built Core with the real canonical runtime, the real router
// and the real output windows (on the test program's Xvfb and PulseAudio), over loopback, fed by
// the test publisher where a test needs input; faults come from the child fixture installed under
// a child's name.

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "run_support.hpp"

namespace kc = kestova::core;
namespace kp = kestova::platform;
namespace fs = std::filesystem;
using kc::Json;
using kc::testing::CoreRun;
using kc::testing::eventsOfType;
using kc::testing::eventTypes;
using kc::testing::readFile;
using kc::testing::writeFile;
using kestova::testing::eventually;

namespace {

const std::vector<std::string> kChildren = {"live-router", "high-quality-router", "live-monitor",
                                            "program-monitor", "canonical-runtime"};

// Runs `kestova-core` with a command to its end and returns its standard output.
std::string coreCommand(CoreRun& run, const std::vector<std::string>& arguments, int expectedCode) {
  kp::ProcessOptions options;
  options.executable = run.programs().core().string();
  options.arguments = arguments;
  options.standardInput = kp::ChildStdio::null();
  options.standardOutput = kp::ChildStdio::file(run.scratch("command.out").string());
  options.standardError = kp::ChildStdio::null();
  auto process = kp::Process::start(options, nullptr, nullptr);
  EXPECT_TRUE(process.has_value());
  if (!process) {
    return {};
  }
  EXPECT_EQ(process->waitForExit(30000), expectedCode);
  return readFile(run.scratch("command.out"));
}

const Json* consumerEntry(const Json& state, const std::string& id) {
  for (const Json& consumer : state["consumers"]) {
    if (consumer["id"] == id) {
      return &consumer;
    }
  }
  return nullptr;
}

const Json* processEntry(const Json& state, const std::string& id) {
  for (const Json& entry : state["managedProcesses"]) {
    if (entry["id"] == id) {
      return &entry;
    }
  }
  return nullptr;
}

bool anyAlive(const std::vector<int>& pids) {
  for (int pid : pids) {
    if (kp::processIsAlive(pid)) {
      return true;
    }
  }
  return false;
}

// A window that played its route to its end and stopped with the run: exit 0 as the Core saw it,
// "eof" in its summary file and in the summary line it printed last, and no playback error.
void expectWindowEndedAtEof(const CoreRun& run, const std::string& window) {
  SCOPED_TRACE(window);
  const Json file = run.windowSummary(window);
  ASSERT_TRUE(file.is_object()) << run.diagnostics();
  EXPECT_EQ(file["exitReason"], "eof");
  EXPECT_EQ(file["playbackError"], "");
  EXPECT_EQ(run.windowSummaryLine(window), file);
  bool exited = false;
  for (const Json& event : eventsOfType(run.events(), "process_exited")) {
    if (event["componentId"] == window) {
      exited = true;
      EXPECT_EQ(event["detail"], "exitCode=0");
    }
  }
  EXPECT_TRUE(exited);
}

// A Program Thru window in its shared mode that never had a producer: its route carried "no_input"
// only, it ended at the route's end of stream and exited 0, and its presenter saw no connection.
void expectProgramThruWindowEndedWithoutInput(const CoreRun& run, const std::string& window) {
  SCOPED_TRACE(window);
  const Json file = run.windowSummary(window);
  ASSERT_TRUE(file.is_object()) << run.diagnostics();
  EXPECT_EQ(file["exitReason"], "eof");
  EXPECT_EQ(file["connectionState"], "eof");
  EXPECT_EQ(file["signalState"], "no_input");
  EXPECT_EQ(file["activeTransitions"], 0);
  EXPECT_EQ(file["receivedVideoFrameReferences"], 0);
  EXPECT_EQ(file["programSharedTexture"]["required"], true);
  EXPECT_EQ(file["programSharedTexture"]["presenter"]["connectionCount"], 0);
  EXPECT_EQ(run.windowSummaryLine(window), file);
  bool exited = false;
  for (const Json& event : eventsOfType(run.events(), "process_exited")) {
    if (event["componentId"] == window) {
      exited = true;
      EXPECT_EQ(event["detail"], "exitCode=0");
    }
  }
  EXPECT_TRUE(exited);
}

// Waits until each window prints its progress line (every 30th frame): it is connected and
// playing. A window that is stopped before its first frame and audio block exits 3 by design, so
// a test that expects a clean stop must not stop the run before this.
void waitUntilWindowsPlay(const CoreRun& run) {
  for (const char* window : {"live-monitor", "program-monitor"}) {
    const fs::path log = run.runtimeDirectory() / "logs" / (std::string(window) + ".stdout.log");
    ASSERT_TRUE(eventually([&] { return readFile(log).find(": video seq=") != std::string::npos; }, 30000))
        << window << ": " << readFile(log) << run.diagnostics();
  }
}

std::vector<int> childPids(const CoreRun& run) {
  std::vector<int> pids;
  for (const std::string& id : kChildren) {
    pids.push_back(run.childPid(id));
  }
  return pids;
}

// Waits until the Program Thru router has taken the hello of the plan's Program Thru window
// (pt-monitor): from then on the window gets the route's barrier and its end of stream.
void waitUntilProgramThruWindowJoined(const CoreRun& run) {
  const fs::path log = run.runtimeDirectory() / "logs" / "program-thru-router.stdout.log";
  ASSERT_TRUE(eventually(
      [&] { return readFile(log).find(" connected role=pt-monitor") != std::string::npos; }, 30000))
      << readFile(log) << run.diagnostics();
}

// Adds a Program Thru on shared textures with a consumer of its own, and an ultra-low-latency
// consumer of live (which needs that Program Thru), each with a hidden window. The Program Thru
// window runs in its shared mode: with no Input Adapter its presenter never gets a producer, and
// its route carries "no_input" until the end of stream at the stop, which it ends on with exit
// code 0.
void addProgramThruAndUltraLowLatency(Json& config, bool ultraLowLatencyRequired) {
  config["programThru"] = Json::parse(R"({
    "id": "program-thru", "inputAdapterId": "talovin2-input", "videoTransport": "d3d11_shared_texture",
    "video": {"preserveInputFormat": true, "pixelFormat": "NV12", "maximumWidth": 3840,
              "maximumHeight": 2160, "maximumFrameRateNumerator": 60,
              "maximumFrameRateDenominator": 1, "scanMode": "progressive"},
    "queue": {"capacityBytes": 33554432, "overflowPolicy": "reject_newest"}})");
  for (const char* window : {"pt-window", "ull-window"}) {
    config["outputAdapters"].push_back(
        {{"id", window}, {"type", "output-window"}, {"settings", {{"visible", false}}}});
  }
  config["consumers"].push_back({{"id", "pt-monitor"}, {"programThruId", "program-thru"},
                                 {"outputAdapterId", "pt-window"}, {"required", true}});
  config["consumers"].push_back({{"id", "ull-monitor"}, {"profileId", "live"},
                                 {"mode", "ultra-low-latency"}, {"outputAdapterId", "ull-window"},
                                 {"required", ultraLowLatencyRequired}});
}

TEST(CoreRun, StartsSupervisesAndStopsCleanly) {
  CoreRun run;
  run.start();
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  // The line can be read while the Core still runs: it is flushed at once.
  const std::string id = run.instanceId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(run.out(), "kestova-core: running instance=" + id + " inputEndpoint=kestova-input-" +
                           id.substr(0, 8) + "\n");
  EXPECT_FALSE(run.core().exitCode().has_value());

  // `status` shows the run with both consumers on black and silence.
  const auto connected = [](const Json& state) {
    for (const char* consumer : {"live-monitor", "program-monitor"}) {
      const Json* entry = consumerEntry(state, consumer);
      if (entry == nullptr || (*entry)["connectionState"] != "connected" ||
          (*entry)["signalState"] != "black_silence" || (*entry)["state"] != "active") {
        return false;
      }
    }
    return state["core"]["state"] == "running";
  };
  ASSERT_TRUE(eventually(
      [&] {
        return connected(Json::parse(coreCommand(
            run, {"status", "--runtime-directory", run.runtimeDirectory().string()}, 0)));
      },
      30000, 100));
  const Json running = run.state();
  EXPECT_EQ(running["core"]["runtimeOwner"], "exclusive_lock");
  EXPECT_EQ(running["inputAdapters"][0]["endpoint"], "kestova-input-" + id.substr(0, 8));
  EXPECT_EQ(running["inputAdapters"][0]["stream"]["state"], "no_input");
  EXPECT_EQ(running["shutdown"], nullptr);
  EXPECT_EQ(running["failure"], nullptr);
  EXPECT_TRUE(fs::exists(run.runtimeDirectory() / "owner.json"));
  waitUntilWindowsPlay(run);

  EXPECT_EQ(coreCommand(run, {"stop", "--runtime-directory", run.runtimeDirectory().string()}, 0),
            "stop requested\n");
  ASSERT_EQ(run.waitExit(), 0) << run.err();
  EXPECT_EQ(run.out(), "kestova-core: running instance=" + id + " inputEndpoint=kestova-input-" +
                           id.substr(0, 8) + "\nkestova-core: stopped instance=" + id + "\n");
  EXPECT_EQ(run.err(), "");

  // The events in order; the children's order among themselves is theirs.
  const auto events = run.events();
  const auto types = eventTypes(events);
  const std::vector<std::string> expected = {
      "core_starting",  "process_started", "process_started", "process_started",
      "process_started", "process_started", "core_running",    "shutdown_requested",
      "process_exited", "process_exited",  "process_exited",  "process_exited",
      "process_exited", "core_terminal"};
  EXPECT_EQ(types, expected);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["eventSequence"], i + 1);
    EXPECT_EQ(events[i]["core.instanceId"], id);
  }
  std::set<std::string> exited;
  for (const Json& event : eventsOfType(events, "process_exited")) {
    EXPECT_EQ(event["reason"], "operator_stop");
    EXPECT_EQ(event["detail"], "exitCode=0");
    exited.insert(event["componentId"].get<std::string>());
  }
  EXPECT_EQ(exited, std::set<std::string>(kChildren.begin(), kChildren.end()));
  EXPECT_EQ(events.back()["reason"], "clean_shutdown");

  const Json final = run.state();
  EXPECT_EQ(final["core"]["state"], "stopped");
  EXPECT_EQ(final["core"]["runtimeOwner"], "release_after_publish");
  EXPECT_EQ(final["shutdown"]["result"], "clean");
  EXPECT_EQ(final["shutdown"]["forcedProcessIds"], Json::array());
  for (const std::string& child : kChildren) {
    EXPECT_EQ((*processEntry(final, child))["state"], "stopped") << child;
    EXPECT_TRUE(fs::exists(run.runtimeDirectory() / "logs" / (child + ".stdout.log"))) << child;
    EXPECT_TRUE(fs::exists(run.runtimeDirectory() / "logs" / (child + ".stderr.log"))) << child;
  }
  EXPECT_EQ((*consumerEntry(final, "program-monitor"))["state"], "stopped");
  // The runtime stopped through its stop file, and each window read its route to the end.
  const std::string runtimeLog = readFile(run.runtimeDirectory() / "logs" / "canonical-runtime.stdout.log");
  EXPECT_NE(runtimeLog.find("core: stopped reason=stop_file\n"), std::string::npos) << runtimeLog;
  for (const char* window : {"live-monitor", "program-monitor"}) {
    expectWindowEndedAtEof(run, window);
  }
  for (const char* gone : {"owner.json", "stop.request", "media-runtime.stop", "media-runtime.telemetry.json"}) {
    EXPECT_FALSE(fs::exists(run.runtimeDirectory() / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(run.runtimeDirectory() / "core.lock"));
  EXPECT_TRUE(fs::exists(run.runtimeDirectory() / "state-pointer.json"));
}

TEST(CoreRun, PublishedInputPlaysInTheWindowsAndTheRunStopsClean) {
  // The program window plays sound; what it plays reaches the null sink of the sound server.
  kestova::testing::MonitorRecording recording(kestova::testing::sharedPulseAudio());
  ASSERT_TRUE(recording.running()) << recording.error();
  CoreRun run;
  run.start();
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  const auto signalStates = [](const std::string& wanted) {
    return [wanted](const Json& state) {
      for (const char* consumer : {"live-monitor", "program-monitor"}) {
        const Json* entry = consumerEntry(state, consumer);
        if (entry == nullptr || (*entry)["signalState"] != wanted) {
          return false;
        }
      }
      return true;
    };
  };
  ASSERT_TRUE(run.waitForState(signalStates("black_silence"))) << run.diagnostics();
  // Each window plays black already, so the first generation has pictures of its own in every
  // window before the input replaces it.
  waitUntilWindowsPlay(run);

  // The moving test picture with its saw tone until the tone is heard on the sound server, then
  // eof (Ctrl+C): the input generation ends and the routes go back to black and silence, a second
  // generation change for each window. The window and the sound server play in their own time,
  // which a loaded machine stretches, and the silence that follows the input replaces what of the
  // tone is still on its way then: the input lasts until the tone has been played.
  fs::create_directories(run.scratch("publisher"));
  kestova::testing::ChildProcess publisher(
      "kestova-test-publisher", {"--endpoint", "kestova-input-" + run.instanceId().substr(0, 8)},
      run.scratch("publisher"), "publisher");
  ASSERT_TRUE(publisher.started());
  EXPECT_TRUE(run.waitForState(signalStates("active"))) << run.diagnostics();
  EXPECT_TRUE(eventually(
      [&] { return kestova::testing::peakAmplitude(recording.samples()) > 10000; }, 60000, 50));
  ASSERT_TRUE(publisher.signal(kp::Process::Signal::interrupt));
  EXPECT_EQ(publisher.waitForExit(60000), 0) << publisher.standardError();
  EXPECT_TRUE(run.waitForState(signalStates("black_silence"))) << run.diagnostics();
  run.requestStop();
  ASSERT_EQ(run.waitExit(), 0) << run.diagnostics();
  EXPECT_EQ(run.state()["shutdown"]["result"], "clean");
  EXPECT_EQ(run.events().back()["reason"], "clean_shutdown");

  for (const char* window : {"live-monitor", "program-monitor"}) {
    expectWindowEndedAtEof(run, window);
    SCOPED_TRACE(window);
    const Json summary = run.windowSummary(window);
    if (!summary.is_object()) {
      continue;
    }
    // Black and silence, then the input, then black and silence again; black is really black.
    std::vector<std::string> states;
    for (const Json& segment : summary["signalSegments"]) {
      states.push_back(segment["state"]);
      EXPECT_GT(segment["videoFrames"].get<std::uint64_t>(), 0u) << segment.dump();
      if (segment["state"] == "black_silence") {
        EXPECT_EQ(segment["blackContentMismatchFrames"], 0) << segment.dump();
        EXPECT_EQ(segment["silenceContentMismatchBlocks"], 0) << segment.dump();
      } else {
        EXPECT_EQ(segment["observedNonBlackVideo"], true) << segment.dump();
        EXPECT_EQ(segment["observedNonSilentAudio"], true) << segment.dump();
      }
    }
    EXPECT_EQ(states, std::vector<std::string>({"black_silence", "active", "black_silence"}));
    // Each generation reached the screen, and each change flushed the pipelines.
    EXPECT_GE(summary["generationFirstPresents"].size(), 3u) << summary["generationFirstPresents"].dump();
    EXPECT_GE(summary["generationFlushCount"].get<std::uint64_t>(), 2u);
    EXPECT_GT(summary["videoSinkPresentFrames"].get<std::uint64_t>(), 0u);
    EXPECT_GT(summary["audioSinkInputBuffers"].get<std::uint64_t>(), 0u);
  }
  // The tone (peak near 31200) reached the sound server; the live window plays none.
  recording.stop();
  const auto samples = recording.samples();
  const Json program = run.windowSummary("program-monitor");
  std::string audioFigures;
  if (program.is_object()) {
    for (const char* key : {"audioSinkInputBuffers", "discardedStaleGenerationAudioSinkBuffers",
                            "staleGenerationAudioSinkBuffers", "averageAudioSinkInputFps",
                            "firstThreeSecondAudioSinkProgress", "signalSegments"}) {
      audioFigures += std::string(key) + "=" + program[key].dump() + "\n";
    }
  }
  EXPECT_GT(kestova::testing::peakAmplitude(samples), 10000)
      << samples.size() << " samples recorded; program-monitor:\n" << audioFigures;
}

TEST(CoreRun, StopSignalsEndTheRunAndDuringStartUpCountAsTimeout) {
  for (const auto signal : {kp::Process::Signal::interrupt, kp::Process::Signal::terminate}) {
    CoreRun run;
    run.start();
    ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
    ASSERT_TRUE(run.core().sendSignal(signal));
    EXPECT_EQ(run.waitExit(), 0) << static_cast<int>(signal);
    EXPECT_EQ(run.events().back()["reason"], "clean_shutdown");
  }

  // A runtime that never becomes ready keeps the Core starting; a signal then ends the start-up
  // as a timeout. The runtime ignores the stop, so it is terminated at the deadline, and so are
  // the routers that wait for its stream (a window may end by itself once its router is gone).
  CoreRun run;
  run.config()["core"]["shutdownDeadlineMilliseconds"] = 1000;
  run.programs().useChildFixture("kestova-canonical-runtime");
  run.setEnvironment("KESTOVA_CHILD_FIXTURE", "canonical-runtime=hang");
  run.start();
  ASSERT_TRUE(run.waitForState([](const Json& state) {
    return state["managedProcesses"].size() == 5 && state["stateRevision"].get<int>() >= 3;
  }));
  ASSERT_TRUE(run.core().sendSignal(kp::Process::Signal::interrupt));
  EXPECT_EQ(run.waitExit(), 4);
  EXPECT_EQ(run.out(), "");
  const Json final = run.state();
  EXPECT_EQ(final["core"]["state"], "failed");
  EXPECT_EQ(final["failure"]["reason"], "startup_timeout");
  EXPECT_EQ(final["shutdown"]["result"], "forced");
  const Json& runtime = *processEntry(final, "canonical-runtime");
  EXPECT_EQ(runtime["exitCode"], 125);
  EXPECT_EQ(runtime["forced"], true);
  const Json& forced = final["shutdown"]["forcedProcessIds"];
  EXPECT_NE(std::find(forced.begin(), forced.end(), runtime["hostProcessId"]), forced.end());
  for (const char* router : {"live-router", "high-quality-router"}) {
    EXPECT_EQ((*processEntry(final, router))["exitCode"], 125) << router;
  }
  for (const Json& entry : final["managedProcesses"]) {
    EXPECT_FALSE(kp::processIsAlive(entry["hostProcessId"].get<int>())) << entry.dump();
  }
}

TEST(CoreRun, StartedWithChildExitsIgnored) {
  // Whoever starts the Core may leave SIGCHLD ignored, which makes the system reap the children
  // itself: their exits would go unseen and every child would be forced at the deadline. The Core
  // takes the default back, so the run still ends cleanly.
  CoreRun run;
  run.start({}, "core", {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" \"$@\""});
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  run.requestStop();
  EXPECT_EQ(run.waitExit(), 0) << run.diagnostics();
  const auto events = run.events();
  EXPECT_TRUE(eventsOfType(events, "process_forced_termination").empty());
  EXPECT_EQ(eventsOfType(events, "process_exited").size(), kChildren.size());
  EXPECT_EQ(events.back()["reason"], "clean_shutdown");
}

TEST(CoreRun, StartedThroughPathByALinkItFindsItsChildren) {
  // A shell that finds the Core on PATH gives it no folder in argv[0], and the PATH entry holds
  // only a symbolic link: the children lie beside the real program, not in the current folder
  // nor beside the link.
  CoreRun run;
  fs::create_directories(run.scratch("path-bin"));
  fs::create_symlink(run.programs().core(), run.scratch("path-bin") / "kestova-core");
  run.start({}, "core",
            {"/bin/bash", "-c",
             "cd / && PATH=\"" + run.scratch("path-bin").string() + ":$PATH\" exec kestova-core \"$@\""});
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  run.requestStop();
  EXPECT_EQ(run.waitExit(), 0) << run.diagnostics();
}

TEST(CoreRun, StartUpFailures) {
  struct Row {
    const char* name;
    std::function<void(CoreRun&)> prepare;
    int code;
    std::string reason;
    std::function<std::string(CoreRun&)> detail;
  };
  const Row rows[] = {
      {"runtime never ready, damaged telemetry",
       [](CoreRun& run) {
         run.config()["core"]["startupDeadlineMilliseconds"] = 1500;
         run.programs().useChildFixture("kestova-canonical-runtime");
         run.setEnvironment("KESTOVA_CHILD_FIXTURE", "canonical-runtime=garbage-telemetry");
       },
       4, "startup_timeout",
       [](CoreRun&) { return std::string("managed media runtime did not become ready before the deadline"); }},
      {"router missing",
       [](CoreRun& run) { run.programs().remove("kestova-router"); }, 3,
       "adapter_initialization_failed",
       [](CoreRun& run) { return "managed executable is missing: " + (run.programs() / "kestova-router").string(); }},
      {"required window cannot be executed",
       [](CoreRun& run) { run.programs().makeUnexecutable("kestova-output-window"); },
       3, "adapter_initialization_failed",
       [](CoreRun&) { return std::string("live-monitor: CreateProcess failed with 5"); }},
      {"log file cannot be created",
       [](CoreRun& run) {
         fs::create_directories(run.runtimeDirectory() / "logs" / "live-router.stdout.log" / "x");
         // Nothing has started, so the shutdown has nothing to wait for: the Core ends long before
         // this deadline (the wait for its exit below is shorter than it).
         run.config()["core"]["shutdownDeadlineMilliseconds"] = 120000;
       },
       3, "adapter_initialization_failed",
       [](CoreRun&) { return std::string("live-router: cannot create child log files"); }},
      {"required router exits during start-up",
       [](CoreRun& run) {
         run.programs().useChildFixture("kestova-router");
         run.setEnvironment("KESTOVA_CHILD_FIXTURE", "high-quality-router=exit:3");
       },
       3, "process_unexpected_exit",
       [](CoreRun&) { return std::string("high-quality-router exited during startup"); }},
      {"no GStreamer runtime",
       [](CoreRun& run) {
         fs::create_directories(run.scratch("empty-root"));
         run.setEnvironment("KESTOVA_GSTREAMER_ROOT", run.scratch("empty-root").string());
       },
       3, "adapter_initialization_failed",
       [](CoreRun& run) {
         return "GStreamer runtime was not found at " +
                (run.scratch("empty-root") / "lib" / KESTOVA_LIBRARY_ARCHITECTURE / "libgstreamer-1.0.so.0").string();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoreRun run;
    // program-monitor is required; make live-monitor required too, so that a window that cannot
    // start fails the plan at the first window.
    run.config()["consumers"][0]["required"] = true;
    // Routers started before a failure never see a stream, let alone its end: they are forced.
    run.config()["core"]["shutdownDeadlineMilliseconds"] = 1500;
    row.prepare(run);
    run.start();
    EXPECT_EQ(run.waitExit(), row.code) << run.err();
    EXPECT_EQ(run.out(), "");
    const Json final = run.state();
    EXPECT_EQ(final["core"]["state"], "failed");
    EXPECT_EQ(final["failure"]["reason"], row.reason);
    EXPECT_EQ(final["failure"]["detail"], row.detail(run));
    const auto events = run.events();
    const auto failed = eventsOfType(events, "startup_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["reason"], row.reason);
    EXPECT_EQ(failed[0]["detail"], row.detail(run));
    EXPECT_EQ(eventsOfType(events, "shutdown_requested").size(), 1u);
    EXPECT_EQ(events.back()["eventType"], "core_terminal");
    EXPECT_EQ(events.back()["reason"], row.reason);
    EXPECT_FALSE(fs::exists(run.runtimeDirectory() / "owner.json"));
    // After a failed start nothing is running, and the document says so: a child whose start
    // failed or was never tried shows as failed with 127.
    for (const Json& entry : final["managedProcesses"]) {
      EXPECT_FALSE(kp::processIsAlive(entry["hostProcessId"].get<int>())) << entry.dump();
      EXPECT_NE(entry["state"], "running") << entry.dump();
      if (entry["hostProcessId"] == 0) {
        EXPECT_EQ(entry["exitCode"], 127) << entry.dump();
      }
    }
  }
}

TEST(CoreRun, OptionalWindowsThatCannotStartLeaveTheRestRunning) {
  CoreRun run;
  run.config()["consumers"][1]["required"] = false;
  run.programs().makeUnexecutable("kestova-output-window");
  run.start();
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  const auto failures = eventsOfType(run.events(), "process_start_failed");
  ASSERT_EQ(failures.size(), 2u);
  for (const Json& event : failures) {
    EXPECT_EQ(event["reason"], "optional_consumer_unavailable");
    EXPECT_EQ(event["detail"], "CreateProcess failed with 5");
  }
  const Json state = run.state();
  for (const char* id : {"live-monitor", "program-monitor"}) {
    EXPECT_EQ((*processEntry(state, id))["exitCode"], 127) << id;
    EXPECT_EQ((*processEntry(state, id))["state"], "failed") << id;
    EXPECT_EQ((*consumerEntry(state, id))["state"], "failed") << id;
  }
  run.requestStop();
  EXPECT_EQ(run.waitExit(), 0) << run.err();
  EXPECT_TRUE(eventsOfType(run.events(), "process_exited").size() == 3u);
}

TEST(CoreRun, ChildExitsWhileRunning) {
  struct Row {
    const char* name;
    std::string child;
    bool byFixture;  // the fixture ends the runtime and exits 0 itself
    bool failsRun;
    std::string eventReason;
  };
  const Row rows[] = {
      {"runtime ends with 0", "canonical-runtime", true, true, "process_stopped"},
      {"live router killed", "live-router", false, true, "process_unexpected_exit"},
      {"required window killed", "program-monitor", false, false, "consumer_disconnected"},
      {"optional window killed", "live-monitor", false, false, "consumer_disconnected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoreRun run;
    if (row.failsRun) {
      // Routers whose runtime is gone never see the end of their stream; they are forced, so a
      // short deadline keeps the row short. The rows that stop cleanly keep the generous one.
      run.config()["core"]["shutdownDeadlineMilliseconds"] = 2000;
    }
    if (row.byFixture) {
      run.programs().useChildFixture("kestova-canonical-runtime");
      run.setEnvironment("KESTOVA_CHILD_FIXTURE", "canonical-runtime=exit-on-file:0");
    }
    run.start();
    ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
    const int pid = run.childPid(row.child);
    if (row.byFixture) {
      writeFile(run.runtimeDirectory() / "logs" / "canonical-runtime.exit", "");
    } else {
      ASSERT_TRUE(kp::signalProcess(pid, kp::Process::Signal::kill));
    }
    const std::string id = run.instanceId();
    if (row.failsRun) {
      EXPECT_EQ(run.waitExit(), 5) << run.err();
      EXPECT_NE(run.out().find("kestova-core: failed instance=" + id + "\n"), std::string::npos);
      const Json final = run.state();
      EXPECT_EQ(final["failure"]["reason"], "process_unexpected_exit");
      EXPECT_EQ(final["failure"]["detail"], row.child + " exited while Core was running");
      const auto failed = eventsOfType(run.events(), "runtime_failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]["detail"], row.child + " exited while Core was running");
      EXPECT_EQ(run.events().back()["reason"], "process_unexpected_exit");
      EXPECT_EQ(final["core"]["state"], "failed");
    } else {
      // A window's exit shows in the document and the events; the run goes on.
      ASSERT_TRUE(run.waitForState([&](const Json& state) {
        const Json* consumer = consumerEntry(state, row.child);
        return consumer != nullptr && (*consumer)["state"] == "failed";
      }));
      const Json state = run.state();
      const Json& consumer = *consumerEntry(state, row.child);
      EXPECT_EQ(consumer["signalState"], "failed");
      EXPECT_EQ(consumer["failure"],
                Json({{"reason", "consumer_disconnected"},
                      {"detail", "managed Consumer process exited unexpectedly"},
                      {"exitCode", 137}}));
      EXPECT_EQ(state["core"]["state"], "running");
      kp::sleepForMs(300);  // several passes of the run loop
      EXPECT_FALSE(run.core().exitCode().has_value());
      run.requestStop();
      EXPECT_EQ(run.waitExit(), 0) << run.err();
      EXPECT_EQ((*consumerEntry(run.state(), row.child))["state"], "failed");
    }
    bool seen = false;
    for (const Json& event : eventsOfType(run.events(), "process_exited")) {
      if (event["componentId"] == row.child && event["reason"] == row.eventReason) {
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << row.eventReason;
    EXPECT_FALSE(anyAlive(childPids(run)));
  }
}

TEST(CoreRun, ProgramThruAndUltraLowLatencyRoutersMayEndWhileRunning) {
  // Their exits are reported, but unlike the live and high-quality routers they do not end the
  // run, even when a required consumer reads them.
  CoreRun run;
  addProgramThruAndUltraLowLatency(run.config(), true);
  run.start();
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  // The Program Thru window reads its route before the router goes.
  ASSERT_NO_FATAL_FAILURE(waitUntilProgramThruWindowJoined(run));
  const std::vector<std::string> routers = {"program-thru-router", "live-ultra-low-latency-router"};
  for (const std::string& router : routers) {
    ASSERT_TRUE(kp::signalProcess(run.childPid(router), kp::Process::Signal::kill)) << router;
  }
  ASSERT_TRUE(run.waitForState([&](const Json& state) {
    for (const std::string& router : routers) {
      const Json* entry = processEntry(state, router);
      if (entry == nullptr || (*entry)["exitCode"] != 137) {
        return false;
      }
    }
    return true;
  })) << run.diagnostics();
  // The required Program Thru window loses its route and ends; that does not end the run either.
  ASSERT_TRUE(run.waitForState([](const Json& state) {
    return (*consumerEntry(state, "pt-monitor"))["state"] == "failed";
  })) << run.diagnostics();
  EXPECT_EQ(run.windowSummary("pt-monitor")["exitReason"], "disconnected");
  kp::sleepForMs(300);  // several passes of the run loop
  EXPECT_FALSE(run.core().exitCode().has_value());
  EXPECT_EQ(run.state()["core"]["state"], "running");
  const auto events = run.events();
  EXPECT_TRUE(eventsOfType(events, "runtime_failed").empty());
  for (const std::string& router : routers) {
    bool seen = false;
    for (const Json& event : eventsOfType(events, "process_exited")) {
      seen = seen || (event["componentId"] == router && event["reason"] == "process_unexpected_exit" &&
                      event["detail"] == "exitCode=137");
    }
    EXPECT_TRUE(seen) << router;
  }

  ASSERT_NO_FATAL_FAILURE(waitUntilWindowsPlay(run));
  run.requestStop();
  EXPECT_EQ(run.waitExit(), 0) << run.diagnostics();
  EXPECT_EQ(run.state()["core"]["state"], "stopped");
}

TEST(CoreRun, RouterThatExitsDuringStartUp) {
  // During the start every required router counts, the Program Thru one included; an
  // ultra-low-latency router counts only when one of its consumers is required.
  struct Row {
    const char* name;
    std::string router;
    bool ultraLowLatencyRequired;
    bool startFails;
  };
  const Row rows[] = {
      {"Program Thru router", "program-thru-router", false, true},
      {"ultra-low-latency router of a required consumer", "live-ultra-low-latency-router", true, true},
      {"ultra-low-latency router of optional consumers", "live-ultra-low-latency-router", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoreRun run;
    if (row.startFails) {
      // Routers started before a failure never see a stream, let alone its end: they are forced,
      // so a short deadline keeps the row short. A run that stops cleanly keeps the generous one.
      run.config()["core"]["shutdownDeadlineMilliseconds"] = 1500;
    }
    addProgramThruAndUltraLowLatency(run.config(), row.ultraLowLatencyRequired);
    run.programs().useChildFixture("kestova-router");
    run.setEnvironment("KESTOVA_CHILD_FIXTURE", row.router + "=exit:3");
    run.start();
    if (row.startFails) {
      EXPECT_EQ(run.waitExit(), 3) << run.diagnostics();
      EXPECT_EQ(run.out(), "");
      const Json final = run.state();
      EXPECT_EQ(final["failure"]["reason"], "process_unexpected_exit");
      EXPECT_EQ(final["failure"]["detail"], row.router + " exited during startup");
      continue;
    }
    ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
    // The exit may be seen only after the Core went on to run; it shows at a later publication.
    EXPECT_TRUE(run.waitForState([&](const Json& state) {
      const Json* entry = processEntry(state, row.router);
      return entry != nullptr && (*entry)["exitCode"] == 3;
    })) << run.diagnostics();
    // Its window finds no router and gives up after its connect attempts; the run goes on.
    ASSERT_TRUE(run.waitForState([](const Json& state) {
      return (*consumerEntry(state, "ull-monitor"))["state"] == "failed";
    })) << run.diagnostics();
    EXPECT_EQ(run.state()["core"]["state"], "running");
    // Every window reads its route before the stop, so the stop's end of stream reaches each.
    ASSERT_NO_FATAL_FAILURE(waitUntilProgramThruWindowJoined(run));
    ASSERT_NO_FATAL_FAILURE(waitUntilWindowsPlay(run));
    run.requestStop();
    EXPECT_EQ(run.waitExit(), 0) << run.diagnostics();
    expectProgramThruWindowEndedWithoutInput(run, "pt-monitor");
  }
}

TEST(CoreRun, StopRequestDuringStartUpIsSeenOnceRunning) {
  // The runtime starts late, so the request lies there while the Core waits for it: the Core
  // still becomes ready first and then stops in its first pass.
  CoreRun run;
  run.programs().useChildFixture("kestova-canonical-runtime");
  run.setEnvironment("KESTOVA_CHILD_FIXTURE", "canonical-runtime=delay:1500");
  run.start();
  ASSERT_TRUE(run.waitForState([](const Json& state) { return state["managedProcesses"].size() == 5; }));
  run.requestStop();
  EXPECT_EQ(run.waitExit(), 0) << run.diagnostics();
  const std::string id = run.instanceId();
  EXPECT_EQ(run.out(), "kestova-core: running instance=" + id + " inputEndpoint=kestova-input-" +
                           id.substr(0, 8) + "\nkestova-core: stopped instance=" + id + "\n");
  const auto types = eventTypes(run.events());
  const auto running = std::find(types.begin(), types.end(), "core_running");
  ASSERT_NE(running, types.end());
  EXPECT_EQ(*(running + 1), "shutdown_requested");
  EXPECT_EQ(std::count(types.begin(), types.end(), "startup_failed"), 0);
}

TEST(CoreRun, RuntimeFilesThatCannotBeWrittenOrRemoved) {
  {
    // A state document that cannot be written is reported once when publishing starts to fail,
    // with its cause, not at every try, and once when it works again; the run goes on.
    CoreRun run;
    run.config()["core"]["state"]["path"] = "s/state.json";
    const fs::path folder = run.runtimeDirectory() / "s";
    const fs::path document = folder / "state.json";
    writeFile(folder, "a file where a folder belongs");
    run.start();
    ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
    // Running means several publications (the start, each start-up pass, the change to running)
    // have failed by now.
    fs::remove(folder);
    fs::create_directory(folder);
    ASSERT_TRUE(eventually([&] { return fs::exists(document); }, 20000)) << run.diagnostics();
    run.requestStop();
    EXPECT_EQ(run.waitExit(), 0) << run.diagnostics();
    const auto lines = kestova::testing::splitLines(run.err());
    ASSERT_EQ(lines.size(), 2u) << run.err();
    // The cause is named: a file in the way of a folder, not a device failure.
    EXPECT_EQ(lines[0], "kestova-core: state_publish_failed path=" + document.string() +
                            " error=267 (The directory name is invalid.)");
    const std::string recovered =
        "kestova-core: state_publish_recovered path=" + document.string() + " failedPublications=";
    ASSERT_EQ(lines[1].rfind(recovered, 0), 0u) << lines[1];
    EXPECT_GE(std::stoull(lines[1].substr(recovered.size())), 2u);
    EXPECT_EQ(run.events().back()["reason"], "clean_shutdown");
  }
  {
    // A stop request that cannot be removed at the end (a folder with content) stops the run,
    // which then ends with 6 and an incomplete shutdown.
    CoreRun run;
    run.start();
    ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
    // Put in place whole, so the Core never sees an empty folder it could remove.
    writeFile(run.scratch("stop-folder") / "x", "");
    fs::rename(run.scratch("stop-folder"), run.runtimeDirectory() / "stop.request");
    EXPECT_EQ(run.waitExit(), 6) << run.diagnostics();
    EXPECT_NE(run.out().find("kestova-core: stopped instance="), std::string::npos);
    const Json final = run.state();
    EXPECT_EQ(final["core"]["state"], "stopped");
    EXPECT_EQ(final["shutdown"]["result"], "incomplete");
    EXPECT_EQ(final["shutdown"]["forcedProcessIds"], Json::array());
    ASSERT_EQ(final["shutdown"]["cleanupFailures"].size(), 1u);
    EXPECT_EQ(final["shutdown"]["cleanupFailures"][0].get<std::string>().rfind("stop.request: ", 0), 0u);
    EXPECT_EQ(run.events().back()["reason"], "clean_shutdown");
    EXPECT_FALSE(fs::exists(run.runtimeDirectory() / "owner.json"));
  }
}

// "prlimit" from util-linux, which changes the limits of a running process; empty when missing.
std::string prlimitProgram() {
  for (const char* candidate : {"/usr/bin/prlimit", "/bin/prlimit"}) {
    if (fs::exists(candidate)) {
      return candidate;
    }
  }
  return {};
}

TEST(CoreRun, TheEventLogKeepsWholeLinesWhenAppendsFailAndReportsTheLossOnce) {
  // A file-size limit set on the running Core stands in for a disk that fills up: the next event
  // fits only in part. SIGXFSZ is ignored from the start, as on a full disk the write just fails.
  const std::string prlimit = prlimitProgram();
  if (prlimit.empty()) {
    GTEST_SKIP() << "prlimit (util-linux) is not installed";
  }
  CoreRun run;
  // One window ignores the stop, so the shutdown lasts until its deadline: time to free the disk
  // between the first lost event and the last ones.
  run.config()["core"]["shutdownDeadlineMilliseconds"] = 8000;
  run.programs().useChildFixture("kestova-output-window");
  run.setEnvironment("KESTOVA_CHILD_FIXTURE", "program-monitor=hang");
  run.start({}, "core", {"/bin/sh", "-c", "trap '' XFSZ; exec \"$0\" \"$@\""});
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  const fs::path log = run.runtimeDirectory() / "core-events.jsonl";
  const std::string before = readFile(log);
  const std::uint64_t lastBefore = run.events().back()["eventSequence"].get<std::uint64_t>();

  // Whole lines of filler up to 64 KiB (far above the state document), then a limit 100 bytes
  // above that: every event line is longer.
  std::string filled = before;
  while (filled.size() < 65536) {
    filled += "{\"filler\":\"" + std::string(100, 'f') + "\"}\n";
  }
  writeFile(log, filled);
  const std::string limit = std::to_string(filled.size() + 100);
  kp::ProcessOptions options;
  options.executable = prlimit;
  options.arguments = {"--pid", std::to_string(run.core().pid()),
                       "--fsize=" + limit + ":" + limit};
  auto setter = kp::Process::start(options, nullptr, nullptr);
  ASSERT_TRUE(setter.has_value());
  ASSERT_EQ(setter->waitForExit(10000), 0);

  run.requestStop();
  ASSERT_TRUE(eventually([&] { return run.err().find("event_write_failed") != std::string::npos; },
                         20000))
      << run.diagnostics();
  // The event that did not fit was taken back whole: the file is as it was.
  EXPECT_EQ(readFile(log), filled);
  // Room again (as when a disk is cleaned up): the file is replaced by one without the filler,
  // so an append in flight meanwhile fails on the old one and counts as lost like the others.
  writeFile(run.scratch("events.new"), before);
  fs::rename(run.scratch("events.new"), log);
  EXPECT_EQ(run.waitExit(), 6) << run.diagnostics();

  std::vector<std::string> lines;
  for (const std::string& line : kestova::testing::splitLines(run.err())) {
    if (line.find("event_write") != std::string::npos || line.find("diagnostics") != std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 2u) << run.err();
  EXPECT_EQ(lines[0].rfind("kestova-core: event_write_failed path=" + log.string() +
                               " eventSequence=" + std::to_string(lastBefore + 1) + " error=",
                           0),
            0u)
      << lines[0];
  const std::string recovered = "kestova-core: event_write_recovered path=" + log.string() +
                                " lostEvents=";
  ASSERT_EQ(lines[1].rfind(recovered, 0), 0u) << lines[1];
  const std::uint64_t lost = std::stoull(lines[1].substr(recovered.size()));
  EXPECT_GE(lost, 1u);

  // Every line is one whole event; the numbers run on, with a gap exactly as long as the loss.
  const auto events = run.events();
  std::uint64_t previous = 0;
  std::uint64_t missing = 0;
  for (const Json& event : events) {
    const auto sequence = event["eventSequence"].get<std::uint64_t>();
    ASSERT_GT(sequence, previous);
    missing += sequence - previous - 1;
    previous = sequence;
  }
  EXPECT_EQ(missing, lost);
  EXPECT_EQ(events.back()["eventType"], "core_terminal");
}

TEST(CoreRun, ChildThatIgnoresTheStopIsForced) {
  CoreRun run;
  // Only the hanging child may reach the deadline: the others must have time to stop on their own
  // on a loaded machine, or they are forced too.
  run.config()["core"]["shutdownDeadlineMilliseconds"] = 10000;
  run.programs().useChildFixture("kestova-output-window");
  run.setEnvironment("KESTOVA_CHILD_FIXTURE", "program-monitor=hang");
  run.start();
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  const int pid = run.childPid("program-monitor");
  run.requestStop();
  EXPECT_EQ(run.waitExit(), 6) << run.err();
  EXPECT_NE(run.out().find("kestova-core: stopped instance="), std::string::npos);
  EXPECT_FALSE(kp::processIsAlive(pid));
  const Json final = run.state();
  EXPECT_EQ(final["core"]["state"], "stopped");
  EXPECT_EQ(final["shutdown"]["result"], "forced");
  EXPECT_EQ(final["shutdown"]["forcedProcessIds"], Json::array({pid}));
  const Json& entry = *processEntry(final, "program-monitor");
  EXPECT_EQ(entry["forced"], true);
  EXPECT_EQ(entry["exitCode"], 125);
  const auto events = run.events();
  const auto forced = eventsOfType(events, "process_forced_termination");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0]["componentId"], "program-monitor");
  EXPECT_EQ(events.back()["reason"], "shutdown_timeout");
}

TEST(CoreRun, RuntimeDirectoryFailuresEndTheRunBeforeAnyChild) {
  struct Row {
    const char* name;
    std::function<void(CoreRun&)> prepare;
    std::string errorLine;  // the whole line, or its beginning when it ends with ": "
  };
  const Row rows[] = {
      {"directory is a file", [](CoreRun& run) { writeFile(run.runtimeDirectory(), "x"); },
       "runtime_owner_failed: cannot create runtime directory: "},
      {"lock is a folder",
       [](CoreRun& run) { fs::create_directories(run.runtimeDirectory() / "core.lock"); },
       "runtime_owner_failed: cannot acquire exclusive runtime owner lock: 336\n"},
      {"state pointer is a folder",
       [](CoreRun& run) {
         fs::create_directories(run.runtimeDirectory() / "state-pointer.json" / "x");
       },
       "runtime_owner_failed: cannot publish state path pointer\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoreRun run;
    row.prepare(run);
    run.start();
    EXPECT_EQ(run.waitExit(), 5);
    EXPECT_EQ(run.out(), "");
    const std::string err = run.err();
    if (row.errorLine.back() == '\n') {
      EXPECT_EQ(err, row.errorLine);
    } else {
      EXPECT_EQ(err.rfind(row.errorLine, 0), 0u) << err;
      EXPECT_GT(err.size(), row.errorLine.size() + 1) << "no system message: " << err;
    }
    for (const char* never : {"core-events.jsonl", "logs", "owner.json", "state.json"}) {
      EXPECT_FALSE(fs::exists(run.runtimeDirectory() / never)) << never;
    }
  }
}

TEST(CoreRun, SecondRunOnTheSameDirectoryIsRefused) {
  CoreRun first;
  first.start();
  ASSERT_TRUE(first.waitRunning()) << first.diagnostics();
  const std::string owner = readFile(first.runtimeDirectory() / "owner.json");
  const std::size_t eventCount = first.events().size();

  CoreRun second;
  second.config() = first.config();
  writeFile(second.scratch("config.json"), second.config().dump());
  kp::ProcessOptions options;
  options.executable = second.programs().core().string();
  options.arguments = {"run", "--config", second.scratch("config.json").string(),
                       "--runtime-directory", first.runtimeDirectory().string()};
  options.standardOutput = kp::ChildStdio::file(second.scratch("out").string());
  options.standardError = kp::ChildStdio::file(second.scratch("err").string());
  auto process = kp::Process::start(options, nullptr, nullptr);
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ(process->waitForExit(30000), 7);
  EXPECT_EQ(readFile(second.scratch("err")),
            "runtime_already_owned: cannot acquire exclusive runtime owner lock: 32\n");
  EXPECT_EQ(readFile(second.scratch("out")), "");
  EXPECT_EQ(readFile(first.runtimeDirectory() / "owner.json"), owner);
  const auto events = first.events();
  EXPECT_EQ(events.size(), eventCount);
  EXPECT_EQ(first.state()["core"]["state"], "running");

  first.requestStop();
  EXPECT_EQ(first.waitExit(), 0) << first.err();
}

TEST(CoreRun, KilledCoreLeavesNoChildAndTheNextRunStarts) {
  CoreRun run;
  run.start();
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  const std::string killed = run.instanceId();
  const std::vector<int> pids = childPids(run);
  for (int pid : pids) {
    ASSERT_TRUE(kp::processIsAlive(pid)) << pid;
  }
  ASSERT_TRUE(run.core().sendSignal(kp::Process::Signal::kill));
  EXPECT_EQ(run.waitExit(), 137);
  EXPECT_TRUE(eventually([&] { return !anyAlive(pids); }, 30000)) << "a child outlived the Core";

  // The next run finds the lock free and the killed run's owner record.
  run.start({}, "next");
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  EXPECT_EQ(run.state()["core"]["previousInstanceId"], killed);
  run.requestStop();
  EXPECT_EQ(run.waitExit(), 0) << run.err();
}

TEST(CoreRun, ChildrenGetTheirCommandLinesWorkingFolderAndPath) {
  CoreRun run;
  run.programs().useChildFixture("kestova-router");
  run.programs().useChildFixture("kestova-canonical-runtime");
  run.programs().useChildFixture("kestova-output-window");
  // A PATH entry that merely begins with the bin folder does not count as holding it.
  const std::string bin = (run.scratch("gstreamer") / "bin").string();
  run.setEnvironment("PATH", bin + "2:/usr/bin:/bin");
  // One child floods its log meanwhile; the Core never reads the logs, so it does not care.
  run.setEnvironment("KESTOVA_CHILD_FIXTURE",
                     "live-router=flood;high-quality-router=report;program-monitor=report;"
                     "canonical-runtime=report");
  run.start();
  ASSERT_TRUE(run.waitRunning()) << run.diagnostics();
  const std::string id8 = run.instanceId().substr(0, 8);
  const fs::path dir = run.runtimeDirectory();
  const fs::path logs = dir / "logs";

  const auto report = [&](const std::string& child) { return readFile(logs / (child + ".report")); };
  const auto expected = [&](const std::vector<std::string>& arguments) {
    std::string text = "cwd=" + logs.string() + "\nPATH=" + bin + ":" + bin + "2:/usr/bin:/bin\n";
    for (const std::string& argument : arguments) {
      text += "arg=" + argument + "\n";
    }
    return text;
  };
  // The Core runs before a window has done anything (it waits for the runtime only), so a report
  // may still be on its way; the wait is only a hang guard.
  const auto expectReport = [&](const std::string& child, const std::string& text) {
    eventually([&] { return report(child) == text; }, 30000);
    EXPECT_EQ(report(child), text) << child;
  };
  expectReport("high-quality-router",
               expected({"--ingress-name", "kestova-high-quality-ingress-" + id8, "--egress-name",
                         "kestova-high-quality-egress-" + id8, "--max-output-queue-bytes", "67108864",
                         "--send-timeout-ms", "750", "--stop-after-eof", "--diagnostics",
                         "--summary-path", (dir / "high-quality-router.summary.json").string()}));
  const std::string session = (*consumerEntry(run.state(), "program-monitor"))["consumerSessionId"];
  EXPECT_EQ(session.rfind(run.instanceId() + ":consumer:program-monitor:", 0), 0u) << session;
  expectReport("program-monitor",
               expected({"--endpoint", "kestova-high-quality-egress-" + id8, "--profile", "high-quality",
                         "--name", "program-monitor", "--consumer-session-id", session, "--diagnostics",
                         "--summary-path", (dir / "program-monitor.summary.json").string()}));
  expectReport("canonical-runtime",
               expected({"--input-endpoint", "kestova-input-" + id8, "--state-path",
                         (dir / "media-runtime.telemetry.json").string(), "--stop-file",
                         (dir / "media-runtime.stop").string(), "--live-endpoint",
                         "kestova-live-ingress-" + id8, "--high-quality-endpoint",
                         "kestova-high-quality-ingress-" + id8}));
  EXPECT_GE(fs::file_size(logs / "live-router.stdout.log"), 16u << 20);

  run.requestStop();
  EXPECT_EQ(run.waitExit(), 0) << run.err();
}

}  // namespace
