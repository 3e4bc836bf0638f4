// The stand-in's sideband client as a process against the OSD's sideband server run in this
// test process: states arrive with rising revisions, the client waits for a server that is not
// there yet, and the close request ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "kestova/operator_monitor_osd/sideband.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::host_stand_in {
namespace {

namespace kp = kestova::platform;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::TempDir;

constexpr std::int64_t kGenerousMs = 15000;

std::string uniquePipeName() {
  static std::atomic<int> next{0};
  return "\\\\.\\pipe\\stand-in-sideband-test-" + std::to_string(kp::currentProcessId()) + "-" +
         std::to_string(next.fetch_add(1));
}

// The OSD's sideband server on a thread of this process.
class OsdSideband {
 public:
  explicit OsdSideband(std::string pipeName) : pipeName_(std::move(pipeName)) {
    std::uint32_t error = 0;
    shared.shutdownEvent = std::move(*kp::LocalEvent::create(kp::EventReset::manual, false, &error));
    thread_ = std::thread([this] { osd::pipeThreadMain(shared, pipeName_); });
  }
  ~OsdSideband() {
    shared.shutdownEvent.set();
    thread_.join();
  }
  bool clientConnected() {
    std::lock_guard<std::mutex> lock(shared.clientMutex);
    return shared.clientPipe != nullptr;
  }

  osd::OsdSharedState shared;

 private:
  std::string pipeName_;
  std::thread thread_;
};

TEST(SidebandClient, SendsRisingRevisionsAndEndsOnTheCloseRequest) {
  TempDir folder;
  const std::string pipe = uniquePipeName();
  OsdSideband server(pipe);
  // States that fall due before the client is connected are skipped, so a client that a loaded
  // machine starts late sends fewer; the last one (revision 12) goes unless it was held back for
  // the whole five seconds. Every state it sent arrives, in order.
  ChildProcess client(
      "talovin2-host-stand-in",
      {"--osd-sideband", "--sideband-pipe", pipe, "--sideband-rate", "2", "--sideband-states", "10",
       "--sideband-first-revision", "3", "--duration", "60"},
      folder.path(), "client");
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(
      eventually([&] { return server.shared.copyDisplayState().revision == 12u; }, kGenerousMs))
      << client.standardOutput();
  const std::string lastSent =
      "-> {\"schemaVersion\":2,\"type\":\"operator-monitor.state\",\"revision\":12,";
  ASSERT_TRUE(client.waitForOutput(lastSent, kGenerousMs));
  std::uint64_t sent = 0;
  for (const std::string& line : client.outputLines()) {
    sent += line.rfind("-> {\"schemaVersion\":2,\"type\":\"operator-monitor.state\"", 0) == 0;
  }
  EXPECT_GE(sent, 1u);
  EXPECT_EQ(server.shared.counters.snapshot().receivedStates, sent);
  EXPECT_EQ(server.shared.counters.snapshot().staleStates, 0u);
  EXPECT_EQ(server.shared.counters.snapshot().invalidStates, 0u);
  EXPECT_EQ(server.shared.copyDisplayState().revision, 12u);
  EXPECT_TRUE(server.shared.copyDisplayState().enabled);

  // The client only listens now; the close request ends it.
  ASSERT_TRUE(server.clientConnected());
  EXPECT_EQ(osd::sendCloseRequest(server.shared), osd::CloseRequestOutcome::sent);
  EXPECT_EQ(client.waitForExit(kGenerousMs), 0);
  const std::string output = client.standardOutput();
  EXPECT_NE(output.find("sideband connected\n"), std::string::npos) << output;
  EXPECT_NE(output.find("<- " + std::string(osd::kCloseRequestLine)), std::string::npos) << output;
  EXPECT_NE(output.find("sideband close request received\n"), std::string::npos) << output;
  EXPECT_EQ(client.standardError(), "");
}

TEST(SidebandClient, WaitsForTheOsdAndConnectsAgainAfterItRestarts) {
  TempDir folder;
  const std::string pipe = uniquePipeName();
  ChildProcess client("talovin2-host-stand-in",
                      {"--osd-sideband", "--sideband-pipe", pipe, "--sideband-rate", "20",
                       "--sideband-schema", "1", "--duration", "60"},
                      folder.path(), "client");
  ASSERT_TRUE(client.waitForOutput("sideband waiting for " + pipe, kGenerousMs));
  std::uint64_t firstRunRevision = 0;
  {
    OsdSideband server(pipe);
    ASSERT_TRUE(eventually(
        [&] { return server.shared.counters.snapshot().receivedStates >= 3; }, kGenerousMs));
    firstRunRevision = server.shared.copyDisplayState().revision;
  }
  // A new OSD (a new revision gate): the client comes back and goes on above its old revisions.
  OsdSideband again(pipe);
  ASSERT_TRUE(eventually(
      [&] { return again.shared.counters.snapshot().receivedStates >= 3; }, kGenerousMs));
  EXPECT_GT(again.shared.copyDisplayState().revision, firstRunRevision);
  EXPECT_EQ(again.shared.counters.snapshot().invalidStates, 0u);
  ASSERT_TRUE(client.signal(kp::Process::Signal::interrupt));
  EXPECT_EQ(client.waitForExit(kGenerousMs), 0);
  EXPECT_NE(client.standardOutput().find("sideband disconnected\n"), std::string::npos);
}

}  // namespace
}  // namespace kestova::host_stand_in
