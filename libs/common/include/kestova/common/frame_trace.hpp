#pragma once
// Frame trace: timestamps of each frame as it passes the stages of the media path (the runtime's
// clock and route senders, the router's ingress and egress), so a benchmark can tell where a
// frame's lateness comes from. Every process of the machine stamps with platform::nowNs()
// (CLOCK_MONOTONIC), so records of different processes compare.
//
// Rules every user can rely on:
// - Off unless started (startFromEnvironment with KESTOVA_FRAME_TRACE=<folder>, or start()).
//   Off, a mark costs one predictable branch on a flag and takes no time stamp.
// - On, each thread writes its own fixed-size ring of the newest kRingRecords records, allocated
//   at its first record; a record is never allocated, locked or written to a file on the hot path.
// - writeOut() writes every thread's ring (also those of threads that have ended) to
//   <folder>/<label>-<process id>.frames.csv, replacing what an earlier writeOut() wrote.
//   startFromEnvironment() arranges a writeOut() at normal process exit. Records a thread writes
//   while writeOut() copies its ring may be missing or, once the ring has wrapped, torn; at exit
//   the writers have been joined.
// - The file: a header line "stage,route,sequence,detail,ns", then one record a line; stage is
//   the stage's name, route the route index (kAllRoutes for a record that every route's frame of
//   that sequence shares), detail a stage-specific number (the router's consumer id).

#include <atomic>
#include <cstdint>
#include <string>

#include "kestova/platform/clock.hpp"

namespace kestova::common::frame_trace {

enum class Stage : std::uint16_t {
  clockDeadline,  // when the output clock's tick was due (the stamp is the deadline itself)
  clockWake,      // when the clock thread woke for that tick
  routeQueued,    // a frame goes into a route's queue (stamped just before the push)
  tickQueued,     // the tick's work is done: its last route's packets are queued
  senderPop,      // a route sender took the frame from its queue
  senderWritten,  // the route sender finished writing the frame to its router
  routerIngress,  // the router read the frame whole from the runtime
  routerEgress,   // the router finished writing the frame to one consumer (detail: its id)
  consumerRead,   // a consumer read the frame whole
};

inline constexpr std::uint16_t kAllRoutes = 0xFFFF;
inline constexpr std::size_t kRingRecords = 65536;
inline constexpr const char* kEnvironmentVariable = "KESTOVA_FRAME_TRACE";

const char* stageName(Stage stage);

struct Record {
  std::int64_t ns = 0;
  std::uint64_t sequence = 0;
  Stage stage = Stage::clockDeadline;
  std::uint16_t route = 0;
  std::uint32_t detail = 0;
};

namespace detail {
extern std::atomic<bool> enabled;
void append(Stage stage, std::uint16_t route, std::uint64_t sequence, std::uint32_t detail,
            std::int64_t ns);
}  // namespace detail

inline bool enabled() { return detail::enabled.load(std::memory_order_relaxed); }

// Records a stage at the given time stamp (a deadline, or a stamp taken earlier).
inline void markAt(Stage stage, std::uint16_t route, std::uint64_t sequence, std::int64_t ns,
                   std::uint32_t detailValue = 0) {
  if (enabled()) [[unlikely]] {
    detail::append(stage, route, sequence, detailValue, ns);
  }
}

// Records a stage now.
inline void mark(Stage stage, std::uint16_t route, std::uint64_t sequence,
                 std::uint32_t detailValue = 0) {
  if (enabled()) [[unlikely]] {
    detail::append(stage, route, sequence, detailValue, platform::nowNs());
  }
}

// Starts tracing into `folder` when KESTOVA_FRAME_TRACE names one (call early in main, before
// threads start); `label` names this program in the file name. True when tracing is on.
bool startFromEnvironment(const std::string& label);

// Starts tracing into `folder` (which must exist) under `label`. Records of an earlier start are
// discarded; no thread may record meanwhile.
void start(const std::string& folder, const std::string& label);

// Turns tracing off and discards every ring; no thread may record meanwhile.
void stop();

// Writes every ring to the trace file. False when tracing is off or the file could not be
// written whole. The path written, when asked.
bool writeOut(std::string* path = nullptr);

}  // namespace kestova::common::frame_trace
