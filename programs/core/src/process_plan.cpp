/*
 * Works out which child processes a run needs, with their endpoint names and command lines.
 * buildRoutePlan decides the routes, makeEndpointNames derives names from them and the instance
 * id, and buildManagedProcessPlan turns both into one router per route, one output window per
 * consumer and a single media runtime. Route ids tie these together: the same id keys the endpoint
 * maps, prefixes the router's process id and is what consumerRouteKey must return. The remaining
 * functions classify or find entries of a finished plan. Nothing is started here.
 */
#include "process_plan.hpp"

#include <algorithm>
#include <system_error>

#include "kestova/media/transport.hpp"
#include "kestova/platform/crypto.hpp"
#include "run_state.hpp"

namespace kestova::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRouterProgram = "kestova-router";
constexpr const char* kOutputWindowProgram = "kestova-output-window";
constexpr const char* kRuntimeProgram = "kestova-canonical-runtime";
// Must stay equal to what consumerRouteKey builds for the profile "live", that is "live" plus
// "-ultra-low-latency"; otherwise those consumers would not find their egress name.
constexpr const char* kLowLatencyRoute = "live-ultra-low-latency";
constexpr const char* kSharedTexture = "d3d11_shared_texture";

bool usesSharedTextures(const CoreConfiguration& configuration) {
  return configuration.programThruConfigured &&
         configuration.programThru.videoTransport == kSharedTexture;
}

const ConsumerConfig* findConsumer(const CoreConfiguration& configuration, std::string_view id) {
  for (const auto& consumer : configuration.consumers) {
    if (consumer.id == id) {
      return &consumer;
    }
  }
  return nullptr;
}

// The names of a run in plan order: the input, each route's ingress and egress, the shared one.
std::vector<std::string> namesInPlanOrder(const CoreConfiguration& configuration,
                                          const EndpointNames& names) {
  std::vector<std::string> list = {names.canonicalInput};
  // The names must come from the same configuration, because at() throws for a route that
  // makeEndpointNames did not see.
  for (const RouteSpec& route : buildRoutePlan(configuration)) {
    list.push_back(names.ingress.at(route.id));
    list.push_back(names.egress.at(route.id));
  }
  // An empty name means the run uses no shared textures, so there is no endpoint to compare.
  if (!names.programShared.empty()) {
    list.push_back(names.programShared);
  }
  return list;
}

// The ".summary.json" ending is one that isReservedRuntimePath refuses for configured documents,
// which keeps them apart from these files.
std::string summaryPath(const RunState& run, const std::string& id) {
  return (run.paths.runtimeDirectory / (id + ".summary.json")).string();
}

}  // namespace

bool isRouteInPlan(const CoreConfiguration& configuration, std::string_view profileId) {
  if (configuration.startUnusedProfiles) {
    return true;
  }
  // Only standard consumers keep a profile's ordinary route in the plan. An ultra-low-latency
  // consumer reads a separate route, so it does not count here.
  return std::any_of(configuration.consumers.begin(), configuration.consumers.end(),
                     [&](const ConsumerConfig& c) {
                       return c.profileId == profileId && c.mode == "standard";
                     });
}

// Gives the RouteSpec id the consumer reads from, with Program Thru taking precedence over a
// profile. A standard consumer of "live" gets "live", an ultra-low-latency one
// "live-ultra-low-latency". The result is used to look up egress names and router ids, so it has
// to match buildRoutePlan.
std::string consumerRouteKey(const ConsumerConfig& consumer) {
  if (!consumer.programThruId.empty()) {
    return consumer.programThruId;
  }
  if (consumer.mode == "ultra-low-latency") {
    return consumer.profileId + "-ultra-low-latency";
  }
  return consumer.profileId;
}

// Order is profiles as configured, then the low-latency route, then Program Thru. Naming, clash
// detection and process planning each call this again instead of sharing a list, so it must depend
// on the configuration alone and give the same answer every time.
std::vector<RouteSpec> buildRoutePlan(const CoreConfiguration& configuration) {
  std::vector<RouteSpec> routes;
  for (const auto& profile : configuration.profiles) {
    if (isRouteInPlan(configuration, profile.id)) {
      routes.push_back({profile.id, profile.queue.capacityBytes, false});
    }
  }
  if (hasUltraLowLatencyConsumer(configuration)) {
    // One low-latency route serves however many consumers ask for that mode. It borrows the queue
    // capacity of the "live" profile, or uses 16777216 bytes (16 MiB) when there is no such
    // profile.
    const ProfileConfig* live = findProfile(configuration, "live");
    routes.push_back({kLowLatencyRoute, live != nullptr ? live->queue.capacityBytes : 16777216,
                      false});
  }
  if (configuration.programThruConfigured) {
    routes.push_back({configuration.programThru.id, configuration.programThru.queue.capacityBytes,
                      usesSharedTextures(configuration)});
  }
  return routes;
}

