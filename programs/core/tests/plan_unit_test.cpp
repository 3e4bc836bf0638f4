// The plan of a run: routes, endpoint names, required children and the exact argument lists.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan_support.hpp"
#include "run_command.hpp"

namespace kc = kestova::core;
namespace fs = std::filesystem;
using kc::Json;
using kc::testing::addProgramThru;
using kc::testing::baseConfiguration;
using kc::testing::kInstance;
using kc::testing::PlannedRun;
using kc::testing::validated;
using Args = std::vector<std::string>;

namespace {

// The tests check what a run would start without starting any of it. A PlannedRun validates a JSON
// configuration and puts empty files in place of the programs; plan() then fills the run's
// processes and endpoints, or its failure reason and detail. Edits to the JSON must come before
// the PlannedRun is built, because its constructor takes the validated result. This helper reduces
// a plan to its ids in order, which the tests expect as routers first, then consumers, then the
// runtime.
std::vector<std::string> ids(const std::vector<kc::ManagedProcessSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& spec : specs) {
    out.push_back(spec.id);
  }
  return out;
}

TEST(ProcessPlan, ArgumentListsOfAPlainRun) {
  Json config = baseConfiguration();
  config["outputAdapters"][1]["settings"]["visible"] = false;
  PlannedRun p(config);
  ASSERT_TRUE(p.plan()) << p.run.failureDetail;
  EXPECT_EQ(ids(p.run.processes),
            (Args{"live-router", "high-quality-router", "c-live", "c-hq", "canonical-runtime"}));
  const fs::path bin = p.dir / "bin";
  EXPECT_EQ(p.spec("live-router").executable, bin / "kestova-router");
  EXPECT_EQ(p.spec("live-router").kind, "router");
  // Argument lists are compared whole, so order counts as well as content. Endpoint names end in
  // the first eight characters of the instance id: 0f3a9c2e-5b1d-... gives
  // kestova-live-ingress-0f3a9c2e.
  EXPECT_EQ(p.spec("live-router").arguments,
            (Args{"--ingress-name", "kestova-live-ingress-0f3a9c2e", "--egress-name",
                  "kestova-live-egress-0f3a9c2e", "--max-output-queue-bytes", "16777216",
                  "--send-timeout-ms", "750", "--stop-after-eof", "--diagnostics", "--summary-path",
                  p.summary("live-router")}));
  const auto& live = p.spec("c-live");
  EXPECT_EQ(live.executable, bin / "kestova-output-window");
  EXPECT_EQ(live.kind, "output-adapter");
  EXPECT_EQ(live.arguments,
            (Args{"--endpoint", "kestova-live-egress-0f3a9c2e", "--profile", "live", "--name", "c-live",
                  "--consumer-session-id", live.consumerSessionId, "--diagnostics", "--summary-path",
                  p.summary("c-live"), "--headless-playback"}));
  // An adapter that is hidden, silent and on the direct path gives the three flags in order.
  const auto& hq = p.spec("c-hq");
  EXPECT_EQ(hq.arguments,
            (Args{"--endpoint", "kestova-high-quality-egress-0f3a9c2e", "--profile", "high-quality",
                  "--name", "c-hq", "--consumer-session-id", hq.consumerSessionId, "--diagnostics",
                  "--summary-path", p.summary("c-hq"), "--headless-playback", "--disable-audio-output",
                  "--direct-video-path"}));
  // Every consumer gets a session id of its own, fresh in every plan.
  EXPECT_EQ(live.consumerSessionId.rfind(std::string(kInstance) + ":consumer:c-live:", 0), 0u);
  // The 17 is the length of ":consumer:c-live:" and the 36 that of the random id after it. With an
  // instance id of 36 characters the total is 89.
  EXPECT_EQ(live.consumerSessionId.size(), std::string(kInstance).size() + 17 + 36);
  // Equal arguments must still give different ids, so a session id cannot be worked out again
  // later and has to be read from the spec.
  EXPECT_NE(kc::makeConsumerSessionId(kInstance, "c-live"), kc::makeConsumerSessionId(kInstance, "c-live"));
  const auto& runtime = p.spec("canonical-runtime");
  EXPECT_EQ(runtime.kind, "media-runtime");
  EXPECT_EQ(runtime.executable, bin / "kestova-canonical-runtime");
  // The telemetry and stop files named here are the ones that removeStaleTempFiles clears from the
  // runtime folder, so the names must stay the same in both places.
  EXPECT_EQ(runtime.arguments,
            (Args{"--input-endpoint", "kestova-input-0f3a9c2e", "--state-path",
                  (p.dir / "rt" / "media-runtime.telemetry.json").string(), "--stop-file",
                  (p.dir / "rt" / "media-runtime.stop").string(), "--live-endpoint",
                  "kestova-live-ingress-0f3a9c2e", "--high-quality-endpoint",
                  "kestova-high-quality-ingress-0f3a9c2e"}));
  // A fresh plan describes processes that have not run: none is marked started, and the exit code
  // holds the still-active value until there is a real one.
  for (const auto& spec : p.run.processes) {
    EXPECT_FALSE(spec.started);
    EXPECT_EQ(spec.exitCode, kc::kStillActiveExitCode);
    // The optional consumer c-hq is the one exception. Its router counts as required all the same,
    // unlike an ultra-low-latency router, whose status follows its consumers.
    EXPECT_TRUE(kc::isRequiredProcess(p.run, spec) || spec.id == "c-hq") << spec.id;
  }
  EXPECT_FALSE(kc::isRequiredProcess(p.run, hq));
}

