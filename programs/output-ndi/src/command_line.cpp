#include "kestova/output_ndi/command_line.hpp"

#include <cerrno>
#include <cstdlib>

namespace kestova::output_ndi {

namespace {

constexpr long kLongestRun = 86400;
constexpr const char* kRunSecondsError = "--run-seconds must be an integer from 1 to 86400";

// The value the way strtol reads it (leading white space and a sign accepted), range-checked on
// the long itself: a value that wraps or overflows is refused rather than narrowed.
bool parseRunSeconds(const std::string& text, std::uint32_t& seconds) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || end != text.c_str() + text.size()) {
    return false;
  }
  if (value < 1 || value > kLongestRun) {
    return false;
  }
  seconds = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

CommandLineOptions parseArguments(std::span<const std::string> arguments) {
  CommandLineOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--config" || argument == "--command" || argument == "--run-seconds") {
      if (!hasValue) {
        options.error = argument + " requires a value";
        return options;
      }
      const std::string& value = arguments[++i];
      if (argument == "--config") {
        options.configPath = value;
      } else if (argument == "--command") {
        options.command = value;
      } else if (!parseRunSeconds(value, options.runSeconds)) {
        options.error = kRunSecondsError;
        return options;
      }
    } else if (argument == "--headless") {
      // Accepted for the callers that pass it; the adapter never has a window.
    } else if (argument == "--help" || argument == "-h" || argument == "/?") {
      options.help = true;
    } else {
      options.error = "unknown option: " + argument;
      return options;
    }
  }
  return options;
}

std::string usageText() {
  return "Usage:\n"
         "  kestova-output-ndi --config <path>\n"
         "  kestova-output-ndi --command status\n"
         "  kestova-output-ndi --command start\n"
         "  kestova-output-ndi --command stop\n"
         "  kestova-output-ndi --command configure --config <path>";
}

}  // namespace kestova::output_ndi
