#include "kestova/input_adapter/stop_event_watcher.hpp"

#include <stdexcept>
#include <system_error>

#include "kestova/common/hresult.hpp"
#include "kestova/common/text.hpp"
#include "kestova/platform/stop_signal.hpp"
#include "thread_join.hpp"

namespace poc {

namespace platform = kestova::platform;

StopEventWatcher::~StopEventWatcher() { stop(); }

void StopEventWatcher::start(const std::u16string& eventName, std::atomic<bool>* stopFlag) {
  if (eventName.empty()) {
    return;
  }
  if (stopFlag == nullptr) {
    throw std::invalid_argument("external stop watcher requires a signal");
  }
  // A watch that is still running ends first: its thread waits on the events replaced below, and
  // a running thread object cannot take a new thread.
  stop();
  std::uint32_t error = 0;
  external_ = platform::NamedEvent::open(toUtf8Lenient(eventName), &error);
  if (external_) {
    private_ = platform::LocalEvent::create(platform::EventReset::manual, false, &error);
  }
  if (!external_ || !private_) {
    external_.reset();
    throw HResultError(hresultFromWin32(error != 0 ? error : 31),
                       "OpenEventW(Input Adapter stop event)");
  }
  try {
    thread_ = std::thread([this, stopFlag] {
      // Stop signals belong to the main thread; here they would only interrupt the wait.
      platform::blockStopSignalsInThisThread();
      const platform::EventWaitResult result = platform::waitAny({*external_, *private_}, -1);
      if (result.signalled() && result.index == 0) {
        stopFlag->exchange(true);
      }
    });
  } catch (const std::system_error&) {
    external_.reset();
    private_.reset();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

void StopEventWatcher::stop() {
  if (private_) {
    private_->set();
  }
  joinWorker(thread_);
  external_.reset();
  private_.reset();
}

}  // namespace poc
