#pragma once
// The control pipe: the host's server and the one-shot client.
//
// Rules every user can rely on:
// - The pipe has one instance and the host creates it under the first-instance rule, so a second
//   host fails at start with "(Windows error 5)" while the first one runs.
// - One connection is served at a time: read one line, answer it, wait (bounded) until the client
//   has read the answer, disconnect. A client that sends no complete line within 5 s gets the
//   INVALID_COMMAND answer; the answer and the wait for it to be read take at most another 5 s.
//   So no client can hold the pipe, or the host's stop, for long.
// - `ControlServer::stop` cancels a pending accept or read at once; a request already being
//   handled is finished and answered first.
// - The client waits for a busy host up to 3 s, fails at once when no host exists, and then waits
//   for the answer without a bound of its own (a person ends it with Ctrl+C).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kestova/output_ndi/host_controller.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"

namespace kestova::output_ndi {

inline constexpr std::string_view kControlPipeName = "\\\\.\\pipe\\kestova-output-ndi-control";
// Longest request or response line, without its line feed.
inline constexpr std::size_t kMaxControlLineBytes = 65536;
// How long the server waits for a request line, and then for its answer to be taken.
inline constexpr std::int64_t kRequestReadBoundMs = 5000;
inline constexpr std::int64_t kResponseWriteBoundMs = 5000;
// How long the client waits while the host serves another client.
inline constexpr std::int64_t kClientPipeWaitMs = 3000;

// The pipe under the first-instance rule, or none with "cannot create local control pipe
// (Windows error N)".
std::optional<platform::PipeServer> createControlPipe(std::string& error,
                                                      std::string_view name = kControlPipeName);

enum class LineReadStatus { ok, incomplete, cancelled };

// Reads one line: the bytes before the first line feed, less one carriage return at their end;
// what follows the line feed is ignored. `incomplete` when the peer ends, a read fails, the time
// runs out (timeoutMs < 0: no bound), or more than 65536 bytes come without a line feed (a line
// feed in the read that crosses the limit still counts). `cancelled` when cancelFd became readable.
LineReadStatus readPipeLine(platform::PipeConnection& pipe, std::string& line,
                            std::int64_t timeoutMs = -1, int cancelFd = -1);

// Writes every byte within timeoutMs (< 0: no bound). An empty text succeeds at once.
bool writePipeAll(platform::PipeConnection& pipe, std::string_view bytes,
                  std::int64_t timeoutMs = -1);

// Sends one request line and reads the response line. On failure `error` is one of the client's
// texts ("local control pipe is unavailable", ...).
bool sendControlRequest(std::string_view request, std::string& response, std::string& error,
                        std::string_view name = kControlPipeName);

class ControlServer {
 public:
  // `name` is for tests; the program serves kControlPipeName.
  explicit ControlServer(HostController& controller, std::string_view name = kControlPipeName);
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // True when the server runs (also when it already ran); false with the creation error.
  bool start(std::string& error);
  // Ends the serve thread and frees the pipe name; harmless when not running.
  void stop();

 private:
  void serve();
  void serveOne(platform::PipeConnection& connection);

  HostController& controller_;
  std::string name_;
  std::atomic<bool> stopping_{false};
  std::optional<platform::PipeServer> pipe_;
  std::optional<platform::LocalEvent> cancel_;
  std::thread thread_;
};

}  // namespace kestova::output_ndi
