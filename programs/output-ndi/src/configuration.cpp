#include "kestova/output_ndi/configuration.hpp"

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include "kestova/output_ndi/json_writer.hpp"
#include "kestova/platform/file_io.hpp"
#include "kestova/platform/utf8.hpp"

namespace kestova::output_ndi {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kSettingKeys = {
    "sourceName", "profile", "runtimeDirectory", "endpointOverride", "autoStart", "verbose"};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool failWith(std::string& code, std::string& message, std::string_view failureCode,
              std::string failureMessage) {
  code = failureCode;
  message = std::move(failureMessage);
  return false;
}

// Follows a chain of symbolic links to the path they finally name (which need not exist yet), so
// that a save replaces the file a link points at and the link itself survives. A loop, or a chain
// longer than the kernel would follow, stops at the last link reached; the replace then swaps
// that link for a file rather than failing the save.
fs::path resolveLinkChain(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) {
      break;
    }
    const fs::path target = fs::read_symlink(path, error);
    if (error) {
      break;
    }
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

}  // namespace

bool loadConfigurationFile(const fs::path& path, AdapterConfiguration& configuration,
                           std::string& code, std::string& message) {
  // Only a regular file is read, and its open never blocks: a FIFO or a device named as the
  // configuration must not hang the host at start.
  std::string bytes;
  switch (platform::readRegularFile(path, kMaxConfigurationBytes, bytes)) {
    case platform::RegularFileRead::Read:
      return parseConfigurationText(bytes, configuration, code, message);
    case platform::RegularFileRead::TooLarge:
      return failWith(code, message, "INVALID_JSON",
                      "configuration JSON exceeds the 64 KiB limit");
    case platform::RegularFileRead::Unavailable:
      break;
  }
  return failWith(code, message, "CONFIG_FILE_NOT_FOUND", "configuration file cannot be opened");
}

bool parseConfigurationText(std::string_view bytes, AdapterConfiguration& configuration,
                            std::string& code, std::string& message) {
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    bytes.remove_prefix(kByteOrderMark.size());
  }
  JsonValue root;
  std::string error;
  if (!JsonParser::parseDocument(bytes, root, error)) {
    return failWith(code, message, "INVALID_JSON", std::move(error));
  }
  return parseConfiguration(root, configuration, code, message);
}

bool parseConfiguration(const JsonValue& root, AdapterConfiguration& configuration,
                        std::string& code, std::string& message) {
  if (!root.isObject()) {
    return failWith(code, message, "INVALID_CONFIG_SCHEMA",
                    "configuration root must be a JSON object");
  }
  // The members are visited in the object's byte-wise key order, so among several unknown keys
  // the smallest is named, whatever order the file wrote them in.
  for (const auto& [key, value] : root.members) {
    bool known = false;
    for (const auto setting : kSettingKeys) {
      known = known || key == setting;
    }
    if (!known) {
      return failWith(code, message, "UNKNOWN_SETTING", "unknown configuration setting: " + key);
    }
  }
  AdapterConfiguration parsed;
  if (!requireString(root, "sourceName", parsed.sourceName, code, message) ||
      !requireString(root, "profile", parsed.profile, code, message) ||
      !requireString(root, "runtimeDirectory", parsed.runtimeDirectory, code, message) ||
      !requireBool(root, "autoStart", parsed.autoStart, code, message) ||
      !requireBool(root, "verbose", parsed.verbose, code, message)) {
    return false;
  }
  const auto endpoint = root.members.find("endpointOverride");
  if (endpoint == root.members.end()) {
    return failWith(code, message, "MISSING_REQUIRED_SETTING",
                    "missing required setting: endpointOverride");
  }
  if (endpoint->second.isString()) {
    parsed.endpointOverride = endpoint->second.text;
  } else if (!endpoint->second.isNull()) {
    return failWith(code, message, "INVALID_SETTING_TYPE",
                    "endpointOverride must be a string or null");
  }
  if (!validateAdapterOptions(parsed, code, message)) {
    return false;
  }
  configuration = std::move(parsed);
  return true;
}

bool requireString(const JsonValue& object, const std::string& key, std::string& text,
                   std::string& code, std::string& message) {
  const auto member = object.members.find(key);
  if (member == object.members.end()) {
    return failWith(code, message, "MISSING_REQUIRED_SETTING", "missing required setting: " + key);
  }
  if (!member->second.isString()) {
    return failWith(code, message, "INVALID_SETTING_TYPE", key + " must be a string");
  }
  text = member->second.text;
  return true;
}

bool requireBool(const JsonValue& object, const std::string& key, bool& flag, std::string& code,
                 std::string& message) {
  const auto member = object.members.find(key);
  if (member == object.members.end()) {
    return failWith(code, message, "MISSING_REQUIRED_SETTING", "missing required setting: " + key);
  }
  if (!member->second.isBool()) {
    return failWith(code, message, "INVALID_SETTING_TYPE", key + " must be true or false");
  }
  flag = member->second.flag;
  return true;
}

