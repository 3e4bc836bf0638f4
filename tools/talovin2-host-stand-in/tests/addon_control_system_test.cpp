// The add-on control client as a process, against a scripted control-pipe server in the test:
// what it starts, what it sends, and how it ends when the host or the pipe misbehaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "addon_control.hpp"
#include "child_process.hpp"
#include "display_servers.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::host_stand_in {
namespace {

using Json = nlohmann::ordered_json;
using testing::TempDir;

// The process id keeps test programs that run at the same time apart, and the serial keeps the
// calls within one program apart. The first call in process 812 with tag "walk" gives
// \\.\pipe\addon-control-test-walk-812-1.
std::string uniquePipe(const std::string& tag) {
  static int serial = 0;
  return "\\\\.\\pipe\\addon-control-test-" + tag + "-" +
         std::to_string(platform::currentProcessId()) + "-" + std::to_string(++serial);
}

// The stand-in as a process, its output in files of `dir`.
struct StandIn {
  // Starts the process at once, so a test that serves the pipe itself must create the server
  // first. A failed start leaves `process` empty, which is why the tests assert on it before they
  // ask for its pid.
  StandIn(const TempDir& dir, std::vector<std::string> arguments, const std::string& input = {},
          std::vector<std::pair<std::string, std::string>> environment = {}) {
    platform::ProcessOptions options;
    options.executable = testing::binDir() + "/talovin2-host-stand-in";
    options.arguments = std::move(arguments);
    stdoutPath = dir / "stand-in.stdout";
    stderrPath = dir / "stand-in.stderr";
    if (!input.empty()) {
      // The temporary stream is closed at the end of this statement, so the whole input is in the
      // file before the child opens it.
      std::ofstream(dir / "stand-in.stdin") << input;
      options.standardInput = platform::ChildStdio::file(dir / "stand-in.stdin");
    } else {
      options.standardInput = platform::ChildStdio::null();
    }
    options.standardOutput = platform::ChildStdio::file(stdoutPath);
    options.standardError = platform::ChildStdio::file(stderrPath);
    options.environment = std::move(environment);
    process = platform::Process::start(options, &job, nullptr);
  }
  // Reads the file anew at each call. The tests look at it after waitForExit(), when the output is
  // complete.
  std::vector<std::string> output() const {
    return testing::splitLines(testing::readText(stdoutPath));
  }
  std::string errors() const { return testing::readText(stderrPath); }
  // Returns what follows the prefix: with "answer ", the line "answer command=hello ok=true
  // error=-" gives "command=hello ok=true error=-".
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : output()) {
      if (line.rfind(prefix, 0) == 0) {
        found.push_back(line.substr(prefix.size()));
      }
    }
    return found;
  }

  platform::Job job;  // a stand-in left behind by a failed assertion dies with the test
  std::optional<platform::Process> process;
  std::string stdoutPath;
  std::string stderrPath;
};

