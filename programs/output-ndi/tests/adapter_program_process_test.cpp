// The program as processes: its lines and exit codes, host start and stop (run length, every stop
// signal, a second host), the client against a host with the stub runtime, and the hazards of a
// real process: a failed autoStart, a file-size limit during a save, closed standard descriptors,
// a terminal, a stalled server, a silent client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "kestova/output_ndi/configuration.hpp"
#include "kestova/output_ndi/control_pipe.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/process.hpp"
#include "media_peers.hpp"

namespace kestova::output_ndi {
namespace {

namespace fs = std::filesystem;
namespace kp = kestova::platform;
using kestova::testing::ChildProcess;
using kestova::testing::TempDir;
using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kProgram = "kestova-output-ndi";
// A bound against hangs, not a timing claim: a process that has not ended after 30 s is reported
// as stuck. It also limits the pipe read in the silent-client test.
constexpr std::int64_t kExitBoundMs = 30000;

// Full path for the cases that start the program through another one, /bin/sh or script(1). They
// receive it in the PROGRAM variable, so the path needs no quoting inside the command line that is
// built here.
std::string programPath() { return (fs::path(kestova::testing::binDir()) / kProgram).string(); }

// One counter serves all labels, so a name cannot repeat within this test process, for example
// "run-1" and then "host-2". Shell hosts and the terminal case build their output file names from
// it, so two processes in one folder do not write over each other.
std::string nextName(const std::string& label) {
  static int counter = 0;
  return label + "-" + std::to_string(++counter);
}

// The code -1 stands for a run that did not end in time. No case expects it, so such a run also
// fails the caller's comparison.
struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end and collects what it left. Failures here are EXPECTs, not ASSERTs,
// so the caller still gets a result and its own checks add the details of the case.
ProgramRun runProgram(const TempDir& folder, std::vector<std::string> arguments,
               Environment environment = {}) {
  ChildProcess child(kProgram, std::move(arguments), folder.path(), nextName("run"),
                     std::move(environment));
  ProgramRun run;
  EXPECT_TRUE(child.started());
  const auto code = child.waitForExit(kExitBoundMs);
  EXPECT_TRUE(code.has_value()) << "the program did not end";
  run.exitCode = code.value_or(-1);
  // Both outputs are read after the wait, when a program that ended has written all its lines.
  run.out = child.standardOutput();
  run.err = child.standardError();
  return run;
}

// Baseline settings. The port travels as decimal text in endpointOverride, and with autoStart off
// the host serves its pipe without starting the adapter. Tests that need no media pass 9, as
// nothing in them depends on a connection being made.
AdapterConfiguration configurationFor(std::uint16_t port) {
  AdapterConfiguration configuration;
  configuration.sourceName = "Kestova Test";
  configuration.profile = "live";
  configuration.endpointOverride = std::to_string(port);
  configuration.autoStart = false;
  configuration.verbose = false;
  return configuration;
}

std::string writeConfiguration(const TempDir& folder, const std::string& name,
                               const AdapterConfiguration& configuration) {
  const std::string path = folder / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the path is handed to a host. Binary mode keeps the bytes equal to serializeConfiguration(),
  // which later checks compare exactly.
  std::ofstream(path, std::ios::binary) << serializeConfiguration(configuration);
  return path;
}

// The stub runtime in its folder, recording into the test folder.
Environment stubRuntime(const TempDir& folder) {
  return {{"NDI_RUNTIME_DIR_V6", KESTOVA_NDI_STUB_DIR}, {"NDI_STUB_RECORD", folder / "ndi.jsonl"}};
}

// No runtime anywhere: an empty folder, and nothing of that name on the loader's path.
Environment noRuntime(const TempDir& folder) {
  fs::create_directories(folder.path() / "no-runtime");
  return {{"NDI_RUNTIME_DIR_V6", folder / "no-runtime"}};
}

// True once a server holds the control pipe (free or busy).
bool pipeServed() {
  // A wait of 0 makes this a probe. A timeout means that the pipe exists but no instance is free
  // just now, which still counts as served.
  const kp::PipeIoResult probe = kp::waitForPipe(kControlPipeName, 0);
  return probe.ok() || probe.status == kp::PipeIoResult::Status::timeout;
}

// Not the opposite of pipeServed(): only the not-found error counts as gone. If the probe fails
// for another reason both functions return false, so an odd error cannot pass as a clean shutdown.
bool pipeGone() {
  const kp::PipeIoResult probe = kp::waitForPipe(kControlPipeName, 0);
  return probe.status == kp::PipeIoResult::Status::failed && probe.error == kp::kErrorFileNotFound;
}

// A host process, started directly or through a shell line (for limits and closed descriptors).
class Host {
 public:
  // Direct start: fills child_ and leaves process_ empty. The other constructor does the reverse,
  // and each method picks its branch by testing child_.
  Host(const TempDir& folder, const std::string& configPath, Environment environment = {},
       std::vector<std::string> extra = {})
      : name_(nextName("host")) {
    std::vector<std::string> arguments = {"--config", configPath};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    child_.emplace(kProgram, std::move(arguments), folder.path(), name_, std::move(environment));
  }

