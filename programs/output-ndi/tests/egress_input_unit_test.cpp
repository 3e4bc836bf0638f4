// Which endpoint the adapter connects to, and what one connection accepts.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/output_ndi/egress_input.hpp"

namespace media = kestova::media;
using namespace kestova::output_ndi;

namespace {

// Binary mode keeps the byte count equal to the text's length, which the size limit test depends
// on. The stream is a temporary, so the file is flushed and closed when the statement ends and is
// complete before a resolve reads it. An existing file is replaced.
void writeCreatingFolders(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Leaves the profile at its default, which is why the names expected from it contain "live". A
// test that needs another profile fills in AdapterOptions itself.
std::string resolve(const std::string& directory, const std::string& override = "",
                    std::string* errorOut = nullptr) {
  AdapterOptions options;
  options.runtimeDirectory = directory;
  options.endpointOverride = override;
  // Starts empty on each call, so an empty text in errorOut after a success shows that the
  // resolver reported nothing, not that an old message was cleared.
  std::string error;
  std::string name = resolveEgressEndpoint(options, error);
  if (errorOut != nullptr) {
    *errorOut = error;
  }
  return name;
}

}  // namespace

// The search is by key at any depth, not by path, and moves on past members that do not fit. An
// empty result stands for "not found", so an empty value in the text can never be reported as a
// match.
TEST(ExtractJsonStringField, FindsTheFirstDecodedNonEmptyMember) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {R"({"instanceId":"abc"})", "instanceId", "abc"},
      {"{ \"instanceId\" \t\r\n:\n \"abc\" }", "instanceId", "abc"},
      {R"({"previousInstanceId":"old","instanceId":"new"})", "instanceId", "new"},
      {R"({"a":{"instanceId":"nested"}})", "instanceId", "nested"},
      {R"({"instanceId":"","instanceId":"second"})", "instanceId", "second"},
      {R"({"instanceId":7,"x":{"instanceId":"s"}})", "instanceId", "s"},
      {R"({"p":"run\\state.json"})", "p", "run\\state.json"},
      {R"({"p":"say \"hi\""})", "p", "say \"hi\""},
      {R"({"p":"\u00e9\ud83d\ude00\/"})", "p", "\xC3\xA9\xF0\x9F\x98\x80/"},
      {R"({"p":"\q","p":"ok"})", "p", "ok"},        // a bad escape is no match
      {R"({"p":"\ude00","p":"ok"})", "p", "ok"},    // a lone low surrogate too
      {R"({"p":"unterminated)", "p", ""},
      {R"({"instanceId" "abc"})", "instanceId", ""},
      {R"({"InstanceId":"abc"})", "instanceId", ""},
      {"", "instanceId", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractJsonStringField(c.text, c.key), c.value) << c.text;
  }
  // A long value is found without recursion per character.
  const std::string longValue(4 * 1024 * 1024, 'x');
  // The value is 4 MiB long, enough to exhaust the stack if each character took a call. Comparing
  // sizes also keeps a failure from printing the whole text.
  EXPECT_EQ(extractJsonStringField("{\"instanceId\":\"" + longValue + "\"}", "instanceId").size(),
            longValue.size());
}