// A host stand-in of its own: a script that records its arguments and ends with `exitCode`.
std::string scriptedHost(const TempDir& dir, int exitCode) {
  // The script writes one argument per line into host-args beside itself, found through $0 so that
  // the working directory does not matter. It does not open the control pipe: a test that needs
  // one serves it itself.
  const std::string path = dir / "host.sh";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/host-args\"\nexit "
                      << exitCode << "\n";
  // Without the execute permission the script could not be started as a program.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Serves one client: answers each line with `answer`, which returns the lines to write (none to
// close the connection at once); `closeAfter` closes it after the answer has been written, as the
// host does after shutdown. Returns the lines received.
std::vector<std::string> serve(platform::PipeServer& server, pid_t expectedPeer,
                               const std::function<std::vector<std::string>(const Json&)>& answer,
                               const bool* closeAfter = nullptr) {
  // Checks with EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so
  // cannot be used in a function that returns one.
  std::vector<std::string> received;
  platform::PipeAcceptResult accepted = server.accept(-1, 30000);
  EXPECT_TRUE(accepted.connected()) << accepted.error;
  // EXPECT carries on after a failure, so the function has to leave by itself before it uses a
  // connection it does not have.
  if (!accepted.connected()) {
    return received;
  }
  // The client must be the process the test started, not just anything that found the pipe.
  EXPECT_EQ(accepted.connection.peerProcessId(), static_cast<std::uint32_t>(expectedPeer));
  // Lives outside the loop because a read may end in the middle of a line; the beginning is kept
  // until the rest arrives.
  LineSplitter splitter;
  std::vector<std::byte> buffer(4096);
  for (;;) {
    const auto read = accepted.connection.read(buffer, -1, 30000);
    if (!read.ok()) {
      // The client closing its end is the normal way out of the loop; any other status fails the
      // test.
      EXPECT_EQ(read.status, platform::PipeIoResult::Status::ended) << read.error;
      return received;
    }
    // One read may bring several lines. They are answered in order, and a return from inside this
    // loop leaves the remaining ones neither recorded nor answered.
    for (const std::string& line :
         splitter.feed({reinterpret_cast<const char*>(buffer.data()), read.bytes})) {
      received.push_back(line);
      // With exceptions turned off, text that is not JSON gives a discarded value instead of a
      // throw. It is not an object, so healthyHost() answers it with invalid_json.
      const Json request = Json::parse(line, nullptr, false);
      const std::vector<std::string> lines = answer(request);
      if (lines.empty()) {
        return received;
      }
      for (const std::string& out : lines) {
        const std::string framed = out + "\n";
        EXPECT_TRUE(accepted.connection.write(std::as_bytes(std::span(framed))).ok());
      }
      // The flag is read only after the answer has been written, since `answer` is what sets it
      // while it handles the request.
      if (closeAfter != nullptr && *closeAfter) {
        // The return drops the connection, so the last answer is flushed to the client first.
        EXPECT_TRUE(accepted.connection.flush(10000).ok());
        return received;
      }
    }
  }
}

// Gives all four components the same state. The order of the names matters: the JSON type keeps
// it, and the tests compare summaries that list the components in this order.
Json states(const std::string& state) {
  Json components = Json::object();
  for (const char* name : {"input", "core", "ndi", "operatorMonitor"}) {
    components[name] = Json{{"observedState", state}};
  }
  return Json{{"type", "state.changed"}, {"stateRevision", 1}, {"components", components}};
}

// Answers like a healthy host: every request gets its response, state-changing ones a
// state.changed line after it, and shutdown closes the pipe after its answer.
std::vector<std::string> healthyHost(const Json& request, bool& shutdown) {
  // A line that is not a usable request gets a single error answer with an empty requestId, no
  // state.changed line, and leaves `shutdown` as it was.
  if (!request.is_object() || !request.contains("type")) {
    return {Json{{"type", "response"}, {"ok", false}, {"requestId", ""},
                 {"error", {{"component", "protocol"}, {"code", "invalid_json"}}}}
                .dump()};
  }
  const std::string type = request["type"];
  // The state depends on the request alone, as nothing is remembered between calls: status.get
  // reports "running" whatever came before it, and system.stop and shutdown report "stopped".
  const std::string state = type == "system.start" || type == "status.get" ? "running"
                            : type == "outputs.set"                         ? "starting"
                                                                            : "stopped";
  Json response{{"type", "response"}, {"ok", true}, {"requestId", request["requestId"]}};
  // The answer to hello carries the version and no state, so its summary line ends after the error
  // field.
  if (type == "hello") {
    response["protocolVersion"] = request["protocolVersion"];
    response["host"] = "talovin2-kestova-addon-host";
  } else {
    response["state"] = states(state);
  }
  std::vector<std::string> lines = {response.dump()};
  // These two requests get their answer and nothing more. This has to agree with the client's
  // expectsStateChanged(): a client that waits for a state.changed line not sent here would stall.
  if (type != "status.get" && type != "shutdown") {
    lines.push_back(states(state).dump());
  }
  shutdown = type == "shutdown";
  return lines;
}

TEST(AddonControlClient, StartsTheHostAsItsControllerAndWalksTheCommands) {
  TempDir dir;
  const std::string pipe = uniquePipe("walk");
  std::uint32_t code = 0;
  auto server = platform::PipeServer::create(pipe, &code);
  ASSERT_TRUE(server) << code;
  StandIn standIn(dir, {"--addon-control", "--addon-host", scriptedHost(dir, 0), "--control-pipe",
                        pipe, "--summary", "--", "--worker", "/opt/w", "--exit-on-disconnect"});
  ASSERT_TRUE(standIn.process);
  const pid_t pid = standIn.process->pid();
  // healthyHost() sets this through its reference and serve() reads it through the pointer, so the
  // pipe closes right after the answer to shutdown.
  bool shutdown = false;
  const std::vector<std::string> received = serve(
      *server, pid, [&](const Json& request) { return healthyHost(request, shutdown); },
      &shutdown);
  EXPECT_EQ(standIn.process->waitForExit(60000), std::optional<int>(0)) << standIn.errors();

  std::vector<std::string> types;
  for (const std::string& line : received) {
    const Json request = Json::parse(line);
    types.push_back(request["type"]);
    if (request["type"] == "hello") {
      EXPECT_EQ(request["client"]["pid"], pid);
      // No --protocol-version is given, so this is the default.
      EXPECT_EQ(request["protocolVersion"], 3);
    }
    if (request["type"] == "presentation.update") {
      EXPECT_EQ(request["rendererPid"], pid);
      // This run has no --window, so the id is a fixed one and not that of a real window.
      EXPECT_EQ(request["fullscreenHwnd"], "0x1");
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"hello", "outputs.set", "system.start",
                                             "presentation.update", "status.get", "system.stop",
                                             "shutdown"}));
  // The host got its pipe, this stand-in's pid as its controller and the rest as given.
  EXPECT_EQ(testing::splitLines(testing::readText(dir / "host-args")),
            (std::vector<std::string>{"--pipe-name", pipe, "--controller-pid", std::to_string(pid),
                                      "--worker", "/opt/w", "--exit-on-disconnect"}));
  // Every line both ways, one summary per answer, and the host's end.
  EXPECT_EQ(standIn.linesStartingWith("-> "), received);
  // The five come after hello, outputs.set, system.start, presentation.update and system.stop.
  EXPECT_EQ(standIn.linesStartingWith("<- ").size(), 7u + 5u);  // 7 answers, 5 state.changed
  const std::vector<std::string> summaries = standIn.linesStartingWith("answer ");
  // Asserted, not only expected, because the lines below index into the list.
  ASSERT_EQ(summaries.size(), 7u);
  EXPECT_EQ(summaries[0], "command=hello ok=true error=-");
  EXPECT_EQ(summaries[2],
            "command=system.start ok=true error=- input=running core=running ndi=running "
            "operatorMonitor=running");
  EXPECT_EQ(standIn.output().back(), "host exited with code 0");
}

