// The Core's state document built from a synthetic run state and telemetry shaped like the
// runtime's; readiness; the GStreamer search path.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/platform/process.hpp"
#include "plan_support.hpp"
#include "state_document.hpp"
#include "supervision.hpp"
#include "telemetry.hpp"

namespace kc = kestova::core;
namespace kp = kestova::platform;
namespace fs = std::filesystem;
using kc::Json;
using kc::testing::addProgramThru;
using kc::testing::baseConfiguration;
using kc::testing::kInstance;
using kc::testing::PlannedRun;

namespace {

// The members of the runtime's telemetry that the Core reads, as a ready runtime writes them.
Json readyTelemetry() {
  // Builds one output route. A disabled route keeps the same drop and queue numbers as an enabled
  // one but has generation 0, which the document turns into a null stream generation, while
  // generation 1 becomes a name ending in g1.
  const auto route = [](bool enabled) {
    // Each inner list is a pair that starts with a string, so nlohmann builds an object from it.
    // An entry that broke this pattern would turn the whole list into an array.
    return Json{{"enabled", enabled},
                {"state", enabled ? "black_silence" : "disabled"},
                {"connected", enabled},
                {"signalState", "black_silence"},
                {"currentGeneration", enabled ? 1 : 0},
                {"dropped", {{"videoFrames", 2}, {"audioBlocks", 3}, {"disconnected", 0}, {"staleGeneration", 0}}},
                {"queue", {{"capacityBytes", 16777216}, {"currentBytes", 4096}, {"maxObservedBytes", 8192},
                           {"currentPackets", 1}, {"closed", false}, {"policy", "drop_oldest_video"}}}};
  };
  return {{"schemaVersion", 1},
          {"core", {{"state", "running"}, {"exitReason", "running"}}},
          {"input", {{"state", "no_input"}, {"connected", false}, {"currentGeneration", 0},
                     {"staleDrops", 0}, {"reason", "core_start"}}},
          {"signal", {{"state", "black_silence"}, {"outputGeneration", 1}, {"inputGeneration", 0}}},
          {"programThruSignal", {{"state", "no_input"}, {"outputGeneration", 1}, {"inputGeneration", 0}}},
          {"outputs", {{"live", route(true)}, {"highQuality", route(true)}, {"programThru", route(false)},
                       {"lowLatency", route(false)}}}};
}

// Returns a reference into the document passed in, so the caller must keep that document in a
// variable for as long as it uses the entry.
const Json& consumer(const Json& document, const std::string& id) {
  for (const Json& entry : document["consumers"]) {
    if (entry["id"] == id) {
      return entry;
    }
  }
  // Static because the function returns a reference, which must outlive the call. ADD_FAILURE
  // marks the test as failed but does not leave the function, so something still has to be
  // returned.
  static const Json none;
  ADD_FAILURE() << "no consumer " << id;
  return none;
}

// Plans the run and marks its children started (process ids only, no processes).
void markStarted(PlannedRun& p) {
  // The plan has to come first: it fills run.processes, which is still empty before it, and the
  // loop below would otherwise mark nothing.
  EXPECT_TRUE(p.plan());
  // Ids are handed out in the order of the process list, so a test can work out the id of a child
  // from its position: the fourth entry gets 4203.
  std::uint32_t pid = 4200;
  for (auto& spec : p.run.processes) {
    spec.started = true;
    spec.processId = pid++;
  }
  // Set by hand because nothing here runs the Core's own loop. A run that is left alone still
  // reads as "starting".
  p.run.coreState = "running";
}

// Uses the run without calling plan(), so there are no managed processes and no telemetry. Values
// that are not known yet must be present as null, not left out or shown as zero.
TEST(StateDocument, BeforeThePlanAndBeforeAnyTelemetry) {
  PlannedRun p(baseConfiguration());
  const Json document = kc::buildStateDocument(p.run, false);
  EXPECT_EQ(document["stateRevision"], 1);
  // Building a document changes the run: each call takes the next revision, so the second call on
  // the same run gives 2. Code that builds a document just to look at it uses up a number.
  EXPECT_EQ(kc::buildStateDocument(p.run, false)["stateRevision"], 2);
  EXPECT_EQ(document["core"]["generation"], nullptr);
  EXPECT_EQ(document["core"]["state"], "starting");
  // No lock has been acquired in this test, and the owner follows the lock held by the run.
  EXPECT_EQ(document["core"]["runtimeOwner"], "released");
  EXPECT_EQ(document["core"]["processContainment"], "windows_job_kill_on_close");
  // Comparing the whole object also pins which members exist: without telemetry there is no
  // "connected" and no "staleGenerationDrops", and the reason is "core_start".
  EXPECT_EQ(document["inputAdapters"][0]["stream"],
            Json({{"id", "program"}, {"state", "no_input"}, {"streamGeneration", nullptr}, {"reason", "core_start"}}));
  EXPECT_EQ(document["profiles"][0]["queue"]["currentBytes"], nullptr);
  EXPECT_EQ(document["profiles"][1]["state"], "starting");
  EXPECT_EQ(document["programThru"], nullptr);
  EXPECT_EQ(document["shutdown"], nullptr);
  EXPECT_EQ(document["failure"], nullptr);
  EXPECT_EQ(document["managedProcesses"], Json::array());
  // Without a child yet every consumer reads as failed, waiting, without an endpoint.
  for (const char* id : {"c-live", "c-hq"}) {
    EXPECT_EQ(consumer(document, id)["state"], "failed") << id;
    EXPECT_EQ(consumer(document, id)["signalState"], "waiting") << id;
    EXPECT_EQ(consumer(document, id)["endpoint"], nullptr) << id;
    EXPECT_EQ(consumer(document, id)["consumerSessionId"], nullptr) << id;
    // These members are absent rather than null, so the test has to ask with contains. Reading a
    // missing key of a const Json through [] is not allowed in nlohmann.
    EXPECT_FALSE(consumer(document, id).contains("hostProcessId")) << id;
    EXPECT_FALSE(consumer(document, id).contains("streamGeneration")) << id;
  }
}

TEST(StateDocument, TelemetryFillsRoutesAndConsumers) {
  Json config = baseConfiguration();
  addProgramThru(config, "cpu_raw_frame");
  PlannedRun p(config);
  markStarted(p);
  p.run.telemetry = readyTelemetry();
  // Only the input's own generation moves to 2, while inputGeneration under "signal" stays 0. The
  // adapter's stream must therefore read input-g2 and the profile's inputStreamGeneration null,
  // which shows that the two are not mixed up.
  p.run.telemetry["input"]["currentGeneration"] = 2;
  p.run.telemetry["input"]["connected"] = true;
  p.run.telemetry["input"]["state"] = "active";
  p.run.telemetry["input"]["reason"] = "first_sample";
  // The other routes keep 4096 bytes, so 777 can only have come from this route.
  p.run.telemetry["outputs"]["highQuality"]["queue"]["currentBytes"] = 777;
  const Json document = kc::buildStateDocument(p.run, false);
  const std::string id = kInstance;

  EXPECT_EQ(document["inputAdapters"][0]["stream"],
            Json({{"id", "program"}, {"state", "active"}, {"streamGeneration", id + ":input-g2"},
                  {"reason", "first_sample"}, {"connected", true}, {"staleGenerationDrops", 0}}));
  const Json& hq = document["profiles"][1];
  EXPECT_EQ(hq["id"], "high-quality");
  EXPECT_EQ(hq["state"], "black_silence");
  EXPECT_EQ(hq["inputStreamGeneration"], nullptr);  // input generation 0
  EXPECT_EQ(hq["outputGeneration"], id + ":output-g1");
  EXPECT_EQ(hq["queue"]["currentBytes"], 777);  // read from "highQuality"
  EXPECT_EQ(hq["queue"]["highWaterBytes"], 8192);
  EXPECT_EQ(hq["queue"]["droppedVideoFrames"], 2);
  EXPECT_EQ(hq["queue"]["droppedAudioBuffers"], 3);
  EXPECT_EQ(document["programThru"]["state"], "disabled");
  // Null for the cpu_raw_frame transport. The shared endpoint gets a name when Program Thru is
  // configured with d3d11_shared_texture, as the next test checks.
  EXPECT_EQ(document["programThru"]["sharedEndpoint"], nullptr);
  // Taken from programThruSignal, whose outputGeneration is 1, and not from the route, whose
  // generation is 0 while it is disabled. The consumer c-pt below follows the route and so has a
  // null stream generation in the same document.
  EXPECT_EQ(document["programThru"]["outputGeneration"], id + ":program-thru-g1");

  const Json& live = consumer(document, "c-live");
  EXPECT_EQ(live["state"], "active");
  EXPECT_EQ(live["connectionState"], "connected");
  EXPECT_EQ(live["signalState"], "black_silence");
  EXPECT_EQ(live["streamGeneration"], id + ":output-g1");
  EXPECT_EQ(live["endpoint"], "kestova-live-egress-0f3a9c2e");
  EXPECT_EQ(live["hostProcessId"], 4203);  // after three routers
  // The live route reports 4096 bytes and several drops, yet the consumer shows null and 0: the
  // queue of a route is not passed off as the queue of its consumer.
  EXPECT_EQ(live["queue"]["currentBytes"], nullptr);
  EXPECT_EQ(live["queue"]["droppedPackets"], 0);
  const Json& pt = consumer(document, "c-pt");
  EXPECT_EQ(pt["mode"], "program-thru");
  EXPECT_EQ(pt["selectedRouteType"], "program-thru");
  EXPECT_EQ(pt["connectionState"], "disconnected");
  EXPECT_EQ(pt["streamGeneration"], nullptr);
  // Differs from the 16777216 that the route's telemetry reports, so this capacity does not come
  // from the telemetry.
  EXPECT_EQ(pt["queue"]["capacityBytes"], 33554432);
}

TEST(StateDocument, UltraLowLatencyConsumerReadsTheLowLatencyRoute) {
  Json config = baseConfiguration();
  config["core"]["startUnusedProfiles"] = false;
  // The first consumer is c-live. It keeps its id and only changes the route it reads from.
  config["consumers"][0]["mode"] = "ultra-low-latency";
  addProgramThru(config, "d3d11_shared_texture");
  PlannedRun p(config);
  markStarted(p);
  p.run.telemetry = readyTelemetry();
  // The routes that are enabled have generation 1, so a document that read the live route by
  // mistake would end in g1 instead of g5. The route also starts out disconnected and has to be
  // connected by hand.
  p.run.telemetry["outputs"]["lowLatency"]["currentGeneration"] = 5;
  p.run.telemetry["outputs"]["lowLatency"]["connected"] = true;
  const Json document = kc::buildStateDocument(p.run, false);
  const Json& ull = consumer(document, "c-live");
  EXPECT_EQ(ull["streamGeneration"], std::string(kInstance) + ":live-ultra-low-latency-g5");
  EXPECT_EQ(ull["connectionState"], "connected");
  EXPECT_EQ(ull["selectedRouteId"], "live-ultra-low-latency");
  EXPECT_EQ(document["programThru"]["sharedEndpoint"], "kestova-program-shared-0f3a9c2e");
}

TEST(StateDocument, ConsumerAfterItsWindowEnded) {
  // Each row is one way for a window to end. Whether it ended during the stop counts before its
  // exit code: code 3 while running is a failure, but code 3 with whileStopping set gives
  // "stopped" and no failure entry.
  struct Row {
    const char* name;
    std::uint32_t exitCode;
    bool whileStopping;
    const char* coreState;
    bool final;
    const char* state;
    const char* signalState;
    bool failure;
  };
  const Row rows[] = {
      {"clean exit while running", 0, false, "running", false, "disconnected", "disconnected", false},
      {"failed exit while running", 3, false, "running", false, "failed", "failed", true},
      {"failed exit during the stop", 3, true, "stopping", false, "stopped", "disconnected", false},
      {"clean exit, final document", 0, true, "stopped", true, "stopped", "disconnected", false},
      {"optional window that never started", 127, false, "running", false, "failed", "failed", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlannedRun p(baseConfiguration());
    markStarted(p);
    p.run.telemetry = readyTelemetry();  // an ended window no longer takes the route's state
    p.run.coreState = row.coreState;
    // Must come after markStarted, since the entry exists only once the run is planned. The result
    // is dereferenced without a check, so the id has to be one that the plan contains.
    kc::ManagedProcessSpec& spec = *kc::findManagedProcess(p.run.processes, "c-live");
    spec.exited = true;
    spec.exitCode = row.exitCode;
    spec.exitedWhileStopping = row.whileStopping;
    const Json document = kc::buildStateDocument(p.run, row.final);
    const Json& entry = consumer(document, "c-live");
    EXPECT_EQ(entry["state"], row.state);
    EXPECT_EQ(entry["signalState"], row.signalState);
    EXPECT_EQ(entry["connectionState"], "disconnected");
    if (row.failure) {
      EXPECT_EQ(entry["failure"], Json({{"reason", "consumer_disconnected"},
                                        {"detail", "managed Consumer process exited unexpectedly"},
                                        {"exitCode", row.exitCode}}));
    } else {
      EXPECT_EQ(entry["failure"], nullptr);
    }
    // The process list judges by exit code alone. In the row with code 3 during the stop, the
    // process reads "failed" while its consumer reads "stopped", so the two states must not be
    // derived from each other.
    for (const Json& process : document["managedProcesses"]) {
      if (process["id"] == "c-live") {
        EXPECT_EQ(process["state"], row.exitCode == 0 ? "stopped" : "failed");
        EXPECT_EQ(process["exitCode"], row.exitCode);
      } else {
        // The other children never had exited set, so ending one window must leave them running
        // and without an exit code.
        EXPECT_EQ(process["state"], "running");
        EXPECT_EQ(process["exitCode"], nullptr);
      }
    }
  }
}

TEST(StateDocument, ShutdownSectionAndOwnership) {
  // The worst finding decides the result: the last row has both a forced process and a cleanup
  // failure and must read "incomplete", not "forced".
  struct Row {
    const char* name;
    std::vector<std::uint32_t> forced;
    std::vector<std::string> cleanupFailures;
    const char* result;
  };
  const Row rows[] = {
      {"clean", {}, {}, "clean"},
      {"forced", {4201}, {}, "forced"},
      {"incomplete", {4201}, {"stop.request: Access is denied."}, "incomplete"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlannedRun p(baseConfiguration());
    markStarted(p);
    // A return of 0 means the lock was taken. ASSERT ends the test otherwise, because the owner
    // checks below depend on holding it.
    ASSERT_EQ(p.run.lock.acquire(p.dir / "core.lock"), 0u);
    EXPECT_EQ(kc::buildStateDocument(p.run, false)["core"]["runtimeOwner"], "exclusive_lock");
    // The section depends on the Core's state, not on the lock: it is null while running and
    // appears with "stopping".
    EXPECT_EQ(kc::buildStateDocument(p.run, false)["shutdown"], nullptr);
    p.run.coreState = "stopping";
    p.run.forcedProcessIds = row.forced;
    p.run.cleanupFailures = row.cleanupFailures;
    const Json stopping = kc::buildStateDocument(p.run, false);
    EXPECT_EQ(stopping["shutdown"]["result"], row.result);
    // The section is published before the stop is over, so the completion time stays null until
    // the run has one.
    EXPECT_EQ(stopping["shutdown"]["completedAtUtc"], nullptr);
    p.run.coreState = "stopped";
    p.run.completedAtUtc = "2026-03-01T08:05:09.042Z";
    // The lock is still held here. The final flag changes the owner to "release_after_publish",
    // since the last document is written before the lock is let go.
    const Json final = kc::buildStateDocument(p.run, true);
    EXPECT_EQ(final["core"]["runtimeOwner"], "release_after_publish");
    EXPECT_EQ(final["shutdown"],
              Json({{"result", row.result}, {"forcedProcessIds", row.forced},
                    {"cleanupFailures", row.cleanupFailures}, {"completedAtUtc", "2026-03-01T08:05:09.042Z"}}));
  }
}

TEST(StateDocument, DamagedTelemetryReadsAsDefaults) {
  // Members of the wrong type, as a foreign or broken runtime might write them: the document is
  // still built, with the defaults, and the runtime is not ready.
  const Json damaged[] = {
      Json::parse(R"({"core": {"state": 5}, "input": ["no_input"], "outputs": {"live": {"connected": "yes", "state": 7}}})"),
      Json::parse(R"({"core": "running", "input": {"state": null, "currentGeneration": -4, "staleDrops": 1.5},
                      "signal": 3, "outputs": {"highQuality": {"queue": [], "dropped": {"videoFrames": "many"}}}})"),
      Json::parse(R"({"outputs": 5, "programThruSignal": {"outputGeneration": true}})"),
  };
  for (const Json& telemetry : damaged) {
    SCOPED_TRACE(telemetry.dump());
    Json config = baseConfiguration();
    addProgramThru(config, "cpu_raw_frame");
    PlannedRun p(config);
    markStarted(p);
    p.run.telemetry = telemetry;
    Json document;
    // The document is declared outside the macro so that the checks below can use it. ASSERT stops
    // at a throw, as those checks would otherwise run on an empty value.
    ASSERT_NO_THROW(document = kc::buildStateDocument(p.run, false));
    EXPECT_FALSE(kc::isMediaRuntimeReady(p.run, telemetry));
    // The first sample has the text "yes" for "connected". Only a real boolean counts, so it reads
    // as not connected.
    EXPECT_EQ(consumer(document, "c-live")["connectionState"], "disconnected");
    // In the last sample the generation is true, which must not be converted to the number 1. In
    // the other two the member is missing, with the same result.
    EXPECT_EQ(document["programThru"]["outputGeneration"], nullptr);
  }
  PlannedRun p(baseConfiguration());
  markStarted(p);
  p.run.telemetry = Json::parse(R"({"input": {"state": null, "currentGeneration": -4, "staleDrops": 1.5}})");
  // Copied by value, because the document it is taken from is a temporary that is gone after this
  // statement.
  const Json stream = kc::buildStateDocument(p.run, false)["inputAdapters"][0]["stream"];
  EXPECT_EQ(stream["state"], "no_input");
  EXPECT_EQ(stream["streamGeneration"], nullptr);
  // Telemetry that lacks a reason gives "unknown", unlike a run without any telemetry, which gives
  // "core_start".
  EXPECT_EQ(stream["reason"], "unknown");
  // The 1.5 is not cut down to 1: a number that is not whole counts as the wrong type and gives
  // the default 0. In the same way the generation of -4 gives null above.
  EXPECT_EQ(stream["staleGenerationDrops"], 0);
}

TEST(StateDocument, Readiness) {
  // A row first edits the configuration, then a fresh copy of the ready telemetry, so each one
  // shows what its own edits do to readiness.
  struct Row {
    const char* name;
    std::function<void(Json& config)> configure;
    std::function<void(Json& telemetry)> change;
    bool ready;
  };
  const auto ullConsumer = [](bool required) {
    // The inner lambda captures by value because it is kept in the table after the outer call has
    // returned.
    return [required](Json& config) {
      // With unused profiles off and c-live moved to another mode, nothing asks for the live route
      // any more, and readiness must not wait for it.
      config["core"]["startUnusedProfiles"] = false;
      config["consumers"][0]["mode"] = "ultra-low-latency";
      config["consumers"][0]["required"] = required;
      addProgramThru(config, "d3d11_shared_texture");
    };
  };
  const auto none = [](Json&) {};
  const Row rows[] = {
      {"ready", none, none, true},
      {"runtime still starting", none, [](Json& t) { t["core"]["state"] = "starting"; }, false},
      {"input already connected", none, [](Json& t) { t["input"]["state"] = "active"; }, false},
      {"high-quality route not connected", none, [](Json& t) { t["outputs"]["highQuality"]["connected"] = false; }, false},
      {"live route waiting", none, [](Json& t) { t["outputs"]["live"]["state"] = "waiting"; }, false},
      {"no outputs", none, [](Json& t) { t.erase("outputs"); }, false},
      {"Program Thru is no part of readiness", [](Json& c) { addProgramThru(c, "cpu_raw_frame"); }, none, true},
      {"live route not planned is not waited for", ullConsumer(false),
       [](Json& t) { t["outputs"]["live"] = {{"state", "disabled"}, {"connected", false}}; }, true},
      {"optional ultra-low-latency consumer", ullConsumer(false), none, true},
      {"required ultra-low-latency consumer, route not connected", ullConsumer(true), none, false},
      {"required ultra-low-latency consumer, route connected", ullConsumer(true),
       [](Json& t) {
         // Replaces the whole route. The ready telemetry has it disabled and disconnected, which
         // blocks readiness only when the consumer is required.
         t["outputs"]["lowLatency"] = {{"enabled", true}, {"connected", true}, {"state", "black_silence"}};
       },
       true},
  };
  for (const Row& row : rows) {
    Json config = baseConfiguration();
    row.configure(config);
    // The configuration has to be complete before this line. plan() is not called and no child is
    // marked as started: readiness is judged without them.
    PlannedRun p(config);
    Json telemetry = readyTelemetry();
    row.change(telemetry);
    EXPECT_EQ(kc::isMediaRuntimeReady(p.run, telemetry), row.ready) << row.name;
  }
}

// Sets environment variables for one test and puts the old values back afterwards.
class EnvironmentGuard {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // The old value is read before the new one is applied. An unset variable is saved as an empty
    // optional, so it can be told apart from one that is set to empty text.
    saved_.emplace_back(name, kp::environmentVariable(name));
    apply(name, value);
  }
  ~EnvironmentGuard() {
    // Goes backwards so that a name set twice ends with its oldest value. If a variable was "a"
    // and is set to "b" and then "c", the saved values are "a" and "b"; "b" is put back first and
    // "a" last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      apply(it->first, it->second);
    }
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      kp::setEnvironmentVariable(name, *value);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(GStreamerPath, FindsTheRuntimeAndPrependsItsBinFolderOnce) {
  kc::testing::ScratchDir dir;
  const fs::path root = dir / "gst";
  // The library is an empty file, so the runtime is found by the path of this file and not by
  // loading it.
  kc::testing::writeFile(root / "lib" / KESTOVA_LIBRARY_ARCHITECTURE / "libgstreamer-1.0.so.0", "");
  const std::string bin = (root / "bin").string();
  struct Row {
    const char* name;
    std::optional<std::string> path;
    std::string expected;
  };
  // Entries are compared whole: the second row holds a folder whose name merely starts with the
  // bin folder's, which a plain text search would take for a match. An entry already present stays
  // where it is, even at the end. With an empty PATH no colon may be added, since an empty entry
  // means the current folder.
  const Row rows[] = {
      {"prepended", "/usr/bin:/bin", bin + ":/usr/bin:/bin"},
      {"a longer entry is another folder", bin + "2:/bin", bin + ":" + bin + "2:/bin"},
      {"already there", "/bin:" + bin, "/bin:" + bin},
      {"empty PATH gets no empty entry", "", bin},
      {"no PATH at all", std::nullopt, bin},
  };
  for (const Row& row : rows) {
    // Declared inside the loop, so the old environment is back before the next row begins.
    EnvironmentGuard environment;
    environment.set("KESTOVA_GSTREAMER_ROOT", root.string());
    // Also saves PATH ahead of the call under test, which changes it by itself.
    environment.set("PATH", row.path);
    std::string error;
    EXPECT_TRUE(kc::prepareGStreamerPath(error)) << row.name << ": " << error;
    EXPECT_EQ(kp::environmentVariable("PATH"), row.expected) << row.name;
    EXPECT_TRUE(kc::prepareGStreamerPath(error));  // a second start changes nothing
    EXPECT_EQ(kp::environmentVariable("PATH"), row.expected) << row.name;
  }

  // The second variable counts only when the first is not set at all; set but empty is set.
  EnvironmentGuard environment;
  environment.set("TALOVIN_GSTREAMER_ROOT", root.string());
  environment.set("KESTOVA_GSTREAMER_ROOT", std::nullopt);
  std::string error;
  EXPECT_TRUE(kc::prepareGStreamerPath(error)) << error;
  // The other variable still names a valid root at this point, so the failure proves that an empty
  // value does not fall through to it. The path in the error is then relative and begins with
  // "lib".
  environment.set("KESTOVA_GSTREAMER_ROOT", "");
  EXPECT_FALSE(kc::prepareGStreamerPath(error));
  EXPECT_EQ(error, "GStreamer runtime was not found at " +
                       (fs::path("") / "lib" / KESTOVA_LIBRARY_ARCHITECTURE / "libgstreamer-1.0.so.0").string());
}

}  // namespace
