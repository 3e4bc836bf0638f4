/*
 * Plays a prepared list of steps to one consumer over a loopback socket. The script methods only
 * append steps and return the script for chaining; nothing is sent until play() moves the script
 * to a thread, where run() accepts a connection, waits for a hello and carries out the steps in
 * order. The script remembers the size and pixel format last given to videoFormat(), and media()
 * builds its pictures from them, so the format has to come first. The test and the server thread
 * share the hello and the progress flags under one mutex and condition variable, while an atomic
 * stop flag is polled.
 */
#include "route_server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>

#include "kestova/media/transport.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/socket.hpp"

namespace media_poc::testing {

using kestova::media::MediaPacket;
using kestova::media::MediaPacketType;
using kestova::media::MediaStream;

namespace {
// 1/24 s rounded up to a whole nanosecond: 24 frames come to 1,000,000,008 ns, 8 ns more than a
// second.
constexpr std::uint64_t kFrameNs = 41'666'667;  // 24/1
// 48000 samples a second / 24 pictures a second = 2000, so one audio block lasts as long as one
// picture. With two 16-bit channels a block takes 2000 * 4 = 8000 bytes.
constexpr std::uint32_t kFramesPerBlock = 2000;
}  // namespace

std::vector<std::uint8_t> nv12Picture(std::uint32_t width, std::uint32_t height, std::uint8_t luma,
                                      std::uint8_t chroma) {
  // One luma byte a pixel, then half as many chroma bytes: 64x36 gives 2304 + 1152 = 3456. The
  // whole buffer starts as chroma and the luma part is overwritten next. Widening to size_t first
  // keeps the product from wrapping at 32 bits.
  std::vector<std::uint8_t> picture(std::size_t{width} * height * 3 / 2, chroma);
  std::fill(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(std::size_t{width} * height), luma);
  return picture;
}

std::vector<std::uint8_t> barsAndGreysPicture(std::uint32_t width, std::uint32_t height,
                                              const std::string& pixelFormat) {
  auto colourAt = [&](std::uint32_t x, std::uint32_t y) {
    if (y < height / 2) {
      // The min keeps leftover columns in the last bar: at width 100 a bar is 12 wide, so x = 99
      // gives 8 and is held at 7. The width must be at least 8, or the divisor is zero.
      const auto* bar = BarsAndGreys::kBars[std::min<std::uint32_t>(x / (width / 8), 7)];
      return std::array<double, 3>{double(bar[0]), double(bar[1]), double(bar[2])};
    }
    const double grey = BarsAndGreys::kGreys[std::min<std::uint32_t>(x / (width / 4), 3)];
    return std::array<double, 3>{grey, grey, grey};
  };
  if (pixelFormat == "BGRA8") {
    std::vector<std::uint8_t> picture(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const auto c = colourAt(x, y);
        std::uint8_t* p = &picture[(std::size_t{y} * width + x) * 4];
        // The colour is held as R, G, B, while the picture stores B, G, R and an opaque alpha,
        // hence the reversed indexes.
        p[0] = static_cast<std::uint8_t>(c[2]);
        p[1] = static_cast<std::uint8_t>(c[1]);
        p[2] = static_cast<std::uint8_t>(c[0]);
        p[3] = 0xFF;
      }
    }
    return picture;
  }
  // BT.709 studio range.
  auto byte = [](double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  };
  std::vector<std::uint8_t> picture(std::size_t{width} * height * 3 / 2);
  std::uint8_t* chroma = picture.data() + std::size_t{width} * height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto c = colourAt(x, y);
      const double luma = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
      // Scales 0..255 to 16..235. The blue bar (0, 0, 191) has luma 13.79 and is stored as 28,
      // with chroma 212 and 120; the white bar is stored as 180 with both chroma bytes at 128.
      picture[std::size_t{y} * width + x] = byte(16 + 219.0 / 255 * luma);
      // Each 2x2 block takes its chroma from its top-left pixel, without averaging. The two chroma
      // bytes sit side by side, so a chroma row is as long as a luma row: at width 64, pixel (2,
      // 2) writes chroma bytes 66 and 67.
      if (x % 2 == 0 && y % 2 == 0) {
        chroma[std::size_t{y / 2} * width + x] = byte(128 + 224.0 / 255 * (c[2] - luma) / 1.8556);
        chroma[std::size_t{y / 2} * width + x + 1] =
            byte(128 + 224.0 / 255 * (c[0] - luma) / 1.5748);
      }
    }
  }
  return picture;
}

