// The control pipe through a raw pipe client against a server in this process: what one line
// is, what a client that sends no line gets, and that a stop is never held up by a client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
#include <string>

#include "kestova/output_ndi/control_pipe.hpp"
#include "kestova/output_ndi/control_protocol.hpp"
#include "kestova/output_ndi/host_controller.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::output_ndi {
namespace {

namespace kp = kestova::platform;

constexpr const char* kNotALine =
    "{\"ok\":false,\"error\":{\"code\":\"INVALID_COMMAND\",\"message\":\"control request must be "
    "one newline-terminated JSON line\"}}\n";

std::string uniqueName(const std::string& label) {
  static int counter = 0;
  return "\\\\.\\pipe\\kestova-ndi-control-test-" + std::to_string(kp::currentProcessId()) + "-" +
         std::to_string(++counter) + "-" + label;
}

AdapterConfiguration configuration() {
  AdapterConfiguration result;
  result.sourceName = "A";
  result.profile = "live";
  result.endpointOverride = "5000";
  return result;
}

std::span<const std::byte> bytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// Connects once the server is free (the previous client's connection may still be closing).
kp::PipeConnection connectTo(const std::string& name) {
  EXPECT_TRUE(kp::waitForPipe(name, 10000).ok());
  std::uint32_t code = 0;
  auto connection = kp::connectPipe(name, &code);
  EXPECT_TRUE(connection.has_value()) << "code " << code;
  return connection ? std::move(*connection) : kp::PipeConnection();
}

// Everything the server sends until it ends the connection.
std::string readToEnd(kp::PipeConnection& connection, std::int64_t timeoutMs = 30000) {
  std::string text;
  std::byte buffer[4096];
  for (;;) {
    const kp::PipeIoResult result = connection.read(buffer, -1, timeoutMs);
    if (!result.ok()) {
      return text;
    }
    text.append(reinterpret_cast<const char*>(buffer), result.bytes);
  }
}

class ControlPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
  }
  std::string exchange(std::string_view raw) {
    kp::PipeConnection client = connectTo(name);
    EXPECT_TRUE(client.write(bytes(raw)).ok());
    return readToEnd(client);
  }

  std::string name = uniqueName("server");
  HostController controller{configuration(), {}};
  ControlServer server{controller, name};
};

