// The host as a process, with this test process as its controller and the pwsh stand-in as its
// workers. Waits are on states, files and process ends, each with a generous bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.hpp"
#include "display_servers.hpp"
#include "host_client.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/process.hpp"

namespace kp = kestova::platform;
namespace kt = kestova::testing;
using kestova::addon_host::testing::HostClient;
using nlohmann::json;

namespace {

// One upper bound, in milliseconds, for the waits below. They wait on a condition, so the 20 s is
// spent only when something has gone wrong.
constexpr std::int64_t kBoundMs = 20000;
const char* const kStrangerVariable = "KESTOVA_ADDON_TEST_STRANGER_PIPE";

// This test program doubles as a pipe client that is not the controller: started with the
// variable set, it connects, sends a line and exits 0 when the host closed the connection
// without sending a byte, 3 when bytes came, 4 when it could not connect.
int runStranger(const std::string& pipeName) {
  std::optional<HostClient> client = HostClient::connect(pipeName, kBoundMs);
  if (!client) {
    return 4;
  }
  // A well-formed request gives a host that wrongly accepted this client something to answer, so
  // the mistake shows up as bytes and exit code 3.
  client->send("{\"type\":\"status.get\",\"requestId\":\"s\"}");
  return client->readsEnd(kBoundMs) ? 0 : 3;
}

// The initializer runs before main, so in a process started with the variable set std::exit ends
// the program before any test runs. Without the variable it yields 0 and the tests go on as usual.
// Nothing reads the constant; it exists for its initializer.
[[maybe_unused]] const int strangerMode = [] {
  if (std::optional<std::string> pipe = kp::environmentVariable(kStrangerVariable)) {
    std::exit(runStranger(*pipe));
  }
  return 0;
}();

std::string pwshPath() { return std::string(KESTOVA_PWSH_STAND_IN_DIR) + "/pwsh"; }

// The process id keeps test programs running at the same time apart, the counter keeps the runs
// inside one program apart. In process 4242 the first two names end in "-4242-0" and "-4242-1".
std::string uniquePipeName() {
  static int counter = 0;
  return std::string(kp::kPipeNamePrefix) + "kestova-test-addon-host-" +
         std::to_string(kp::currentProcessId()) + "-" + std::to_string(counter++);
}

// The four component workers, each the pwsh stand-in logging to <folder>/<name>.log.
const std::vector<std::pair<std::string, std::string>> kComponents = {
    {"input", "input"}, {"core", "core"}, {"ndi", "ndi"}, {"operatorMonitor", "operator-monitor"}};

// One host process with its own pipe name and its own folder for logs and output. `host` stays
// null until start or startRaw has run, and controller() dereferences it, so one of the two must
// come first. Members are destroyed in reverse order, so the host object goes before the folder it
// was given.
struct HostRun {
  kt::TempDir folder;
  std::string pipeName = uniquePipeName();
  std::unique_ptr<kt::ChildProcess> host;

  // Starts the host with the four workers; `workerExtra` adds pwsh options per component name.
  void start(std::vector<std::string> hostArguments,
             std::map<std::string, std::vector<std::string>> workerExtra = {},
             std::vector<std::pair<std::string, std::string>> environment = {}) {
    // The controller pid is this test process, which is why connections made from here are
    // accepted. The 500 ms stop timeout lies far below kBoundMs, so a worker that does not stop by
    // itself cannot use up a test's wait.
    std::vector<std::string> arguments = {"--pipe-name", pipeName, "--controller-pid",
                                          std::to_string(kp::currentProcessId()),
                                          "--stop-timeout-ms", "500"};
    for (const auto& [name, option] : kComponents) {
      // The pair's second text forms the option, its first names the log: operatorMonitor gives
      // "--operator-monitor-worker" but logs to operatorMonitor.log.
      arguments.insert(arguments.end(), {"--" + option + "-worker", pwshPath()});
      std::vector<std::string> workerArguments = {"--log", logPath(name)};
      // operator[] adds an empty list for a component without extras, so the loop then does
      // nothing. This needs a map that can be changed, hence the parameter by value.
      for (const std::string& extra : workerExtra[name]) {
        workerArguments.push_back(extra);
      }
      // Each value gets its own option in front, so for core the log setting becomes
      // "--core-worker-arg --log --core-worker-arg <path>". The order of the values is kept.
      for (const std::string& value : workerArguments) {
        arguments.insert(arguments.end(), {"--" + option + "-worker-arg", value});
      }
    }
    arguments.insert(arguments.end(), hostArguments.begin(), hostArguments.end());
    startRaw(arguments, environment);
  }