// The client passes its input on as it stands: the text that is not JSON and the empty line must
// arrive too, in their places. The error answers they get do not change the exit code, which stays
// 0.
TEST(AddonControlClient, SendsStandardInputLineByLine) {
  TempDir dir;
  const std::string pipe = uniquePipe("stdin");
  std::uint32_t code = 0;
  auto server = platform::PipeServer::create(pipe, &code);
  ASSERT_TRUE(server) << code;
  const std::vector<std::string> lines = {
      R"({"type":"hello","requestId":"a","protocolVersion":1,"client":{"product":"TALOVIN2","version":"1","pid":1}})",
      "not json at all", "", R"({"type":"status.get","requestId":"b"})"};
  std::string input;
  for (const std::string& line : lines) {
    input += line + "\r\n";  // CR LF from a person's terminal or file goes out as the line alone
  }
  StandIn standIn(dir, {"--addon-control", "--connect-only", "--control-pipe", pipe, "--stdin"},
                  input);
  ASSERT_TRUE(standIn.process);
  bool shutdown = false;
  // No closeAfter here: the client has to close the connection itself once its input has ended,
  // and that ends serve().
  const std::vector<std::string> received =
      serve(*server, standIn.process->pid(),
            [&](const Json& request) { return healthyHost(request, shutdown); });
  EXPECT_EQ(received, lines);
  EXPECT_EQ(standIn.process->waitForExit(60000), std::optional<int>(0)) << standIn.errors();
  EXPECT_EQ(standIn.linesStartingWith("-> "), lines);
}

