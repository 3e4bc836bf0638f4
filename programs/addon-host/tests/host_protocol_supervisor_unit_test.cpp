// The control protocol over the real supervisor, with workers that have no executable and no
// restarts: every launch fails at once and no process ever starts. What the protocol reports
// must be what the supervisor recorded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestova/addon_host/host_options.hpp"
#include "kestova/addon_host/host_protocol.hpp"
#include "kestova/addon_host/worker_supervisor.hpp"

namespace kestova::addon_host {
namespace {

using Json = nlohmann::ordered_json;

// beginSession gets this number and hello has to repeat it, or the answer is client_pid_mismatch.
// The hello text below spells 777 out, so both have to change together.
constexpr std::uint32_t kSupervisorClientPid = 777;

// ndiWorkerGiven decides which components exist: with it the tests find input, core, ndi and
// operatorMonitor, without it the single "worker". The executable is cleared after the specs are
// made, so nothing set there survives, and a restart limit of 0 keeps a retry from moving the
// state revision in the middle of a test.
std::vector<WorkerSpec> specsWithoutExecutables(bool fourWorkers) {
  HostOptions options;
  options.ndiWorkerGiven = fourWorkers;
  std::vector<WorkerSpec> specs = makeWorkerSpecs(options);
  for (WorkerSpec& spec : specs) {
    spec.executable.clear();
    spec.restartLimit = 0;
  }
  return specs;
}

// supervisor is declared before protocol because protocol is built on it; destruction then runs in
// the reverse order. The display count is copied into the callback, so it stays fixed for the life
// of a session.
struct Session {
  Session(bool fourWorkers, std::uint32_t displays)
      : supervisor(specsWithoutExecutables(fourWorkers)),
        protocol(supervisor, [displays] { return displays; }) {
    protocol.beginSession(kSupervisorClientPid);
  }
  std::vector<Json> send(const std::string& line) {
    reply = protocol.handleMessage(line);
    std::vector<Json> parsed;
    for (const std::string& text : reply.lines) parsed.push_back(Json::parse(text));
    return parsed;
  }
  std::vector<Json> hello(int version) {
    return send(R"({"type":"hello","requestId":"h","protocolVersion":)" + std::to_string(version) +
                R"(,"client":{"product":"TALOVIN2","version":"1","pid":777}})");
  }
  // extra is pasted in right after the request id, so it has to bring its own leading comma, as
  // the outputs.set calls below do. With the default the command has a type and an id and nothing
  // else.
  std::vector<Json> command(const std::string& type, const std::string& extra = "") {
    return send(R"({"type":")" + type + R"(","requestId":"c")" + extra + "}");
  }
  WorkerSupervisor supervisor;
  HostProtocol protocol;
  ControlReply reply;
};

TEST(HostProtocolOverSupervisor, StartReportsTheWorkersOwnFailure) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    Session session(false, 2);
    session.hello(version);
    // Read after hello, because a successful hello raises the revision itself.
    const std::uint64_t before = session.protocol.stateRevision();
    auto lines = session.command("system.start");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["ok"], false);
    const Json& error = lines[0]["error"];
    EXPECT_EQ(error["component"], "worker");
    EXPECT_EQ(error["code"], "worker_not_configured");
    EXPECT_EQ(error["attempt"], 1);
    // The launch changed the worker, so the state moved on once.
    EXPECT_EQ(lines[1]["stateRevision"], before + 1);
    // error and worker refer into lines. The assignment from system.stop further down replaces
    // those elements, so neither name may be used after it.
    const Json& worker = lines[1]["worker"];
    EXPECT_EQ(worker["desiredState"], "running");
    // Version 1 has coarser state names: startup_failed goes out as failed.
    EXPECT_EQ(worker["observedState"], version == 1 ? "failed" : "startup_failed");
    EXPECT_EQ(worker["pid"], nullptr);
    EXPECT_EQ(worker["error"]["code"], "worker_not_configured");
    if (version >= 2) {
      EXPECT_EQ(worker["restartLimit"], 0);
      EXPECT_EQ(lines[1]["components"]["worker"], worker);
    }
    if (version == 3) {
      EXPECT_EQ(lines[1]["outputs"]["sharedCaptureObservedState"], "unavailable");
      EXPECT_EQ(lines[1]["outputs"]["ndi"]["observedState"], "unavailable");
    }
    // Nothing changes any more: the next document keeps the revision.
    auto status = session.command("status.get");
    EXPECT_EQ(status.at(0)["state"]["stateRevision"], before + 1);

    lines = session.command("system.stop");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["worker"]["desiredState"], "stopped");
    // The body is well formed, so the refusal comes from the gates: versions 1 and 2 stop at the
    // version check, version 3 passes it and then finds no output workers.
    EXPECT_EQ(session.command("outputs.set", R"(,"outputs":{"ndi":true,"operatorMonitor":true})")
                  .at(0)["error"]["code"],
              version == 3 ? "outputs_not_configured" : "protocol_version_mismatch");
  }
}

TEST(HostProtocolOverSupervisor, OutputsWithTheFourWorkers) {
  {
    SCOPED_TRACE("one display");
    Session session(true, 1);
    session.hello(3);
    auto lines = session.command("outputs.set", R"(,"outputs":{"ndi":true,"operatorMonitor":false})");
    ASSERT_EQ(lines.size(), 2u);
    // One wanted output is enough to need the second display. The refusal also drops the wish,
    // which is why ndi reads as not desired below.
    EXPECT_EQ(lines[0]["error"]["code"], "second_display_required");
    EXPECT_EQ(lines[0]["error"]["component"], "display");
    for (const char* name : {"input", "core", "ndi", "operatorMonitor"}) {
      EXPECT_EQ(lines[1]["components"][name]["desiredState"], "stopped") << name;
    }
    EXPECT_EQ(lines[1]["outputs"]["ndi"]["desired"], false);
  }
  {
    SCOPED_TRACE("two displays");
    Session session(true, 2);
    session.hello(3);
    auto lines = session.command("outputs.set", R"(,"outputs":{"ndi":true,"operatorMonitor":true})");
    ASSERT_EQ(lines.size(), 2u);
    // The first start fails: input's own failure, and nothing after it is started.
    EXPECT_EQ(lines[0]["error"]["component"], "input");
    EXPECT_EQ(lines[0]["error"]["code"], "worker_not_configured");
    const Json& outputs = lines[1]["outputs"];
    EXPECT_EQ(outputs["ndi"]["desired"], true);
    EXPECT_EQ(outputs["operatorMonitor"]["desired"], true);
    EXPECT_EQ(outputs["sharedCaptureDesired"], true);
    EXPECT_EQ(outputs["ndi"]["observedState"], "stopped");
    // input has failed and core is still stopped, a mix that reads as failed for the pair. ndi was
    // not reached, so it keeps its initial state and generation 0.
    EXPECT_EQ(outputs["sharedCaptureObservedState"], "failed");
    EXPECT_EQ(lines[1]["components"]["ndi"]["generation"], 0);
  }
}

}  // namespace
}  // namespace kestova::addon_host