TEST_F(ControlPipeTest, OneLinePerConnection) {
  const std::string stopped =
      "{\"ok\":true,\"command\":\"stop\",\"adapterState\":\"stopped\",\"message\":\"adapter is "
      "already stopped\"}\n";
  struct Case {
    const char* label;
    std::string raw;
    std::string response;
  };
  const Case cases[] = {
      {"LF", "{\"command\":\"stop\"}\n", stopped},
      {"CR LF", "{\"command\":\"stop\"}\r\n", stopped},
      // Only one CR is the line's end; a second one is JSON white space.
      {"CR CR LF", "{\"command\":\"stop\"}\r\r\n", stopped},
      {"bytes after the LF are ignored", "{\"command\":\"stop\"}\n{\"command\":\"x\"}\n", stopped},
      {"empty line", "\n",
       "{\"ok\":false,\"error\":{\"code\":\"INVALID_JSON\",\"message\":\"unexpected end of JSON "
       "at byte 0\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(exchange(c.raw), c.response);
  }
  // A line that arrives in pieces is put together.
  kp::PipeConnection client = connectTo(name);
  ASSERT_TRUE(client.write(bytes("{\"comm")).ok());
  ASSERT_TRUE(client.write(bytes("and\":\"stop\"}\n")).ok());
  EXPECT_EQ(readToEnd(client), stopped);
}

TEST_F(ControlPipeTest, ClientWithoutACompleteLineGetsTheRefusal) {
  // A client that goes away before any LF costs the server nothing: the next one is served.
  {
    kp::PipeConnection client = connectTo(name);
    ASSERT_TRUE(client.write(bytes("{\"command\":\"status\"}")).ok());
  }
  // More than 64 KiB without an LF: refused without waiting for the rest.
  {
    kp::PipeConnection client = connectTo(name);
    ASSERT_TRUE(client.write(bytes(std::string(70000, ' '))).ok());
    EXPECT_EQ(readToEnd(client), kNotALine);
  }
  // An LF in the read that crosses the limit still ends a line.
  {
    std::string line = "{\"command\":\"stop\"}" + std::string(65536 - 18, ' ') + "\n";
    ASSERT_EQ(line.size(), 65537u);
    EXPECT_EQ(exchange(line),
              "{\"ok\":true,\"command\":\"stop\",\"adapterState\":\"stopped\",\"message\":"
              "\"adapter is already stopped\"}\n");
  }
  // A client that sends nothing is answered when the read bound ends, and the server serves the
  // next client afterwards.
  {
    kp::PipeConnection silent = connectTo(name);
    EXPECT_EQ(readToEnd(silent), kNotALine);
  }
  std::string response;
  std::string error;
  EXPECT_TRUE(sendControlRequest("{\"command\":\"status\"}", response, error, name)) << error;
  EXPECT_TRUE(nlohmann::json::accept(response)) << response;
}

TEST_F(ControlPipeTest, ClientWaitsOnlyWhileAHostServesSomeoneElse) {
  std::string response;
  std::string error;
  // No server under the name: an answer at once.
  EXPECT_FALSE(sendControlRequest("{\"command\":\"status\"}", response, error,
                                  uniqueName("nobody")));
  EXPECT_EQ(error, "local control pipe is unavailable");
  EXPECT_FALSE(sendControlRequest(std::string(65537, ' '), response, error, name));
  EXPECT_EQ(error, "control request exceeds the 64 KiB limit");

  // A silent client holds the one instance for up to 5 s; a client meanwhile gives up after its
  // 3 s wait.
  kp::PipeConnection silent = connectTo(name);
  EXPECT_FALSE(sendControlRequest("{\"command\":\"status\"}", response, error, name));
  EXPECT_EQ(error, "local control pipe is unavailable");
  EXPECT_EQ(readToEnd(silent), kNotALine);
  silent.close();
  EXPECT_TRUE(sendControlRequest("{\"command\":\"stop\"}", response, error, name)) << error;
  EXPECT_EQ(response,
            "{\"ok\":true,\"command\":\"stop\",\"adapterState\":\"stopped\",\"message\":\"adapter "
            "is already stopped\"}");
}

TEST_F(ControlPipeTest, StopCancelsAPendingReadAndFreesTheName) {
  kp::PipeConnection silent = connectTo(name);
  // Let the server take the connection into its read (the client's request byte was answered
  // by then; the accept follows at once).
  kp::PipeIoResult probe = kp::waitForPipe(name, 0);
  EXPECT_EQ(probe.status, kp::PipeIoResult::Status::timeout) << "the instance is busy";
  server.stop();
  // Cancelled, not timed out: the client sees the end of the pipe without the refusal line.
  EXPECT_EQ(readToEnd(silent), "");
  std::uint32_t code = 0;
  EXPECT_FALSE(kp::connectPipe(name, &code).has_value());
  EXPECT_EQ(code, kp::kErrorFileNotFound);
  // The name can be served again at once.
  std::string error;
  ControlServer again(controller, name);
  EXPECT_TRUE(again.start(error)) << error;
  again.stop();
  server.stop();  // harmless twice
}

TEST_F(ControlPipeTest, StopWhileIdleAndASecondServerOnTheName) {
  std::string error;
  ControlServer second(controller, name);
  EXPECT_FALSE(second.start(error));
  EXPECT_EQ(error, "cannot create local control pipe (Windows error 5)");
  second.stop();  // never ran
  EXPECT_TRUE(server.start(error)) << "starting a running server succeeds";
  server.stop();
  EXPECT_TRUE(second.start(error)) << error;
}

}  // namespace
}  // namespace kestova::output_ndi