TEST(AddonControlClient, ReportsAHostOrPipeThatFails) {
  struct Case {
    std::string name;
    // A function and not a list, because the folder and the pipe name are made anew for each case
    // inside the loop.
    std::function<std::vector<std::string>(const TempDir&, const std::string&)> arguments;
    bool serve;  // the test serves the pipe and closes it at the first line
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing host",
       [](const TempDir& dir, const std::string& pipe) {
         return std::vector<std::string>{"--addon-control", "--addon-host", dir / "no-such-host",
                                         "--control-pipe", pipe};
       },
       false, "cannot start the add-on host"},
      {"host ends before its pipe",
       [](const TempDir& dir, const std::string& pipe) {
         return std::vector<std::string>{"--addon-control", "--addon-host", scriptedHost(dir, 1),
                                         "--control-pipe", pipe};
       },
       false, "the add-on host ended with code 1 before its control pipe could be reached"},
      {"no host, no pipe",
       [](const TempDir&, const std::string& pipe) {
         // Nobody will serve this pipe, so a short timeout keeps the case quick.
         return std::vector<std::string>{"--addon-control", "--connect-only", "--control-pipe",
                                         pipe, "--connect-timeout-ms", "200"};
       },
       false, "cannot connect to"},
      {"pipe closed without an answer",
       [](const TempDir&, const std::string& pipe) {
         return std::vector<std::string>{"--addon-control", "--connect-only", "--control-pipe",
                                         pipe};
       },
       true, "the control pipe closed before the answer to hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pipe = uniquePipe("fail");
    // Stays empty for the first three cases, so that nothing answers under the pipe's name.
    std::optional<platform::PipeServer> server;
    if (c.serve) {
      std::uint32_t code = 0;
      server = platform::PipeServer::create(pipe, &code);
      ASSERT_TRUE(server) << code;
    }
    StandIn standIn(dir, c.arguments(dir, pipe));
    ASSERT_TRUE(standIn.process);
    if (server) {
      // An empty answer makes serve() return at the first line, which drops the connection while
      // the client still waits for its answer to hello.
      serve(*server, standIn.process->pid(), [](const Json&) { return std::vector<std::string>{}; });
    }
    EXPECT_EQ(standIn.process->waitForExit(60000), std::optional<int>(1));
    // Searches for the text instead of comparing the whole, so other lines on standard error do no
    // harm.
    EXPECT_NE(standIn.errors().find(c.error), std::string::npos) << standIn.errors();
  }
}