bool isUltraLowLatencyRouter(const RunState& run, const ManagedProcessSpec& spec) {
  // A consumer's id is free text and could equal a router's id, so the kind is checked before ids
  // are compared.
  if (spec.kind != "router") {
    return false;
  }
  return std::any_of(run.configuration.consumers.begin(), run.configuration.consumers.end(),
                     [&](const ConsumerConfig& c) {
                       return c.mode == "ultra-low-latency" &&
                              consumerRouteKey(c) + "-router" == spec.id;
                     });
}

// An output window follows its consumer's required flag, and one whose consumer is unknown counts
// as required. A low-latency router is required as soon as one of its consumers is: with one
// optional and one required consumer the result is true. Other routers and the media runtime are
// required whatever their consumers say.
bool isRequiredProcess(const RunState& run, const ManagedProcessSpec& spec) {
  if (spec.kind == "output-adapter") {
    const ConsumerConfig* consumer = findConsumer(run.configuration, spec.id);
    return consumer == nullptr || consumer->required;
  }
  if (isUltraLowLatencyRouter(run, spec)) {
    return std::any_of(run.configuration.consumers.begin(), run.configuration.consumers.end(),
                       [&](const ConsumerConfig& c) {
                         return c.mode == "ultra-low-latency" &&
                                consumerRouteKey(c) + "-router" == spec.id && c.required;
                       });
  }
  return true;
}

fs::path resolveManagedExecutable(const fs::path& programPath, std::string_view name) {
  // Children are looked for beside the Core's own program, not on the search path:
  // "/opt/k/bin/kestova-core" leads to "/opt/k/bin/kestova-router".
  return programPath.parent_path() / std::string(name);
}

// Each call draws a new random part, so two calls for the same consumer give different ids; keep
// the result instead of calling again.
std::string makeConsumerSessionId(std::string_view instanceId, std::string_view consumerId) {
  return std::string(instanceId) + ":consumer:" + std::string(consumerId) + ":" +
         platform::randomGuidText();
}

// The pointer refers to an element of the vector and becomes invalid when the vector grows or is
// replaced.
ManagedProcessSpec* findManagedProcess(std::vector<ManagedProcessSpec>& specs, std::string_view id) {
  for (auto& spec : specs) {
    if (spec.id == id) {
      return &spec;
    }
  }
  return nullptr;
}

const ManagedProcessSpec* findManagedProcess(const std::vector<ManagedProcessSpec>& specs,
                                             std::string_view id) {
  for (const auto& spec : specs) {
    if (spec.id == id) {
      return &spec;
    }
  }
  return nullptr;
}

EndpointNames makeEndpointNames(const CoreConfiguration& configuration,
                                std::string_view instanceId) {
  EndpointNames names;
  // The first eight characters of the instance id set apart the names of different runs. For
  // "1a2b3c4d-..." the route "live" gets "kestova-live-ingress-1a2b3c4d". A shorter id is used
  // whole.
  names.id8 = std::string(instanceId.substr(0, 8));
  names.canonicalInput = configuration.inputAdapter.endpoint + "-" + names.id8;
  for (const RouteSpec& route : buildRoutePlan(configuration)) {
    names.ingress[route.id] = "kestova-" + route.id + "-ingress-" + names.id8;
    names.egress[route.id] = "kestova-" + route.id + "-egress-" + names.id8;
  }
  if (usesSharedTextures(configuration)) {
    names.programShared = "kestova-program-shared-" + names.id8;
  }
  return names;
}

std::optional<EndpointClash> findEndpointClash(const CoreConfiguration& configuration,
                                               const EndpointNames& names) {
  // The list has entries per route, not per map key, so two routes with the same id show up as
  // equal texts although they share one map entry.
  const std::vector<std::string> list = namesInPlanOrder(configuration, names);
  // Equal texts first: drawing another instance id cannot cure them.
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[i] == list[j]) {
        return EndpointClash{list[i], list[j], true};
      }
    }
  }
  // Different texts can still map to the same port. Such a clash is returned with sameText false,
  // since names with another instance id may map elsewhere.
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (media::endpointPort(list[i]) == media::endpointPort(list[j])) {
        return EndpointClash{list[i], list[j], false};
      }
    }
  }
  return std::nullopt;
}