  // Passes the arguments on as given, without pipe name, controller pid or workers, so that a test
  // can leave out or spoil any of them.
  void startRaw(const std::vector<std::string>& arguments,
                std::vector<std::pair<std::string, std::string>> environment = {}) {
    host = std::make_unique<kt::ChildProcess>("talovin2-kestova-addon-host", arguments,
                                              folder.path(), "host", std::move(environment));
  }

  std::string logPath(const std::string& component) const { return folder / (component + ".log"); }
  std::string log(const std::string& component) const { return kt::readText(logPath(component)); }

  // The pids a worker's log names for a record kind ("argv[0]" lines give the worker's own).
  std::vector<int> loggedPids(const std::string& component, const std::string& kind) const {
    // A log line is a pid, a blank and a record. "812 argv[0] /x/pwsh" gives 812 for "worker", the
    // pid in front, while "812 grandchild 815" gives 815 for "grandchild", the number after the 11
    // characters of "grandchild ". Lines without a blank, other records and an unknown kind add
    // nothing.
    std::vector<int> pids;
    for (const std::string& line : kt::splitLines(log(component))) {
      const std::size_t blank = line.find(' ');
      if (blank == std::string::npos) {
        continue;
      }
      const std::string rest = line.substr(blank + 1);
      if (kind == "worker" && rest.rfind("argv[0] ", 0) == 0) {
        pids.push_back(std::stoi(line.substr(0, blank)));
      } else if (kind == "grandchild" && rest.rfind("grandchild ", 0) == 0) {
        pids.push_back(std::stoi(rest.substr(11)));
      }
    }
    return pids;
  }

