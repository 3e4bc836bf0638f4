// talovin2-host-stand-in: stands in for the host application (see --help).

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "addon_control.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "kestova/platform/x11_window.hpp"
#include "options.hpp"
#include "pcm_role.hpp"
#include "schedule.hpp"
#include "server_audio_role.hpp"
#include "sideband_client.hpp"
#include "window_role.hpp"

namespace {

constexpr const char* kName = "talovin2-host-stand-in";

// The OSD sideband client beside other roles: on a thread of its own, ended and joined when the
// program ends, whichever way it ends.
class SidebandThread {
 public:
  SidebandThread() = default;
  // The thread's lambda captures `this`, so the object must not move while it runs; deleting the
  // copy operations also keeps the moves from being generated.
  SidebandThread(const SidebandThread&) = delete;
  SidebandThread& operator=(const SidebandThread&) = delete;
  // This is what lets main return early from a failed start of another role: a running std::thread
  // destroyed without a join would terminate the program.
  ~SidebandThread() { stop(); }

  // Call it once per object, because assigning to thread_ while it still runs would terminate the
  // program. False means only that the cancel event could not be created; what the role meets
  // later, on its own thread, is not reported here.
  bool start(const kestova::host_stand_in::SidebandClientOptions& options, std::string& error) {
    using namespace kestova;
    std::uint32_t code = 0;
    auto cancel = platform::LocalEvent::create(platform::EventReset::manual, false, &code);
    if (!cancel) {
      error = "cannot create an event (code " + std::to_string(code) + ")";
      return false;
    }
    // cancel_ and role_ are filled before the thread starts, because the thread uses both without
    // a lock.
    cancel_ = std::move(*cancel);
    role_ = std::make_unique<host_stand_in::SidebandClientRole>(options, stdout);
    thread_ = std::thread([this] {
      // Two handles can end the role: the stop signal shared by the process, and cancel_, which
      // stop() sets. The -1 means no end time, so --duration reaches this thread through main
      // leaving its loop and the destructor calling stop().
      const int cancelFds[] = {platform::stopSignalEventHandle(), cancel_.handle()};
      role_->run(cancelFds, -1);
    });
    return true;
  }

  // Does nothing when start() was not called, failed, or was already followed by a stop(), since
  // thread_ is not joinable then.
  void stop() {
    if (thread_.joinable()) {
      cancel_.set();
      thread_.join();
    }
  }

 private:
  kestova::platform::LocalEvent cancel_;
  std::unique_ptr<kestova::host_stand_in::SidebandClientRole> role_;
  std::thread thread_;
};

}  // namespace