RouteScript& RouteScript::barrier(std::uint32_t generation, const std::string& state,
                                  const std::string& profile, std::uint32_t width,
                                  std::uint32_t height, const std::string& pixelFormat) {
  videoFormat(generation, profile, width, height, pixelFormat);
  audioFormat(generation, 48000, profile);
  // The signal goes last, after both formats of its generation, and names that same generation as
  // its input generation.
  return signal(state, generation, generation);
}

RouteScript& RouteScript::thruBarrier(std::uint32_t generation, const std::string& state,
                                      const std::string& sharedSessionId, std::uint32_t width,
                                      std::uint32_t height) {
  videoFormat(generation, "program-thru", width, height);
  audioFormat(generation, 48000, "program-thru");
  return signal(state, generation, generation, "test", sharedSessionId);
}

RouteScript& RouteScript::videoFormat(std::uint32_t generation, const std::string& profile,
                                      std::uint32_t width, std::uint32_t height,
                                      const std::string& pixelFormat) {
  // Remembered for later media() and stallMidPayload() calls. A descriptor added through packet()
  // leaves these values as they were.
  width_ = width;
  height_ = height;
  pixelFormat_ = pixelFormat;
  // Bytes in one picture row: 64 pixels take 256 bytes in BGRA8 and 64 in the luma plane of NV12.
  const std::uint32_t stride = pixelFormat == "BGRA8" ? width * 4 : width;
  return packet(kestova::media::buildVideoDescriptorPacket(width, height, stride, 24, 1, pixelFormat,
                                                           profile, generation));
}

RouteScript& RouteScript::audioFormat(std::uint32_t generation, std::uint32_t sampleRate,
                                      const std::string& profile) {
  return packet(kestova::media::buildAudioDescriptorPacket(profile, generation, sampleRate, 2,
                                                           "S16LE", kFramesPerBlock));
}

RouteScript& RouteScript::signal(const std::string& state, std::uint32_t generation,
                                 std::uint32_t inputGeneration, const std::string& reason,
                                 const std::string& sharedSessionId) {
  return packet(kestova::media::buildSignalStatePacket(state, generation, inputGeneration, reason,
                                                       sharedSessionId));
}

RouteScript& RouteScript::media(std::uint32_t count, std::uint64_t firstSequence, bool black,
                                bool paced) {
  std::vector<std::uint8_t> picture;
  if (pixelFormat_ == "BGRA8") {
    picture.assign(std::size_t{width_} * height_ * 4, black ? 0 : 0x80);
    for (std::size_t at = 3; at < picture.size(); at += 4) {
      picture[at] = 0xFF;
    }
  } else {
    // In studio range 0x10 is black luma, and 0x80 in both chroma bytes means no colour.
    picture = nv12Picture(width_, height_, black ? 0x10 : 0x80, 0x80);
  }
  std::vector<std::uint8_t> block(kFramesPerBlock * 4, 0);
  if (!black) {
    for (std::size_t at = 0; at < block.size(); at += 2) {
      // Only the low byte of each 16-bit sample is set, and the cast wraps at 256, so the samples
      // run 0, 2, 4 up to 254 and start again: quiet, but not silent.
      block[at] = static_cast<std::uint8_t>(at);
    }
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t sequence = firstSequence + i;
    // Paced media leaves at its own 24/1 slot after the pace origin, so several calls line up.
    const std::int64_t at = paced ? static_cast<std::int64_t>(sequence * kFrameNs) : -1;
    Step video;
    // Every step owns a full copy of the picture, so memory grows with the count: 240 NV12
    // pictures of 1920x1080 take about 746 MB. For long runs streamUntilReleased() keeps just one.
    video.packet = kestova::media::makeMediaPacket(MediaPacketType::videoFrame, MediaStream::video,
                                                   sequence, sequence * kFrameNs, kFrameNs,
                                                   std::vector<std::uint8_t>(picture));
    video.atNs = at;
    steps_.push_back(std::move(video));
    Step audio;
    audio.packet = kestova::media::makeMediaPacket(MediaPacketType::audioBlock, MediaStream::audio,
                                                   sequence, sequence * kFrameNs, kFrameNs,
                                                   std::vector<std::uint8_t>(block));
    audio.atNs = at;
    steps_.push_back(std::move(audio));
  }
  return *this;
}

