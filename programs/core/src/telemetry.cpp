#include "telemetry.hpp"

#include <algorithm>

#include "process_plan.hpp"
#include "run_state.hpp"

namespace kestova::core {

const Json* telemetryMember(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) {
    return nullptr;
  }
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::string telemetryText(const Json* object, std::string_view key, std::string_view fallback) {
  const Json* value = telemetryMember(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

bool telemetryFlag(const Json* object, std::string_view key) {
  const Json* value = telemetryMember(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::uint64_t telemetryCount(const Json* object, std::string_view key) {
  const Json* value = telemetryMember(object, key);
  if (value == nullptr) {
    return 0;
  }
  if (value->is_number_unsigned()) {
    return value->get<std::uint64_t>();
  }
  if (value->is_number_integer()) {
    const auto signedValue = value->get<std::int64_t>();
    return signedValue > 0 ? static_cast<std::uint64_t>(signedValue) : 0;
  }
  return 0;
}

bool loadTelemetry(RunState& run) {
  // The runtime replaces the file whole, and its history makes it large (up to megabytes): parse
  // it only when it is another file than the one last read. The identity is taken before the
  // read, so a replacement in between is read again next time rather than missed.
  const auto identity = platform::fileIdentity(run.paths.mediaRuntimeTelemetry);
  if (identity && identity == run.telemetryIdentity) {
    return true;
  }
  Json document;
  if (!readJsonObjectFile(run.paths.mediaRuntimeTelemetry, document)) {
    return false;
  }
  run.telemetry = std::move(document);
  run.telemetryIdentity = identity;
  return true;
}

bool outputRouteReady(const RunState& run, const Json* outputs, std::string_view profileId,
                      std::string_view outputsKey) {
  if (!isRouteInPlan(run.configuration, profileId)) {
    return true;
  }
  const Json* route = telemetryMember(outputs, outputsKey);
  return telemetryFlag(route, "connected") &&
         telemetryText(route, "state", "") == "black_silence";
}

bool isMediaRuntimeReady(const RunState& run, const Json& telemetry) {
  const Json* core = telemetryMember(&telemetry, "core");
  const Json* input = telemetryMember(&telemetry, "input");
  const Json* outputs = telemetryMember(&telemetry, "outputs");
  if (core == nullptr || input == nullptr || outputs == nullptr) {
    return false;
  }
  if (telemetryText(core, "state", "") != "running" ||
      telemetryText(input, "state", "") != "no_input") {
    return false;
  }
  if (!outputRouteReady(run, outputs, "live", "live") ||
      !outputRouteReady(run, outputs, "high-quality", "highQuality")) {
    return false;
  }
  const auto& consumers = run.configuration.consumers;
  const bool lowLatencyRequired =
      std::any_of(consumers.begin(), consumers.end(), [](const ConsumerConfig& c) {
        return c.mode == "ultra-low-latency" && c.required;
      });
  if (!lowLatencyRequired) {
    return true;
  }
  const Json* lowLatency = telemetryMember(outputs, "lowLatency");
  return telemetryFlag(lowLatency, "enabled") && telemetryFlag(lowLatency, "connected") &&
         telemetryText(lowLatency, "state", "") == "black_silence";
}

}  // namespace kestova::core