  // `shellLine` runs under /bin/sh with PROGRAM set to the program's path.
  static Host shell(const TempDir& folder, const std::string& shellLine,
                    Environment environment = {}) {
    // The extra true only selects the private constructor; its value is not read. The result is
    // built straight into the caller's variable, so the destructor runs once. Shell lines should
    // start the program with exec, so that pid() and signal() reach the host itself and not a
    // shell around it.
    return Host(folder, shellLine, std::move(environment), true);
  }

  // Covers the shell-started process only; child_ is left to its own destructor. A test that
  // returns early from a failed ASSERT also passes here, so its host is told to end before the
  // next test needs the same pipe name.
  ~Host() {
    if (process_ && !process_->exitCode()) {
      process_->terminate(137);
      process_->waitForExit(5000);
    }
  }

  bool running() {
    return child_ ? child_->running() : (process_ && !process_->exitCode().has_value());
  }
  // Waits until the host serves its pipe; false when it ended first or never did.
  bool waitServing() {
    // The wait ends as soon as the host dies, without using up the 20 s. The second running()
    // check then tells the two outcomes apart: a pipe answered by some other process does not
    // count when this host has already ended.
    return kestova::testing::eventually([&] { return pipeServed() || !running(); }, 20000) &&
           running();
  }
  bool signal(kp::Process::Signal signal) {
    // process_ is dereferenced without a check here and in waitForExit() and pid(), so a shell
    // host must have started first. A successful waitServing() guarantees that, because running()
    // is false for an empty process_.
    return child_ ? child_->signal(signal) : process_->sendSignal(signal);
  }
  std::optional<int> waitForExit(std::int64_t timeoutMs) {
    return child_ ? child_->waitForExit(timeoutMs) : process_->waitForExit(timeoutMs);
  }
  int pid() const { return child_ ? child_->pid() : process_->pid(); }
  std::string standardError() const {
    // The file is read again on each call, so a caller can poll it while the host is still
    // writing.
    return child_ ? child_->standardError() : kestova::testing::readText(errPath_);
  }

 private:
  Host(const TempDir& folder, const std::string& shellLine, Environment environment, bool)
      : name_(nextName("shell-host")) {
    kp::ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", shellLine};
    // The child starts inside the test folder, which is why the shell lines can name the
    // configuration simply as c.json.
    options.workingDirectory = folder.path().string();
    options.standardInput = kp::ChildStdio::null();
    options.standardOutput = kp::ChildStdio::file(folder / (name_ + ".stdout"));
    errPath_ = folder / (name_ + ".stderr");
    options.standardError = kp::ChildStdio::file(errPath_);
    options.environment = std::move(environment);
    options.environment.emplace_back("PROGRAM", programPath());
    options.killWithParent = true;
    // A failed start leaves process_ empty. Then running() returns false and the caller's
    // waitServing() check fails at once.
    process_ = kp::Process::start(options, nullptr, nullptr);
  }

