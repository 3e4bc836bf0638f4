/*
 * Works out which egress endpoint to use and turns media packets into queue items for a sink.
 * resolveEgressEndpoint takes a given endpoint or derives a name from the state files in the
 * runtime directory. EgressConnection::handle takes packets one at a time: format packets store
 * descriptors, a signal state that matches both opens a generation, and only then are video frames
 * and audio blocks passed on. A packet that breaks these rules yields Outcome::rejected, with the
 * reason kept in error_.
 */
#include "kestova/output_ndi/egress_input.hpp"

#include <system_error>
#include <utility>

#include "kestova/common/runtime_path.hpp"
#include "kestova/common/text.hpp"
#include "kestova/platform/file_io.hpp"

namespace kestova::output_ndi {

namespace {

// Length of the id prefix used in the endpoint name; a shorter id counts as not ready.
constexpr std::size_t kInstanceIdChars = 8;

// Also takes vertical tab and form feed, which strict JSON does not count as whitespace.
bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Builds the value from the high digit down: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233. After
// a bad digit value holds a partial result, so it may be used only when this returns true.
bool readHex4(std::string_view text, std::size_t at, std::uint32_t& value) {
  if (at + 4 > text.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = poc::hexDigitValue(text[at + i]);
    if (digit < 0) {
      return false;
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Decodes the JSON string whose opening quote is at text[at]. Raw bytes other than the quote and
// the backslash are taken as they are (the documents are written by the Core; this reader only
// has to find the value, not judge the document). False when an escape is malformed or the
// string never closes.
bool decodeJsonString(std::string_view text, std::size_t at, std::string& value) {
  value.clear();
  std::size_t i = at + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      return true;
    }
    if (c != '\\') {
      value += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      return false;
    }
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case '"': value += '"'; break;
      case '\\': value += '\\'; break;
      case '/': value += '/'; break;
      case 'b': value += '\b'; break;
      case 'f': value += '\f'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!readHex4(text, i, cp)) {
          return false;
        }
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;  // a low surrogate without its high half
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (i + 1 >= text.size() || text[i] != '\\' || text[i + 1] != 'u' ||
              !readHex4(text, i + 2, low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          // Joins the two halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        poc::appendUtf8(value, cp);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

// Searches the raw text for the quoted key at any nesting depth instead of parsing the document,
// so the first usable match wins. The same word used as a value, as in {"a":"key"}, has no colon
// after it and is passed over. An empty result means that no match had a non-empty, well-formed
// string.
std::string extractJsonStringField(std::string_view text, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 2);
  needle += '"';
  needle += key;
  needle += '"';
  std::string value;
  for (std::size_t found = text.find(needle); found != std::string_view::npos;
       found = text.find(needle, found + 1)) {
    std::size_t i = found + needle.size();
    while (i < text.size() && isJsonSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && isJsonSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    // An empty or malformed value does not end the search; a later occurrence of the key may still
    // supply one.
    if (decodeJsonString(text, i, value) && !value.empty()) {
      return value;
    }
  }
  return {};
}

// Any outcome other than Read looks like an empty file to the caller, and the field lookup then
// finds nothing in it.
std::string readStateFile(const std::filesystem::path& path) {
  std::string bytes;
  if (platform::readRegularFile(path, kMaxStateFileBytes, bytes) != platform::RegularFileRead::Read) {
    return {};
  }
  return bytes;
}

std::string resolveEgressEndpoint(const AdapterOptions& options, std::string& error) {
  if (!options.endpointOverride.empty()) {
    return options.endpointOverride;
  }
  if (options.runtimeDirectory.empty()) {
    error = "KESTOVA runtime directory or endpoint is required";
    return {};
  }
  const std::filesystem::path directory(options.runtimeDirectory);
  // With an error_code the check does not throw: a path that cannot be examined yields false, and
  // its text is then taken as an endpoint name.
  std::error_code ignored;
  if (!std::filesystem::is_directory(directory, ignored)) {
    // Not a directory: the text is an endpoint name given in the directory's place.
    return options.runtimeDirectory;
  }
  // The pointer wins; its value is checked and joined exactly as the Core does when it writes
  // the file, so both name the same file, and no value can reach outside the directory.
  const std::string relative =
      extractJsonStringField(readStateFile(directory / "state-pointer.json"), "stateRelativePath");
  // Without a pointer file, or when its value fails the check, state.json in the directory itself
  // is used.
  const std::filesystem::path statePath =
      !relative.empty() && common::isSafeRuntimeRelativePath(relative)
          ? common::joinRuntimeRelative(directory, relative)
          : directory / "state.json";
  const std::string instanceId = extractJsonStringField(readStateFile(statePath), "instanceId");
  // A state file that is missing or has no instanceId gives an empty id and ends here too. Past
  // this point substr yields the full eight characters.
  if (instanceId.size() < kInstanceIdChars) {
    error = "KESTOVA runtime state is not ready";
    return {};
  }
  // Profile "main" with instance id "0123456789ab" gives "kestova-main-egress-01234567".
  return "kestova-" + options.profile + "-egress-" + instanceId.substr(0, kInstanceIdChars);
}

std::string helloRole(std::string_view profile) {
  return "kestova-output-ndi:" + std::string(profile);
}

EgressConnection::EgressConnection(std::string profile, EgressSink& sink)
    : profile_(std::move(profile)), sink_(sink) {}

EgressConnection::Outcome EgressConnection::reject(std::string message) {
  error_ = std::move(message);
  return Outcome::rejected;
}

// Takes the packet as an rvalue because accepted frames and blocks move their payload into the
// queue item; the caller must not count on the payload afterwards.
EgressConnection::Outcome EgressConnection::handle(media::MediaPacket&& packet) {
  using Type = media::MediaPacketType;
  switch (packet.header.type) {
    case Type::videoFormat:
      return onVideoFormat(packet);
    case Type::audioFormat:
      return onAudioFormat(packet);
    case Type::signalState:
      return onSignalState(packet);
    case Type::videoFrame:
      return onVideoFrame(std::move(packet));
    case Type::audioBlock:
      return onAudioBlock(std::move(packet));
    case Type::eof:
    // Both end the connection without setting error_, unlike a rejected packet.
    case Type::error:
      return Outcome::ended;
    default:
      return Outcome::next;  // hello, shared-texture references and types of later versions
  }
}

EgressConnection::Outcome EgressConnection::onVideoFormat(const media::MediaPacket& packet) {
  VideoDescriptor descriptor;
  if (!parseVideoDescriptor(packet, descriptor) || descriptor.profileId != profile_) {
    return reject("invalid KESTOVA video descriptor");
  }
  std::string message;
  if (!validateVideoDescriptor(descriptor, message)) {
    return reject(std::move(message));
  }
  // Replaced only once the profile and the format have passed, so a rejected descriptor leaves the
  // earlier one in place.
  video_ = std::move(descriptor);
  return Outcome::next;
}

EgressConnection::Outcome EgressConnection::onAudioFormat(const media::MediaPacket& packet) {
  AudioDescriptor descriptor;
  if (!parseAudioDescriptor(packet, descriptor) || descriptor.profileId != profile_) {
    return reject("invalid KESTOVA audio descriptor");
  }
  std::string message;
  if (!validateAudioDescriptor(descriptor, message)) {
    return reject(std::move(message));
  }
  audio_ = std::move(descriptor);
  return Outcome::next;
}

// Opens a generation when all four fields are present and its number equals that of both stored
// descriptors. With both at 7, a barrier for 7 passes, while one for 8 needs both formats sent
// anew first. Zero is refused because the media handlers read generation_ == 0 as no barrier
// accepted yet.
EgressConnection::Outcome EgressConnection::onSignalState(const media::MediaPacket& packet) {
  AcceptedBarrier barrier;
  if (!media::findPayloadU32(packet, "generation", barrier.generation) ||
      !media::findPayloadU32(packet, "inputGeneration", barrier.inputGeneration) ||
      !media::findPayloadValue(packet, "state", barrier.state) ||
      !media::findPayloadValue(packet, "reason", barrier.reason) || barrier.generation == 0 ||
      barrier.generation != video_.generation || barrier.generation != audio_.generation) {
    return reject("KESTOVA generation barrier does not match both descriptors");
  }
  generation_ = barrier.generation;
  barrier.videoFormat = video_;
  barrier.audioFormat = audio_;
  sink_.barrierAccepted(barrier);
  return Outcome::next;
}

EgressConnection::Outcome EgressConnection::onVideoFrame(media::MediaPacket&& packet) {
  if (generation_ == 0) {
    return reject("video sample arrived before a valid generation");
  }
  VideoLayout layout;
  std::string message;
  if (!checkVideoPayload(video_, packet.payload.size(), layout, message)) {
    return reject(std::move(message));
  }
  MediaQueueItem item;
  item.kind = MediaKind::video;
  item.generation = generation_;
  item.sequence = packet.header.sequence;
  item.ptsNs = packet.header.ptsNs;
  item.durationNs = packet.header.durationNs;
  item.videoFormat = video_;
  item.payload = std::move(packet.payload);
  // The second argument counts audio frames, so video passes 0.
  sink_.mediaAccepted(std::move(item), 0);
  return Outcome::next;
}

EgressConnection::Outcome EgressConnection::onAudioBlock(media::MediaPacket&& packet) {
  // A frame takes two bytes per channel. With 2 channels that is 4 bytes, so a payload of 1920
  // bytes holds 480 frames and one of 1922 is rejected. The test for zero channels must stay ahead
  // of the modulo, which would otherwise divide by zero.
  const std::uint64_t frameBytes = static_cast<std::uint64_t>(audio_.channels) * 2u;
  if (generation_ == 0 || audio_.channels == 0 || packet.payload.empty() ||
      packet.payload.size() % frameBytes != 0) {
    return reject("audio sample arrived before a valid generation or has invalid size");
  }
  const std::uint64_t frames = packet.payload.size() / frameBytes;
  MediaQueueItem item;
  item.kind = MediaKind::audio;
  item.generation = generation_;
  item.sequence = packet.header.sequence;
  item.ptsNs = packet.header.ptsNs;
  item.durationNs = packet.header.durationNs;
  item.audioFormat = audio_;
  item.payload = std::move(packet.payload);
  sink_.mediaAccepted(std::move(item), frames);
  return Outcome::next;
}

}  // namespace kestova::output_ndi
