/*
 * Turns the bytes of a configuration file into a CoreConfiguration and a list of errors, and
 * answers small questions about the result. validateConfiguration reads the file and passes the
 * bytes to validateConfigurationText, which parses them, notes repeated keys and lets
 * runSchemaChecks fill the model. Problems are collected through appendValidationError instead of
 * being thrown, so one pass can report several. findProfile, findOutputAdapter and
 * routeQueueForConsumer can return a pointer or reference into the configuration they were given,
 * which must therefore outlive the result. The reserved-name checks at the end work on text alone.
 */
#include "configuration.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <utility>

#include "kestova/platform/crypto.hpp"
#include "kestova/platform/file_io.hpp"
#include "schema_validation.hpp"

namespace kestova::core {

void appendValidationError(std::vector<std::string>& errors, std::string text) {
  if (errors.size() < kMaxValidationErrors) {
    errors.push_back(std::move(text));
  }
}

std::string readWholeFile(const std::filesystem::path& path) {
  std::string bytes;
  if (!platform::readWholeFile(path, bytes)) {
    throw std::runtime_error("cannot open " + path.string());
  }
  return bytes;
}

bool readJsonObjectFile(const std::filesystem::path& path, Json& out) {
  std::string bytes;
  if (!platform::readWholeFile(path, bytes)) {
    return false;
  }
  try {
    Json parsed = Json::parse(bytes, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (!parsed.is_object()) {  // a failed parse gives a discarded value, which is no object
      return false;
    }
    // Moved only after the object check, so the caller's value keeps its old content when the
    // result is false.
    out = std::move(parsed);
    return true;
  } catch (...) {
    return false;
  }
}

ConfigurationValidationResult validateConfiguration(const std::filesystem::path& configPath) {
  std::string bytes;
  if (!platform::readWholeFile(configPath, bytes)) {
    // An unreadable file gives this single error with a null document and empty source text; the
    // schema checks do not run.
    ConfigurationValidationResult result;
    appendValidationError(result.errors, "cannot open " + configPath.string());
    return result;
  }
  return validateConfigurationText(std::move(bytes));
}

ConfigurationValidationResult validateConfigurationText(std::string sourceText) {
  ConfigurationValidationResult result;
  // Stored before parsing, so the bytes are available to the caller even when the JSON is broken.
  result.sourceText = std::move(sourceText);

  // One key set per object being parsed; a key seen twice in the same object is remembered (the
  // last one found wins), and parsing goes on with the later value.
  std::vector<std::set<std::string>> keySets;
  bool duplicate = false;
  std::string duplicateKey;
  const Json::parser_callback_t rejectDuplicateKeys =
      [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
          case Json::parse_event_t::object_start:
            keySets.emplace_back();
            break;
          case Json::parse_event_t::key:
            // The insertion fails when the innermost set already holds the key. {"a":1,"a":2} is
            // caught, while {"a":1,"b":{"a":2}} passes because the inner object has its own set.
            if (!keySets.empty() && !keySets.back().insert(parsed.get<std::string>()).second) {
              duplicate = true;
              duplicateKey = parsed.get<std::string>();
            }
            break;
          case Json::parse_event_t::object_end:
            if (!keySets.empty()) {
              keySets.pop_back();
            }
            break;
          default:
            break;
        }
        // True tells the parser to keep the value; duplicates are reported after parsing instead
        // of being cut out here.
        return true;
      };

  try {
    result.parsedDocument = Json::parse(result.sourceText, rejectDuplicateKeys,
                                        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    // Not only parse errors: a number beyond the double range is reported as out_of_range.
    result.parsedDocument = nullptr;
    appendValidationError(result.errors, std::string("$: JSON parse error: ") + e.what());
    return result;
  }
  // There is no return here: the schema checks still run, so their errors appear together with
  // this one. Only the last duplicate found is named.
  if (duplicate) {
    appendValidationError(result.errors, "$: duplicate key: " + duplicateKey);
  }
  if (!result.parsedDocument.is_object()) {
    appendValidationError(result.errors, "$: expected object");
    return result;
  }
  runSchemaChecks(result.parsedDocument, result.configuration, result.errors);
  return result;
}

std::string computeConfigSha256(std::string_view bytes) {
  std::string digest = platform::sha256Hex(bytes);
  return digest.empty() ? "unavailable" : digest;
}

const ProfileConfig* findProfile(const CoreConfiguration& configuration, std::string_view id) {
  for (const auto& profile : configuration.profiles) {
    if (profile.id == id) {
      return &profile;
    }
  }
  return nullptr;
}

const OutputAdapterConfig* findOutputAdapter(const CoreConfiguration& configuration,
                                             std::string_view id) {
  for (const auto& adapter : configuration.outputAdapters) {
    if (adapter.id == id) {
      return &adapter;
    }
  }
  return nullptr;
}

bool hasUltraLowLatencyConsumer(const CoreConfiguration& configuration) {
  return std::any_of(configuration.consumers.begin(), configuration.consumers.end(),
                     [](const ConsumerConfig& c) { return c.mode == "ultra-low-latency"; });
}

const QueueSettings& routeQueueForConsumer(const CoreConfiguration& configuration,
                                           const ConsumerConfig& consumer) {
  // Static because a reference to it is returned; a local default would be gone by the time the
  // caller reads it.
  static const QueueSettings kNoQueue;
  if (!consumer.programThruId.empty()) {
    return configuration.programThru.queue;
  }
  if (const ProfileConfig* profile = findProfile(configuration, consumer.profileId)) {
    return profile->queue;
  }
  return kNoQueue;
}

bool isReservedRuntimeEntryName(std::string_view name) {
  // The runtime's telemetry is replaced through "<name>.tmp", which belongs to the runtime too.
  static constexpr std::array<std::string_view, 8> kReservedEntries = {
      "core.lock",
      "owner.json",
      "state-pointer.json",
      "stop.request",
      "media-runtime.stop",
      "media-runtime.telemetry.json",
      "media-runtime.telemetry.json.tmp",
      "logs"};
  return std::find(kReservedEntries.begin(), kReservedEntries.end(), name) !=
         kReservedEntries.end();
}

bool isReservedRuntimePath(std::string_view normalPath) {
  if (normalPath.empty()) {
    return true;  // the runtime directory itself
  }
  // The entry itself, or anything below it: writing "stop.request/state.json" would create a
  // folder named stop.request, which stops every run as soon as it is ready.
  if (isReservedRuntimeEntryName(normalPath.substr(0, normalPath.find('/')))) {
    return true;
  }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text counts as the
  // last component.
  const std::string_view last = normalPath.substr(normalPath.rfind('/') + 1);
  constexpr std::string_view kSummarySuffix = ".summary.json";
  // The dot after "tmp" matters: "state.json.tmp.1" matches, "state.json.tmp" does not.
  const bool temporary = last.find(".tmp.") != std::string_view::npos;
  // The length is tested first because the subtraction would wrap for a name shorter than the
  // suffix. The process plan hands out such names, for example "live-router.summary.json".
  const bool summary = last.size() >= kSummarySuffix.size() &&
                       last.substr(last.size() - kSummarySuffix.size()) == kSummarySuffix;
  return temporary || summary;
}

}  // namespace kestova::core
