#include "telemetry.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "kestova/platform/file_io.hpp"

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

namespace {

constexpr std::size_t kNoPosition = std::string_view::npos;

std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) {
    ++i;
  }
  return i;
}

// From the opening quote at i to just after the closing one; kNoPosition when unterminated. A
// quote ends the string unless an odd number of backslashes stands right before it.
std::size_t skipString(std::string_view text, std::size_t i) {
  for (std::size_t from = i + 1; from < text.size();) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) {
      return kNoPosition;
    }
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > i + 1 && text[quote - backslashes - 1] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) {
      return quote + 1;
    }
    from = quote + 1;
  }
  return kNoPosition;
}

// From the first byte of a value to just after it; kNoPosition when it is cut short. `text` must
// be followed by a NUL byte, as the data of a std::string is.
std::size_t skipValue(std::string_view text, std::size_t i) {
  if (i >= text.size()) {
    return kNoPosition;
  }
  if (text[i] == '"') {
    return skipString(text, i);
  }
  if (text[i] == '{' || text[i] == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = skipString(text, i);
        if (i == kNoPosition) {
          return kNoPosition;
        }
      } else {
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return i + 1;
        }
        ++i;
      }
      // Numbers, literals, commas and white space make up most of a document: step over them
      // in one library call rather than byte by byte.
      i += std::strcspn(text.data() + i, "{}[]\"");
    }
    return kNoPosition;
  }
  std::size_t end = i;
  while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
         text[end] != ' ' && text[end] != '\n' && text[end] != '\r' && text[end] != '\t') {
    ++end;
  }
  return end == i ? kNoPosition : end;
}

}  // namespace

bool parseTelemetryMembers(const std::string& documentText, Json& out) {
  // Views, not copies: the members are slices of the one text.
  const std::string_view text(documentText);
  // The members that the Core reads; the history arrays, most of a long run's document, are only
  // stepped over.
  static constexpr std::string_view kWanted[] = {"core", "input", "outputs", "signal",
                                                 "programThruSignal"};
  Json document = Json::object();
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') {
    return false;
  }
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') {
    out = std::move(document);
    return skipSpace(text, i + 1) == text.size();
  }
  for (;;) {
    if (i >= text.size() || text[i] != '"') {
      return false;
    }
    const std::size_t keyEnd = skipString(text, i);
    if (keyEnd == kNoPosition) {
      return false;
    }
    const std::string_view key = text.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') {
      return false;
    }
    i = skipSpace(text, i + 1);
    const std::size_t valueEnd = skipValue(text, i);
    if (valueEnd == kNoPosition) {
      return false;
    }
    if (std::find(std::begin(kWanted), std::end(kWanted), key) != std::end(kWanted)) {
      Json value = Json::parse(text.substr(i, valueEnd - i), nullptr, /*allow_exceptions=*/false);
      if (value.is_discarded()) {
        return false;
      }
      document[std::string(key)] = std::move(value);
    }
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') {
      i = skipSpace(text, i + 1);
      continue;
    }
    if (i < text.size() && text[i] == '}') {
      if (skipSpace(text, i + 1) != text.size()) {
        return false;
      }
      out = std::move(document);
      return true;
    }
    return false;
  }
}

bool loadTelemetry(RunState& run) {
  // The runtime replaces the file whole, and its history makes it large (up to megabytes): parse
  // it only when it is another file than the one last read. The identity is taken before the
  // read, so a replacement in between is read again next time rather than missed.
  const auto identity = platform::fileIdentity(run.paths.mediaRuntimeTelemetry);
  if (identity && identity == run.telemetryIdentity) {
    return true;
  }
  std::string text;
  Json document;
  if (!platform::readWholeFile(run.paths.mediaRuntimeTelemetry, text) ||
      !parseTelemetryMembers(text, document)) {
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
