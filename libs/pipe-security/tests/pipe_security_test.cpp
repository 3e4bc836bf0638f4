#include "kestova/pipe_security/pipe_security.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>

#include "kestova/platform/process.hpp"

namespace {

using kestova::pipe_security::buildPipeSecurity;
using kestova::pipe_security::describePipeSecurity;
using kestova::pipe_security::PipeSecurity;
using kestova::pipe_security::releasePipeSecurity;
namespace platform = kestova::platform;

std::string uniquePipeName(const std::string& label) {
  static int counter = 0;
  return "\\\\.\\pipe\\kestova-pipe-security-test-" +
         std::to_string(platform::currentProcessId()) + "-" + std::to_string(++counter) + "-" +
         label;
}

TEST(PipeSecurityTest, NamesTheEffectiveUserNowAndRoot) {
  const PipeSecurity security = buildPipeSecurity();
  ASSERT_TRUE(security.built);
  // A real user id, not the "whoever creates the server" placeholder.
  EXPECT_NE(security.access.userId, platform::PipeAccessRule::kCreatingUser);
  EXPECT_EQ(security.access.userId, platform::PipeAccessRule::currentUser().userId);
  EXPECT_TRUE(security.access.allowRoot);
  EXPECT_EQ(describePipeSecurity(security),
            "user " + std::to_string(security.access.userId) + " and root");
}

// The rule is usable as it stands: a server created from it admits a client of this user, and
// bytes flow both ways.
TEST(PipeSecurityTest, ServerFromTheRuleAdmitsTheSameUser) {
  const PipeSecurity security = buildPipeSecurity();
  const std::string name = uniquePipeName("same-user");
  std::uint32_t error = 0;
  auto server = platform::PipeServer::create(name, security.serverOptions(), &error);
  ASSERT_TRUE(server.has_value()) << error;

  auto client = platform::connectPipe(name, &error);
  ASSERT_TRUE(client.has_value()) << error;
  auto accepted = server->accept(-1, 10000);
  ASSERT_TRUE(accepted.connected()) << accepted.error;
  EXPECT_EQ(accepted.connection.peerProcessId(),
            static_cast<std::uint32_t>(platform::currentProcessId()));

  const std::array<std::byte, 1> ping{std::byte{'p'}};
  ASSERT_TRUE(client->write(ping, -1, 10000).ok());
  std::array<std::byte, 4> received{};
  const auto read = accepted.connection.read(received, -1, 10000);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.bytes, 1u);
  EXPECT_EQ(received[0], std::byte{'p'});
}

// The first-instance choice reaches the server: a second first instance is refused with 5, the
// code a program uses to tell "another copy already serves this name".
TEST(PipeSecurityTest, FirstInstanceOptionReachesTheServer) {
  const PipeSecurity security = buildPipeSecurity();
  EXPECT_FALSE(security.serverOptions().firstInstance);
  const std::string name = uniquePipeName("first-instance");
  std::uint32_t error = 0;
  auto first = platform::PipeServer::create(name, security.serverOptions(true), &error);
  ASSERT_TRUE(first.has_value()) << error;
  auto second = platform::PipeServer::create(name, security.serverOptions(true), &error);
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(error, 5u);
}

// A released (or never built) security gives no rule: creating a server from it would otherwise
// fall back to a default nobody chose.
TEST(PipeSecurityTest, ReleasedSecurityGivesNoRule) {
  PipeSecurity never;
  EXPECT_THROW((void)never.serverOptions(), std::logic_error);
  EXPECT_EQ(describePipeSecurity(never), "released");

  PipeSecurity security = buildPipeSecurity();
  EXPECT_NO_THROW((void)security.serverOptions());
  releasePipeSecurity(security);
  EXPECT_FALSE(security.built);
  EXPECT_THROW((void)security.serverOptions(), std::logic_error);
  releasePipeSecurity(security);  // a second release is harmless
  EXPECT_EQ(describePipeSecurity(security), "released");
}

}  // namespace
