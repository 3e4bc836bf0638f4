#pragma once
// The add-on control client: the host application's side of the add-on host's control pipe.
//
// The role starts the add-on host with this process's id as `--controller-pid` (only that process
// may talk to it), connects to its control pipe and sends newline-delimited JSON commands: a fixed
// walk (hello, outputs.set, system.start, presentation.update, status.get, system.stop, shutdown)
// or the lines of standard input. It sends one line at a time and waits for that line's answer
// (every line gets exactly one "response"; a state.changed line follows some of them, and is
// waited for too, so that the next command's lines never mix with this one's). Every line is
// printed as it passes: "-> " for sent, "<- " for received.
//
// The message building and answer reading below are plain functions, so that tests check them
// without a pipe.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::host_stand_in {

inline constexpr const char* kDefaultControlPipe = "\\\\.\\pipe\\talovin2-kestova-addon-control";
inline constexpr const char* kAddonHostProgram = "talovin2-kestova-addon-host";

struct AddonControlOptions {
  std::string hostPath;          // empty: the add-on host beside this program
  bool startHost = true;         // false: connect to a host that already runs
  std::string pipeName = kDefaultControlPipe;
  std::vector<std::string> hostArguments;  // passed to the host after its own two options
  std::uint32_t protocolVersion = 3;
  // The walk: command names sent in order (ignored with fromStandardInput).
  std::vector<std::string> commands = {"hello",       "outputs.set", "system.start",
                                       "presentation.update", "status.get", "system.stop",
                                       "shutdown"};
  bool fromStandardInput = false;
  bool ndi = true;               // outputs.set
  bool operatorMonitor = true;
  std::string fullscreenHwnd;    // presentation.update; empty: the window role's, else "0x1"
  bool summary = false;          // one "answer ..." line per answer
  std::int64_t connectTimeoutMs = 10000;
  std::int64_t answerTimeoutMs = 60000;
};

// What a command line needs besides its name.
struct CommandContext {
  std::string requestId;
  std::uint32_t protocolVersion = 3;
  std::uint32_t pid = 0;         // this process: hello's client pid and the renderer pid
  bool ndi = true;
  bool operatorMonitor = true;
  std::string fullscreenHwnd = "0x1";
  std::uint64_t presentationRevision = 1;
};

// The command line (compact JSON, without its line feed) for a known command name; nullopt for a
// name this client does not know.
std::optional<std::string> buildCommand(std::string_view command, const CommandContext& context);
bool knownCommand(std::string_view command);

// What the client reads from one received line.
struct Answer {
  bool json = false;             // an object with a "type"
  std::string type;              // "response", "state.changed" ...
  std::string requestId;
  std::optional<bool> ok;
  std::string errorCode;         // error.code of an error response
  bool hasState = false;         // a response with a "state" member
  // The components' observed states in document order (from "state" of a response, or from the
  // document itself for state.changed).
  std::vector<std::pair<std::string, std::string>> observedStates;
};
Answer readAnswer(std::string_view line);

// Whether the host writes a state.changed line after this response to `command`: after a
// successful hello or presentation.update, and after every outputs.set, system.start and
// system.stop answer that carries the state (protocol errors carry none and are not followed).
bool expectsStateChanged(std::string_view command, const Answer& response);

// "answer command=C ok=true error=- input=running core=running ..." (error "-" when none).
std::string summaryLine(std::string_view command, const Answer& answer);

// Splits received bytes into lines (LF; one trailing CR removed), keeping an unfinished line.
class LineSplitter {
 public:
  std::vector<std::string> feed(std::string_view bytes);
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};

// The role. The host is started by `startHost` on a thread that lives as long as the program
// (it dies with this program through a parent-death signal armed on that thread); `run` may then
// run on any thread.
class AddonControlRole {
 public:
  AddonControlRole(AddonControlOptions options, std::FILE* out);
  ~AddonControlRole();
  AddonControlRole(const AddonControlRole&) = delete;
  AddonControlRole& operator=(const AddonControlRole&) = delete;

  bool startHost(std::string& error);
  // Connects, sends the commands, prints every line, then waits for the host's end (stopping it
  // with SIGINT when it was not shut down). 0 when every command got its answer and the host it
  // started ended with 0; otherwise 1, after a message on standard error.
  int run(const std::string& windowHwnd);

 private:
  std::optional<platform::PipeConnection> connect(std::string& error);

  AddonControlOptions options_;
  std::FILE* out_;
  std::optional<platform::Process> host_;
};

}  // namespace kestova::host_stand_in