TEST(AddonControlClient, DrivesTheRealHostWithPwshWorkers) {
#ifndef KESTOVA_PWSH_STAND_IN_DIR
  GTEST_SKIP() << "the pwsh stand-in is not part of this build";
#else
  const std::string host = testing::binDir() + "/talovin2-kestova-addon-host";
  if (!std::filesystem::exists(host)) {
    GTEST_SKIP() << "the add-on host is not part of this build";
  }
  const std::string pwsh = std::string(KESTOVA_PWSH_STAND_IN_DIR) + "/pwsh";
  // Declared outside the loop because the server must outlive the case that draws on it.
  testing::XvfbServer twoScreens(testing::XvfbServer::Options::twoScreens());
  ASSERT_TRUE(twoScreens.running()) << twoScreens.error();
  struct Case {
    std::string name;
    std::string display;
    std::string outputsSet;   // the summary of outputs.set's answer
    std::string systemStart;  // the start of system.start's summary
  };
  const std::vector<Case> cases = {
      {"two screens", twoScreens.display(),
       "command=outputs.set ok=true error=- input=running core=running ndi=running "
       "operatorMonitor=running",
       // outputs.set has started every worker already.
       "command=system.start ok=false error=already_running"},
      // One screen: the outputs are refused and every worker stopped.
      {"one screen", testing::sharedXvfb().display(),
       "command=outputs.set ok=false error=second_display_required input=stopped core=stopped "
       "ndi=stopped operatorMonitor=stopped",
       "command=system.start ok=true error=-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Without --addon-host the client chooses the host itself; what follows "--" reaches that host
    // as its own arguments.
    std::vector<std::string> arguments = {"--addon-control", "--control-pipe",
                                          uniquePipe("real"), "--summary", "--"};
    for (const char* role : {"--input-worker", "--core-worker", "--ndi-worker",
                             "--operator-monitor-worker"}) {
      // The same program plays all four workers; each role adds a pair such as "--input-worker"
      // and the path.
      arguments.insert(arguments.end(), {role, pwsh});
    }
    // Long enough for a loaded machine: the workers are judged by state, not by speed.
    arguments.insert(arguments.end(), {"--ready-timeout-ms", "20000", "--heartbeat-timeout-ms",
                                       "20000"});
    StandIn standIn(dir, arguments, {}, {{"DISPLAY", c.display}});
    ASSERT_TRUE(standIn.process);
    // Each case contains an answer with ok=false, yet the exit code is 0: an error answer from the
    // host does not count as a failure of the client.
    EXPECT_EQ(standIn.process->waitForExit(120000), std::optional<int>(0)) << standIn.errors();
    const std::vector<std::string> summaries = standIn.linesStartingWith("answer ");
    // One answer for each of the seven default commands, in their order, so index 1 is outputs.set
    // and index 5 is system.stop.
    ASSERT_EQ(summaries.size(), 7u) << testing::readText(standIn.stdoutPath);
    EXPECT_EQ(summaries[0], "command=hello ok=true error=-");
    // outputs.set waits for the transition, so its states are settled when it answers.
    EXPECT_EQ(summaries[1], c.outputsSet);
    // At version 3 system.start answers before the workers are ready: their states vary.
    EXPECT_EQ(summaries[2].rfind(c.systemStart, 0), 0u) << summaries[2];
    EXPECT_EQ(summaries[3].rfind("command=presentation.update ok=true error=-", 0), 0u)
        << summaries[3];
    // Compared in full, unlike system.start: after system.stop the states are settled, and they
    // are the same with one screen as with two.
    EXPECT_EQ(summaries[5],
              "command=system.stop ok=true error=- input=stopped core=stopped ndi=stopped "
              "operatorMonitor=stopped");
    EXPECT_EQ(summaries[6].rfind("command=shutdown ok=true error=-", 0), 0u) << summaries[6];
    EXPECT_EQ(standIn.output().back(), "host exited with code 0");
  }
#endif
}

// The list of commands leaves out shutdown, so the host is still running when the client has
// finished and the client has to end it.
TEST(AddonControlClient, StopsAHostItDidNotShutDown) {
#ifndef KESTOVA_PWSH_STAND_IN_DIR
  GTEST_SKIP() << "the pwsh stand-in is not part of this build";
#else
  const std::string host = testing::binDir() + "/talovin2-kestova-addon-host";
  if (!std::filesystem::exists(host)) {
    GTEST_SKIP() << "the add-on host is not part of this build";
  }
  TempDir dir;
  const std::string pwsh = std::string(KESTOVA_PWSH_STAND_IN_DIR) + "/pwsh";
  // Protocol version 1 knows a single worker, hence one --worker here in place of the four options
  // for the separate roles.
  StandIn standIn(dir, {"--addon-control", "--control-pipe", uniquePipe("sigint"), "--summary",
                        "--protocol-version", "1", "--commands", "hello,system.start,status.get",
                        "--", "--worker", pwsh, "--ready-timeout-ms", "20000"});
  ASSERT_TRUE(standIn.process);
  // The host stops its worker on the interrupt and ends with 0, so the stand-in does too.
  EXPECT_EQ(standIn.process->waitForExit(120000), std::optional<int>(0)) << standIn.errors();
  const std::vector<std::string> summaries = standIn.linesStartingWith("answer ");
  ASSERT_EQ(summaries.size(), 3u) << testing::readText(standIn.stdoutPath);
  // Version 1 waits for the transition and shows the one worker.
  EXPECT_EQ(summaries[1], "command=system.start ok=true error=- worker=running");
  EXPECT_EQ(standIn.output().back(), "host exited with code 0");
#endif
}

}  // namespace
}  // namespace kestova::host_stand_in
