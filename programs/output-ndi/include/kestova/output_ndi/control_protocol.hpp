#pragma once
// The control protocol: one JSON request line in, one JSON response line out.
//
// Every response is one valid JSON object without white space whose first member is "ok".
// Requests are read by the adapter's strict parser; anything else than an object with a string
// "command" and exactly the members that command takes is refused with a code and a message. The
// handlers take the controller's mutex themselves (handleControlRequest) or expect it held.

#include <string>
#include <string_view>

#include "kestova/output_ndi/host_controller.hpp"
#include "kestova/output_ndi/json.hpp"

namespace kestova::output_ndi {

// The response to one request line (without its line feed). Locks the controller for the whole
// request, parsing included.
std::string handleControlRequest(HostController& controller, std::string_view line);
// "configure": the caller holds the controller's mutex; `request` is the parsed object.
std::string handleConfigure(HostController& controller, const JsonValue& request);
// "status": the caller holds the controller's mutex.
std::string buildStatusResponse(HostController& controller);
std::string buildErrorResponse(std::string_view code, std::string_view message);

}  // namespace kestova::output_ndi
