// The publisher in a network namespace of its own, where a TCP self-connect happens every time.
//
// Endpoint ports share their range with the kernel's ephemeral ports. When nothing listens on the
// endpoint and the kernel happens to pick the endpoint port itself as the local port, a connect
// "succeeds" against itself: the publisher would then send its whole stream into its own socket
// and report a live connection. In a fresh namespace whose ephemeral range is that one port, the
// first attempt is such a self-connect; the publisher must count it as failed.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "child_process.hpp"
#include "kestova/input_adapter/core_publisher.hpp"
#include "kestova/platform/process.hpp"

using kestova::testing::ChildProcess;
using kestova::testing::TempDir;

namespace {

constexpr const char* kPortVariable = "KESTOVA_SELF_CONNECT_PORT";
constexpr int kEndpointPort = 24680;       // the only ephemeral port of the namespace
constexpr int kEvidencePort = 24681;       // probed afterwards, unguarded
constexpr int kNotPermitted = 77;
const std::string kInnerTest = "CorePublisherSelfConnect.InnerRunInsideTheNamespace";
const std::string kEvidence = "an unguarded connect reached itself";

}  // namespace

// Runs only inside the namespace that the next test prepares.
TEST(CorePublisherSelfConnect, InnerRunInsideTheNamespace) {
  const std::optional<std::string> port = kestova::platform::environmentVariable(kPortVariable);
  if (!port) {
    GTEST_SKIP() << "runs inside the network namespace of SelfConnectIsAFailedAttempt";
  }
  poc::CorePublisher publisher;
  try {
    publisher.startPublisher(*port, 24, 1, 1, {});
    FAIL() << "the publisher took a connection to itself for the runtime";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "KESTOVA Core input endpoint connection failed: " + *port);
  }
  const poc::PublisherStatus status = publisher.snapshotPublisherStatus();
  EXPECT_EQ(status.transportGeneration, 0u);
  EXPECT_FALSE(status.connected);
}

TEST(CorePublisherSelfConnect, SelfConnectIsAFailedAttempt) {
  const std::string unshare = "/usr/bin/unshare";
  if (!std::filesystem::exists(unshare)) {
    GTEST_SKIP() << "unshare is not installed";
  }
  TempDir dir;
  {
    ChildProcess probe(unshare, {"-n", "true"}, dir.path(), "probe");
    if (!probe.started() || probe.waitForExit(30000) != std::optional<int>(0)) {
      GTEST_SKIP() << "network namespaces are not permitted here";
    }
  }
  const std::string range = "/proc/sys/net/ipv4/ip_local_port_range";
  const std::string script =
      "ip link set lo up || exit " + std::to_string(kNotPermitted) + "\n" +
      "echo '" + std::to_string(kEndpointPort) + " " + std::to_string(kEndpointPort) + "' > " +
      range + " || exit " + std::to_string(kNotPermitted) + "\n" +
      "\"$0\" --gtest_filter=" + kInnerTest + "\n" +
      "status=$?\n"
      // The endpoint port now sits in TIME_WAIT; show on a second port that the kernel really
      // connects a socket to itself here when nothing guards against it.
      "echo '" + std::to_string(kEvidencePort) + " " + std::to_string(kEvidencePort) + "' > " +
      range + "\n" +
      "if (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kEvidencePort) + ") 2>/dev/null; then " +
      "echo '" + kEvidence + "'; fi\n" +
      "exit $status\n";
  ChildProcess inner(unshare, {"-n", "bash", "-c", script, kestova::platform::selfExecutablePath()},
                     dir.path(), "inner", {{kPortVariable, std::to_string(kEndpointPort)}});
  ASSERT_TRUE(inner.started());
  const std::optional<int> code = inner.waitForExit(120000);
  ASSERT_TRUE(code.has_value()) << "the run inside the namespace did not end";
  if (*code == kNotPermitted) {
    GTEST_SKIP() << "the namespace's loopback or port range cannot be set up:\n"
                 << inner.standardError();
  }
  const std::string output = inner.standardOutput();
  EXPECT_EQ(*code, 0) << output << inner.standardError();
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  if (output.find(kEvidence) == std::string::npos) {
    GTEST_SKIP() << "this kernel did not connect a socket to itself; nothing was shown";
  }
}
