// Arbitrary control lines into the protocol over the default options' workers: the generic
// worker without an executable and with no restarts, so no process ever starts. Every line must
// get at least one answer: the first reply line is the response, a JSON object with "type" and
// "requestId"; any further line is the state.changed document, which names no request.
// The input is split at line feeds so that one run also drives hello, then commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestova/addon_host/host_options.hpp"
#include "kestova/addon_host/host_protocol.hpp"
#include "kestova/addon_host/worker_supervisor.hpp"

namespace {

constexpr std::uint32_t kClientPid = 4242;

void check(const kestova::addon_host::ControlReply& reply) {
  if (reply.lines.empty()) std::abort();
  for (std::size_t i = 0; i < reply.lines.size(); ++i) {
    const auto answer = nlohmann::json::parse(reply.lines[i], nullptr, /*allow_exceptions=*/false);
    if (!answer.is_object() || !answer.contains("type")) std::abort();
    if (i == 0 && (answer["type"] != "response" || !answer.contains("requestId"))) std::abort();
    if (i > 0 && answer["type"] != "state.changed") std::abort();
  }
  if (reply.lines.size() > 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::addon_host;
  static WorkerSupervisor supervisor(makeWorkerSpecs(HostOptions{}));
  HostProtocol protocol(supervisor, [] { return 2u; });
  protocol.beginSession(kClientPid);
  // A hello first, so that the commands behind the gate are reached too.
  check(protocol.handleMessage(
      R"({"type":"hello","requestId":"h","protocolVersion":3,)"
      R"("client":{"product":"TALOVIN2","version":"1","pid":4242}})"));
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // The whole input as one line, then its pieces between line feeds.
  check(protocol.handleMessage(rest));
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const auto reply = protocol.handleMessage(line);
    check(reply);
    if (reply.closeSession) protocol.beginSession(kClientPid);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