TEST(ProcessPlan, UltraLowLatencyAndSharedTextureProgramThru) {
  // Only an ultra-low-latency consumer reads live, so live gets no route of its own.
  Json config = baseConfiguration();
  // With unused profiles on, live would keep a router of its own although its one consumer reads
  // from the ultra-low-latency route.
  config["core"]["startUnusedProfiles"] = false;
  config["consumers"][0]["mode"] = "ultra-low-latency";
  addProgramThru(config, "d3d11_shared_texture");
  PlannedRun p(config);
  ASSERT_TRUE(p.plan()) << p.run.failureDetail;
  const auto routes = kc::buildRoutePlan(p.run.configuration);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].id, "high-quality");
  EXPECT_EQ(routes[1].id, "live-ultra-low-latency");
  EXPECT_EQ(routes[1].capacityBytes, 16777216u);  // the live profile's queue
  EXPECT_FALSE(routes[1].videoReferenceOnly);
  EXPECT_EQ(routes[2].id, "program-thru");
  EXPECT_TRUE(routes[2].videoReferenceOnly);
  EXPECT_EQ(ids(p.run.processes),
            (Args{"high-quality-router", "live-ultra-low-latency-router", "program-thru-router",
                  "c-live", "c-hq", "c-pt", "canonical-runtime"}));
  EXPECT_EQ(p.spec("program-thru-router").arguments.back(), "--video-reference-only");
  // Index 5 is the value after --max-output-queue-bytes, since the ingress and egress options with
  // their values fill the first four places. The number is the queue capacity that addProgramThru
  // sets.
  EXPECT_EQ(p.spec("program-thru-router").arguments[5], "33554432");
  // The consumer reads from the ultra-low-latency egress but still reports the profile live: the
  // mode changes the route and leaves the profile as it was.
  const Args& ull = p.spec("c-live").arguments;
  EXPECT_EQ(Args(ull.begin(), ull.begin() + 4),
            (Args{"--endpoint", "kestova-live-ultra-low-latency-egress-0f3a9c2e", "--profile", "live"}));
  EXPECT_EQ(ull.back(), "--ultra-low-latency");
  const Args& pt = p.spec("c-pt").arguments;
  EXPECT_EQ(Args(pt.begin(), pt.begin() + 4),
            (Args{"--endpoint", "kestova-program-thru-egress-0f3a9c2e", "--profile", "program-thru"}));
  EXPECT_EQ(Args(pt.end() - 3, pt.end()),
            (Args{"--program-shared-endpoint", "kestova-program-shared-0f3a9c2e", "--program-shared-required"}));
  const Args& runtime = p.spec("canonical-runtime").arguments;
  // The first six arguments are the input endpoint, state path and stop file with their values,
  // which the plain run already checks. Live has no route here, so the runtime is told to disable
  // it in place of getting an endpoint.
  EXPECT_EQ(Args(runtime.begin() + 6, runtime.end()),
            (Args{"--disable-live", "--high-quality-endpoint", "kestova-high-quality-ingress-0f3a9c2e",
                  "--program-thru-endpoint", "kestova-program-thru-ingress-0f3a9c2e",
                  "--program-shared-fast-path", "--low-latency-endpoint",
                  "kestova-live-ultra-low-latency-ingress-0f3a9c2e"}));

  // The ultra-low-latency router is required exactly when one of its consumers is.
  EXPECT_TRUE(kc::isUltraLowLatencyRouter(p.run, p.spec("live-ultra-low-latency-router")));
  EXPECT_FALSE(kc::isUltraLowLatencyRouter(p.run, p.spec("program-thru-router")));
  EXPECT_TRUE(kc::isRequiredProcess(p.run, p.spec("live-ultra-low-latency-router")));
  // The configuration is changed after planning and the answer changes with it, so the requirement
  // is worked out from the configuration at each call and is not fixed in the spec.
  p.run.configuration.consumers[0].required = false;
  EXPECT_FALSE(kc::isRequiredProcess(p.run, p.spec("live-ultra-low-latency-router")));

  // Every name of the run ends with the same eight characters.
  std::vector<std::string> names = {p.run.endpoints.canonicalInput, p.run.endpoints.programShared};
  for (const auto& [route, name] : p.run.endpoints.ingress) {
    names.push_back(name);
    names.push_back(p.run.endpoints.egress.at(route));
  }
  // Three routes with an ingress and an egress name each make six, and the canonical input and the
  // shared endpoint make eight.
  EXPECT_EQ(names.size(), 8u);
  for (const std::string& name : names) {
    // The last nine characters are the hyphen and the eight from the instance id.
    EXPECT_EQ(name.substr(name.size() - 9), "-0f3a9c2e") << name;
  }
}