  // Connects only after the host has announced this exact pipe name on its output. Returns nothing
  // when the announcement does not come within the bound. It can be called again for a later
  // session with the same host.
  std::optional<HostClient> controller() {
    if (!host->waitForOutput("addon-host control pipe: " + pipeName, kBoundMs)) {
      return std::nullopt;
    }
    return HostClient::connect(pipeName, kBoundMs);
  }
};

// Connects and says hello, the common start of a session. ASSERT macros cannot be used in a
// function that returns a value, so a failure is recorded with ADD_FAILURE and the caller must
// still assert on the result before using it.
std::optional<HostClient> helloed(HostRun& run, int version = 3) {
  std::optional<HostClient> client = run.controller();
  if (!client) {
    ADD_FAILURE() << "no control pipe; stderr: " << run.host->standardError();
    return std::nullopt;
  }
  std::optional<json> answer = client->hello(version, kBoundMs);
  // An answer without an "ok" field counts as a refusal.
  if (!answer || !answer->value("ok", false)) {
    ADD_FAILURE() << "hello failed: " << (answer ? answer->dump() : "no answer");
    return std::nullopt;
  }
  return client;
}

// Polls status.get until every component shows `state`.
bool allComponentsAre(HostClient& client, const std::string& state) {
  return kt::eventually(
      [&] {
        // A missing answer or one without "state" only fails this round; the next poll asks again.
        std::optional<json> status = client.request({{"type", "status.get"}}, kBoundMs);
        if (!status || !status->contains("state")) {
          return false;
        }
        // If "state" has no "components", operator[] puts a null there, and contains on null is
        // false, so the round fails without an exception.
        const json& components = (*status)["state"]["components"];
        for (const auto& [name, option] : kComponents) {
          // The contains check must come first: operator[] on a const json with a missing key is
          // undefined behaviour.
          if (!components.contains(name) || components[name].value("observedState", "") != state) {
            return false;
          }
        }
        return true;
      },
      kBoundMs, 50);
}

// An "ok" answer to system.start is not enough. The tests go on to read worker logs and pids, so
// this also waits until all four components are reported as running.
bool started(HostClient& client) {
  std::optional<json> answer = client.request({{"type", "system.start"}}, kBoundMs);
  return answer && answer->value("ok", false) && allComponentsAre(client, "running");
}

TEST(AddonHostProcess, OptionErrorsStartNothingAndTakeNoPipe) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // The cases share one name, and the probe at the end of each round asks for it, including in the
  // rounds whose arguments do not carry it.
  const std::string pipe = uniquePipeName();
  const std::vector<Case> cases = {
      {"no arguments", {}, "--controller-pid is required"},
      {"signed pid", {"--pipe-name", pipe, "--controller-pid", "+42"},
       "--controller-pid must be a valid process ID"},
      {"bad pipe name", {"--pipe-name", "\\\\.\\pipe\\", "--controller-pid", "42"},
       "invalid local pipe name"},
      {"worker without pid", {"--pipe-name", pipe, "--worker", pwshPath()},
       "--controller-pid is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun run;
    run.startRaw(c.arguments);
    // Waiting for the exit first means the outputs compared below are final. They are compared as
    // a whole, so an extra line fails the case too.
    EXPECT_EQ(run.host->waitForExit(kBoundMs), 1);
    EXPECT_EQ(run.host->standardError(), "addon-host error: " + c.message + "\n");
    EXPECT_EQ(run.host->standardOutput(), "");
    EXPECT_EQ(kp::waitForPipe(pipe, 0).error, 2u);  // no server holds the name
  }
}

TEST(AddonHostProcess, ASecondHostOnTheNameFailsWithBusy) {
  HostRun first;
  first.start({});
  // The first host must hold the name before the second starts; otherwise either of them could win
  // it.
  ASSERT_TRUE(first.host->waitForOutput("addon-host control pipe: ", kBoundMs));
  HostRun second;
  // Set before start, which copies the name into the host's arguments.
  second.pipeName = first.pipeName;
  second.start({});
  EXPECT_EQ(second.host->waitForExit(kBoundMs), 1);
  EXPECT_EQ(second.host->standardError(), "CreateNamedPipeW failed: 231\n");
  EXPECT_EQ(second.host->standardOutput(), "");
  // The failed attempt must leave the host that owns the name untouched.
  EXPECT_TRUE(first.host->running());
}

TEST(AddonHostProcess, AChildOfTheControllerIsRejectedWithoutAByte) {
  HostRun run;
  run.start({});
  ASSERT_TRUE(run.host->waitForOutput("addon-host control pipe: ", kBoundMs));
  kp::ProcessOptions options;
  options.executable = kp::selfExecutablePath();
  // The variable sends the started copy of this program into runStranger instead of the tests. It
  // is a child of the controller but has its own pid, and the host must compare that pid exactly.
  options.environment = {{kStrangerVariable, run.pipeName}};
  std::optional<kp::Process> stranger = kp::Process::start(options, nullptr, nullptr);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->waitForExit(kBoundMs), 0) << "the stranger got bytes or no connection";
  const std::string rejected = "Rejected Named Pipe client PID " +
                               std::to_string(stranger->pid()) + "; expected " +
                               std::to_string(kp::currentProcessId()) + "\n";
  // The message may arrive after the stranger has ended, so it is polled for. Equality also
  // demands that nothing else was written to standard error.
  EXPECT_TRUE(kt::eventually([&] { return run.host->standardError() == rejected; }, kBoundMs))
      << run.host->standardError();
  // The host goes on waiting for its controller.
  EXPECT_TRUE(helloed(run));
}

TEST(AddonHostProcess, EveryWorkerSeesBothSessionVariablesAndShutdownEndsCleanly) {
  HostRun run;
  run.start({});
  std::optional<HostClient> client = helloed(run);
  ASSERT_TRUE(client);
  ASSERT_TRUE(started(*client));
  std::optional<json> answer = client->request({{"type", "shutdown"}}, kBoundMs);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->value("ok", false)) << answer->dump();
  EXPECT_TRUE(client->readsEnd(kBoundMs));
  EXPECT_EQ(run.host->waitForExit(kBoundMs), 0) << run.host->standardError();
  const std::string controller = std::to_string(kp::currentProcessId());
  const std::string hostPid = std::to_string(run.host->pid());
  for (const auto& [name, option] : kComponents) {
    SCOPED_TRACE(name);
    // Read only after the host has exited, because the stop record is written during the shutdown.
    const std::string log = run.log(name);
    // The newline closes the number, so controller pid 123 is not taken as found in a line that
    // says 1234.
    EXPECT_NE(log.find(" TALOVIN2_ADDON_CONTROLLER_PID " + controller + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" TALOVIN2_ADDON_HOST_PID " + hostPid + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" stop\n"), std::string::npos) << log;  // stopped by its event
  }
}

