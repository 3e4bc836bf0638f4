#pragma once
// Whether window capture may run without the capture border, asked by the host application with
// `capture.borderless.check`. The check only reads the permission: it never asks the user and
// changes nothing.
//
// The answer comes from a probe with three questions (is the border property there, is the
// capability type there, what is the capability's access status). Any of them may throw; the
// check turns that into "check_failed" with the error's text and never throws itself. On Linux
// the window capture has no border to remove and needs no permission, so the system probe
// answers "present, present, allowed".

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kestova::addon_host {

struct BorderAccessResult {
  bool supported = false;  // the platform offers the capability and the border property
  bool allowed = false;    // the access status is Allowed, and only then
  std::string status = "unsupported";
  std::string error;  // the failure's text when status is "check_failed", else empty
};

// The access status values the capability reports.
enum class BorderAccessStatus : std::int32_t {
  deniedBySystem = 0,
  notDeclaredByApp = 1,
  deniedByUser = 2,
  userPromptRequired = 3,
  allowed = 4,
};

// The platform questions behind the check. Implementations may throw from any of them.
class BorderlessCaptureProbe {
 public:
  virtual ~BorderlessCaptureProbe() = default;
  virtual bool borderPropertyPresent() = 0;
  virtual bool capabilityTypePresent() = 0;
  // The raw access status; values outside BorderAccessStatus are possible and read "unknown".
  virtual std::int32_t checkAccess() = 0;
};

// This system's probe (stateless, shared): on Linux always present, present, allowed.
BorderlessCaptureProbe& systemBorderlessCaptureProbe();

// The status word for a raw access status value.
std::string borderAccessStatusWord(std::int32_t accessStatus);

BorderAccessResult checkBorderlessCaptureAccess(BorderlessCaptureProbe& probe);
BorderAccessResult checkBorderlessCaptureAccess();  // with the system probe

inline constexpr const char* kBorderlessCaptureSettingsUri =
    "ms-settings:privacy-graphicscapturewithoutborder";

// {"supported", "allowed", "status", "error" (null when empty), "settingsUri"}, in that order.
nlohmann::ordered_json captureBorderAccessJson(const BorderAccessResult& result);

}  // namespace kestova::addon_host
