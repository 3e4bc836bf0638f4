#pragma once
// The other end of the renderer pipe for the PCM writer's tests: a pipe server that reads what
// the writer sends and takes it apart with the reader's rules (find "KAU1", take a header only
// when the reader would, otherwise skip one byte; a record is one block once all its bytes are
// there), keeping every block with its arrival time, its connection and the reader's continuity
// verdict.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kestova/common/renderer_pcm.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::host_stand_in::pcm_test {

// Clock values are nanoseconds.
inline constexpr std::int64_t kMs = 1'000'000;
inline constexpr std::int64_t kSecond = 1'000'000'000;

// A pipe name no other test (of this or a parallel process) uses.
inline std::string uniquePipeName(const std::string& label) {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\kestova-pcm-test-" + std::to_string(platform::currentProcessId()) + "-" +
         label + "-" + std::to_string(counter++);
}

struct ReadBlock {
  poc::RendererPcmFrameHeader header;
  std::vector<std::byte> payload;
  std::uint64_t connection = 0;  // 1 = the server's first connection
  std::int64_t arrivalNs = 0;    // when its last byte was read
  bool discontinuous = false;    // as the reader's continuity rules judge it
  std::size_t skippedBefore = 0;  // foreign bytes dropped since the block before

  float sample(std::size_t frame, int channel) const {
    float value = 0;
    std::memcpy(&value, payload.data() + frame * 8 + channel * 4, sizeof value);
    return value;
  }
};

// The byte stream of one connection, taken apart as the reader does.
class StreamParser {
 public:
  StreamParser(std::uint64_t connection, bool reconnection)
      : connection_(connection), forceDiscontinuity_(reconnection) {}

  void feed(std::span<const std::byte> bytes, std::int64_t nowNs, std::vector<ReadBlock>& out) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    static constexpr std::byte kMagic[4] = {std::byte{'K'}, std::byte{'A'}, std::byte{'U'},
                                            std::byte{'1'}};
    for (;;) {
      if (pending_.size() < 4) {
        return;
      }
      const auto found = std::search(pending_.begin(), pending_.end(), kMagic, kMagic + 4);
      if (found == pending_.end()) {
        drop(pending_.size() - 3);  // a magic may straddle two reads
        return;
      }
      drop(static_cast<std::size_t>(found - pending_.begin()));
      if (pending_.size() < poc::kRendererPcmHeaderBytes) {
        return;
      }
      const poc::RendererPcmFrameHeader header = poc::decodeRendererPcmHeader(
          std::span<const std::byte, poc::kRendererPcmHeaderBytes>(pending_.data(),
                                                                   poc::kRendererPcmHeaderBytes));
      if (!poc::rendererPcmHeaderValid(header)) {
        drop(1);
        continue;
      }
      const std::size_t total = poc::kRendererPcmHeaderBytes + header.payloadBytes;
      if (pending_.size() < total) {
        return;
      }
      ReadBlock block;
      block.header = header;
      block.payload.assign(pending_.begin() + poc::kRendererPcmHeaderBytes,
                           pending_.begin() + static_cast<std::ptrdiff_t>(total));
      block.connection = connection_;
      block.arrivalNs = nowNs;
      block.skippedBefore = skipped_;
      block.discontinuous = forceDiscontinuity_ ||
                            (previousSequence_ && header.sequence != *previousSequence_ + 1) ||
                            (expectedPosition_ && header.samplePosition != *expectedPosition_) ||
                            header.producerDroppedFrames != 0;
      forceDiscontinuity_ = false;
      previousSequence_ = header.sequence;
      expectedPosition_ = header.samplePosition + header.frameCount;
      skipped_ = 0;
      out.push_back(std::move(block));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(total));
    }
  }

  // Bytes still waiting for the rest of a record (or dropped since the last block).
  std::size_t leftover() const { return pending_.size() + skipped_; }

 private:
  void drop(std::size_t count) {
    skipped_ += count;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  }

  std::uint64_t connection_;
  bool forceDiscontinuity_;
  std::vector<std::byte> pending_;
  std::size_t skipped_ = 0;
  std::optional<std::uint64_t> previousSequence_;
  std::optional<std::uint64_t> expectedPosition_;
};

