// The NDI binding: the frames it builds from queue items, and what it does with a runtime library
// (the project's stub, which records every call as one JSON line).

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "kestova/media/helpers.hpp"
#include "kestova/output_ndi/ndi_runtime.hpp"
#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_library.hpp"

namespace ndi = kestova::output_ndi::ndi;
namespace platform = kestova::platform;
using nlohmann::json;
using namespace kestova::output_ndi;

namespace {

// The tests compare these messages in full, so a changed wording in the binding has to be changed
// here too.
const std::string kRuntimeNotFound =
    "NDI 6 Runtime が見つかりません。NDI 6 Runtime をインストールし、NDI_RUNTIME_DIR_V6 が "
    "runtime DLL のディレクトリを指すことを確認してください。";
const std::string kLoadEntryMissing =
    "NDI Runtime に NDIlib_v6_load がありません。NDI 6 Runtime を再インストールしてください。";
const std::string kInitializationFailed =
    "NDI Runtime の初期化に失敗しました。CPU 対応状況と runtime installation を確認してください。";
const std::string kSenderCreateFailed = "NDI sender の作成に失敗しました";
const std::string kSenderNotOpen = "NDI sender is not open";

// The payload size is given apart from the stride and height, which lets a test build an item
// whose bytes disagree with its own descriptor.
MediaQueueItem videoItem(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                         const std::string& pixelFormat, std::uint64_t payloadBytes,
                         std::uint64_t ptsNs = 0) {
  MediaQueueItem item;
  item.kind = MediaKind::video;
  item.generation = 1;
  item.ptsNs = ptsNs;
  item.videoFormat.width = width;
  item.videoFormat.height = height;
  item.videoFormat.strideBytes = stride;
  item.videoFormat.frameRateNumerator = 24000;
  item.videoFormat.frameRateDenominator = 1001;
  item.videoFormat.pixelFormat = pixelFormat;
  item.videoFormat.profileId = "live";
  item.videoFormat.generation = 1;
  item.payload.resize(payloadBytes);
  for (std::size_t i = 0; i < item.payload.size(); ++i) {
    // Only the low byte is kept. The pts shifts the pattern, so frames with different times
    // usually differ in content: 41,666,666 starts at byte 106 and 83,333,333 at 213.
    item.payload[i] = static_cast<std::uint8_t>(i * 7 + ptsNs);
  }
  return item;
}

// Rows have no padding, and the size is one full plane plus half a plane of chroma: 64 x 48 gives
// 3,072 + 1,536 = 4,608 bytes. The width is widened first so that the product is computed in 64
// bits.
MediaQueueItem nv12Item(std::uint32_t width, std::uint32_t height, std::uint64_t ptsNs = 0) {
  return videoItem(width, height, width, "NV12", std::uint64_t{width} * height * 3 / 2, ptsNs);
}

MediaQueueItem audioItem(std::uint32_t channels, const std::vector<std::int16_t>& samples,
                         std::uint64_t ptsNs = 0) {
  MediaQueueItem item;
  item.kind = MediaKind::audio;
  item.generation = 1;
  item.ptsNs = ptsNs;
  item.audioFormat.sampleRate = 48000;
  item.audioFormat.channels = channels;
  // Zero channels is a case the tests use, so the division is guarded. A sample count that is no
  // multiple of the channels rounds down.
  item.audioFormat.framesPerBlock = channels == 0 ? 0 : static_cast<std::uint32_t>(samples.size() / channels);
  item.audioFormat.sampleFormat = "S16LE";
  item.audioFormat.profileId = "live";
  item.audioFormat.generation = 1;
  // Little-endian bytes, written out so the test does not depend on the host's order.
  for (std::int16_t sample : samples) {
    // Going through the unsigned type keeps the bit pattern and makes the shift plain: -2 becomes
    // 0xFFFE and is stored as FE, FF.
    const auto bits = static_cast<std::uint16_t>(sample);
    item.payload.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    item.payload.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return item;
}

// Interleaved stereo where every sample names its frame and channel.
std::vector<std::int16_t> stereoRamp(int frames) {
  // Left counts up from 0 and right counts down from -1, so frame 1 is (1, -2). No value occurs in
  // both channels, which exposes swapped or mixed planes.
  std::vector<std::int16_t> samples;
  for (int i = 0; i < frames; ++i) {
    samples.push_back(static_cast<std::int16_t>(i));
    samples.push_back(static_cast<std::int16_t>(-i - 1));
  }
  return samples;
}

}  // namespace

TEST(NdiPrepareVideoFrame, FillsTheFrameFromTheItemWithoutCopying) {
  struct Case {
    const char* what;
    MediaQueueItem item;
    int fourCc;
    std::int64_t timecode;
    float aspect;
    int stride;
  };
  // The timecode is the pts divided by 100 and rounded down, so 41,666,666 gives 416,666 and 99
  // gives 0. The BGRA stride of 5,184 is 64 bytes more than 1,280 x 4, and the aspect still comes
  // from width and height alone.
  const Case cases[] = {
      {"1080p NV12", nv12Item(1920, 1080, 41'666'666), ndi::kFourCcNv12, 416'666, 1920.0f / 1080.0f,
       1920},
      {"padded BGRA", videoItem(1280, 720, 5184, "BGRA8", 5184u * 720, 99), ndi::kFourCcBgra, 0,
       1280.0f / 720.0f, 5184},
      // Timecodes are 100 ns units of the 64-bit pts, far beyond 32 bits.
      {"late pts", nv12Item(64, 48, 0xFFFF'FFFF'FFFF'FFFFull), ndi::kFourCcNv12,
       184'467'440'737'095'516, 64.0f / 48.0f, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ndi::VideoFrameV2 frame{};
    // Starting with text in error shows that a success clears it.
    std::string error = "stale";
    ASSERT_TRUE(NdiSender::prepareVideoFrame(c.item, frame, error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(frame.xres, static_cast<int>(c.item.videoFormat.width));
    EXPECT_EQ(frame.yres, static_cast<int>(c.item.videoFormat.height));
    EXPECT_EQ(frame.FourCC, c.fourCc);
    EXPECT_EQ(frame.frame_rate_N, 24000);
    EXPECT_EQ(frame.frame_rate_D, 1001);
    EXPECT_FLOAT_EQ(frame.picture_aspect_ratio, c.aspect);
    EXPECT_EQ(frame.frame_format_type, ndi::kFrameFormatProgressive);
    EXPECT_EQ(frame.timecode, c.timecode);
    // The frame points into the item's payload, so the item has to stay alive and unchanged for as
    // long as the frame is in use.
    EXPECT_EQ(frame.p_data, c.item.payload.data());
    EXPECT_EQ(frame.line_stride_in_bytes, c.stride);
    EXPECT_EQ(frame.p_metadata, nullptr);
    EXPECT_EQ(frame.timestamp, 0);
  }
  EXPECT_EQ(ndi::fourCc('N', 'V', '1', '2'), 0x3231564E);  // the bytes in memory order
}

TEST(NdiPrepareVideoFrame, RefusesWhatTheRuntimeWouldReadOutOfBounds) {
  struct Case {
    const char* what;
    MediaQueueItem item;
    std::string error;
  };
  MediaQueueItem audio = audioItem(2, stereoRamp(4));
  // Each of these items starts out valid and has one field spoiled, so the expected message can be
  // tied to that field.
  MediaQueueItem badProfile = nv12Item(64, 48);
  badProfile.videoFormat.profileId = "other";
  MediaQueueItem noRate = nv12Item(64, 48);
  noRate.videoFormat.frameRateDenominator = 0;
  // A 64 x 48 NV12 frame needs 64 x 72 = 4,608 bytes, and the payload cases miss that by one byte
  // on either side. The odd-width item has a stride of 64 and the bytes to match, so only its
  // width is at fault. The BGRA stride of 255 is one below 64 x 4, while its payload agrees with
  // that stride.
  const Case cases[] = {
      {"audio item", audio, "NDI video preparation received a non-video buffer"},
      {"profile", badProfile, "unsupported KESTOVA profile ID"},
      {"frame rate", noRate, "invalid KESTOVA frame rate"},
      {"odd NV12", videoItem(63, 48, 64, "NV12", 64u * 72), "KESTOVA NV12 requires even width and height"},
      {"short payload", videoItem(64, 48, 64, "NV12", 64u * 72 - 1),
       "KESTOVA video payload is smaller than the descriptor layout"},
      {"long payload", videoItem(64, 48, 64, "NV12", 64u * 72 + 1),
       "KESTOVA video payload size does not match the descriptor layout"},
      {"BGRA stride", videoItem(64, 48, 255, "BGRA8", 255u * 48),
       "KESTOVA BGRA8 stride is smaller than width * 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ndi::VideoFrameV2 frame{};
    std::string error;
    EXPECT_FALSE(NdiSender::prepareVideoFrame(c.item, frame, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(NdiConvertAudio, InterleavedS16BecomesPlanarFloat) {
  // 2 x 2000 frames: left plane first, then right.
  std::vector<std::int16_t> samples = stereoRamp(2000);
  // The two extremes of the 16-bit range replace both samples of frame 0, which is why the ramp
  // check further down starts at 1.
  samples[0] = -32768;
  samples[1] = 32767;
  MediaQueueItem item = audioItem(2, samples);
  std::vector<float> buffer;
  std::string error = "stale";
  ASSERT_TRUE(NdiSender::convertAudio(item, buffer, error)) << error;
  EXPECT_TRUE(error.empty());
  ASSERT_EQ(buffer.size(), 4000u);
  // Exact comparison works because a 16-bit integer divided by 32,768, a power of two, has an
  // exact float value. The range is lopsided: -32768 reaches -1, but 32767 stays just below 1.
  EXPECT_EQ(buffer[0], -1.0f);
  EXPECT_EQ(buffer[2000], 0.999969482421875f);
  // The right plane starts at index 2000, after all the left samples.
  for (int i = 1; i < 2000; ++i) {
    ASSERT_EQ(buffer[i], static_cast<float>(i) / 32768.0f) << i;
    ASSERT_EQ(buffer[2000 + i], static_cast<float>(-i - 1) / 32768.0f) << i;
  }

  // Other channel counts take the general path; sample (i, c) lands at c x frames + i.
  for (std::uint32_t channels : {1u, 3u, 6u}) {
    SCOPED_TRACE(channels);
    std::vector<std::int16_t> interleaved;
    const int frames = 5;
    for (int i = 0; i < frames; ++i) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        // Channels lie 1,000 apart and only five frames are used, so each value belongs to one
        // position: channel 1, frame 2 is 702. The -300 makes channel 0 negative.
        interleaved.push_back(static_cast<std::int16_t>(1000 * static_cast<int>(c) + i - 300));
      }
    }
    ASSERT_TRUE(NdiSender::convertAudio(audioItem(channels, interleaved), buffer, error)) << error;
    // The buffer is reused and still holds 4,000 floats on the first pass, so this also checks
    // that conversion sets the size anew.
    ASSERT_EQ(buffer.size(), channels * frames);
    for (std::uint32_t c = 0; c < channels; ++c) {
      for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(buffer[c * frames + i], static_cast<float>(1000 * static_cast<int>(c) + i - 300) / 32768.0f);
      }
    }
  }
}

TEST(NdiConvertAudio, RefusesPayloadsThatDoNotMatchTheChannels) {
  struct Case {
    const char* what;
    std::uint32_t channels;
    std::size_t bytes;
  };
  // A frame takes 2 bytes per channel. Three bytes cut a sample in half, while six stereo bytes
  // hold whole samples but only one and a half frames. With zero channels there is no frame size
  // to divide by.
  const Case cases[] = {
      {"odd byte", 2, 3},
      {"half a frame", 2, 6},
      {"no channels", 0, 4},
      {"one byte mono", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MediaQueueItem item = audioItem(c.channels, {});
    // The item is built without samples and then given raw bytes, because audioItem can only write
    // whole 16-bit samples.
    item.payload.assign(c.bytes, 0);
    std::vector<float> buffer;
    std::string error;
    EXPECT_FALSE(NdiSender::convertAudio(item, buffer, error));
    EXPECT_EQ(error, "KESTOVA audio payload size does not match the descriptor");
  }
}

TEST(NdiSend, RefusesWhileNoSenderIsOpen) {
  NdiRuntime runtime;
  std::string error;
  // Both items are well formed, so the refusal can only come from the missing sender.
  EXPECT_FALSE(NdiSender::send(runtime, nv12Item(64, 48), error));
  EXPECT_EQ(error, kSenderNotOpen);
  EXPECT_FALSE(NdiSender::send(runtime, audioItem(2, stereoRamp(4)), error));
  EXPECT_EQ(error, kSenderNotOpen);
  runtime.release();  // safe in any state, twice too
  runtime.release();
}

namespace {

// Points the binding at a stub build and records its calls into a fresh file. The variables the
// binding and the stub read are put back as they were (an unset one comes back empty, which both
// treat as unset).
class StubRuntimeTest : public ::testing::Test {
 protected:
  // TearDown pairs these names with saved_ by index, so SetUp has to save them in this same order.
  static constexpr const char* kVariables[] = {"NDI_RUNTIME_DIR_V6", "NDI_STUB_RECORD",
                                               "NDI_STUB_FAIL", "NDI_STUB_SEND_DELAY_MS"};

  // The old values are read before anything is set, or TearDown would restore the test's own
  // settings. GoogleTest builds a new fixture for each test, so each test has its own directory
  // and record path.
  void SetUp() override {
    for (const char* name : kVariables) {
      saved_.push_back(platform::environmentVariable(name));
    }
    record_ = temp_ / "calls.jsonl";
    setVariable("NDI_RUNTIME_DIR_V6", KESTOVA_NDI_STUB_DIR);
    setVariable("NDI_STUB_RECORD", record_);
    // Failure and delay are cleared in case the surrounding environment already sets them.
    setVariable("NDI_STUB_FAIL", "");
    setVariable("NDI_STUB_SEND_DELAY_MS", "");
  }

  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      platform::setEnvironmentVariable(kVariables[i], saved_[i].value_or(""));
    }
  }

  static void setVariable(const char* name, const std::string& value) {
    // A failed ASSERT leaves only this helper. The test is marked as failed, but its caller
    // carries on.
    ASSERT_TRUE(platform::setEnvironmentVariable(name, value)) << name;
  }

  // Every record so far; each line must be one valid JSON object.
  std::vector<json> records() const {
    // A record file that does not exist reads as no records, which the cases expecting no calls
    // rely on.
    std::vector<json> all;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_TRUE(json::accept(line)) << line;
      // A malformed line is reported above and then skipped, so parse cannot throw and the
      // remaining records are still returned.
      if (json::accept(line)) {
        all.push_back(json::parse(line));
      }
    }
    return all;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> names;
    for (const json& r : records()) {
      names.push_back(r.at("call").get<std::string>());
    }
    return names;
  }

  // Released and failed holders have to look the same: no library, no table, no initialized flag
  // and no sender. A flag or pointer left behind would misstate what is still held.
  static void expectEmpty(const NdiRuntime& runtime) {
    EXPECT_EQ(runtime.module, nullptr);
    EXPECT_EQ(runtime.table, nullptr);
    EXPECT_FALSE(runtime.initialized);
    EXPECT_EQ(runtime.sender, nullptr);
  }

  kestova::testing::TempDir temp_;
  std::string record_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace

TEST_F(StubRuntimeTest, CreateSendReleaseReachTheRuntimeAsBuilt) {
  NdiRuntime runtime;
  std::string error;
  // A name that needs escaping in the record, and UTF-8 that must pass unchanged.
  const std::string name = "Studio \"A\"\\\t\x01 出力";
  // The name comes back through JSON, so the comparison further down covers quote, backslash, tab,
  // control character and Japanese text in one round trip.
  ASSERT_TRUE(NdiSender::create(runtime, name, error)) << error;
  EXPECT_TRUE(error.empty());
  EXPECT_NE(runtime.sender, nullptr);
  EXPECT_TRUE(runtime.initialized);

  // The first frame has no padding. The second has 320 bytes per row for 256 bytes of pixels, so
  // its padding must reach the runtime as well.
  const MediaQueueItem frames[] = {nv12Item(1920, 1080, 41'666'666),
                                   videoItem(64, 48, 320, "BGRA8", 320u * 48, 83'333'333)};
  for (const MediaQueueItem& frame : frames) {
    ASSERT_TRUE(NdiSender::send(runtime, frame, error)) << error;
  }
  std::vector<std::int16_t> samples = stereoRamp(2000);
  samples[0] = -32768;
  samples[1] = 32767;
  ASSERT_TRUE(NdiSender::send(runtime, audioItem(2, samples, 125'000'050), error)) << error;

  runtime.release();
  expectEmpty(runtime);
  EXPECT_FALSE(NdiSender::send(runtime, frames[0], error));
  EXPECT_EQ(error, kSenderNotOpen);

  const std::vector<json> r = records();
  // Load, initialize, create, two videos, one audio, and the two destroy calls make eight. The
  // send refused after release added no line.
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], json::parse(R"({"call":"v6_load"})"));
  EXPECT_EQ(r[1], json::parse(R"({"call":"initialize"})"));
  EXPECT_EQ(r[2].at("call"), "send_create");
  EXPECT_EQ(r[2].at("name"), name);
  EXPECT_TRUE(r[2].at("groups").is_null());
  // With both clock flags off, the NDI library does not pace the sends itself.
  EXPECT_EQ(r[2].at("clock_video"), false);
  EXPECT_EQ(r[2].at("clock_audio"), false);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& v = r[3 + i];
    const MediaQueueItem& sent = frames[i];
    EXPECT_EQ(v.at("call"), "video");
    EXPECT_EQ(v.at("valid"), true);
    EXPECT_EQ(v.at("xres"), sent.videoFormat.width);
    EXPECT_EQ(v.at("yres"), sent.videoFormat.height);
    EXPECT_EQ(v.at("fourcc"), i == 0 ? "NV12" : "BGRA");
    EXPECT_EQ(v.at("frame_rate_n"), 24000);
    EXPECT_EQ(v.at("frame_rate_d"), 1001);
    EXPECT_EQ(v.at("format"), 1);
    EXPECT_EQ(v.at("timecode"), sent.ptsNs / 100);
    EXPECT_EQ(v.at("stride"), sent.videoFormat.strideBytes);
    EXPECT_EQ(v.at("bytes"), sent.payload.size());
    // The checksum covers the whole payload, row padding included, so a single changed byte would
    // show.
    EXPECT_EQ(v.at("crc32"), kestova::media::crc32(sent.payload.data(), sent.payload.size()));
    EXPECT_TRUE(v.at("metadata").is_null());
    EXPECT_EQ(v.at("timestamp"), 0);
  }
  // The aspect passes through text, so it is compared with a float tolerance, unlike the sample
  // values below.
  EXPECT_FLOAT_EQ(r[3].at("aspect").get<float>(), 1.7777778f);

  const json& a = r[5];
  EXPECT_EQ(a.at("call"), "audio");
  EXPECT_EQ(a.at("valid"), true);
  EXPECT_EQ(a.at("sample_rate"), 48000);
  EXPECT_EQ(a.at("channels"), 2);
  EXPECT_EQ(a.at("samples"), 2000);
  EXPECT_EQ(a.at("fourcc"), "FLTp");
  // The stride is the distance in bytes between planes: 2,000 samples x 4 bytes per float.
  EXPECT_EQ(a.at("stride"), 8000);
  // The pts of 125,000,050 ns is divided by 100 and the last 50 ns are dropped.
  EXPECT_EQ(a.at("timecode"), 1'250'000);
  // The first samples of each plane, which the stub writes with enough digits to read back the
  // same floats.
  const std::vector<std::vector<float>> planes = {
      {-1.0f, 1.0f / 32768, 2.0f / 32768, 3.0f / 32768},
      {0.999969482421875f, -2.0f / 32768, -3.0f / 32768, -4.0f / 32768}};
  EXPECT_EQ(a.at("first_samples").get<std::vector<std::vector<float>>>(), planes);
  EXPECT_TRUE(a.at("metadata").is_null());

  // The sender has to go before the library is shut down, because it belongs to the initialized
  // runtime.
  EXPECT_EQ(r[6], json::parse(R"({"call":"send_destroy","valid":true})"));
  EXPECT_EQ(r[7], json::parse(R"({"call":"destroy"})"));
}

TEST_F(StubRuntimeTest, EveryCreateLoadsTheRuntimeAfresh) {
  NdiRuntime runtime;
  std::string error;
  // start, stop, start: as the adapter's start and stop call the binding.
  ASSERT_TRUE(NdiSender::create(runtime, "KESTOVA", error)) << error;
  runtime.release();
  ASSERT_TRUE(NdiSender::create(runtime, "KESTOVA", error)) << error;
  // A create on a sending runtime releases the old sender and runtime first.
  ASSERT_TRUE(NdiSender::create(runtime, "KESTOVA 2", error)) << error;
  // A load while a table is held does nothing.
  ASSERT_TRUE(runtime.load(error));
  runtime.release();
  // There are three full rounds for three creates. The second round's destroy calls come from the
  // third create, not from a release, and the extra load adds no entry of its own.
  const std::vector<std::string> expected = {
      "v6_load", "initialize", "send_create", "send_destroy", "destroy",
      "v6_load", "initialize", "send_create", "send_destroy", "destroy",
      "v6_load", "initialize", "send_create", "send_destroy", "destroy"};
  EXPECT_EQ(calls(), expected);
  for (const json& r : records()) {
    if (r.at("call") == "send_destroy") {
      EXPECT_EQ(r.at("valid"), true);  // each destroy gets the sender that create returned
    }
  }
}

TEST_F(StubRuntimeTest, LoadFailuresGiveTheirTextsAndLeaveTheHolderEmpty) {
  // This directory exists but holds no library, and a path below it serves as the one that does
  // not exist.
  kestova::testing::TempDir emptyDir;
  struct Case {
    const char* what;
    std::string directory;
    std::string fail;
    std::string error;
    std::vector<std::string> calls;
  };
  // None of these directories is on the loader's search path, so the fallback by name finds
  // nothing either (the stub found by name is a case of the host's process tests). A runtime
  // installed on this machine would be found by name instead.
  {
    kestova::platform::SharedLibrary installed;
    std::string ignored;
    // With a runtime that can be opened by name, the cases expecting "not found" would succeed or
    // fail differently, so the test is skipped rather than reported as broken.
    if (installed.open(ndi::kLibraryFileName, ignored)) {
      GTEST_SKIP() << "an NDI runtime is installed on the loader's search path";
    }
  }
  // The expected calls show how far create got. A missing table or entry stops it before
  // initialize, and a failed initialize is not followed by destroy. Once initialize has succeeded,
  // a sender that cannot be created still requires the destroy call.
  const Case cases[] = {
      {"directory without the library", emptyDir.path().string(), "", kRuntimeNotFound, {}},
      {"missing directory", (emptyDir.path() / "missing").string(), "", kRuntimeNotFound, {}},
      {"variable empty", "", "", kRuntimeNotFound, {}},
      {"library without the load entry", KESTOVA_NDI_STUB_WITHOUT_LOAD_DIR, "", kLoadEntryMissing, {}},
      {"no table", KESTOVA_NDI_STUB_DIR, "null_table", kInitializationFailed, {"v6_load"}},
      {"a used entry missing", KESTOVA_NDI_STUB_DIR, "missing_audio_entry", kInitializationFailed,
       {"v6_load"}},
      {"initialize fails", KESTOVA_NDI_STUB_DIR, "initialize", kInitializationFailed,
       {"v6_load", "initialize"}},
      {"sender not created", KESTOVA_NDI_STUB_DIR, "send_create", kSenderCreateFailed,
       {"v6_load", "initialize", "send_create", "destroy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous pass ended with a successful create, whose records would otherwise be counted
    // in this case.
    std::filesystem::remove(record_);
    setVariable("NDI_RUNTIME_DIR_V6", c.directory);
    setVariable("NDI_STUB_FAIL", c.fail);
    NdiRuntime runtime;
    std::string error;
    EXPECT_FALSE(NdiSender::create(runtime, "KESTOVA", error));
    EXPECT_EQ(error, c.error);
    // A failed create has to undo its own partial work, since the caller has not called release
    // here.
    expectEmpty(runtime);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_FALSE(NdiSender::send(runtime, nv12Item(64, 48), error));
    EXPECT_EQ(error, kSenderNotOpen);

    // The same holder works once the runtime is there and sound.
    setVariable("NDI_RUNTIME_DIR_V6", KESTOVA_NDI_STUB_DIR);
    setVariable("NDI_STUB_FAIL", "");
    EXPECT_TRUE(NdiSender::create(runtime, "KESTOVA", error)) << error;
  }
}

TEST_F(StubRuntimeTest, RefusedItemsNeverReachTheRuntime) {
  NdiRuntime runtime;
  std::string error;
  ASSERT_TRUE(NdiSender::create(runtime, "KESTOVA", error)) << error;
  MediaQueueItem float32 = audioItem(2, stereoRamp(8));
  // Only the label changes and the bytes remain 16-bit samples, so the refusal has to come from
  // the declared format.
  float32.audioFormat.sampleFormat = "F32";
  MediaQueueItem torn = audioItem(2, stereoRamp(8));
  // Eight stereo frames are 32 bytes, and removing one leaves the last sample incomplete.
  torn.payload.pop_back();
  struct Case {
    const char* what;
    MediaQueueItem item;
    std::string error;
  };
  const Case cases[] = {
      {"float audio", float32, "Only KESTOVA S16LE audio is currently supported"},
      {"torn audio", torn, "KESTOVA audio payload size does not match the descriptor"},
      {"short frame", videoItem(64, 48, 64, "NV12", 64u * 72 - 1),
       "KESTOVA video payload is smaller than the descriptor layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(NdiSender::send(runtime, c.item, error));
    EXPECT_EQ(error, c.error);
  }
  // The sender stays usable after a refusal.
  EXPECT_TRUE(NdiSender::send(runtime, nv12Item(64, 48), error)) << error;
  // There is no audio entry and just one video entry, the good frame sent last. The destroy calls
  // are absent because the runtime has not been released yet.
  const std::vector<std::string> expected = {"v6_load", "initialize", "send_create", "video"};
  EXPECT_EQ(calls(), expected);
}

TEST_F(StubRuntimeTest, NothingIsRecordedWithoutARecordFile) {
  // This overrides the path from SetUp before the first runtime call. record_ keeps that path, so
  // the last check looks where the file would have been.
  setVariable("NDI_STUB_RECORD", "");
  NdiRuntime runtime;
  std::string error;
  ASSERT_TRUE(NdiSender::create(runtime, "KESTOVA", error)) << error;
  ASSERT_TRUE(NdiSender::send(runtime, nv12Item(64, 48), error)) << error;
  runtime.release();
  EXPECT_FALSE(std::filesystem::exists(record_));
}
