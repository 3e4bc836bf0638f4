#pragma once
// A stand-in for the capture side's input publisher: it opens one connection to the canonical
// runtime's input endpoint and speaks the input link as the capture side does (hello, formats,
// paced NV12 frames with a moving test pattern, 48 kHz stereo S16LE blocks, eof), with switches
// for every protocol violation the runtime must survive.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestova::publisher {

// The broken streams the publisher can send on request.
enum class Violation {
  none,
  noHello,             // videoFormat as the first packet
  secondVideoFormat,   // a second videoFormat after the first
  secondAudioFormat,   // a second audioFormat after the first
  programSharedFormat, // a programSharedVideoFormat (type 11) before videoFormat
  zeroDuration,        // a frame with durationNs 0
  shortFrame,          // a frame one byte short of its picture
  oddAudioBlock,       // an audio block whose length is not a multiple of 4 (1,922 bytes)
  frameBeforeFormat,   // a frame before videoFormat
  audioBeforeFormat,   // an audio block before audioFormat
  wrongStream,         // a frame on the audio stream
  referenceFrame,      // a videoFrameReference (type 9) among the frames
  signalState,         // a signalState packet (type 8) among the frames
  duplicateSequence,   // two frames with the same sequence
  queueOverflow,       // 8 audio blocks of 8,388,568 bytes, then one of 4 bytes, before any frame
  stallMidPacket,      // the header and part of a frame, then nothing (the connection stays open)
  badMagic,            // a header whose magic is wrong
};

// The violation of an option word ("no-hello", ...); false for an unknown one.
bool parseViolation(const std::string& name, Violation& violation);
std::vector<std::string> violationNames();

enum class FrameType { raw, sharedReference, referenceOnly };

struct PublisherOptions {
  std::string endpoint;
  // The video format announced and sent.
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t strideBytes = 0;  // 0: the width
  std::uint32_t frameRateNumerator = 24;
  std::uint32_t frameRateDenominator = 1;
  std::string pixelFormat = "NV12";
  // The audio format announced; blocks carry framesPerBlock stereo frames.
  std::uint32_t sampleRate = 48000;
  std::uint32_t framesPerBlock = 480;
  // hello: the role, and sharedSessionId when not empty.
  std::string role = "talovin2-input-adapter";
  std::string sharedSessionId;
  // programSharedVideoFormat before videoFormat when programSharedWidth is not 0.
  std::uint32_t programSharedWidth = 0;
  std::uint32_t programSharedHeight = 0;
  FrameType frameType = FrameType::raw;
  // Video frames to send; 0 sends until stopped.
  std::uint64_t frames = 0;
  // Real time (1.0), faster (2.0 is twice the rate) or unpaced (0).
  double speed = 1.0;
  // After this many frames, the streams named pause for pauseMs (0: no pause).
  std::uint64_t pauseAfterFrames = 0;
  std::int64_t pauseMs = 0;
  bool pauseVideo = true;
  bool pauseAudio = true;
  bool sendEof = true;
  Violation violation = Violation::none;
  std::int32_t connectTimeoutMs = 5000;
};

struct PublisherResult {
  bool connected = false;
  bool completed = false;  // everything planned was sent
  std::string error;       // why it stopped early
  std::uint64_t videoFrames = 0;
  std::uint64_t audioBlocks = 0;
  std::uint64_t bytes = 0;
};

// The pattern of frame n: luma (x * 7 + y * 13 + n) & 0xFF, chroma U (cx * 3 + n) & 0xFF and
// V (cy * 5 + 2 * n) & 0xFF; a diagonal ramp that moves by one step a frame.
std::vector<std::uint8_t> testPattern(std::uint32_t width, std::uint32_t height, std::uint64_t n);
void fillTestPattern(std::uint8_t* picture, std::uint32_t width, std::uint32_t height,
                     std::uint64_t n);

// The audio of block b: a 1 kHz-ish ramp tone, left and right in opposite phase.
std::vector<std::uint8_t> testAudioBlock(std::uint32_t framesPerBlock, std::uint64_t b);

class TestPublisher {
 public:
  explicit TestPublisher(PublisherOptions options);

  // Connects and sends until the plan is done, the connection fails or `stop` is set.
  // `onVideoSent` (optional) is called right after each frame's send with its index and the
  // monotonic time at which the send started.
  PublisherResult run(const std::atomic<bool>& stop,
                      const std::function<void(std::uint64_t, std::int64_t)>& onVideoSent = {},
                      const std::function<void(const std::string&)>& progress = {});

 private:
  PublisherOptions options_;
};

// The usage text of the command-line tool.
std::string publisherUsage();
// Parses the tool's arguments; errorText is set on a problem.
PublisherOptions parsePublisherOptions(const std::vector<std::string>& arguments,
                                       std::string& errorText);

}  // namespace kestova::publisher
