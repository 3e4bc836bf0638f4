#pragma once
// X servers for tests, each started by the test program that needs it (nothing is expected to
// run before the tests; a lone `ctest -R` works).
//
// - `XvfbServer`: a virtual framebuffer on a free display number, found by -displayfd, so any
//   number of test programs run side by side. Its modes report no refresh rate (0/1).
//   `Options.depth` 16 gives a server whose windows are not 32-bit BGRA; `Options::twoScreens()`
//   gives two screens joined by Xinerama, which clients count as two displays.
// - `XorgDummyServer`: Xorg with the dummy video driver, for tests that need a real display
//   refresh rate (1920x1080 at 60 Hz or 59.94 Hz). It needs root; where it cannot start, tests
//   skip with error() as the reason.
// - `OpenboxSession`: the window manager every test that needs one uses (a reparenting manager
//   that publishes _NET_CLIENT_LIST).
// - `PulseAudioServer`: a private sound server (`pulseaudio -n`) on a socket of its own, with one
//   null sink as the default; `MonitorRecording` records what that sink plays.
//
// Servers end with their owner (and with the test process, through a parent-death signal).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestova/platform/process.hpp"

namespace kestova::testing {

class XvfbServer {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    // Also accept clients over TCP on 127.0.0.1 (display "127.0.0.1:N"). The server cannot tell
    // the process of such a client, which tests of owner lookups need.
    bool listenTcp = false;
    // Offer MIT-SHM; without it clients must send pictures over the connection.
    bool sharedMemory = true;
    // Further server arguments, for example {"-extension", "DAMAGE"} to run without one.
    std::vector<std::string> extraArguments;
    // Screens after the first (screen 1, 2 ...), each at `depth`.
    struct Screen {
      int width = 0;
      int height = 0;
    };
    std::vector<Screen> moreScreens;
    // Join the screens into one desktop with Xinerama (+xinerama): clients then see one X screen
    // whose Xinerama heads are the screens, as a machine with several monitors shows them.
    bool xinerama = false;

    // Two monitors, 1920x1080 and 1280x720, joined by Xinerama. Xvfb has no screen layout, so
    // both heads start at 0,0: right for counting displays, not for placing windows on them.
    static Options twoScreens() {
      Options options;
      options.moreScreens = {{1280, 720}};
      options.xinerama = true;
      return options;
    }
  };
  // Starts the server and waits until it accepts clients; check running() (and error()).
  XvfbServer() : XvfbServer(Options{}) {}
  explicit XvfbServer(Options options);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return !display_.empty(); }
  // ":N", for DISPLAY or an explicit display name.
  const std::string& display() const { return display_; }
  // Why the server did not start (empty when it did).
  const std::string& error() const { return error_; }
  // The server's process id, for benchmarks that weigh the work done in the server; -1 when it
  // did not start.
  int pid() const { return running() && process_ ? static_cast<int>(process_->pid()) : -1; }

 private:
  std::optional<platform::Process> process_;
  std::string folder_;
  std::string display_;
  std::string error_;
};

// One Xvfb at 1920x1080x24 for the whole test program, started at first use. DISPLAY of the test
// process is left alone: pass display() to the code under test and to children.
XvfbServer& sharedXvfb();

class XorgDummyServer {
 public:
  enum class Refresh {
    hz60,     // modeline clock 148.5 MHz, 2200 x 1125 total: exactly 60 Hz
    hz59_94,  // modeline clock 148.352 MHz, 2200 x 1125 total: 59.94 Hz
  };
  struct Options {
    Refresh refresh = Refresh::hz60;
  };
  // Writes a private configuration (both modelines; the chosen one is the current mode), starts
  // Xorg on a free display with its log in the private folder and waits until it accepts clients.
  XorgDummyServer() : XorgDummyServer(Options{}) {}
  explicit XorgDummyServer(Options options);
  ~XorgDummyServer();
  XorgDummyServer(const XorgDummyServer&) = delete;
  XorgDummyServer& operator=(const XorgDummyServer&) = delete;

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Why the server did not start, with the end of its log; tests skip with this text.
  const std::string& error() const { return error_; }

 private:
  std::optional<platform::Process> process_;
  std::string folder_;
  std::string display_;
  std::string error_;
};

class OpenboxSession {
 public:
  // Starts openbox on `display` and waits until it manages windows (a probe window of its own
  // appears in _NET_CLIENT_LIST): announcing itself comes earlier, and a window mapped in between
  // may never be managed.
  explicit OpenboxSession(const std::string& display);
  ~OpenboxSession();
  OpenboxSession(const OpenboxSession&) = delete;
  OpenboxSession& operator=(const OpenboxSession&) = delete;

  bool running() const { return running_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<platform::Process> process_;
  std::string folder_;
  bool running_ = false;
  std::string error_;
};

// A PulseAudio daemon of the test's own: no system or user configuration, HOME and
// XDG_RUNTIME_DIR in a private folder, clients accepted on one private socket only (anonymous
// access), and a null sink "kestova_null" (48 kHz, stereo) that is the default sink. Clients reach
// it through server() (PULSE_SERVER of a child, the `server` property of pulsesink).
class PulseAudioServer {
 public:
  // Starts the daemon and waits until it answers a client; check running() (and error()).
  PulseAudioServer();
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  bool running() const { return !server_.empty(); }
  // "unix:<folder>/native".
  const std::string& server() const { return server_; }
  // The null sink and the source that carries what it plays.
  static constexpr const char* kSinkName = "kestova_null";
  static constexpr const char* kMonitorName = "kestova_null.monitor";
  const std::string& error() const { return error_; }
  // The private folder (HOME of the daemon), for files a test wants to keep beside it.
  const std::string& folder() const { return folder_; }
  // Signals the daemon: pause and resume it (a server that stops answering), or kill it (a
  // server lost mid-run). False when it is not running.
  bool signal(platform::Process::Signal signal) {
    return process_ && process_->sendSignal(signal);
  }

 private:
  std::optional<platform::Process> process_;
  std::string folder_;
  std::string server_;
  std::string error_;
};

// One PulseAudio daemon for the whole test program, started at first use.
PulseAudioServer& sharedPulseAudio();

// Records the null sink's monitor (s16le, 48 kHz, stereo, interleaved) with `parec` into a file,
// from construction until stop() or destruction. The constructor returns once the recording runs
// (its first samples are in), so whatever plays after it is recorded.
class MonitorRecording {
 public:
  explicit MonitorRecording(const PulseAudioServer& server);
  ~MonitorRecording();
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;

  bool running() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The samples recorded so far (both channels, interleaved); the recorder writes in pieces of
  // about 20 ms, so a sound shows up shortly after it was played.
  std::vector<std::int16_t> samples() const;
  // Ends the recording; samples() then holds everything recorded.
  void stop();

 private:
  std::optional<platform::Process> process_;
  std::string folder_;
  std::string error_;
};

// Largest absolute sample value (32768 for -32768).
int peakAmplitude(const std::vector<std::int16_t>& samples);

}  // namespace kestova::testing