  std::string name_;
  // Exactly one of these two is set by a constructor; process_ can still be empty when the shell
  // could not be started.
  std::optional<ChildProcess> child_;
  std::optional<kp::Process> process_;
  std::string errPath_;
};

// Sends one request from the test process itself, without a client program. Only a failed exchange
// trips the EXPECT: a refusal by the host is a normal response with "ok":false, which the caller
// compares.
std::string request(std::string_view line) {
  std::string response;
  std::string error;
  EXPECT_TRUE(sendControlRequest(line, response, error)) << error;
  return response;
}

// The text is compared byte for byte, so the field order matters. Nothing is escaped, so the
// arguments must not contain quotes, backslashes or control characters.
std::string stateResponse(const char* command, const char* state, const char* message) {
  return std::string("{\"ok\":true,\"command\":\"") + command + "\",\"adapterState\":\"" + state +
         "\",\"message\":\"" + message + "\"}";
}

// The response as the client prints it.
std::string stateLine(const char* command, const char* state, const char* message) {
  return stateResponse(command, state, message) + "\n";
}

// ---------------------------------------------------------------------------------------------

TEST(AdapterProgram, ArgumentCommandAndConfigurationErrors) {
  TempDir folder;
  const std::string usage =
      "Usage:\n  kestova-output-ndi --config <path>\n  kestova-output-ndi --command status\n"
      "  kestova-output-ndi --command start\n  kestova-output-ndi --command stop\n"
      "  kestova-output-ndi --command configure --config <path>\n";
  // 0 and 86401 lie just outside the range. 4294967297 is 2^32 + 1 and would become 1, a valid
  // value, if it were cut to 32 bits.
  const std::string runSeconds =
      "INVALID_ARGUMENT: --run-seconds must be an integer from 1 to 86400\n";
  // This error also shows that a number was accepted: with a good --run-seconds and no --config,
  // the program gets as far as this check. So 86400, " 7" and "+7" pass, while "5 " with its
  // trailing space does not. An empty --command ends here too, as if no command had been given.
  const std::string missingConfig = "MISSING_CONFIG: normal startup requires --config <path>\n";
  // The order of the checks shows in the "bogus" cases: together with --run-seconds the host-mode
  // error comes first, but together with --config the unknown command is reported before
  // CONFIG_NOT_ALLOWED.
  const std::string invalidCommand =
      "INVALID_COMMAND: command must be status, start, stop, or configure\n";
  // One message covers a missing file, a directory, and "--help" after --config, which is taken as
  // a file name and not as an option.
  const std::string notFound = "CONFIG_FILE_NOT_FOUND: configuration file cannot be opened\n";
  // Counting from 0, the bytes are '[' at 0, '1' at 1, ',' at 2 and ']' at 3, so the closing
  // bracket is the unexpected token at byte 3.
  std::ofstream(folder / "list.json") << "[1,]";
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;
    std::string err;
  };
  // Arguments are taken from left to right: "--help x" prints the usage and exits with 0 before
  // "x" is looked at, while "x --help" stops at the unknown option. The codes separate the
  // outcomes: 2 for bad arguments or configuration, 3 when no host answers.
  const Case cases[] = {
      {{"--help", "x"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"x", "--help"}, 2, "", "INVALID_ARGUMENT: unknown option: x\n"},
      // The raw bytes of the argument reach a file unchanged.
      {{"\xff"}, 2, "", "INVALID_ARGUMENT: unknown option: \xff\n"},
      {{"--config"}, 2, "", "INVALID_ARGUMENT: --config requires a value\n"},
      {{"--config", "--help"}, 2, "", notFound},
      {{"--config", folder.path().string()}, 2, "", notFound},
      {{"--config", folder / "list.json"}, 2, "",
       "INVALID_JSON: unexpected JSON token at byte 3\n"},
      {{"--run-seconds", "0"}, 2, "", runSeconds},
      {{"--run-seconds", "86401"}, 2, "", runSeconds},
      {{"--run-seconds", "5x"}, 2, "", runSeconds},
      {{"--run-seconds", ""}, 2, "", runSeconds},
      {{"--run-seconds", "-1"}, 2, "", runSeconds},
      {{"--run-seconds", "5 "}, 2, "", runSeconds},
      {{"--run-seconds", "4294967297"}, 2, "", runSeconds},
      {{"--run-seconds", "86400"}, 2, "", missingConfig},
      {{"--run-seconds", " 7"}, 2, "", missingConfig},
      {{"--run-seconds", "+7"}, 2, "", missingConfig},
      {{"--command", ""}, 2, "", missingConfig},
      {{"--command", "status", "--run-seconds", "5"}, 2, "",
       "INVALID_ARGUMENT: --run-seconds is only valid in host mode\n"},
      {{"--command", "bogus", "--run-seconds", "5"}, 2, "",
       "INVALID_ARGUMENT: --run-seconds is only valid in host mode\n"},
      {{"--command", "status", "--config", "a"}, 2, "",
       "CONFIG_NOT_ALLOWED: --config is only used with configure\n"},
      {{"--command", "stop", "--config", "a"}, 2, "",
       "CONFIG_NOT_ALLOWED: --config is only used with configure\n"},
      {{"--command", "bogus", "--config", "a"}, 2, "", invalidCommand},
      {{"--command", "Status"}, 2, "", invalidCommand},
      // Not UTF-8: a command word all the same, and not one of the four.
      {{"--command", "\xff"}, 2, "", invalidCommand},
      {{"--command", "configure"}, 2, "", "MISSING_CONFIG: configure requires --config <path>\n"},
      {{"--command", "configure", "--config", folder / "missing.json"}, 2, "", notFound},
      // No host: the client gives up at once.
      {{"--command", "status"}, 3, "",
       "CONTROL_PIPE_UNAVAILABLE: local control pipe is unavailable\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& argument : c.arguments) {
      // The brackets keep empty arguments and leading or trailing spaces visible in the trace.
      label += "[" + argument + "]";
    }
    SCOPED_TRACE(label);
    // Each case is a fresh process. The final status case needs the pipe to be unserved; a host
    // left over from another test would answer it and turn the expected 3 into 0.
    const ProgramRun run = runProgram(folder, c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(AdapterProgram, HostEndsInOrderAtTheEndOfItsRunAndOnEveryStopSignal) {
  TempDir folder;
  const std::string config = writeConfiguration(folder, "c.json", configurationFor(9));
  {
    // Taken before the process is created, so the measured time includes its startup and can only
    // be longer than the run itself.
    const std::int64_t startNs = kp::nowNs();
    Host host(folder, config, {}, {"--run-seconds", "2"});
    ASSERT_TRUE(host.waitServing());
    EXPECT_EQ(host.waitForExit(kExitBoundMs), 0);
    // The bound is 1.9 s for a run of 2 s, which leaves 100 ms of slack. There is no upper check
    // besides the exit bound, so a slow machine does not fail here.
    EXPECT_GE(kp::nowNs() - startNs, 1'900'000'000) << "ended before its run was over";
    EXPECT_TRUE(pipeGone());
  }
  using Signal = kp::Process::Signal;
  for (const Signal signal : {Signal::interrupt, Signal::terminate, Signal::hangup, Signal::quit}) {
    SCOPED_TRACE(static_cast<int>(signal));
    Host host(folder, config);
    // The signal must wait for this: before the host has set up its handling, the default action
    // would kill it and the exit code would not be 0.
    ASSERT_TRUE(host.waitServing());
    ASSERT_TRUE(host.signal(signal));
    EXPECT_EQ(host.waitForExit(kExitBoundMs), 0);
    EXPECT_EQ(host.standardError(), "");
    // Each round uses the same pipe name, so a name left behind here could make the next round's
    // host look ready too early.
    EXPECT_TRUE(pipeGone());
  }
}

TEST(AdapterProgram, SecondHostIsRefusedWhileTheFirstServes) {
  TempDir folder;
  const std::string config = writeConfiguration(folder, "c.json", configurationFor(9));
  Host first(folder, config);
  ASSERT_TRUE(first.waitServing());
  // The same configuration file is used again, so the pipe is what the second host is refused
  // over.
  const ProgramRun second = runProgram(folder, {"--config", config});
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_EQ(second.err,
            "CONTROL_PIPE_START_FAILED: cannot create local control pipe (Windows error 5)\n");
  // A real request after the refusal shows that the second host's failed start did not take the
  // pipe away from the first.
  const ProgramRun status = runProgram(folder, {"--command", "status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_TRUE(first.running());
}

TEST(AdapterProgram, ClientDrivesTheAdapterWithTheStubRuntime) {
  TempDir folder;
  const Environment runtime = stubRuntime(folder);
  // No server is started on this port. The "running" in the steps below is therefore the state of
  // the adapter, not of a connection to a source.
  AdapterConfiguration hostSettings = configurationFor(kestova::testing::freePort());
  hostSettings.autoStart = false;
  const std::string config = writeConfiguration(folder, "c.json", hostSettings);
  Host host(folder, config, runtime);
  ASSERT_TRUE(host.waitServing());

  struct Step {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;
  };
  AdapterConfiguration other = configurationFor(kestova::testing::freePort());
  other.sourceName = "Other \xe6\x97\xa5";
  other.profile = "high-quality";
  other.autoStart = true;  // a host's own autoStart is not the client's to change
  const std::string otherPath = writeConfiguration(folder, "other.json", other);
  // The steps depend on their order, as each expects the state the one before it left. configure
  // is tried in both states: while running it restarts the adapter, after a stop it leaves it
  // stopped.
  const Step steps[] = {
      {{"--command", "stop"}, 0, stateLine("stop", "stopped", "adapter is already stopped")},
      {{"--command", "start"}, 0, stateLine("start", "running", "started")},
      {{"--command", "start"}, 0, stateLine("start", "running", "adapter is already running")},
      {{"--command", "configure", "--config", otherPath},
       0,
       stateLine("configure", "running", "configuration applied and adapter restarted")},
      {{"--command", "stop"}, 0, stateLine("stop", "stopped", "stopped")},
      {{"--command", "stop"}, 0, stateLine("stop", "stopped", "adapter is already stopped")},
      {{"--command", "configure", "--config", otherPath},
       0,
       stateLine("configure", "stopped", "configuration applied; adapter remains stopped")},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.arguments.back() + " " + step.arguments[1]);
    const ProgramRun run = runProgram(folder, step.arguments);
    EXPECT_EQ(run.exitCode, step.exitCode) << run.err;
    EXPECT_EQ(run.out, step.out);
    EXPECT_EQ(run.err, "");
    // This runs after both start steps, so a repeated start must also leave a working sender and
    // no error.
    if (step.arguments[1] == "start") {
      const ProgramRun status = runProgram(folder, {"--command", "status"});
      // An ASSERT because a failed status would leave no JSON in the output, and parse() throws on
      // that.
      ASSERT_EQ(status.exitCode, 0);
      const auto document = nlohmann::json::parse(status.out);
      EXPECT_EQ(document["adapterState"], "running");
      EXPECT_EQ(document["ndiSenderState"], "active");
      EXPECT_EQ(document["lastError"], "");
    }
  }
  // The host's file holds the client's settings in the pretty form, with the host's autoStart.
  AdapterConfiguration saved = other;
  saved.autoStart = hostSettings.autoStart;
  // Byte equality works because the expected text comes from the same serializer that wrote the
  // first file. It covers the name, profile and port from the client, and autoStart still false.
  EXPECT_EQ(kestova::testing::readText(config), serializeConfiguration(saved));
  const auto status = nlohmann::json::parse(runProgram(folder, {"--command", "status"}).out);
  EXPECT_EQ(status["sourceName"], other.sourceName);
  EXPECT_EQ(status["profile"], "high-quality");
  // The restart created a sender under the new name, without groups or clocking.
  const std::string record = kestova::testing::readText(folder / "ndi.jsonl");
  EXPECT_NE(record.find("{\"call\":\"send_create\",\"name\":\"Kestova Test\",\"groups\":null,"
                        "\"clock_video\":false,\"clock_audio\":false}"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\"name\":\"Other \xe6\x97\xa5\""), std::string::npos) << record;
}

TEST(AdapterProgram, FailedAutoStartLeavesTheHostServing) {
  TempDir folder;
  AdapterConfiguration settings = configurationFor(9);
  settings.autoStart = true;
  const std::string config = writeConfiguration(folder, "c.json", settings);
  Host host(folder, config, noRuntime(folder));
  ASSERT_TRUE(host.waitServing());
  // Serving and the failed start are separate events, so the error line may not be there yet.
  // Waiting for the newline makes sure that the whole line is compared.
  ASSERT_TRUE(kestova::testing::eventually(
      [&] { return host.standardError().find('\n') != std::string::npos; }, 20000));
  // rfind with position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(host.standardError().rfind("NDI_RUNTIME_LOAD_FAILED: NDI 6 Runtime", 0), 0u)
      << host.standardError();

  const ProgramRun status = runProgram(folder, {"--command", "status"});
  EXPECT_EQ(status.exitCode, 0);
  const auto document = nlohmann::json::parse(status.out);
  EXPECT_EQ(document["adapterState"], "failed");
  EXPECT_EQ(document["ndiSenderState"], "error");
  EXPECT_EQ(document["lastError"].get<std::string>().rfind("NDI 6 Runtime", 0), 0u);

  // An explicit start repeats the load and fails again. Code 4 marks a refusal by a reachable
  // host, unlike 3 for an unreachable one, and the refusal is printed as JSON on standard output.
  const ProgramRun start = runProgram(folder, {"--command", "start"});
  EXPECT_EQ(start.exitCode, 4);
  const auto refusal = nlohmann::json::parse(start.out);
  EXPECT_EQ(refusal["ok"], false);
  EXPECT_EQ(refusal["error"]["code"], "NDI_RUNTIME_LOAD_FAILED");
  EXPECT_TRUE(host.running());
}

TEST(AdapterProgram, RuntimeFoundByNameThroughTheLibraryPath) {
  TempDir folder;
  const std::string config = writeConfiguration(folder, "c.json", configurationFor(9));
  // The runtime variable points to an empty folder, so the stub can be found only through the
  // library path added next.
  Environment environment = noRuntime(folder);
  environment.emplace_back("LD_LIBRARY_PATH", KESTOVA_NDI_STUB_DIR);
  Host host(folder, config, environment);
  ASSERT_TRUE(host.waitServing());
  const ProgramRun start = runProgram(folder, {"--command", "start"});
  EXPECT_EQ(start.exitCode, 0) << start.out;
  EXPECT_EQ(start.out, stateLine("start", "running", "started"));
}

// A save that fails halfway must not leave a cut file behind for the next start to choke on.
TEST(AdapterProgram, SaveBeyondTheFileSizeLimitLeavesTheFileWhole) {
  TempDir folder;
  const std::string config = writeConfiguration(folder, "c.json", configurationFor(9));
  const std::string before = kestova::testing::readText(config);
  // The original must fit under the limit, so that only the enlarged file can exceed it.
  ASSERT_LT(before.size(), 512u);
  // One block of the shell's ulimit is at least 512 bytes; the new file needs far more.
  Host host = Host::shell(folder, "trap '' XFSZ; ulimit -f 1; exec \"$PROGRAM\" --config c.json");
  ASSERT_TRUE(host.waitServing()) << host.standardError();
  // 2000 bytes exceed one block whether the shell counts in units of 512 or 1024.
  const std::string longName(2000, 'n');
  EXPECT_EQ(request("{\"command\":\"configure\",\"sourceName\":\"" + longName + "\"}"),
            "{\"ok\":false,\"error\":{\"code\":\"CONFIG_SAVE_FAILED\",\"message\":"
            "\"configuration file write failed\"}}");
  EXPECT_EQ(kestova::testing::readText(config), before);
  // The failed save must not leave its unfinished file beside the original either.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
  // The settings in memory must also stay as they were: status still reports the old name, along
  // with the reason for the failure.
  const auto status = nlohmann::json::parse(request("{\"command\":\"status\"}"));
  EXPECT_EQ(status["sourceName"], "Kestova Test");
  EXPECT_EQ(status["lastError"], "configuration file write failed");
}

// With 1 and 2 closed, the first files and sockets the host opens would take their numbers, and
// its lines could land in a connection or the configuration file. The host reopens them on
// /dev/null first, serves, and its file holds only what a save writes.
TEST(AdapterProgram, HostWithClosedOutputStillServesAndKeepsItsFileClean) {
  TempDir folder;
  AdapterConfiguration settings = configurationFor(9);
  // With no runtime available, autoStart fails and gives the host an error to report while its
  // output is closed. verbose is on as well.
  settings.autoStart = true;
  settings.verbose = true;
  const std::string config = writeConfiguration(folder, "c.json", settings);
  // The redirections apply to the program that exec starts, so it begins with descriptors 1 and 2
  // closed.
  Host host = Host::shell(folder, "exec \"$PROGRAM\" --config c.json >&- 2>&-", noRuntime(folder));
  ASSERT_TRUE(host.waitServing());
  for (const char* fd : {"1", "2"}) {
    // With an error_code, read_symlink returns an empty path on failure and does not throw, so a
    // closed descriptor shows up as a failed comparison.
    std::error_code ignored;
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(host.pid()) / "fd" / fd, ignored),
              "/dev/null")
        << "descriptor " << fd;
  }
  const auto status = nlohmann::json::parse(request("{\"command\":\"status\"}"));
  EXPECT_EQ(status["lastError"].get<std::string>().rfind("NDI 6 Runtime", 0), 0u);
  EXPECT_EQ(request("{\"command\":\"configure\",\"sourceName\":\"Z\"}"),
            stateResponse("configure", "stopped", "configuration applied; adapter remains stopped"));
  // A second failing start, after the save, gives the host one more error while the file already
  // holds its new content.
  EXPECT_EQ(request("{\"command\":\"start\"}").rfind("{\"ok\":false", 0), 0u);
  settings.sourceName = "Z";
  // Only the name has changed. Any stray line written into the file would break this equality.
  EXPECT_EQ(kestova::testing::readText(config), serializeConfiguration(settings));
  EXPECT_TRUE(host.running());
  EXPECT_EQ(host.standardError(), "") << "the shell's own descriptor was closed for the host";
}

TEST(AdapterProgram, TerminalIsShownOnlyValidUtf8) {
  if (!fs::exists("/usr/bin/script")) {
    GTEST_SKIP() << "script(1) is not installed; the terminal case needs it";
  }
  TempDir folder;
  struct Case {
    std::string argument;
    std::string shown;
  };
  // The byte 0xff cannot occur in UTF-8, so the placeholder must appear. The second argument is a
  // valid two-byte character and must arrive unchanged. When output goes to a file, the first test
  // expects the raw byte instead.
  const Case cases[] = {
      {"\xff", "(invalid UTF-8)"},
      {"\xc3\xa9", "INVALID_ARGUMENT: unknown option: \xc3\xa9"},
  };
  for (const Case& c : cases) {
    kp::ProcessOptions options;
    options.executable = "/usr/bin/script";
    // script(1) runs the command on a pseudo-terminal and copies what is shown there to its own
    // output; -e passes on the command's exit code, checked below. The argument stands in single
    // quotes, so a case must not contain one.
    options.arguments = {"-qec", "\"$PROGRAM\" '" + c.argument + "'", "/dev/null"};
    options.workingDirectory = folder.path().string();
    options.standardInput = kp::ChildStdio::null();
    const std::string out = folder / nextName("script");
    options.standardOutput = kp::ChildStdio::file(out);
    options.standardError = kp::ChildStdio::file(out + ".err");
    options.environment = {{"PROGRAM", programPath()}, {"SHELL", "/bin/sh"}};
    options.killWithParent = true;
    auto process = kp::Process::start(options, nullptr, nullptr);
    ASSERT_TRUE(process.has_value());
    EXPECT_EQ(process->waitForExit(kExitBoundMs), 2);
    const std::string shown = kestova::testing::readText(out);
    // A search, not an equality, because the terminal layer may change line ends, for example "\n"
    // into "\r\n".
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\xff'), std::string::npos) << "raw bytes reached the terminal";
  }
}

TEST(AdapterProgram, InterruptEndsAClientWaitingOnAStalledServer) {
  TempDir folder;
  // This test is the "host": it takes the pipe and never answers.
  std::uint32_t code = 0;
  // Must exist before the client starts, or the client would find no pipe and leave at once with
  // code 3.
  auto stalled = kp::PipeServer::create(kControlPipeName, &code);
  ASSERT_TRUE(stalled.has_value()) << "code " << code;
  ChildProcess client(kProgram, {"--command", "status"}, folder.path(), "client");
  auto accepted = stalled->accept(-1, 20000);
  ASSERT_TRUE(accepted.connected());
  std::string line;
  // Having the complete request in hand proves that the client is past connecting and sending, so
  // the signal reaches it while it waits for the answer.
  ASSERT_EQ(readPipeLine(accepted.connection, line, 20000), LineReadStatus::ok);
  EXPECT_EQ(line, "{\"command\":\"status\"}");
  // The client now waits for the answer; Ctrl+C ends it (client mode keeps the default action).
  ASSERT_TRUE(client.signal(kp::Process::Signal::interrupt));
  // SIGINT is signal 2, and death by a signal is reported as 128 plus its number, so 130 here. An
  // ordinary exit by the program would give a different code.
  EXPECT_EQ(client.waitForExit(kExitBoundMs), 128 + 2);
}

TEST(AdapterProgram, StopSignalIsNotHeldUpByASilentClient) {
  TempDir folder;
  const std::string config = writeConfiguration(folder, "c.json", configurationFor(9));
  Host host(folder, config);
  ASSERT_TRUE(host.waitServing());
  std::uint32_t code = 0;
  // Connects and sends nothing. The connection stays open in this variable until the end of the
  // test, so the host cannot be released by the client going away.
  auto silent = kp::connectPipe(kControlPipeName, &code);
  ASSERT_TRUE(silent.has_value()) << "code " << code;
  ASSERT_TRUE(host.signal(kp::Process::Signal::terminate));
  EXPECT_EQ(host.waitForExit(kExitBoundMs), 0);
  // The read was cancelled, not timed out: the pipe ends without the refusal line.
  std::string rest;
  std::byte buffer[256];
  for (;;) {
    const kp::PipeIoResult result = silent->read(buffer, -1, kExitBoundMs);
    if (!result.ok()) {
      // The status must be an end of stream; a timeout would mean that the host's side was still
      // open.
      EXPECT_EQ(result.status, kp::PipeIoResult::Status::ended);
      break;
    }
    rest.append(reinterpret_cast<const char*>(buffer), result.bytes);
  }
  // Whatever the host wrote before closing has been gathered by the loop, so an empty string means
  // that it sent nothing.
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace kestova::output_ndi
