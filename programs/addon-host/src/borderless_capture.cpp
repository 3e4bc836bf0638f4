/*
 * Finds out whether capture without a border is possible and turns the result into a JSON object.
 * A check asks a probe two presence questions and then the access status, whose number becomes a
 * word; a probe that throws yields a failed check instead of an exception. The probe used by the
 * overload without arguments answers yes to all three, so other outcomes need a probe passed in by
 * the caller.
 */
#include "kestova/addon_host/borderless_capture.hpp"

#include <exception>

namespace kestova::addon_host {
namespace {

class LinuxBorderlessCaptureProbe final : public BorderlessCaptureProbe {
 public:
  bool borderPropertyPresent() override { return true; }
  bool capabilityTypePresent() override { return true; }
  std::int32_t checkAccess() override { return static_cast<std::int32_t>(BorderAccessStatus::allowed); }
};

// The failure's text; never empty, so a failed check always says something.
std::string failureText(const std::exception_ptr& failure) {
  // Stays empty for an exception outside std::exception or one whose what() is empty; both then
  // read "unknown error".
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
  }
  return text.empty() ? std::string("unknown error") : text;
}

}  // namespace

BorderlessCaptureProbe& systemBorderlessCaptureProbe() {
  static LinuxBorderlessCaptureProbe probe;
  return probe;
}

std::string borderAccessStatusWord(std::int32_t accessStatus) {
  switch (accessStatus) {
    case static_cast<std::int32_t>(BorderAccessStatus::deniedBySystem):
      return "denied_by_system";
    case static_cast<std::int32_t>(BorderAccessStatus::notDeclaredByApp):
      return "not_declared_by_app";
    case static_cast<std::int32_t>(BorderAccessStatus::deniedByUser):
      return "denied_by_user";
    case static_cast<std::int32_t>(BorderAccessStatus::userPromptRequired):
      return "user_prompt_required";
    case static_cast<std::int32_t>(BorderAccessStatus::allowed):
      return "allowed";
    default:
      return "unknown";
  }
}

BorderAccessResult checkBorderlessCaptureAccess(BorderlessCaptureProbe& probe) {
  BorderAccessResult result;
  try {
    if (!probe.borderPropertyPresent()) return result;
    if (!probe.capabilityTypePresent()) return result;
    // Set before the access call, so a throw from checkAccess reports supported together with
    // "check_failed", while a throw from either presence question leaves the default.
    result.supported = true;
    const std::int32_t access = probe.checkAccess();
    result.status = borderAccessStatusWord(access);
    // Compares the raw number, not the word, so a status outside the enumeration reads "unknown"
    // and is not allowed.
    result.allowed = access == static_cast<std::int32_t>(BorderAccessStatus::allowed);
  } catch (...) {
    // `supported` keeps what was reached; permission is never assumed after a failure.
    result.allowed = false;
    result.status = "check_failed";
    result.error = failureText(std::current_exception());
  }
  return result;
}

BorderAccessResult checkBorderlessCaptureAccess() {
  return checkBorderlessCaptureAccess(systemBorderlessCaptureProbe());
}

nlohmann::ordered_json captureBorderAccessJson(const BorderAccessResult& result) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["supported"] = result.supported;
  object["allowed"] = result.allowed;
  object["status"] = result.status;
  // The key is present in every object; no error is written as null, not as an empty string.
  object["error"] = result.error.empty() ? nlohmann::ordered_json(nullptr)
                                         : nlohmann::ordered_json(result.error);
  object["settingsUri"] = kBorderlessCaptureSettingsUri;
  return object;
}

}  // namespace kestova::addon_host
