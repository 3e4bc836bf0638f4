/*
 * Keeps frame-stage records in memory, one ring per appending thread, and writes them out as one
 * CSV file. A thread takes the registry mutex only when it needs a new ring; its other appends
 * take no lock. start and stop discard the rings and raise the epoch, which sends each thread back
 * for a new ring at its next append. Because stop discards the records, writeOut has to run before
 * it.
 */
#include "kestova/common/frame_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "kestova/platform/process.hpp"

namespace kestova::common::frame_trace {

namespace detail {
std::atomic<bool> enabled{false};
}  // namespace detail

namespace {

struct Ring {
  // Count of records ever written; the newest kRingRecords of them are in `records`. Stored with
  // release after each record so that writeOut sees whole records below it.
  std::atomic<std::uint64_t> written{0};
  // All slots are allocated with the ring, so an append to an existing ring allocates nothing.
  std::unique_ptr<Record[]> records = std::make_unique<Record[]>(kRingRecords);
};

struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Ring>> rings;  // owned here, so rings outlive their threads
  std::string folder;
  std::string label;
  // Raised by every start and stop, so a thread's cached ring of an earlier run is not reused.
  std::atomic<std::uint64_t> epoch{1};
  bool exitHookInstalled = false;
};

// Never destroyed: the exit hook and late threads may still reach it during static destruction.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// The registry owns the ring; this cached pointer counts only while tEpoch equals the registry's
// epoch.
thread_local Ring* tRing = nullptr;
thread_local std::uint64_t tEpoch = 0;

Ring* ringOfThisThread() {
  Registry& r = registry();
  const std::uint64_t epoch = r.epoch.load(std::memory_order_acquire);
  if (tRing == nullptr || tEpoch != epoch) {
    std::lock_guard lock(r.mutex);
    r.rings.push_back(std::make_unique<Ring>());
    tRing = r.rings.back().get();
    tEpoch = epoch;
  }
  return tRing;
}

void writeOutAtExit() { writeOut(); }

}  // namespace

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::clockDeadline:
      return "clockDeadline";
    case Stage::clockWake:
      return "clockWake";
    case Stage::routeQueued:
      return "routeQueued";
    case Stage::tickQueued:
      return "tickQueued";
    case Stage::senderPop:
      return "senderPop";
    case Stage::senderWritten:
      return "senderWritten";
    case Stage::routerIngress:
      return "routerIngress";
    case Stage::routerEgress:
      return "routerEgress";
    case Stage::consumerRead:
      return "consumerRead";
  }
  return "unknown";
}

void detail::append(Stage stage, std::uint16_t route, std::uint64_t sequence,
                    std::uint32_t detailValue, std::int64_t ns) {
  Ring* ring = ringOfThisThread();
  // Relaxed is enough here because only the owning thread stores this count.
  const std::uint64_t n = ring->written.load(std::memory_order_relaxed);
  // Once the ring is full, the new record replaces the oldest: record number kRingRecords + 2
  // lands in slot 2, where record 2 was.
  ring->records[n % kRingRecords] = Record{ns, sequence, stage, route, detailValue};
  ring->written.store(n + 1, std::memory_order_release);
}

bool startFromEnvironment(const std::string& label) {
  const char* folder = std::getenv(kEnvironmentVariable);
  if (folder == nullptr || *folder == '\0') {
    return false;
  }
  start(folder, label);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // atexit runs a handler once per registration, so the flag keeps repeated starts from writing
  // the file several times at exit.
  if (!r.exitHookInstalled) {
    r.exitHookInstalled = true;
    std::atexit(writeOutAtExit);
  }
  return true;
}

void start(const std::string& folder, const std::string& label) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.rings.clear();
  r.folder = folder;
  r.label = label;
  r.epoch.fetch_add(1, std::memory_order_acq_rel);
  detail::enabled.store(true);
}

void stop() {
  Registry& r = registry();
  detail::enabled.store(false);
  std::lock_guard lock(r.mutex);
  r.rings.clear();
  r.epoch.fetch_add(1, std::memory_order_acq_rel);
}

// Returns false when tracing is off or the file cannot be written or renamed. Rows are grouped by
// ring, not sorted by time, so a reader that wants one timeline has to sort on the ns column.
bool writeOut(std::string* path) {
  if (!enabled()) {
    return false;
  }
  Registry& r = registry();
  std::string text = "stage,route,sequence,detail,ns\n";
  std::filesystem::path target;
  {
    std::lock_guard lock(r.mutex);
    target = std::filesystem::path(r.folder) /
             (r.label + "-" + std::to_string(platform::currentProcessId()) + ".frames.csv");
    for (const auto& ring : r.rings) {
      const std::uint64_t written = ring->written.load(std::memory_order_acquire);
      // With kRingRecords + 5 records written, the rows begin at record 5, the oldest one the ring
      // still holds.
      const std::uint64_t first = written > kRingRecords ? written - kRingRecords : 0;
      for (std::uint64_t i = first; i < written; ++i) {
        const Record& record = ring->records[i % kRingRecords];
        char line[128];
        // The longest row is 73 characters (13 for the stage name, 5 + 20 + 10 + 20 for the
        // numbers, 4 commas and the line end), so it fits the buffer and length is the true size.
        const int length = std::snprintf(
            line, sizeof line, "%s,%u,%llu,%u,%lld\n", stageName(record.stage),
            static_cast<unsigned>(record.route), static_cast<unsigned long long>(record.sequence),
            static_cast<unsigned>(record.detail), static_cast<long long>(record.ns));
        text.append(line, static_cast<std::size_t>(length));
      }
    }
  }
  // Set before any file work, so the caller learns the target's name even when the write then
  // fails.
  if (path != nullptr) {
    *path = target.string();
  }
  // A reader never sees half a file: the records go to a temporary that replaces the file.
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // A failed open also shows up here, since it leaves the stream in a failed state.
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace kestova::common::frame_trace