RouteScript& RouteScript::streamUntilReleased(std::vector<std::uint8_t> picture, bool tone,
                                              std::uint64_t firstSequence) {
  Step step;
  step.kind = Step::Kind::stream;
  // The zero sequence and timestamp are placeholders that run() overwrites for each pair it sends.
  step.packet = kestova::media::makeMediaPacket(MediaPacketType::videoFrame, MediaStream::video, 0,
                                                0, kFrameNs, std::move(picture));
  step.audio.assign(kFramesPerBlock * 4, 0);
  if (tone) {
    // 1000 Hz at 48 kHz: 48 samples a period, so every block starts at the same phase.
    for (std::uint32_t i = 0; i < kFramesPerBlock; ++i) {
      const auto value = static_cast<std::int16_t>(
          std::lround(8000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0)));
      for (std::uint32_t channel = 0; channel < 2; ++channel) {
        // Both channels get the same sample, low byte first: the peak of 8000 is 0x1F40 and is
        // stored as 0x40, 0x1F.
        step.audio[(std::size_t{i} * 2 + channel) * 2] = static_cast<std::uint8_t>(value & 0xFF);
        step.audio[(std::size_t{i} * 2 + channel) * 2 + 1] =
            static_cast<std::uint8_t>((value >> 8) & 0xFF);
      }
    }
  }
  step.firstSequence = firstSequence;
  steps_.push_back(std::move(step));
  return *this;
}

RouteScript& RouteScript::videoFrame(std::uint64_t sequence, std::vector<std::uint8_t> payload) {
  return packet(kestova::media::makeMediaPacket(MediaPacketType::videoFrame, MediaStream::video,
                                                sequence, sequence * kFrameNs, kFrameNs,
                                                std::move(payload)));
}

RouteScript& RouteScript::audioBlock(std::uint64_t sequence, std::vector<std::uint8_t> payload) {
  return packet(kestova::media::makeMediaPacket(MediaPacketType::audioBlock, MediaStream::audio,
                                                sequence, sequence * kFrameNs, kFrameNs,
                                                std::move(payload)));
}

RouteScript& RouteScript::eof() { return packet(kestova::media::buildEofPacket(0, 0)); }

RouteScript& RouteScript::error(const std::string& text) {
  return packet(kestova::media::makeMediaPacket(MediaPacketType::error, MediaStream::control, 0, 0,
                                                0, std::vector<std::uint8_t>(text.begin(), text.end())));
}

RouteScript& RouteScript::reference(std::uint64_t sequence) {
  return packet(kestova::media::buildVideoReferencePacket(sequence, sequence * kFrameNs, kFrameNs));
}

// The step keeps its default offset of -1, so the packet leaves as soon as its turn comes, even
// after paceFrom().
RouteScript& RouteScript::packet(MediaPacket packet) {
  Step step;
  step.packet = std::move(packet);
  steps_.push_back(std::move(step));
  return *this;
}

RouteScript& RouteScript::raw(std::vector<std::uint8_t> bytes) {
  Step step;
  step.kind = Step::Kind::raw;
  step.bytes = std::move(bytes);
  steps_.push_back(std::move(step));
  return *this;
}

RouteScript& RouteScript::stallMidPayload() {
  const MediaPacket frame = kestova::media::makeMediaPacket(
      MediaPacketType::videoFrame, MediaStream::video, 1'000'000, 0, kFrameNs,
      nv12Picture(width_, height_, 0x10, 0x80));
  std::vector<std::uint8_t> bytes = kestova::media::encodePacket(frame);
  // Encodes a whole picture, then keeps the header and the first 10 payload bytes. The hold() that
  // follows keeps the connection open, so the consumer is left waiting for the rest instead of
  // seeing a close. Steps added after this are not played.
  bytes.resize(kestova::media::kMediaPacketHeaderSize + 10);
  raw(std::move(bytes));
  return hold();
}

