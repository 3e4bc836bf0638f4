#pragma once
// The adapter's configuration file: one small strict JSON object with exactly six keys.
//
// The host loads it once at start, the client reads it for "configure", and the host's
// "configure" writes it back in one fixed pretty form. The save replaces the file atomically: a
// failed save leaves the old file byte for byte and the settings in force unchanged, and a
// symbolic link stays a link (its target is replaced).

#include <filesystem>
#include <string>
#include <string_view>

#include "kestova/output_ndi/adapter_runtime.hpp"
#include "kestova/output_ndi/json.hpp"

namespace kestova::output_ndi {

struct AdapterConfiguration {
  std::string sourceName;
  std::string profile;           // "live" or "high-quality"
  std::string runtimeDirectory;  // may be empty when endpointOverride is set
  std::string endpointOverride;  // empty: none (null in the file)
  bool autoStart = false;
  bool verbose = false;
};

inline constexpr std::size_t kMaxConfigurationBytes = 65536;

// Every function below reports a failure as false with an UPPER_SNAKE code and a message.
bool loadConfigurationFile(const std::filesystem::path& path, AdapterConfiguration& configuration,
                           std::string& code, std::string& message);
bool parseConfigurationText(std::string_view bytes, AdapterConfiguration& configuration,
                            std::string& code, std::string& message);
bool parseConfiguration(const JsonValue& root, AdapterConfiguration& configuration,
                        std::string& code, std::string& message);
bool requireString(const JsonValue& object, const std::string& key, std::string& text,
                   std::string& code, std::string& message);
bool requireBool(const JsonValue& object, const std::string& key, bool& flag, std::string& code,
                 std::string& message);
// On success both outputs are cleared.
bool validateAdapterOptions(const AdapterConfiguration& configuration, std::string& code,
                            std::string& message);
// Strict UTF-8 (no overlong forms, no encoded surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

AdapterOptions toAdapterOptions(const AdapterConfiguration& configuration);
// The one-line "configure" request for a running host (without the line feed).
std::string buildConfigureRequest(const AdapterConfiguration& configuration);
// The file as the program writes it.
std::string serializeConfiguration(const AdapterConfiguration& configuration);
// On success both outputs are cleared.
bool saveConfigurationFile(const std::filesystem::path& path,
                           const AdapterConfiguration& configuration, std::string& code,
                           std::string& message);

}  // namespace kestova::output_ndi