// On failure the reason and detail are set in the run and its process list stays as it was, though
// its endpoints have already been replaced. Only equal endpoint texts are refused here; a clash of
// ports alone does not fail the plan.
bool buildManagedProcessPlan(RunState& run, const fs::path& programPath) {
  const CoreConfiguration& configuration = run.configuration;
  run.endpoints = makeEndpointNames(configuration, run.instanceId);
  const EndpointNames& names = run.endpoints;
  if (const auto clash = findEndpointClash(configuration, names); clash && clash->sameText) {
    run.failureReason = "adapter_initialization_failed";
    run.failureDetail = "endpoint names collide: " + clash->first + ", " + clash->second;
    return false;
  }

  const fs::path router = resolveManagedExecutable(programPath, kRouterProgram);
  const fs::path window = resolveManagedExecutable(programPath, kOutputWindowProgram);
  const fs::path runtime = resolveManagedExecutable(programPath, kRuntimeProgram);
  // All three programs must exist, even when the configuration has no consumer that would need a
  // window. An error while looking at a file counts as missing.
  for (const fs::path* executable : {&router, &window, &runtime}) {
    std::error_code ec;
    if (!fs::is_regular_file(*executable, ec)) {
      run.failureReason = "adapter_initialization_failed";
      run.failureDetail = "managed executable is missing: " + executable->string();
      return false;
    }
  }

  std::vector<ManagedProcessSpec> specs;
  for (const RouteSpec& route : buildRoutePlan(configuration)) {
    ManagedProcessSpec spec;
    // Set before the arguments, because the summary path is built from it: "live-router" writes to
    // "live-router.summary.json".
    spec.id = route.id + "-router";
    spec.kind = "router";
    spec.executable = router;
    spec.arguments = {"--ingress-name",  names.ingress.at(route.id),
                      "--egress-name",   names.egress.at(route.id),
                      "--max-output-queue-bytes", std::to_string(route.capacityBytes),
                      "--send-timeout-ms", "750",
                      "--stop-after-eof", "--diagnostics",
                      "--summary-path",  summaryPath(run, spec.id)};
    // True only for the Program Thru route, and only when it uses shared textures.
    if (route.videoReferenceOnly) {
      spec.arguments.push_back("--video-reference-only");
    }
    specs.push_back(std::move(spec));
  }

  for (const ConsumerConfig& consumer : configuration.consumers) {
    ManagedProcessSpec spec;
    spec.id = consumer.id;
    spec.kind = "output-adapter";
    spec.executable = window;
    // Drawn once and kept in the spec, so the id known to the Core is the same one passed on the
    // command line below.
    spec.consumerSessionId = makeConsumerSessionId(run.instanceId, consumer.id);
    const OutputAdapterConfig* adapter = findOutputAdapter(configuration, consumer.outputAdapterId);
    // Validation guarantees the route; at() reports the impossible case as an error.
    spec.arguments = {"--endpoint", names.egress.at(consumerRouteKey(consumer)),
                      "--profile", consumer.programThruId.empty() ? consumer.profileId
                                                                  : consumer.programThruId,
                      "--name", consumer.id,
                      "--consumer-session-id", spec.consumerSessionId,
                      "--diagnostics",
                      "--summary-path", summaryPath(run, consumer.id)};
    // A consumer whose adapter is not found is treated as invisible and gets no audio or
    // direct-video option.
    if (adapter == nullptr || !adapter->visible) {
      spec.arguments.push_back("--headless-playback");
    }
    if (adapter != nullptr && !adapter->audioEnabled) {
      spec.arguments.push_back("--disable-audio-output");
    }
    if (adapter != nullptr && adapter->directVideoPath) {
      spec.arguments.push_back("--direct-video-path");
    }
    if (consumer.mode == "ultra-low-latency") {
      spec.arguments.push_back("--ultra-low-latency");
    }
    // The same shared-texture condition decides whether makeEndpointNames fills programShared, so
    // the name is not empty here.
    if (!consumer.programThruId.empty() && usesSharedTextures(configuration)) {
      spec.arguments.insert(spec.arguments.end(), {"--program-shared-endpoint",
                                                   names.programShared,
                                                   "--program-shared-required"});
    }
    specs.push_back(std::move(spec));
  }

  ManagedProcessSpec media;
  media.id = "canonical-runtime";
  media.kind = "media-runtime";
  media.executable = runtime;
  media.arguments = {"--input-endpoint", names.canonicalInput,
                     "--state-path", run.paths.mediaRuntimeTelemetry.string(),
                     "--stop-file", run.paths.mediaRuntimeStop.string()};
  // "live" and "high-quality" are fixed ids with their own options. With startUnusedProfiles
  // isRouteInPlan answers true without looking for the profile, so at() relies on a profile of
  // that id being configured.
  if (isRouteInPlan(configuration, "live")) {
    media.arguments.insert(media.arguments.end(), {"--live-endpoint", names.ingress.at("live")});
  } else {
    media.arguments.push_back("--disable-live");
  }
  if (isRouteInPlan(configuration, "high-quality")) {
    media.arguments.insert(media.arguments.end(),
                           {"--high-quality-endpoint", names.ingress.at("high-quality")});
  } else {
    media.arguments.push_back("--disable-high-quality");
  }
  if (configuration.programThruConfigured) {
    media.arguments.insert(media.arguments.end(), {"--program-thru-endpoint",
                                                   names.ingress.at(configuration.programThru.id)});
    if (usesSharedTextures(configuration)) {
      media.arguments.push_back("--program-shared-fast-path");
    }
  }
  // The condition is the same as in buildRoutePlan, which ensures that the low-latency ingress
  // name exists.
  if (hasUltraLowLatencyConsumer(configuration)) {
    media.arguments.insert(media.arguments.end(),
                           {"--low-latency-endpoint", names.ingress.at(kLowLatencyRoute)});
  }
  specs.push_back(std::move(media));

  // Assigned in one step at the end, in the order routers, consumers, media runtime, so a partly
  // built plan is not left in the run.
  run.processes = std::move(specs);
  return true;
}

}  // namespace kestova::core