RouteScript& RouteScript::paceFrom() {
  Step step;
  step.kind = Step::Kind::paceFrom;
  steps_.push_back(std::move(step));
  return *this;
}

RouteScript& RouteScript::pause(std::int64_t milliseconds) {
  Step step;
  step.kind = Step::Kind::pause;
  step.pauseMs = milliseconds;
  steps_.push_back(std::move(step));
  return *this;
}

RouteScript& RouteScript::close() {
  Step step;
  step.kind = Step::Kind::close;
  steps_.push_back(std::move(step));
  return *this;
}

RouteScript& RouteScript::gate() {
  Step step;
  step.kind = Step::Kind::gate;
  steps_.push_back(std::move(step));
  return *this;
}

RouteScript& RouteScript::hold() {
  Step step;
  step.kind = Step::Kind::hold;
  steps_.push_back(std::move(step));
  return *this;
}

// Port 0 lets the system choose a free port, which is then read back. Listening starts here, so a
// consumer can connect before play() is called.
ScriptedRouteServer::ScriptedRouteServer() : listener_(kestova::media::listenLoopback(0)) {
  port_ = kestova::platform::localPort(listener_.get());
}

ScriptedRouteServer::~ScriptedRouteServer() {
  // The flag must be set before the join, because the loops in run() end by polling it. The join
  // has to finish before the members go away, since the thread uses them through this.
  stop_.store(true);
  kestova::platform::shutdownSocket(listener_.get());
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ScriptedRouteServer::play(RouteScript script) {
  // Call this at most once per server: assigning to a std::thread that is still joinable ends the
  // program.
  thread_ = std::thread([this, script = std::move(script)]() mutable { run(std::move(script)); });
}

std::optional<std::string> ScriptedRouteServer::hello(std::int64_t timeoutMs) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hello_.has_value(); });
  return hello_;
}

void ScriptedRouteServer::release() {
  std::lock_guard lock(mutex_);
  // Never reset, so one call opens every gate in the script and also ends every stream; a stream
  // reached later sends no pairs.
  released_ = true;
  changed_.notify_all();
}

bool ScriptedRouteServer::waitAtGate(std::int64_t timeoutMs) const {
  std::unique_lock lock(mutex_);
  // The flag stays set after the first gate, so with several gates this cannot tell a later one
  // from the first.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return atGate_; });
}

bool ScriptedRouteServer::waitFinished(std::int64_t timeoutMs) const {
  std::unique_lock lock(mutex_);
  // Also true when the script ended early, for example after a failed write, so it does not prove
  // that every step was sent.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished_; });
}

