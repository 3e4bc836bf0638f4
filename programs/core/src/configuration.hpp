#pragma once
// The Core configuration (schema version 1): the in-memory model, how a file becomes that model,
// its digest, and the small lookups the rest of the Core uses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestova::core {

using Json = nlohmann::json;

// The most errors one validation reports; later ones are dropped.
inline constexpr std::size_t kMaxValidationErrors = 64;

struct QueueSettings {
  std::uint64_t capacityBytes = 0;
  std::string overflowPolicy;
};

struct InputAdapterConfig {
  std::string id;
  std::string type;      // "input-file" or "tcp-raw-av-v2"
  std::string endpoint;  // settings.endpoint: base name of the canonical input endpoint
  std::string streamId;  // canonicalInput.streamId
};

struct ProfileVideo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 0;
  std::string pixelFormat;
  std::string scanMode;
};

struct ProfileAudio {
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::string sampleFormat;
  std::string layout;
};

struct ProfileConfig {
  std::string id;
  std::string inputAdapterId;
  ProfileVideo video;
  ProfileAudio audio;
  QueueSettings queue;
};

struct ProgramThruVideo {
  bool preserveInputFormat = false;
  std::string pixelFormat;
  std::uint32_t maximumWidth = 0;
  std::uint32_t maximumHeight = 0;
  std::uint32_t maximumFrameRateNumerator = 0;
  std::uint32_t maximumFrameRateDenominator = 0;
  std::string scanMode;
};

struct ProgramThruConfig {
  std::string id;
  std::string inputAdapterId;
  std::string videoTransport = "cpu_raw_frame";  // or "d3d11_shared_texture"
  ProgramThruVideo video;
  QueueSettings queue;
};

struct OutputAdapterConfig {
  std::string id;
  std::string type;  // "output-window" or "gstreamer-window"
  bool visible = false;
  bool audioEnabled = true;
  bool directVideoPath = false;
};

struct ConsumerConfig {
  std::string id;
  std::string profileId;      // empty when absent
  std::string programThruId;  // empty when absent
  std::string mode = "standard";  // or "ultra-low-latency"
  std::string outputAdapterId;
  bool required = true;
  bool hasDeprecatedQueue = false;
  QueueSettings queue;  // meaningful only with hasDeprecatedQueue
};

struct CoreConfiguration {
  std::uint32_t schemaVersion = 0;
  std::string description;
  std::uint32_t startupDeadlineMilliseconds = 0;
  std::uint32_t shutdownDeadlineMilliseconds = 0;
  std::string statePath;  // core.state.path, runtime-relative, as written
  std::uint32_t statePublishIntervalMilliseconds = 0;
  std::string diagnosticsPath;  // core.diagnostics.path, runtime-relative, as written
  std::uint64_t diagnosticsMaxFileBytes = 0;
  std::uint32_t diagnosticsMaxFiles = 0;
  bool startUnusedProfiles = true;
  InputAdapterConfig inputAdapter;  // inputAdapters[0]
  std::vector<ProfileConfig> profiles;
  bool programThruConfigured = false;  // the member exists, whatever its type
  ProgramThruConfig programThru;
  std::vector<OutputAdapterConfig> outputAdapters;
  std::vector<ConsumerConfig> consumers;
};

struct ConfigurationValidationResult {
  CoreConfiguration configuration;  // filled as far as the file allowed
  Json parsedDocument;              // null when reading or parsing failed
  std::string sourceText;           // the file's bytes exactly as read
  std::vector<std::string> errors;  // at most kMaxValidationErrors; empty means valid
};

// Reads, parses and checks a configuration file. Never throws for anything the file holds.
ConfigurationValidationResult validateConfiguration(const std::filesystem::path& configPath);

// The same for bytes already in memory (the file's content).
ConfigurationValidationResult validateConfigurationText(std::string sourceText);

// Appends an error unless the list is full.
void appendValidationError(std::vector<std::string>& errors, std::string text);

// All bytes of a file. Throws std::runtime_error("cannot open " + path) when the file cannot be
// opened or read (a directory included).
std::string readWholeFile(const std::filesystem::path& path);

// Reads and parses a JSON file (duplicates allowed, no comments). True only when it parsed to an
// object, which then goes to `out`. Never throws.
bool readJsonObjectFile(const std::filesystem::path& path, Json& out);

// SHA-256 of the bytes as 64 lower-case hex digits, "unavailable" when it cannot be computed.
std::string computeConfigSha256(std::string_view bytes);

const ProfileConfig* findProfile(const CoreConfiguration& configuration, std::string_view id);
const OutputAdapterConfig* findOutputAdapter(const CoreConfiguration& configuration,
                                             std::string_view id);
bool hasUltraLowLatencyConsumer(const CoreConfiguration& configuration);
// The queue of the route the consumer reads: the Program Thru queue, its profile's queue, or
// an empty default when the profile is unknown.
const QueueSettings& routeQueueForConsumer(const CoreConfiguration& configuration,
                                           const ConsumerConfig& consumer);

// Whether a name is one of the entries the Core and its children keep directly in the runtime
// directory (core.lock, owner.json, stop.request, logs ...).
bool isReservedRuntimeEntryName(std::string_view name);

// Runtime entries the Core and its children own, and everything below them; configured documents
// may not name them. Takes the normal form of a runtime-relative path.
bool isReservedRuntimePath(std::string_view normalPath);

}  // namespace kestova::core