TEST(AddonHostProcess, InterruptStopsEveryWorkerAndReportsAForcedStop) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> workerExtra;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"every worker stops", {}, 0},
      {"one worker ignores its stop", {{"core", {"--ignore-stop"}}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun run;
    run.start({}, c.workerExtra);
    std::optional<HostClient> client = helloed(run);
    ASSERT_TRUE(client);
    ASSERT_TRUE(started(*client));
    client->close();  // the host now waits for the next client
    // Collected before the signal, while the workers are known to be running, and checked after
    // the host's exit.
    std::vector<int> workers;
    for (const auto& [name, option] : kComponents) {
      for (int pid : run.loggedPids(name, "worker")) {
        workers.push_back(pid);
      }
    }
    ASSERT_TRUE(run.host->signal(kp::Process::Signal::interrupt));
    EXPECT_EQ(run.host->waitForExit(kBoundMs), c.exitCode) << run.host->standardError();
    // Holds for both cases: the worker that ignores its stop must be gone as well, and only the
    // exit code tells the two apart.
    for (int pid : workers) {
      EXPECT_TRUE(kt::eventually([&] { return !kp::processIsAlive(pid); }, kBoundMs)) << pid;
    }
  }
}

TEST(AddonHostProcess, ExitOnDisconnectEndsTheHostAndWithoutItTheWorkersKeepRunning) {
  {
    HostRun run;
    run.start({"--exit-on-disconnect"});
    std::optional<HostClient> client = helloed(run);
    ASSERT_TRUE(client);
    ASSERT_TRUE(started(*client));
    // The same close as in the second block below; the option alone decides whether it ends the
    // host and stops the workers.
    client->close();
    EXPECT_EQ(run.host->waitForExit(kBoundMs), 0) << run.host->standardError();
    for (const auto& [name, option] : kComponents) {
      EXPECT_NE(run.log(name).find(" stop\n"), std::string::npos) << name;
    }
  }
  {
    HostRun run;
    run.start({});
    std::optional<HostClient> client = helloed(run);
    ASSERT_TRUE(client);
    ASSERT_TRUE(started(*client));
    client->close();
    // A new session finds the host and its workers as they were.
    std::optional<HostClient> again = helloed(run);
    ASSERT_TRUE(again);
    EXPECT_TRUE(allComponentsAre(*again, "running"));
    EXPECT_TRUE(run.host->running());
    for (const auto& [name, option] : kComponents) {
      // Here the stop record must be absent: the workers were kept, not stopped and started again
      // for the new session.
      EXPECT_EQ(run.log(name).find(" stop\n"), std::string::npos) << name;
    }
  }
}

TEST(AddonHostProcess, KillingTheHostLeavesNoWorkerAndNoGrandchild) {
  HostRun run;
  std::map<std::string, std::vector<std::string>> extra;
  for (const auto& [name, option] : kComponents) {
    extra[name] = {"--spawn-grandchild"};
  }
  run.start({}, extra);
  std::optional<HostClient> client = helloed(run);
  ASSERT_TRUE(client);
  ASSERT_TRUE(started(*client));
  std::vector<int> pids;
  for (const auto& component : kComponents) {
    // The lambda below captures this name. A plain reference can be captured under any C++
    // standard, a structured binding only since C++20.
    const std::string& name = component.first;
    // A worker can be reported as running before its grandchild is in the log, so the record is
    // waited for.
    ASSERT_TRUE(kt::eventually([&] { return !run.loggedPids(name, "grandchild").empty(); },
                               kBoundMs))
        << name;
    for (const char* kind : {"worker", "grandchild"}) {
      for (int pid : run.loggedPids(name, kind)) {
        pids.push_back(pid);
      }
    }
  }
  // Four workers and one grandchild each make 8. A worker started a second time would log another
  // argv[0] line and break the count.
  ASSERT_EQ(pids.size(), 8u);
  for (int pid : pids) {
    // Proves that each process was alive before the kill, so its later absence is due to the
    // host's end.
    ASSERT_TRUE(kp::processIsAlive(pid)) << pid;
  }
  run.host->kill();
  for (int pid : pids) {
    EXPECT_TRUE(kt::eventually([&] { return !kp::processIsAlive(pid); }, kBoundMs)) << pid;
  }
}

