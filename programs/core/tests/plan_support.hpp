#pragma once
// A validated configuration for in-process tests of the plan and the state document, and a run
// state over a scratch folder that holds the Core's three children.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_configuration.hpp"
#include "configuration.hpp"
#include "process_plan.hpp"
#include "run_state.hpp"
#include "test_support.hpp"

namespace kestova::core::testing {

namespace fs = std::filesystem;

inline const char* const kInstance = "0f3a9c2e-5b1d-4c7a-9e21-3b8d2f6a1c0e";

inline Json baseConfiguration() { return Json::parse(kBaseConfiguration); }

inline void addProgramThru(Json& config, const char* transport) {
  config["programThru"] = Json::parse(R"({
    "id": "program-thru", "inputAdapterId": "in", "videoTransport": "cpu_raw_frame",
    "video": {"preserveInputFormat": true, "pixelFormat": "NV12", "maximumWidth": 3840,
              "maximumHeight": 2160, "maximumFrameRateNumerator": 60,
              "maximumFrameRateDenominator": 1, "scanMode": "progressive"},
    "queue": {"capacityBytes": 33554432, "overflowPolicy": "reject_newest"}})");
  config["programThru"]["videoTransport"] = transport;
  if (std::string(transport) == "cpu_raw_frame") {
    config["programThru"]["video"]["maximumWidth"] = 1920;
    config["programThru"]["video"]["maximumHeight"] = 1080;
  }
  config["consumers"].push_back(
      {{"id", "c-pt"}, {"programThruId", "program-thru"}, {"outputAdapterId", "w3"}, {"required", true}});
}

// A validated configuration; the test fails when the text is not valid.
inline CoreConfiguration validated(const Json& config) {
  auto result = validateConfigurationText(config.dump());
  EXPECT_EQ(result.errors, std::vector<std::string>{});
  return result.configuration;
}

// A run state over a scratch folder with the three programs beside a Core.
struct PlannedRun {
  ScratchDir dir;
  RunState run;
  fs::path program;
  explicit PlannedRun(const Json& config) {
    run.configuration = validated(config);
    run.instanceId = kInstance;
    run.paths = makeRuntimeDirectory(dir / "rt", run.configuration);
    program = dir / "bin" / "kestova-core";
    for (const char* name : {"kestova-core", "kestova-router", "kestova-output-window",
                             "kestova-canonical-runtime"}) {
      writeFile(dir / "bin" / name, "");
    }
  }
  bool plan() { return buildManagedProcessPlan(run, program); }
  const ManagedProcessSpec& spec(const std::string& id) {
    const ManagedProcessSpec* found = findManagedProcess(run.processes, id);
    EXPECT_NE(found, nullptr) << id;
    return *found;
  }
  std::string summary(const std::string& id) { return (dir / "rt" / (id + ".summary.json")).string(); }
};

}  // namespace kestova::core::testing