// A renderer pipe server on its own thread.
class RecordServer {
 public:
  explicit RecordServer(std::string name) : name_(std::move(name)) {
    std::uint32_t code = 0;
    server_ = platform::PipeServer::create(name_, &code);
    EXPECT_TRUE(server_.has_value()) << "cannot create the pipe server (code " << code << ")";
    cancel_ = platform::LocalEvent::create(platform::EventReset::manual, false, &code);
    reading_ = platform::LocalEvent::create(platform::EventReset::manual, true, &code);
    if (server_ && cancel_ && reading_) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~RecordServer() { close(); }
  RecordServer(const RecordServer&) = delete;
  RecordServer& operator=(const RecordServer&) = delete;

  const std::string& name() const { return name_; }

  // Ends the thread and gives the name up.
  void close() {
    if (thread_.joinable()) {
      cancel_->set();
      thread_.join();
    }
    server_.reset();
  }

  // Waits until `predicate` holds for the blocks read so far; false when the time ran out.
  bool waitFor(const std::function<bool(const std::vector<ReadBlock>&)>& predicate,
               std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return predicate(blocks_); });
  }
  bool waitForBlocks(std::size_t count, std::int64_t timeoutMs = 20000) {
    return waitFor([&](const std::vector<ReadBlock>& b) { return b.size() >= count; }, timeoutMs);
  }
  bool waitForConnections(std::uint64_t count, std::int64_t timeoutMs = 20000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return connections_ >= count; });
  }

  std::vector<ReadBlock> blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  std::uint64_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Bytes that never became a block: skipped, and unfinished at the end of a connection.
  std::size_t unusedBytes() const {
    std::lock_guard lock(mutex_);
    return unused_;
  }

  // The server closes each connection once it has read this many blocks on it (0: never).
  void closeEachAfter(std::size_t blocks) { closeAfter_ = blocks; }
  // A server that stops reading holds the writer up once the pipe is full.
  void setReading(bool reading) { reading ? reading_->set() : reading_->reset(); }

 private:
  void run() {
    const int cancel = cancel_->handle();
    for (;;) {
      platform::PipeAcceptResult accepted = server_->accept(cancel);
      if (!accepted.connected()) {
        return;
      }
      std::uint64_t number = 0;
      {
        std::lock_guard lock(mutex_);
        number = ++connections_;
      }
      changed_.notify_all();
      StreamParser parser(number, number > 1);
      std::size_t onConnection = 0;
      std::vector<std::byte> buffer(65536);
      for (;;) {
        if (closeAfter_ != 0 && onConnection >= closeAfter_) {
          break;
        }
        const platform::EventWaitResult go = platform::waitAny({*cancel_, *reading_}, -1);
        if (!go.signalled() || go.index == 0) {
          return;
        }
        const platform::PipeIoResult read = accepted.connection.read(buffer, cancel);
        if (read.status == platform::PipeIoResult::Status::cancelled) {
          return;
        }
        if (!read.ok()) {
          break;
        }
        std::vector<ReadBlock> fresh;
        parser.feed(std::span(buffer).first(read.bytes), platform::nowNs(), fresh);
        {
          std::lock_guard lock(mutex_);
          onConnection += fresh.size();
          blocks_.insert(blocks_.end(), fresh.begin(), fresh.end());
        }
        changed_.notify_all();
      }
      {
        std::lock_guard lock(mutex_);
        unused_ += parser.leftover();
      }
      accepted.connection.close();
      changed_.notify_all();
    }
  }

  std::string name_;
  std::optional<platform::PipeServer> server_;
  std::optional<platform::LocalEvent> cancel_;
  std::optional<platform::LocalEvent> reading_;
  std::atomic<std::size_t> closeAfter_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReadBlock> blocks_;
  std::uint64_t connections_ = 0;
  std::size_t unused_ = 0;
};

// What the reader should make of a short run of records with one set of faults: how many blocks
// it delivers, which it flags as discontinuous, the bytes it skipped before each and the
// producer's own drop count per block.
struct FaultCase {
  const char* name;
  std::vector<std::string> arguments;
  std::size_t blocks;
  std::vector<std::size_t> discontinuous;        // block indexes the reader flags
  std::vector<std::size_t> skippedBefore;        // per block
  std::vector<std::uint32_t> droppedFrames = {};  // per block; empty: all 0
  std::uint64_t sequenceJump = 1;                 // between the third block and the one before
};

inline void expectReaderSees(const FaultCase& c, const std::vector<ReadBlock>& blocks) {
  ASSERT_EQ(blocks.size(), c.blocks) << c.name;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const bool flagged =
        std::find(c.discontinuous.begin(), c.discontinuous.end(), i) != c.discontinuous.end();
    EXPECT_EQ(blocks[i].discontinuous, flagged) << c.name << ": block " << i;
    EXPECT_EQ(blocks[i].skippedBefore, c.skippedBefore[i]) << c.name << ": block " << i;
    EXPECT_EQ(blocks[i].header.producerDroppedFrames,
              c.droppedFrames.empty() ? 0u : c.droppedFrames[i])
        << c.name << ": block " << i;
  }
}

}  // namespace kestova::host_stand_in::pcm_test