TEST(ProcessPlan, ProfileThatNobodyReads) {
  // Only live has a consumer and unused profiles stay off: high-quality gets neither a router nor
  // a runtime endpoint. (With unused profiles on, every profile must have a consumer.)
  Json config = baseConfiguration();
  config["core"]["startUnusedProfiles"] = false;
  // This removes the consumer c-hq, which leaves c-live as the one reader.
  config["consumers"].erase(1);
  PlannedRun p(config);
  ASSERT_TRUE(p.plan()) << p.run.failureDetail;
  EXPECT_EQ(ids(p.run.processes), (Args{"live-router", "c-live", "canonical-runtime"}));
  const Args& runtime = p.spec("canonical-runtime").arguments;
  // The runtime gets an explicit switch for the missing profile where its endpoint would otherwise
  // stand.
  EXPECT_EQ(Args(runtime.begin() + 6, runtime.end()),
            (Args{"--live-endpoint", "kestova-live-ingress-0f3a9c2e", "--disable-high-quality"}));
}

TEST(ProcessPlan, CpuProgramThruHasNoSharedOptions) {
  Json config = baseConfiguration();
  addProgramThru(config, "cpu_raw_frame");
  PlannedRun p(config);
  ASSERT_TRUE(p.plan()) << p.run.failureDetail;
  // An empty name means the run has no shared endpoint. The checks below follow that through: the
  // router's list ends at its summary path, the window gets no shared options, and the runtime's
  // list ends with the plain endpoint.
  EXPECT_EQ(p.run.endpoints.programShared, "");
  EXPECT_EQ(p.spec("program-thru-router").arguments.back(), p.summary("program-thru-router"));
  EXPECT_EQ(p.spec("c-pt").arguments.back(), "--headless-playback");
  const Args& runtime = p.spec("canonical-runtime").arguments;
  EXPECT_EQ(Args(runtime.end() - 2, runtime.end()),
            (Args{"--program-thru-endpoint", "kestova-program-thru-ingress-0f3a9c2e"}));
}