bool validateAdapterOptions(const AdapterConfiguration& configuration, std::string& code,
                            std::string& message) {
  if (configuration.sourceName.empty()) {
    return failWith(code, message, "MISSING_REQUIRED_SETTING", "sourceName must not be empty");
  }
  if (configuration.profile != "live" && configuration.profile != "high-quality") {
    return failWith(code, message, "INVALID_PROFILE", "profile must be live or high-quality");
  }
  if (configuration.runtimeDirectory.empty() && configuration.endpointOverride.empty()) {
    return failWith(code, message, "MISSING_REQUIRED_SETTING",
                    "runtimeDirectory or endpointOverride must be provided");
  }
  if (!isValidUtf8(configuration.sourceName) || !isValidUtf8(configuration.runtimeDirectory) ||
      !isValidUtf8(configuration.endpointOverride)) {
    return failWith(code, message, "INVALID_SETTING", "configuration strings must be valid UTF-8");
  }
  code.clear();
  message.clear();
  return true;
}

bool isValidUtf8(std::string_view text) { return platform::isValidUtf8(text); }

AdapterOptions toAdapterOptions(const AdapterConfiguration& configuration) {
  AdapterOptions options;
  options.sourceName = configuration.sourceName;
  options.profile = configuration.profile;
  options.runtimeDirectory = configuration.runtimeDirectory;
  options.endpointOverride = configuration.endpointOverride;
  options.queueCapacityBytes =
      configuration.profile == "high-quality" ? std::uint64_t{100663296} : std::uint64_t{25165824};
  options.verbose = configuration.verbose;
  return options;
}

namespace {

std::string stringOrNull(const std::string& text) {
  return text.empty() ? std::string("null") : writeJsonString(text);
}

const char* boolText(bool flag) { return flag ? "true" : "false"; }

// One JSON object built member by member, either on one line without spaces (a request) or
// with one member to a line and a final line break (the saved file).
class ObjectWriter {
 public:
  explicit ObjectWriter(bool pretty) : pretty_(pretty) {}

  void member(std::string_view key, std::string_view jsonValue) {
    if (out_.empty()) {
      out_ = pretty_ ? "{\n  \"" : "{\"";
    } else {
      out_ += pretty_ ? ",\n  \"" : ",\"";
    }
    out_ += key;
    out_ += pretty_ ? "\": " : "\":";
    out_ += jsonValue;
  }

  std::string finish() {
    out_ += pretty_ ? "\n}\n" : "}";
    return std::move(out_);
  }

 private:
  bool pretty_;
  std::string out_;
};

// The settings in the order both the request and the file list them.
void writeSettings(ObjectWriter& writer, const AdapterConfiguration& configuration,
                   bool withAutoStart) {
  writer.member("sourceName", writeJsonString(configuration.sourceName));
  writer.member("profile", writeJsonString(configuration.profile));
  writer.member("runtimeDirectory", writeJsonString(configuration.runtimeDirectory));
  writer.member("endpointOverride", stringOrNull(configuration.endpointOverride));
  if (withAutoStart) {
    writer.member("autoStart", boolText(configuration.autoStart));
  }
  writer.member("verbose", boolText(configuration.verbose));
}

}  // namespace

std::string buildConfigureRequest(const AdapterConfiguration& configuration) {
  // "autoStart" is not sent: it belongs to the host's own start, and the host refuses it here.
  ObjectWriter writer(false);
  writer.member("command", "\"configure\"");
  writeSettings(writer, configuration, false);
  return writer.finish();
}

std::string serializeConfiguration(const AdapterConfiguration& configuration) {
  ObjectWriter writer(true);
  writeSettings(writer, configuration, true);
  return writer.finish();
}

bool saveConfigurationFile(const fs::path& path, const AdapterConfiguration& configuration,
                           std::string& code, std::string& message) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) {
      return failWith(code, message, "CONFIG_SAVE_FAILED",
                      "configuration directory cannot be created");
    }
  }
  // The new text is written beside the file that is finally meant and renamed over it: a failed
  // save (disk full, size limit, I/O error) leaves the old file whole, so the next start still
  // loads it. A symbolic link is resolved first so that the link survives and the file it names
  // is the one replaced.
  const fs::path target = resolveLinkChain(path);
  std::error_code error;
  if (fs::is_directory(target, error)) {
    // A directory at that path is no file to write; say so rather than report a failed write.
    return failWith(code, message, "CONFIG_SAVE_FAILED",
                    "configuration file cannot be opened for writing");
  }
  platform::ReplaceStage stage = platform::ReplaceStage::Done;
  if (!platform::replaceFileAtomically(target, platform::temporaryPathFor(target),
                                       serializeConfiguration(configuration), nullptr, &stage)) {
    return failWith(code, message, "CONFIG_SAVE_FAILED",
                    stage == platform::ReplaceStage::CreateTemporary
                        ? "configuration file cannot be opened for writing"
                        : "configuration file write failed");
  }
  code.clear();
  message.clear();
  return true;
}

}  // namespace kestova::output_ndi
