#pragma once
// kestova-router: takes one route's stream from the canonical runtime's route sender (ingress)
// and serves it to any number of consumers (egress).
//
// Every consumer has its own byte-bounded queue and its own sender thread with a send timeout, so
// a consumer that stops reading is dropped and never holds up the others or the ingress. A new
// consumer gets the route's current generation barrier (videoFormat, audioFormat, signalState)
// before any media; a barrier that the runtime repeats after reconnecting is not sent again to a
// consumer that already has it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestova/media/packet.hpp"
#include "kestova/media/shared_payload.hpp"
#include "kestova/platform/socket.hpp"

namespace kestova::router {

struct RouterOptions {
  std::string ingressName;
  std::string egressName;
  std::uint64_t maxOutputQueueBytes = 16'777'216;
  std::int32_t sendTimeoutMs = 750;
  bool stopAfterEof = false;
  bool diagnostics = false;
  bool videoReferenceOnly = false;
  std::string summaryPath;
  std::string errorText;  // empty when the command line is usable
};

RouterOptions parseRouterOptions(const std::vector<std::string>& arguments);

std::string routerUsage();

// The frame trace's route of an ingress whose hello named no canonical route.
inline constexpr std::uint16_t kUnknownTraceRoute = 0xFFFE;

// How long a new consumer has to send its hello.
inline constexpr std::int32_t kConsumerHelloTimeoutMs = 2000;

class Router {
 public:
  explicit Router(RouterOptions options);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Listens on the ingress and the egress endpoint and starts serving. False with a message when
  // a listener could not be opened.
  bool start(std::string& error);

  std::uint16_t ingressPort() const { return ingressPort_; }
  std::uint16_t egressPort() const { return egressPort_; }

  // Asks the router to end now: consumers are cut off without draining.
  void requestStop();
  // True once the router has ended by itself (eof served under --stop-after-eof) or was asked to.
  bool finished();
  // Waits (up to timeoutMs, negative without limit) until the router has finished.
  bool waitFinished(std::int64_t timeoutMs);
  // Joins every thread and writes the summary file. Call once, after finished() or requestStop().
  void shutdown();

  // The summary document (also written to --summary-path at shutdown).
  std::string summaryJson();

  std::size_t activeConsumers();

 private:
  struct Item;
  struct Consumer;
  struct Barrier {
    std::shared_ptr<const media::SharedMediaPacket> packets[3];
    std::uint32_t generation = 0;
  };

  void ingressLoop();
  void egressLoop();
  void consumerLoop(const std::shared_ptr<Consumer>& consumer);
  void handleIngressPacket(media::SharedMediaPacket&& packet);
  void fanOutMedia(const std::shared_ptr<const media::SharedMediaPacket>& packet, int kind);
  void fanOutBarrier(const Barrier& barrier);
  void fanOutEof(const std::shared_ptr<const media::SharedMediaPacket>& packet);
  void enqueueBarrierLocked(Consumer& consumer, const Barrier& barrier);
  void markFinished(const std::string& reason);
  void log(const std::string& line);
  void diagnostic(const std::string& line);

  RouterOptions options_;
  platform::Socket ingressListener_;
  platform::Socket egressListener_;
  std::uint16_t ingressPort_ = 0;
  std::uint16_t egressPort_ = 0;

  // The route of the frame trace's records (the runtime's route index; learnt from its hello).
  std::atomic<std::uint16_t> traceRoute_{kUnknownTraceRoute};
  std::atomic<bool> stopping_{false};     // every loop ends
  std::atomic<bool> eofForwarded_{false};  // the route's eof went to every consumer

  std::mutex mutex_;  // consumers, the current barrier, the counters and the finish state
  std::condition_variable finishedChanged_;
  std::vector<std::shared_ptr<Consumer>> consumers_;
  std::vector<std::shared_ptr<Consumer>> endedConsumers_;
  std::optional<Barrier> currentBarrier_;
  std::shared_ptr<const media::SharedMediaPacket> pendingVideoFormat_;
  std::shared_ptr<const media::SharedMediaPacket> pendingAudioFormat_;
  bool finished_ = false;
  std::string exitReason_ = "running";

  // Ingress figures.
  std::string ingressRole_;
  std::uint64_t ingressConnections_ = 0;
  std::uint64_t ingressPackets_ = 0;
  std::uint64_t ingressVideoFrames_ = 0;
  std::uint64_t ingressVideoReferences_ = 0;
  std::uint64_t ingressAudioBlocks_ = 0;
  std::uint64_t ingressBarriers_ = 0;
  std::uint64_t ingressIgnoredPackets_ = 0;
  std::uint64_t ingressEofs_ = 0;
  std::uint64_t consumerCount_ = 0;

  std::thread ingressThread_;
  std::thread egressThread_;
  bool shutDown_ = false;
};

}  // namespace kestova::router