// The worker lifecycle event objects in /dev/shm that host `hostPid` created.
std::vector<std::string> workerEventObjects(int hostPid) {
  std::vector<std::string> names;
  const std::string prefix = "kestova-evt-Local_talovin2-addon-";
  // The dashes on both sides keep pids apart: for host 42 the suffix is "-42-1", which a name
  // ending in "-142-1" does not match.
  const std::string suffix = "-" + std::to_string(hostPid) + "-1";
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) {
      names.push_back(name);
    }
  }
  return names;
}

TEST(AddonHostProcess, TheEventObjectsOfAKilledHostAreRemovedByTheNextOne) {
  HostRun first;
  first.start({});
  {
    std::optional<HostClient> client = helloed(first);
    ASSERT_TRUE(client);
    ASSERT_TRUE(started(*client));
  }
  const int firstPid = first.host->pid();
  // Stop, ready and heartbeat for each of the four workers.
  ASSERT_EQ(workerEventObjects(firstPid).size(), 12u);
  first.host->kill();
  // The first host must have ended before the second starts, since the second is expected to clear
  // the objects of a host that is gone.
  ASSERT_TRUE(first.host->waitForExit(kBoundMs).has_value());

  // This run has its own folder and pipe name, so the cleanup cannot depend on the two hosts
  // sharing either.
  HostRun second;
  second.start({});
  std::optional<HostClient> client = helloed(second);
  ASSERT_TRUE(client);
  ASSERT_TRUE(started(*client));
  // The first create of the new host cleared what the killed one left; its own are in place.
  EXPECT_EQ(workerEventObjects(firstPid), std::vector<std::string>{});
  const int secondPid = second.host->pid();
  EXPECT_EQ(workerEventObjects(secondPid).size(), 12u);
  // An orderly end removes its own.
  std::optional<json> answer = client->request({{"type", "shutdown"}}, kBoundMs);
  ASSERT_TRUE(answer && answer->value("ok", false));
  EXPECT_EQ(second.host->waitForExit(kBoundMs), 0) << second.host->standardError();
  EXPECT_EQ(workerEventObjects(secondPid), std::vector<std::string>{});
}

TEST(AddonHostProcess, SecondDisplayIsCountedFromTheXServerAtEachRequest) {
  struct Case {
    const char* name;
    std::optional<kt::XvfbServer::Options> server;  // none: DISPLAY empty
    bool ok;
  };
  const std::vector<Case> cases = {
      {"two Xinerama heads", kt::XvfbServer::Options::twoScreens(), true},
      {"one screen", kt::XvfbServer::Options{}, false},
      {"no DISPLAY", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the HostRun, so it is destroyed after it and the X server outlives the host
    // that uses it. Without a server, `display` stays empty and the host gets an empty DISPLAY.
    std::unique_ptr<kt::XvfbServer> server;
    std::string display;
    if (c.server) {
      server = std::make_unique<kt::XvfbServer>(*c.server);
      ASSERT_TRUE(server->running()) << server->error();
      display = server->display();
    }
    HostRun run;
    run.start({}, {}, {{"DISPLAY", display}});
    std::optional<HostClient> client = helloed(run);
    ASSERT_TRUE(client);
    // Sent without system.start, so the answer does not depend on running workers. The nested
    // braces of name and value pairs become a JSON object, not an array.
    std::optional<json> answer = client->request(
        {{"type", "outputs.set"}, {"outputs", {{"ndi", true}, {"operatorMonitor", true}}}},
        kBoundMs);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("ok", false), c.ok) << answer->dump();
    // A missing second head, a single screen and no display at all must lead to the same error
    // code and component.
    if (!c.ok) {
      EXPECT_EQ((*answer)["error"].value("code", ""), "second_display_required") << answer->dump();
      EXPECT_EQ((*answer)["error"].value("component", ""), "display") << answer->dump();
    }
  }
}

}  // namespace