// Checks which file supplies the instance id and how the endpoint name is made from it:
// "kestova-", the profile, "-egress-" and the first eight characters of the id.
TEST(ResolveEgressEndpoint, PointerFirstThenStateFile) {
  kestova::testing::TempDir temp;
  const std::string id36 = "1a2b3c4d-0000-1111-2222-333344445555";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, text
    std::string expected;                                    // "" = not ready
  };
  // Falling back to state.json depends on why the pointer is of no use. A value that is empty or
  // climbs out with ".." is ignored and state.json is read. A well-formed value naming a file that
  // does not exist gives "not ready", even though a good state.json is present. Ids are cut to
  // eight characters, so "newnewnew" gives "newnewne", while the seven of "1234567" are too few
  // and count as not ready.
  const Case cases[] = {
      {"state.json without a pointer", {{"state.json", "{\"instanceId\":\"" + id36 + "\"}"}},
       "kestova-live-egress-1a2b3c4d"},
      {"pointer to run/state.json",
       {{"state-pointer.json", R"({"stateRelativePath":"run/state.json"})"},
        {"run/state.json", R"({"instanceId":"aaaabbbbcccc"})"},
        {"state.json", R"({"instanceId":"wrongwrong"})"}},
       "kestova-live-egress-aaaabbbb"},
      {"backslash separators as the Core writes them",
       {{"state-pointer.json", R"({"stateRelativePath":"run\\state.json"})"},
        {"run/state.json", R"({"instanceId":"99998888"})"}},
       "kestova-live-egress-99998888"},
      {"a refused value reads state.json",
       {{"state-pointer.json", R"({"stateRelativePath":"..\\x.json"})"},
        {"state.json", R"({"instanceId":"fallback1"})"}},
       "kestova-live-egress-fallback"},
      {"an empty value reads state.json",
       {{"state-pointer.json", R"({"stateRelativePath":""})"},
        {"state.json", R"({"instanceId":"emptyval"})"}},
       "kestova-live-egress-emptyval"},
      {"a rooted value stays inside the directory",
       {{"state-pointer.json", R"({"stateRelativePath":"/inner.json"})"},
        {"inner.json", R"({"instanceId":"rootedxx"})"}},
       "kestova-live-egress-rootedxx"},
      {"a pointer to a missing file is not ready",
       {{"state-pointer.json", R"({"stateRelativePath":"gone.json"})"},
        {"state.json", R"({"instanceId":"present1"})"}},
       ""},
      {"previousInstanceId first",
       {{"state.json", R"({"previousInstanceId":"oldoldold","instanceId":"newnewnew"})"}},
       "kestova-live-egress-newnewne"},
      {"seven characters", {{"state.json", R"({"instanceId":"1234567"})"}}, ""},
      {"no state at all", {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own directory, because a state.json left by an earlier case would be
    // picked up as the fallback.
    const std::filesystem::path dir = temp.path() / ("case" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    for (const auto& [relative, text] : c.files) {
      writeCreatingFolders(dir / relative, text);
    }
    std::string error;
    EXPECT_EQ(resolve(dir.string(), "", &error), c.expected) << c.what;
    // Both outcomes are checked: a name comes with an empty error, and an empty name comes with
    // the "not ready" text.
    EXPECT_EQ(error, c.expected.empty() ? "KESTOVA runtime state is not ready" : "") << c.what;
  }
}

// An override wins before the directory is looked at, so it works with a path that does not exist.
// Without one, a path that is not a directory, whether missing or a plain file, is itself returned
// as the endpoint.
TEST(ResolveEgressEndpoint, OverrideAndNonDirectories) {
  kestova::testing::TempDir temp;
  std::string error;
  EXPECT_EQ(resolve((temp.path() / "missing").string(), "5000"), "5000");
  EXPECT_EQ(resolve((temp.path() / "missing").string()), (temp.path() / "missing").string());
  writeCreatingFolders(temp.path() / "file", "x");
  EXPECT_EQ(resolve((temp.path() / "file").string()), (temp.path() / "file").string());
  EXPECT_EQ(resolve("", "", &error), "");
  EXPECT_EQ(error, "KESTOVA runtime directory or endpoint is required");

  // Built by hand because resolve() has no way to pass a profile. The id has exactly eight
  // characters, the shortest that is accepted.
  AdapterOptions options;
  options.profile = "high-quality";
  options.runtimeDirectory = temp.path().string();
  writeCreatingFolders(temp.path() / "state.json", R"({"instanceId":"abcdefgh"})");
  EXPECT_EQ(resolveEgressEndpoint(options, error), "kestova-high-quality-egress-abcdefgh");
}

// State files that must not be read as usual: one that is no regular file, and one that is too
// large. Both end as "not ready" and not as an error of their own.
TEST(ResolveEgressEndpoint, FifoOrOversizedStateIsNotReadyAndDoesNotBlock) {
  kestova::testing::TempDir temp;
  const auto fifo = temp.path() / "state.json";
  // Opening a FIFO for reading normally waits until a writer opens it. No writer ever comes here,
  // so a resolver that opened it that way would hang the test. The quotes keep a path with spaces
  // in one shell argument.
  ASSERT_EQ(std::system(("mkfifo '" + fifo.string() + "'").c_str()), 0);
  std::string error;
  EXPECT_EQ(resolve(temp.path().string(), "", &error), "");  // returns: the open never blocks
  EXPECT_EQ(error, "KESTOVA runtime state is not ready");

  kestova::testing::TempDir big;
  std::string text = R"({"instanceId":"abcdefgh"})";
  // Trailing spaces leave the JSON valid, so nothing but the size can cause the refusal. One byte
  // over the limit is refused, and the cut to exactly the limit below is accepted, so the limit is
  // inclusive.
  text.resize(kMaxStateFileBytes + 1, ' ');
  writeCreatingFolders(big.path() / "state.json", text);
  EXPECT_EQ(resolve(big.path().string()), "");
  text.resize(kMaxStateFileBytes);
  writeCreatingFolders(big.path() / "state.json", text);
  EXPECT_EQ(resolve(big.path().string()), "kestova-live-egress-abcdefgh");
}

namespace {

// Keeps what a connection passes on, in order of arrival. Items are moved in, not copied, so that
// the payload's buffer address can be compared with that of the packet sent.
struct RecordingSink : EgressSink {
  std::vector<AcceptedBarrier> barriers;
  std::vector<MediaQueueItem> items;
  // Sum of the audio frames reported with each accepted item.
  std::uint64_t frames = 0;
  void barrierAccepted(const AcceptedBarrier& barrier) override { barriers.push_back(barrier); }
  void mediaAccepted(MediaQueueItem&& item, std::uint64_t audioFrames) override {
    frames += audioFrames;
    items.push_back(std::move(item));
  }
};

// Makes a descriptor whose stride fits its format: w bytes a row for NV12 and 4 * w otherwise. The
// type is then set to videoFormat, the kind the connection is tested with here. Wrapping "NV12" in
// std::string makes the comparison one of text and not of pointers.
media::MediaPacket egressVideoFormat(std::uint32_t generation, const char* profile = "live",
                                     std::uint32_t w = 64, std::uint32_t h = 32,
                                     const char* pixelFormat = "NV12") {
  auto p = media::buildVideoDescriptorPacket(w, h, pixelFormat == std::string("NV12") ? w : w * 4,
                                             24, 1, pixelFormat, profile, generation);
  p.header.type = media::MediaPacketType::videoFormat;
  return p;
}

// Describes two channels of 16-bit samples in blocks of 2000 frames. One frame is 4 bytes, so a
// full block is 8000 bytes, the size the audio tests send.
media::MediaPacket egressAudioFormat(std::uint32_t generation, const char* profile = "live") {
  auto p = media::buildAudioDescriptorPacket(profile, generation, 48000, 2, "S16LE", 2000);
  p.header.type = media::MediaPacketType::audioFormat;
  return p;
}

// The generation must equal that of both descriptors for the barrier to be accepted. The fixed 3
// is the input generation, which is reported apart from it.
media::MediaPacket egressBarrier(std::uint32_t generation) {
  return media::buildSignalStatePacket("active", generation, 3, "start", "");
}

// The time stamp follows from the sequence number, seq * 1000, so sequence 7 carries 7000. The
// payload's content is filler; the tests look only at its size and address.
media::MediaPacket egressSample(media::MediaPacketType type, std::size_t bytes,
                                std::uint64_t seq = 1) {
  return media::makeMediaPacket(type,
                                type == media::MediaPacketType::videoFrame ? media::MediaStream::video
                                                                           : media::MediaStream::audio,
                                seq, seq * 1000, 1000, std::vector<std::uint8_t>(bytes, 1));
}

using Outcome = EgressConnection::Outcome;

}  // namespace

// Each case leads a connection up to the one packet that must fail, then compares the exact
// message, so the order of the checks is pinned as well.
TEST(EgressConnection, RejectionsNameTheFirstFailedCheck) {
  using T = media::MediaPacketType;
  // An NV12 frame has a full luma plane and half as many chroma bytes: 2048 + 1024 = 3072.
  const std::size_t frame = 64 * 32 * 3 / 2;
  struct Case {
    const char* what;
    std::vector<media::MediaPacket> packets;  // all but the last are accepted
    const char* message;
  };
  // The frame cases lie one byte to either side of 3072 and get different messages. Audio of 8002
  // bytes fails because it is no multiple of the 4-byte frame. The BGRA8 descriptor asks for 2048
  // * 4 * 1080 = 8847360 bytes a frame and is refused by itself, before any frame arrives.
  const Case cases[] = {
      {"profile mismatch",
       {egressVideoFormat(1, "high-quality")},
       "invalid KESTOVA video descriptor"},
      {"audio profile mismatch",
       {egressAudioFormat(1, "high-quality")},
       "invalid KESTOVA audio descriptor"},
      {"frame before any barrier",
       {egressVideoFormat(1), egressAudioFormat(1), egressSample(T::videoFrame, frame)},
       "video sample arrived before a valid generation"},
      {"audio before any barrier",
       {egressSample(T::audioBlock, 8000)},
       "audio sample arrived before a valid generation or has invalid size"},
      {"barrier matching video only",
       {egressVideoFormat(2), egressAudioFormat(1), egressBarrier(2)},
       "KESTOVA generation barrier does not match both descriptors"},
      {"barrier without descriptors",
       {egressBarrier(1)},
       "KESTOVA generation barrier does not match both descriptors"},
      {"short frame",
       {egressVideoFormat(1), egressAudioFormat(1), egressBarrier(1),
        egressSample(T::videoFrame, frame - 1)},
       "KESTOVA video payload is smaller than the descriptor layout"},
      {"long frame",
       {egressVideoFormat(1), egressAudioFormat(1), egressBarrier(1),
        egressSample(T::videoFrame, frame + 1)},
       "KESTOVA video payload size does not match the descriptor layout"},
      {"audio not whole frames",
       {egressVideoFormat(1), egressAudioFormat(1), egressBarrier(1),
        egressSample(T::audioBlock, 8002)},
       "audio sample arrived before a valid generation or has invalid size"},
      {"empty audio",
       {egressVideoFormat(1), egressAudioFormat(1), egressBarrier(1),
        egressSample(T::audioBlock, 0)},
       "audio sample arrived before a valid generation or has invalid size"},
      {"BGRA8 over the payload limit",
       {egressVideoFormat(1, "live", 2048, 1080, "BGRA8")},
       "KESTOVA video payload exceeds the protocol limit"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    // A new connection for each case, since descriptors and generation are state that would carry
    // over into the next one.
    EgressConnection connection("live", sink);
    // handle() takes its packet by move and the table is const, so the packets are copied first.
    auto packets = c.packets;
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
      // An early packet that is refused ends the test here, because the last packet would then
      // fail for the wrong reason.
      ASSERT_EQ(connection.handle(std::move(packets[i])), Outcome::next) << c.what << " #" << i;
    }
    EXPECT_EQ(connection.handle(std::move(packets.back())), Outcome::rejected) << c.what;
    EXPECT_EQ(connection.error(), c.message) << c.what;
    // The packets before the last are descriptors and barriers, so an item here could only come
    // from the rejected one.
    EXPECT_TRUE(sink.items.empty()) << c.what;
  }
}

// Takes one connection through its whole life: hello, descriptors, barrier, media, a change of
// format, then the end.
TEST(EgressConnection, AcceptedMediaCarryTheCurrentGenerationAndMoveTheirPayload) {
  using T = media::MediaPacketType;
  RecordingSink sink;
  EgressConnection connection("live", sink);
  EXPECT_EQ(connection.handle(media::buildHelloPayload("router", "")), Outcome::next);
  EXPECT_EQ(connection.handle(egressVideoFormat(4)), Outcome::next);
  EXPECT_EQ(connection.handle(egressAudioFormat(4)), Outcome::next);
  EXPECT_EQ(connection.handle(egressBarrier(4)), Outcome::next);
  ASSERT_EQ(sink.barriers.size(), 1u);
  EXPECT_EQ(sink.barriers[0].generation, 4u);
  EXPECT_EQ(sink.barriers[0].inputGeneration, 3u);
  EXPECT_EQ(sink.barriers[0].state, "active");
  EXPECT_EQ(sink.barriers[0].videoFormat.width, 64u);
  EXPECT_EQ(sink.barriers[0].audioFormat.framesPerBlock, 2000u);

  auto frame = egressSample(T::videoFrame, 64 * 32 * 3 / 2, 7);
  // The address is noted before the move. Finding it again in the sink proves that the payload was
  // handed over without a copy.
  const std::uint8_t* buffer = frame.payload.data();
  EXPECT_EQ(connection.handle(std::move(frame)), Outcome::next);
  EXPECT_EQ(connection.handle(egressSample(T::audioBlock, 8000, 8)), Outcome::next);
  // A new descriptor before its barrier: frames are checked against it and keep the old
  // generation until the barrier comes.
  EXPECT_EQ(connection.handle(egressVideoFormat(5, "live", 32, 16)), Outcome::next);
  EXPECT_EQ(connection.handle(egressSample(T::videoFrame, 32 * 16 * 3 / 2, 9)), Outcome::next);
  EXPECT_EQ(connection.handle(egressSample(T::videoFrameReference, 0)), Outcome::next);
  // Four media packets were sent but three items arrived: the videoFrameReference is accepted and
  // passes nothing on. ASSERT is needed, as the lines below index the items.
  ASSERT_EQ(sink.items.size(), 3u);
  EXPECT_EQ(sink.items[0].payload.data(), buffer);
  EXPECT_EQ(sink.items[0].sequence, 7u);
  EXPECT_EQ(sink.items[0].ptsNs, 7000u);
  EXPECT_EQ(sink.items[0].generation, 4u);
  EXPECT_EQ(sink.items[1].kind, MediaKind::audio);
  EXPECT_EQ(sink.items[1].audioFormat.channels, 2u);
  // Only the audio block adds to the sum: 8000 bytes / 4 bytes a frame = 2000.
  EXPECT_EQ(sink.frames, 2000u);
  EXPECT_EQ(sink.items[2].generation, 4u);
  // The third item pairs the new width, 32, with the old generation, 4.
  EXPECT_EQ(sink.items[2].videoFormat.width, 32u);

  EXPECT_EQ(connection.handle(media::buildEofPacket(10, 0)), Outcome::ended);
  auto error = egressSample(T::audioBlock, 0);
  error.header.type = T::error;
  // A new connection, so the error packet is seen to end one that has no descriptors or barrier
  // yet. The outcome is ended, the same as for the end of the stream, and not rejected.
  EXPECT_EQ(EgressConnection("live", sink).handle(std::move(error)), Outcome::ended);
}

// The encoded packet has 40 bytes before its payload. The live payload is 29 bytes: "role=" 5, the
// program name 18, the colon 1, "live" 4 and the newline 1. "high-quality" is 8 longer, which
// gives 37. The empty second argument adds no text.
TEST(HelloRole, NamesTheProfileAfterTheProgram) {
  const auto live = media::encodePacket(media::buildHelloPayload(helloRole("live"), ""));
  const std::string text(live.begin() + 40, live.end());
  EXPECT_EQ(text, "role=kestova-output-ndi:live\n");
  EXPECT_EQ(live.size(), 40u + 29u);
  EXPECT_EQ(media::encodePacket(media::buildHelloPayload(helloRole("high-quality"), "")).size(),
            40u + 37u);
}