void ScriptedRouteServer::run(RouteScript script) {
  // Runs on every way out of the script, including when no consumer connected, so waitFinished()
  // is woken without having to time out.
  const auto finish = [&] {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  };
  kestova::media::Socket connection;
  while (!stop_.load()) {
    // Waits in slices of 20 ms so that the stop flag is noticed even if no consumer ever connects.
    if (kestova::media::waitSocketReadable(listener_.get(), 20) == 0) {
      connection = kestova::media::acceptConnection(listener_.get());
      break;
    }
  }
  if (!connection) {
    finish();
    return;
  }
  MediaPacket hello;
  // The script is played even if no hello arrives within 10 s; hello() then keeps returning
  // nothing.
  if (kestova::media::waitSocketReadable(connection.get(), 10'000) == 0 &&
      kestova::media::readPacket(connection.get(), hello)) {
    std::lock_guard lock(mutex_);
    hello_ = std::string(hello.payload.begin(), hello.payload.end());
    changed_.notify_all();
  }
  // Pacing counts from here, just after the hello, until a paceFrom step moves the origin.
  std::int64_t paceOrigin = kestova::platform::nowNs();
  for (const auto& step : script.steps()) {
    // Checked between steps, so the destructor's join also waits for a pause or paced sleep
    // already under way.
    if (stop_.load()) {
      break;
    }
    bool ok = true;
    switch (step.kind) {
      case RouteScript::Step::Kind::packet:
        if (step.atNs >= 0) {
          // The target is absolute, not a delay after the previous packet, so time spent on
          // writing does not add up: sequence 48 is due 2,000,000,016 ns after the origin.
          kestova::platform::sleepUntilNs(paceOrigin + step.atNs);
        }
        ok = kestova::media::writePacket(connection.get(), step.packet);
        break;
      case RouteScript::Step::Kind::raw:
        ok = kestova::media::sendAllWithDeadline(connection.get(), step.bytes.data(),
                                                 step.bytes.size(), 10'000);
        break;
      case RouteScript::Step::Kind::paceFrom:
        paceOrigin = kestova::platform::nowNs();
        break;
      case RouteScript::Step::Kind::pause:
        kestova::platform::sleepForMs(step.pauseMs);
        break;
      case RouteScript::Step::Kind::gate: {
        std::unique_lock lock(mutex_);
        atGate_ = true;
        changed_.notify_all();
        // Woken by release(); the server's end wakes it through the stop flag within 20 ms.
        while (!released_ && !stop_.load()) {
          // The wait gives up the mutex, which release() needs in order to set its flag. The
          // destructor sets the stop flag without notifying, hence the short timeout.
          changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        break;
      }
      case RouteScript::Step::Kind::stream: {
        // Two packets are reused for the whole stream and only their sequence and timestamp
        // change, so the picture is not copied for each pair.
        MediaPacket video = step.packet;
        MediaPacket audio =
            kestova::media::makeMediaPacket(MediaPacketType::audioBlock, MediaStream::audio, 0, 0,
                                            kFrameNs, std::vector<std::uint8_t>(step.audio));
        for (std::uint64_t sequence = step.firstSequence; ok && !stop_.load(); ++sequence) {
          {
            std::lock_guard lock(mutex_);
            // Tested before the sleep, so one more pair can still go out after release(). The lock
            // ends with this block, so the test is not held up during the sleep and the writes.
            if (released_) {
              break;
            }
          }
          // The slot depends on the sequence itself, not on the start of the stream: with a first
          // sequence of 240 the first pair leaves about 10 s after the pace origin.
          kestova::platform::sleepUntilNs(paceOrigin +
                                          static_cast<std::int64_t>(sequence * kFrameNs));
          for (MediaPacket* packet : {&video, &audio}) {
            packet->header.sequence = sequence;
            packet->header.ptsNs = sequence * kFrameNs;
            // If the video write fails, the audio packet is not attempted and the stream ends.
            ok = ok && kestova::media::writePacket(connection.get(), *packet);
          }
        }
        break;
      }
      case RouteScript::Step::Kind::close:
        connection.reset();
        break;
      case RouteScript::Step::Kind::hold: {
        // Reported before the wait, because the hold can last until the server ends and
        // waitFinished() would otherwise time out.
        finish();
        // Wait until the consumer closes its end (a read of 0 bytes) or the server ends.
        while (!stop_.load()) {
          const int ready = kestova::media::waitSocketReadable(connection.get(), 20);
          if (ready == 2) {
            break;
          }
          if (ready == 0) {
            std::uint8_t byte = 0;
            // Bytes the consumer still sends are read and dropped one at a time; a failed read is
            // taken as the consumer closing its end.
            if (!kestova::media::recvExact(connection.get(), &byte, 1)) {
              consumerClosed_.store(true);
              break;
            }
          }
        }
        return;
      }
    }
    // A failed write or a close step ends the script here, and the remaining steps are skipped.
    if (!ok || !connection) {
      break;
    }
  }
  finish();
  // Keep the connection open until the server ends, so the consumer decides when it stops
  // (an eof or a fault in the script ends it).
  while (connection && !stop_.load()) {
    // The short timeout lets the loop see the stop flag; a result of 1 just means another round.
    const int ready = kestova::media::waitSocketReadable(connection.get(), 20);
    if (ready != 1) {
      std::uint8_t byte = 0;
      if (ready == 2 || !kestova::media::recvExact(connection.get(), &byte, 1)) {
        consumerClosed_.store(true);
        break;
      }
    }
  }
}

}  // namespace media_poc::testing
