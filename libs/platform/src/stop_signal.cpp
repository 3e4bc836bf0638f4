/*
 * Turns the stop signals into process-wide state that threads can test, wait on or poll. The
 * handler records the first signal's number, raises the flag, then writes to an eventfd, which
 * wakes threads blocked in poll. Installing handlers creates that eventfd on first use, and
 * resetting clears the flag, the number and the event's count. A separate part blocks the same
 * signals in the calling thread, either for a scope or until the mask is changed again.
 */
#include "kestova/platform/stop_signal.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "kestova/platform/clock.hpp"

namespace kestova::platform {

static_assert(sizeof(sigset_t) <= 128, "StopSignalBlock keeps the mask in 128 bytes");

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr std::pair<StopEvents, int> kStopSignalOfEvent[] = {{StopEvents::interrupt, SIGINT},
                                                            {StopEvents::quit, SIGQUIT},
                                                            {StopEvents::hangup, SIGHUP},
                                                            {StopEvents::terminate, SIGTERM}};

std::atomic<bool> gSignalled{false};
std::atomic<int> gSignalNumber{0};
std::atomic<int> gEventHandle{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

std::atomic<std::atomic<bool>*> gPublishedFlag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void onStopSignal(int signalNumber) {
  // The write below may change errno, and the interrupted code may be about to read it, so it is
  // put back at the end.
  const int savedErrno = errno;
  int expected = 0;
  // Only the first signal since the last reset is kept: SIGINT followed by SIGTERM leaves SIGINT.
  // Storing it before the flag means that whoever sees the flag raised by this handler also finds
  // a number.
  gSignalNumber.compare_exchange_strong(expected, signalNumber);
  gSignalled.store(true);
  if (std::atomic<bool>* flag = gPublishedFlag.load(); flag != nullptr) {
    flag->store(true);
  }
  const int handle = gEventHandle.load();
  if (handle >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(handle, &one, sizeof one);
  }
  errno = savedErrno;
}

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signalNumber : kStopSignals) {
    sigaddset(&set, signalNumber);
  }
  return set;
}

void drainEvent(int handle) {
  std::uint64_t value = 0;
  // The eventfd is non-blocking: one read takes the whole count and sets it to zero, and the next
  // fails with EAGAIN, which ends the loop.
  while (::read(handle, &value, sizeof value) > 0) {
  }
}

}  // namespace

void publishStopFlag(std::atomic<bool>* flag) { gPublishedFlag.store(flag); }

void ignoreBrokenPipeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

bool installStopSignalHandlers() { return installStopSignalHandlers(StopEvents::all); }

bool installStopSignalHandlers(StopEvents events) {
  static std::mutex installMutex;
  std::lock_guard lock(installMutex);
  // The event is created once and reused by later calls. It must be stored before any handler is
  // installed, so that even the first signal can wake a waiter.
  if (gEventHandle.load() < 0) {
    const int handle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (handle < 0) {
      return false;
    }
    gEventHandle.store(handle);
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  // Every stop signal is held off while the handler runs, so the handlers never nest.
  action.sa_mask = stopSignalSet();
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (const auto& [event, signalNumber] : kStopSignalOfEvent) {
    if (!containsEvent(events, event)) {
      continue;
    }
    if (::sigaction(signalNumber, &action, nullptr) != 0) {
      // A failure does not end the loop or undo earlier installs, so false can still leave some
      // handlers in place.
      ok = false;
    }
  }
  return ok;
}

bool stopSignalled() { return gSignalled.load(); }

int stopSignalNumber() { return gSignalNumber.load(); }

// A negative timeout waits without limit. A stop already signalled returns true at once, even with
// a timeout of 0.
bool waitForStopSignal(std::int64_t timeoutMs) {
  const int handle = gEventHandle.load();
  const std::int64_t deadlineNs = timeoutMs < 0 ? -1 : nowNs() + timeoutMs * 1'000'000;
  while (!gSignalled.load()) {
    if (handle < 0) {
      // No handlers installed: nothing can arrive, but honour the wait.
      if (deadlineNs < 0) {
        sleepForMs(25);
        continue;
      }
      sleepUntilNs(deadlineNs);
      return gSignalled.load();
    }
    int waitMs = -1;
    if (deadlineNs >= 0) {
      const std::int64_t remaining = deadlineNs - nowNs();
      if (remaining <= 0) {
        return false;
      }
      // Rounded up, so 1,500,000 ns left becomes 2 ms; rounding down would make the last fraction
      // of a millisecond a busy loop of zero-length polls.
      waitMs = static_cast<int>((remaining + 999'999) / 1'000'000);
    }
    // The event stays readable once written (only resetStopSignal drains it), so every waiter
    // wakes, however many there are.
    pollfd entry{};
    entry.fd = handle;
    entry.events = POLLIN;
    ::poll(&entry, 1, waitMs);
  }
  return true;
}

int stopSignalEventHandle() { return gEventHandle.load(); }

void resetStopSignal() {
  gSignalled.store(false);
  gSignalNumber.store(0);
  const int handle = gEventHandle.load();
  if (handle >= 0) {
    drainEvent(handle);
  }
}

StopSignalBlock::StopSignalBlock() {
  const sigset_t set = stopSignalSet();
  sigset_t previous;
  sigemptyset(&previous);
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  std::memcpy(previous_, &previous, sizeof previous);
}

StopSignalBlock::~StopSignalBlock() {
  sigset_t previous;
  std::memcpy(&previous, previous_, sizeof previous);
  // Restores the whole saved mask rather than unblocking the set, so a signal that was already
  // blocked before the constructor stays blocked. The mask belongs to a thread, so destruction
  // must happen on the constructing thread, with nested blocks ending in reverse order.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void blockStopSignalsInThisThread() {
  const sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace kestova::platform
