#pragma once
// The consumer end of the Program shared-texture link: a thread with its own window that accepts
// the Input Adapter's connection, opens the pool of shared NV12 textures and its two fences, and
// shows the frames the route has referenced.
//
// Rules every user can rely on:
// - The presenter thread alone owns the sockets, the window and every graphics object. The caller
//   reaches it only through the functions below; none of them waits on the thread except
//   startPresenter (at most 3 s) and stopPresenter (the join).
// - The handle owns the state: its destruction stops the presenter, then frees the state. The
//   thread never frees the state.
// - Every shared object of a pool is opened before the acknowledgement is sent: the producer
//   removes their names right after it.
// - A frame's release fence is signalled only after the conversion has read its slot, also when
//   the conversion failed, so the producer never writes a slot that is still being read.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace media_poc {

struct ProgramSharedPresenterConfig {
  std::string endpoint = "kestova-program-thru-video";  // listening port: endpointPort(endpoint)
  std::u16string title = u"KESTOVA Program Thru";
  std::int32_t x = -1;  // negative: the default position
  std::int32_t y = -1;
  std::uint32_t width = 960;  // client area, 1 to 16384 each
  std::uint32_t height = 540;
  bool visible = true;
  std::string display;  // the X display the window opens on; empty: DISPLAY
  // Takes a line for the program's log (a refused connection), on the presenter thread; empty:
  // such lines go nowhere.
  std::function<void(const std::string&)> report;
};

// What the presenter has done; the order is the summary's order.
struct PresenterStatus {
  bool started = false;
  bool windowReady = false;
  bool connected = false;
  bool poolReady = false;
  std::uint64_t activeSessionId = 0;
  std::uint64_t poolEpoch = 0;
  std::uint64_t connectionCount = 0;
  std::uint64_t disconnectCount = 0;
  std::uint64_t poolOpenCount = 0;
  std::uint32_t poolWidth = 0;
  std::uint32_t poolHeight = 0;
  std::uint32_t frameRateNumerator = 0;
  std::uint32_t frameRateDenominator = 1;
  std::uint32_t ycbcrMatrix = 0;
  std::uint32_t nominalRange = 0;
  std::uint32_t presentationWidth = 0;
  std::uint32_t presentationHeight = 0;
  std::uint64_t framesReceived = 0;
  std::uint64_t framesPresented = 0;
  std::uint64_t framesReleasedInactive = 0;
  std::uint64_t staleEpochFrames = 0;
  std::uint64_t blackPresents = 0;
  std::uint64_t presentBusyDrops = 0;
  std::uint64_t protocolErrors = 0;
  std::uint64_t deviceErrors = 0;
  std::uint64_t lastSequence = 0;
  std::string lastError;
};

struct ProgramSharedPresenterState;

// The single owner of a presenter's state.
class ProgramSharedPresenter {
 public:
  ProgramSharedPresenter();
  ~ProgramSharedPresenter();  // stopPresenter, then the state is freed
  ProgramSharedPresenter(const ProgramSharedPresenter&) = delete;
  ProgramSharedPresenter& operator=(const ProgramSharedPresenter&) = delete;

  ProgramSharedPresenterState& state() const { return *state_; }

 private:
  std::unique_ptr<ProgramSharedPresenterState> state_;
};

// True once the thread runs with its window and listener; false with the text otherwise (a
// running presenter is stopped first).
bool startPresenter(ProgramSharedPresenter& presenter, const ProgramSharedPresenterConfig& config,
                    std::string& error);
// Stops and joins the thread; safe when not running.
void stopPresenter(ProgramSharedPresenter& presenter);
// Frames of `sharedSessionId` from `sequence` on are shown; session 0 clears the target (black).
void submitReference(ProgramSharedPresenter& presenter, std::uint64_t sharedSessionId,
                     std::uint64_t sequence);
// Wakes the thread; false with a text once a device error was counted or the thread has ended.
bool pollPresenter(ProgramSharedPresenter& presenter, std::string& error);
PresenterStatus presenterSnapshot(const ProgramSharedPresenter& presenter);

}  // namespace media_poc