// Starts the chosen roles one after another on this thread, then waits in one of two loops: the
// window's, or a plain wait when only audio runs. The sideband client alone and the control client
// without a window return early with their own exit code. On the way out the control thread is
// joined first, then the audio roles are stopped.
int main(int argc, char** argv) {
  using namespace kestova;
  // Without this a write to a pipe whose reader has gone would kill the process instead of failing
  // with an error.
  platform::ignoreBrokenPipeSignal();
  // With argc 0 there is no program name to skip, and the vector is simply empty.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const host_stand_in::ParseResult parsed = host_stand_in::parseOptions(arguments);
  // Help is tested before the error, so `--help --bogus` still prints the text and ends with 0.
  if (parsed.options.help) {
    std::fputs(host_stand_in::usageText().c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kName, parsed.error.c_str());
    return 2;
  }
  platform::installStopSignalHandlers();
  host_stand_in::Schedule schedule(parsed.options.schedule);

  // The OSD sideband client alone is the whole program.
  const host_stand_in::Options& chosen = parsed.options;
  if (chosen.sidebandRole && !chosen.windowRole && !chosen.rendererPcmRole &&
      !chosen.addonControlRole) {
    host_stand_in::SidebandClientRole sideband(chosen.sideband, stdout);
    const int cancelFds[] = {platform::stopSignalEventHandle()};
    const std::int64_t endNs =
        chosen.durationNs ? platform::nowNs() + *chosen.durationNs : std::int64_t{-1};
    return sideband.run(cancelFds, endNs);
  }
  // Declared before the other roles, so it is destroyed after them, and each return below ends and
  // joins it.
  SidebandThread sidebandThread;
  if (chosen.sidebandRole) {
    std::string error;
    if (!sidebandThread.start(chosen.sideband, error)) {
      std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
      return 1;
    }
  }

  // The add-on control client. Its host is started here, on the main thread, which lives as long
  // as the program: the host's parent-death signal is tied to the thread that started it.
  std::unique_ptr<host_stand_in::AddonControlRole> control;
  if (parsed.options.addonControlRole) {
    control = std::make_unique<host_stand_in::AddonControlRole>(parsed.options.addonControl,
                                                                stdout);
    // Without a window nothing else needs this thread, so the client runs right here and its
    // result is the exit code. With one, the host's start waits until the window exists.
    if (!parsed.options.windowRole) {
      std::string error;
      if (!control->startHost(error)) {
        std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
        return 1;
      }
      return control->run({});
    }
  }

  // The loop is declared before the window, so the window is destroyed first, while its loop still
  // exists.
  std::unique_ptr<platform::WindowLoop> loop;
  std::unique_ptr<host_stand_in::WindowRole> window;
  if (parsed.options.windowRole) {
    std::uint32_t code = 0;
    loop = platform::WindowLoop::open(parsed.options.window.display, &code);
    if (!loop) {
      std::fprintf(stderr, "%s: cannot open the X display (code %u)\n", kName, code);
      return 1;
    }
    window = std::make_unique<host_stand_in::WindowRole>(parsed.options.window, schedule, stdout);
    std::string error;
    if (!window->start(*loop, error)) {
      std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
      return 1;
    }
    loop->watchReadable(platform::stopSignalEventHandle(), [&] { loop->quit(); });
  }
  // With the window, the control client runs beside the window loop and ends the program when it
  // is done; presentation.update names the window.
  std::thread controlThread;
  std::optional<platform::LocalEvent> controlDone;
  std::atomic<int> controlExitCode{0};
  if (control) {
    std::uint32_t code = 0;
    controlDone = platform::LocalEvent::create(platform::EventReset::manual, false, &code);
    std::string error;
    if (!controlDone) {
      error = "cannot create an event (code " + std::to_string(code) + ")";
    }
    // The host is not started when the event could not be created; either failure leaves its text
    // in `error` for the one message below.
    if (!error.empty() || !control->startHost(error)) {
      std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
      return 1;
    }
    char hwnd[32];
    // "0x", at most 16 hexadecimal digits and the closing zero make 19 characters, which fit in
    // 32. A window id of 255 becomes "0xff".
    std::snprintf(hwnd, sizeof hwnd, "0x%llx",
                  static_cast<unsigned long long>(window->mainWindowId()));
    // The text is copied into the lambda because the array ends with this block. The rest is held
    // by reference and stays valid because main joins the thread before it leaves. The exit code
    // is stored before the event wakes the loop.
    controlThread = std::thread([&, hwnd = std::string(hwnd)] {
      controlExitCode = control->run(hwnd);
      controlDone->set();
    });
    loop->watchReadable(controlDone->handle(), [&] { loop->quit(); });
  }
  std::unique_ptr<host_stand_in::RendererPcmRole> pcm;
  if (parsed.options.rendererPcmRole) {
    pcm = std::make_unique<host_stand_in::RendererPcmRole>(parsed.options.rendererPcm, schedule,
                                                           stdout);
    std::string error;
    if (!pcm->start(error)) {
      std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
      return 1;
    }
    if (loop) {
      loop->watchReadable(pcm->finishedHandle(), [&] { loop->quit(); });
    }
  }
  std::unique_ptr<host_stand_in::ServerAudioRole> serverAudio;
  if (parsed.options.serverAudioRole) {
    serverAudio = std::make_unique<host_stand_in::ServerAudioRole>(parsed.options.rendererPcm,
                                                                   schedule, stdout);
    serverAudio->start();
  }
  // Every role counts its flashes, bursts and actions from here (or from the schedule's file).
  const std::int64_t startNs = platform::nowNs();
  schedule.beginUnlessWaiting(startNs);
  const std::int64_t endNs = parsed.options.durationNs ? startNs + *parsed.options.durationNs : -1;

  int exitCode = 0;
  if (loop) {
    for (;;) {
      std::int64_t deadline = window->nextDeadlineNs();
      if (endNs >= 0) {
        deadline = std::min(deadline, endNs);
      }
      const auto result = loop->dispatchUntil(deadline);
      if (result == platform::WindowLoop::Dispatch::quit) {
        break;
      }
      if (result == platform::WindowLoop::Dispatch::connectionLost) {
        std::fprintf(stderr, "%s: the connection to the X display was lost\n", kName);
        exitCode = 1;
        break;
      }
      if (window->closeRequested()) {
        break;
      }
      const std::int64_t now = platform::nowNs();
      // Checked before tick(), so a wake-up at or past the end draws no further picture.
      if (endNs >= 0 && now >= endNs) {
        break;
      }
      window->tick(now);
    }
  } else if (pcm || serverAudio) {
    // The renderer audio alone: its own end, a stop signal or the duration ends the program.
    const platform::WaitObject objects[] = {
        platform::WaitObject::descriptor(platform::stopSignalEventHandle()),
        platform::WaitObject::descriptor(pcm ? pcm->finishedHandle()
                                             : platform::stopSignalEventHandle())};
    for (;;) {
      std::int64_t timeoutMs = -1;
      if (endNs >= 0) {
        const std::int64_t now = platform::nowNs();
        if (now >= endNs) {
          break;
        }
        // Rounds up to whole milliseconds: 2,500,001 ns left gives 3 ms, and 1 ns gives 1 ms.
        // Rounding down would give 0 near the end and make the loop spin.
        timeoutMs = (endNs - now + 999'999) / 1'000'000;
      }
      const platform::EventWaitResult result = platform::waitAny(objects, timeoutMs);
      if (result.status == platform::EventWaitResult::Status::failed) {
        std::fprintf(stderr, "%s: waiting for the end failed (code %u)\n", kName, result.error);
        exitCode = 1;
        break;
      }
      // A timeout is not a signal, so the loop goes round again and the clock check at its top
      // ends it.
      if (result.signalled()) {
        break;
      }
    }
  }
  if (controlThread.joinable()) {
    // Whatever ended the window loop, the program waits here until run() returns. A code other
    // than 0 replaces exitCode, while 0 leaves an earlier failure standing.
    controlThread.join();
    if (controlExitCode != 0) {
      exitCode = controlExitCode;
    }
  }
  if (serverAudio) {
    serverAudio->stop();
  }
  if (pcm) {
    std::string error;
    if (!pcm->stop(&error)) {
      std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
      exitCode = 1;
    }
  }
  return exitCode;
}
