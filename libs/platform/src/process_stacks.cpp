// The stacks of every thread of this process, read from inside it: each thread is interrupted by
// a signal of its own and records its return addresses in the handler; the caller waits for the
// answers with one deadline for all, then names each address by its module and symbol.
//
// The handler only unwinds into a fixed slot and posts a semaphore (the unwinder is loaded before
// the first signal, so it allocates nothing there). A thread that answers after the deadline
// finds its slot no longer waiting for it and leaves it alone.

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::platform {

namespace {

constexpr int kMaxFrames = 48;
constexpr std::size_t kMaxThreads = 512;

enum SlotState : int { kIdle = 0, kWaiting = 1, kWriting = 2, kAnswered = 3 };

struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{kIdle};
  void* frames[kMaxFrames];
  int count = 0;
};

Slot gSlots[kMaxThreads];
sem_t gAnswers;
std::mutex gRequestMutex;  // one report at a time
int gSignal = 0;

pid_t ownThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void onStackSignal(int, siginfo_t*, void*) {
  const int savedErrno = errno;
  const pid_t self = ownThreadId();
  for (Slot& slot : gSlots) {
    if (slot.tid.load(std::memory_order_acquire) != self) {
      continue;
    }
    int expected = kWaiting;
    if (!slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
      break;  // asked before and answered late: the report is already written
    }
    // The handler's own frame is of no interest.
    void* frames[kMaxFrames + 1];
    const int count = ::backtrace(frames, kMaxFrames + 1);
    slot.count = count > 1 ? count - 1 : 0;
    std::memcpy(slot.frames, frames + 1, sizeof(void*) * static_cast<std::size_t>(slot.count));
    slot.state.store(kAnswered, std::memory_order_release);
    ::sem_post(&gAnswers);
    break;
  }
  errno = savedErrno;
}

bool installHandler() {
  static const bool installed = [] {
    // The first unwind loads the unwinder (and allocates): never in a signal handler.
    void* warm[4];
    ::backtrace(warm, 4);
    if (::sem_init(&gAnswers, 0, 0) != 0) {
      return false;
    }
    // A real-time signal that nothing else of the process uses; glibc keeps the ones below
    // SIGRTMIN for itself.
    gSignal = SIGRTMIN + 6;
    struct sigaction action {};
    action.sa_sigaction = onStackSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(gSignal, &action, nullptr) == 0;
  }();
  return installed;
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    return ids;
  }
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && id > 0) {
      ids.push_back(static_cast<pid_t>(id));
    }
  }
  ::closedir(dir);
  return ids;
}

std::string threadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// True when the thread blocks `signal` (the SigBlk mask of its status): asking it would only
// wait out the deadline.
bool blocksSignal(pid_t tid, int signal) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return signal >= 1 && signal <= 64 && ((mask >> (signal - 1)) & 1u) != 0;
    }
  }
  return false;
}

std::string hex(std::uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%zx", static_cast<std::size_t>(value));
  return text;
}

// "symbol+0x1f (module+0x1234)", or what of it is known. A return address points behind its
// call, so the address before it names the calling function.
std::string describeFrame(void* frame) {
  const auto address = reinterpret_cast<std::uintptr_t>(frame);
  std::string text = hex(address);
  Dl_info info{};
  if (address == 0 || ::dladdr(reinterpret_cast<void*>(address - 1), &info) == 0 ||
      info.dli_fname == nullptr) {
    return text;
  }
  if (info.dli_sname != nullptr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    text += std::string(" ") + (status == 0 && demangled != nullptr ? demangled : info.dli_sname) +
            "+" + hex(address - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
    std::free(demangled);
  }
  const char* slash = std::strrchr(info.dli_fname, '/');
  const char* module = slash != nullptr ? slash + 1 : info.dli_fname;
  text += std::string(" (") + (*module != '\0' ? module : "?") + "+" +
          hex(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)) + ")";
  return text;
}

void appendFrames(std::string& report, void* const* frames, int count) {
  for (int i = 0; i < count; ++i) {
    report += "  #" + std::to_string(i) + " " + describeFrame(frames[i]) + "\n";
  }
}

}  // namespace

std::string threadStacksReport(std::int64_t answerTimeoutMs) {
  std::lock_guard lock(gRequestMutex);
  if (!installHandler()) {
    return "(the thread stacks cannot be read: no signal handler)\n";
  }
  const pid_t self = ownThreadId();
  std::vector<pid_t> ids = threadIds();
  if (ids.size() > kMaxThreads) {
    ids.resize(kMaxThreads);
  }
  while (::sem_trywait(&gAnswers) == 0) {
    // Answers of an earlier report that came after its deadline.
  }
  std::size_t asked = 0;
  std::vector<bool> signalled(ids.size(), false);
  std::vector<bool> deaf(ids.size(), false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == self) {
      continue;
    }
    if (blocksSignal(ids[i], gSignal)) {
      deaf[i] = true;
      continue;
    }
    gSlots[i].count = 0;
    gSlots[i].tid.store(ids[i], std::memory_order_release);
    gSlots[i].state.store(kWaiting, std::memory_order_release);
    if (::syscall(SYS_tgkill, ::getpid(), ids[i], gSignal) == 0) {
      signalled[i] = true;
      ++asked;
    } else {
      gSlots[i].state.store(kIdle, std::memory_order_release);
    }
  }

  void* ownFrames[kMaxFrames];
  const int ownCount = ::backtrace(ownFrames, kMaxFrames);

  const std::int64_t deadline = nowNs() + answerTimeoutMs * 1'000'000;
  for (std::size_t answered = 0; answered < asked;) {
    const std::int64_t left = deadline - nowNs();
    if (left <= 0) {
      break;
    }
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    const std::int64_t ns = until.tv_nsec + left;
    until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (::sem_clockwait(&gAnswers, CLOCK_MONOTONIC, &until) == 0) {
      ++answered;
    } else if (errno != EINTR) {
      break;
    }
  }

  std::string report;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    report += "thread " + std::to_string(ids[i]) + " \"" + threadName(ids[i]) + "\"";
    if (ids[i] == self) {
      report += " (this thread, reading the stacks)\n";
      appendFrames(report, ownFrames, ownCount);
      continue;
    }
    if (deaf[i]) {
      report += ": blocks the signal that reads stacks (no frames)\n";
      continue;
    }
    if (!signalled[i]) {
      report += ": ended before it was asked\n";
      continue;
    }
    // Give up on a thread that has not begun its answer; one that is writing it finishes
    // without waiting for anything.
    int state = gSlots[i].state.load(std::memory_order_acquire);
    while (state == kWaiting || state == kWriting) {
      if (state == kWaiting) {
        if (gSlots[i].state.compare_exchange_weak(state, kIdle, std::memory_order_acq_rel)) {
          state = kIdle;
          break;
        }
        continue;
      }
      ::sched_yield();
      state = gSlots[i].state.load(std::memory_order_acquire);
    }
    if (state == kAnswered) {
      report += "\n";
      appendFrames(report, gSlots[i].frames, gSlots[i].count);
    } else {
      report += ": did not answer within " + std::to_string(answerTimeoutMs) + " ms\n";
    }
    gSlots[i].state.store(kIdle, std::memory_order_release);
    gSlots[i].tid.store(0, std::memory_order_release);
  }
  return report;
}

}  // namespace kestova::platform