TEST(ProcessPlan, FailuresBeforeAnythingStarts) {
  {
    // The executables are checked in a fixed order; the first one missing is named.
    PlannedRun p(baseConfiguration());
    // Two programs are missing at once, so the message shows which is checked first: the output
    // window comes before the runtime.
    fs::remove(p.dir / "bin" / "kestova-output-window");
    fs::remove(p.dir / "bin" / "kestova-canonical-runtime");
    EXPECT_FALSE(p.plan());
    EXPECT_EQ(p.run.failureReason, "adapter_initialization_failed");
    EXPECT_EQ(p.run.failureDetail,
              "managed executable is missing: " + (p.dir / "bin" / "kestova-output-window").string());
    // A failed plan leaves the process list empty, so a caller that went on would find nothing to
    // start.
    EXPECT_TRUE(p.run.processes.empty());
  }
  {
    // A folder is not a program.
    PlannedRun p(baseConfiguration());
    fs::remove(p.dir / "bin" / "kestova-router");
    fs::create_directories(p.dir / "bin" / "kestova-router");
    EXPECT_FALSE(p.plan());
    EXPECT_EQ(p.run.failureDetail,
              "managed executable is missing: " + (p.dir / "bin" / "kestova-router").string());
  }
  {
    // An input endpoint named like a route's ingress gives two equal names in every run.
    Json config = baseConfiguration();
    // The configuration itself passes validation. The clash appears when the plan adds the same
    // suffix to both names, so no other instance id could avoid it.
    config["inputAdapters"][0]["settings"]["endpoint"] = "kestova-live-ingress";
    PlannedRun p(config);
    EXPECT_FALSE(p.plan());
    EXPECT_EQ(p.run.failureReason, "adapter_initialization_failed");
    EXPECT_EQ(p.run.failureDetail,
              "endpoint names collide: kestova-live-ingress-0f3a9c2e, kestova-live-ingress-0f3a9c2e");
  }
}

TEST(ProcessPlan, DrawnInstanceIdsGiveEveryNameAPortOfItsOwn) {
  Json config = baseConfiguration();
  config["core"]["startUnusedProfiles"] = false;
  config["consumers"][0]["mode"] = "ultra-low-latency";
  addProgramThru(config, "d3d11_shared_texture");
  const kc::CoreConfiguration configuration = validated(config);
  // This counts a control group. Each round also tests a plain makeInstanceId result, which shows
  // that findEndpointClash does report clashes for this configuration. Without it, the assertion
  // on the drawn ids could hold merely because nothing is ever found.
  int clashesWithoutRedraw = 0;
  // Clashes depend on random ids, so many rounds are needed for the control group to hit at least
  // one. This configuration has three routes and a shared endpoint, which gives eight names that
  // must all differ in port.
  for (int i = 0; i < 20000; ++i) {
    const std::string id = kc::drawInstanceId(configuration);
    ASSERT_EQ(id.size(), 36u);
    ASSERT_FALSE(kc::findEndpointClash(configuration, kc::makeEndpointNames(configuration, id)).has_value()) << id;
    if (kc::findEndpointClash(configuration, kc::makeEndpointNames(configuration, kc::makeInstanceId()))) {
      ++clashesWithoutRedraw;
    }
  }
  // Single draws do clash now and then; that is what the redraw is for.
  EXPECT_GT(clashesWithoutRedraw, 0);
}

TEST(ProcessPlan, ProgramFolderAndRouteKeys) {
  // The child's name takes the place of the Core's own file name, so the children are looked for
  // in the Core's folder and not on the search path.
  EXPECT_EQ(kc::resolveManagedExecutable("/opt/kestova/bin/kestova-core", "kestova-router"),
            fs::path("/opt/kestova/bin/kestova-router"));
  // One consumer is built up step by step, so each check shows which setting wins. The mode
  // extends the profile's key, and a Program Thru id overrides both, even with the profile and
  // mode still set.
  kc::ConsumerConfig consumer;
  consumer.profileId = "live";
  EXPECT_EQ(kc::consumerRouteKey(consumer), "live");
  consumer.mode = "ultra-low-latency";
  EXPECT_EQ(kc::consumerRouteKey(consumer), "live-ultra-low-latency");
  consumer.programThruId = "program-thru";
  EXPECT_EQ(kc::consumerRouteKey(consumer), "program-thru");
}

}  // namespace
