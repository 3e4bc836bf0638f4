// The Program Thru mode's route handling fed packets decoded from the input bytes, against sinks
// that check what the handling asks of them. Whatever arrives, the presenter is only ever aimed at
// the session of the current "active" generation, generations follow one by one, a run that
// ended stays ended, and the summary is valid JSON in its fixed order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "kestova/output_window/program_thru.hpp"

namespace {

using kestova::media::MediaPacket;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

class CheckingSinks final : public media_poc::ProgramThruSinks {
 public:
  explicit CheckingSinks(const media_poc::ProgramThruStatus& status, std::uint8_t failures)
      : status_(status), failures_(failures) {}

  bool setAudioCaps(std::uint32_t sampleRate, std::uint32_t channels,
                    const std::string& sampleFormat, std::uint32_t framesPerBlock,
                    std::string& error) override {
    if (sampleRate != 48000 || channels != 2 || sampleFormat != "S16LE" || framesPerBlock < 1) {
      error = "unsupported Program Thru audio format";
      return false;
    }
    capsSet_ = true;
    return true;
  }
  bool flushAudioGeneration(std::uint32_t generation, std::string& error) override {
    // Only the next generation, and only after both of its formats.
    check(generation == status_.generation + 1u);
    check(status_.videoGeneration == generation && status_.audioGeneration == generation);
    check(capsSet_);
    if ((failures_ & 1) != 0 && generation == 3) {
      error = "flush refused";
      return false;
    }
    flushed_ = generation;
    return true;
  }
  bool pushAudioBlock(MediaPacket&& block, std::string& error) override {
    check(status_.signalState == "active" && flushed_ == status_.generation);
    check(block.header.type == kestova::media::MediaPacketType::audioBlock);
    if ((failures_ & 2) != 0 && block.payload.empty()) {
      error = "invalid Program Thru audio block";
      return false;
    }
    return true;
  }
  void endAudioStream() override { ended_ = true; }
  void submitReference(std::uint64_t session, std::uint64_t) override {
    // Black at every accepted state; a target only from a reference of an "active" generation.
    if (session != 0) {
      check(status_.signalState == "active" && session == status_.activeSessionId);
      check(!status_.haveVideoSequence);
    }
  }

  bool ended() const { return ended_; }

 private:
  const media_poc::ProgramThruStatus& status_;
  std::uint8_t failures_;
  bool capsSet_ = false;
  std::uint32_t flushed_ = 0;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestova::media::kMediaPacketHeaderSize;
  media_poc::ProgramThruStatus status;
  CheckingSinks sinks(status, size > 0 ? data[0] : 0);
  std::size_t at = size > 0 ? 1 : 0;
  bool running = true;
  while (running && size - at >= kMediaPacketHeaderSize) {
    MediaPacket packet;
    if (!kestova::media::decodePacketHeader(data + at, size - at, packet.header)) {
      break;
    }
    at += kMediaPacketHeaderSize;
    const std::size_t length = std::min<std::size_t>(packet.header.payloadLength, size - at);
    packet.payload.assign(data + at, data + at + length);
    at += length;
    const std::uint32_t generationBefore = status.generation;
    running = media_poc::handleProgramThruPacket(status, std::move(packet), sinks);
    check(running == (status.exitReason == "running"));
    check(status.generation == generationBefore || status.generation == generationBefore + 1u);
    check(status.receivedVideoFrameReferences == 0 || status.activeTransitions > 0);
    check(status.receivedAudioBlocks == 0 || status.activeTransitions > 0);
  }
  check(sinks.ended() == (status.exitReason == "eof"));

  const media_poc::ProgramThruConfig config;
  const std::string document = media_poc::writeProgramThruSummaryJson(config, status, {}, {});
  const auto parsed = nlohmann::ordered_json::parse(document, nullptr, false);
  check(!parsed.is_discarded() && parsed.is_object() && parsed.size() == 23 &&
        parsed.begin().key() == "selectedProfileId" && parsed.contains("error"));
  const int code = media_poc::judgeProgramThruRun(status, {}, {}).exitCode;
  // Without a presenter nothing is presented: only a quiet run at eof passes.
  check(code == 3 || (status.exitReason == "eof" && status.signalState == "no_input" &&
                      status.activeTransitions == 0));
  return 0;
}
