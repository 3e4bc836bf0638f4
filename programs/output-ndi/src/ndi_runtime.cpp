#include "kestova/output_ndi/ndi_runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "kestova/platform/process.hpp"
#include "kestova/platform/shared_library.hpp"

namespace kestova::output_ndi {

namespace {

// The control layer classifies start failures by substrings of these texts ("NDI 6 Runtime",
// "NDI Runtime", "NDIlib_v6_load", "NDI sender"): they must stay exactly as written.
constexpr const char* kRuntimeNotFound =
    "NDI 6 Runtime が見つかりません。NDI 6 Runtime をインストールし、NDI_RUNTIME_DIR_V6 が "
    "runtime DLL のディレクトリを指すことを確認してください。";
constexpr const char* kLoadEntryMissing =
    "NDI Runtime に NDIlib_v6_load がありません。NDI 6 Runtime を再インストールしてください。";
constexpr const char* kInitializationFailed =
    "NDI Runtime の初期化に失敗しました。CPU 対応状況と runtime installation を確認してください。";
constexpr const char* kSenderCreateFailed = "NDI sender の作成に失敗しました";
constexpr const char* kSenderNotOpen = "NDI sender is not open";
constexpr const char* kOnlyS16le = "Only KESTOVA S16LE audio is currently supported";
constexpr const char* kNotVideo = "NDI video preparation received a non-video buffer";
constexpr const char* kAudioSizeMismatch = "KESTOVA audio payload size does not match the descriptor";
constexpr const char* kAudioTooLarge = "audio block is too large for NDI";

constexpr std::uint64_t kIntMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());

template <typename Fn>
Fn entryAs(const ndi::FunctionTable& table, int index) {
  return reinterpret_cast<Fn>(table.entries[index]);
}

// Every entry the adapter calls must be present; one missing would be a null call later, on the
// sender thread, instead of a start failure that the control layer can report.
bool hasEveryUsedEntry(const ndi::FunctionTable& table) {
  for (int index : {ndi::kEntryInitialize, ndi::kEntryDestroy, ndi::kEntrySendCreate,
                    ndi::kEntrySendDestroy, ndi::kEntrySendVideoV2, ndi::kEntrySendAudioV3}) {
    if (table.entries[index] == nullptr) {
      return false;
    }
  }
  return true;
}

// The runtime's folder first, then the loader's own search. The loader's messages are dropped:
// the caller gets one fixed text whichever step failed.
bool openRuntimeLibrary(platform::SharedLibrary& library) {
  std::string ignored;
  const std::optional<std::string> directory = platform::environmentVariable("NDI_RUNTIME_DIR_V6");
  if (directory && !directory->empty()) {
    // The joined path always holds a '/', so it names that file and never goes through the search.
    const std::filesystem::path path = std::filesystem::path(*directory) / ndi::kLibraryFileName;
    if (library.open(path.string(), ignored)) {
      return true;
    }
  }
  return library.open(ndi::kLibraryFileName, ignored);
}

}  // namespace

NdiRuntime::NdiRuntime() = default;

NdiRuntime::~NdiRuntime() { release(); }

bool NdiRuntime::load(std::string& error) {
  if (table != nullptr) {
    return true;
  }
  // Held locally until everything succeeded: any early return unloads it again.
  auto library = std::make_unique<platform::SharedLibrary>();
  if (!openRuntimeLibrary(*library)) {
    error = kRuntimeNotFound;
    return false;
  }
  const auto loadTable = reinterpret_cast<ndi::LoadFn>(library->symbol(ndi::kLoadSymbol));
  if (loadTable == nullptr) {
    error = kLoadEntryMissing;
    return false;
  }
  const ndi::FunctionTable* loaded = loadTable();
  if (loaded == nullptr || !hasEveryUsedEntry(*loaded) ||
      !entryAs<ndi::InitializeFn>(*loaded, ndi::kEntryInitialize)()) {
    error = kInitializationFailed;
    return false;  // never initialised, so nothing to destroy
  }
  module = std::move(library);
  table = loaded;
  initialized = true;
  return true;
}

void NdiRuntime::release() {
  if (table != nullptr) {
    if (sender != nullptr) {
      entryAs<ndi::SendDestroyFn>(*table, ndi::kEntrySendDestroy)(sender);
    }
    if (initialized) {
      entryAs<ndi::DestroyFn>(*table, ndi::kEntryDestroy)();
    }
  }
  sender = nullptr;
  initialized = false;
  table = nullptr;
  // The table and every entry point into the library: forget them before it goes.
  module.reset();
}

namespace NdiSender {

bool create(NdiRuntime& runtime, const std::string& sourceName, std::string& error) {
  // Every start loads the runtime afresh, so a runtime installed or replaced meanwhile is used.
  runtime.release();
  if (!runtime.load(error)) {
    return false;
  }
  ndi::SendCreateSettings settings{};
  settings.p_ndi_name = sourceName.c_str();
  settings.p_groups = nullptr;
  // No clocking: the route's packets already arrive at the media's pace, and a clocked send
  // would hold the sender thread back a second time.
  settings.clock_video = false;
  settings.clock_audio = false;
  runtime.sender = entryAs<ndi::SendCreateFn>(*runtime.table, ndi::kEntrySendCreate)(&settings);
  if (runtime.sender == nullptr) {
    error = kSenderCreateFailed;
    runtime.release();
    return false;
  }
  error.clear();
  return true;
}

bool prepareVideoFrame(const MediaQueueItem& item, ndi::VideoFrameV2& frame, std::string& error) {
  if (item.kind != MediaKind::video) {
    error = kNotVideo;
    return false;
  }
  // These checks bound every value below to the int range of the frame's fields (sizes up to
  // 8192 x 4320, rates and stride up to 0x7FFFFFFF) and make the payload exactly the layout's
  // bytes, which the runtime reads from p_data.
  if (!validateVideoDescriptor(item.videoFormat, error)) {
    return false;
  }
  VideoLayout layout;
  if (!checkVideoPayload(item.videoFormat, item.payload.size(), layout, error)) {
    return false;
  }
  const VideoDescriptor& format = item.videoFormat;
  frame = ndi::VideoFrameV2{};
  frame.xres = static_cast<int>(format.width);
  frame.yres = static_cast<int>(format.height);
  frame.FourCC = format.pixelFormat == "NV12" ? ndi::kFourCcNv12 : ndi::kFourCcBgra;
  frame.frame_rate_N = static_cast<int>(format.frameRateNumerator);
  frame.frame_rate_D = static_cast<int>(format.frameRateDenominator);
  frame.picture_aspect_ratio = static_cast<float>(format.width) / static_cast<float>(format.height);
  frame.frame_format_type = ndi::kFrameFormatProgressive;
  frame.timecode = static_cast<std::int64_t>(item.ptsNs / 100);
  // The runtime only reads the picture; the field is not const in its declaration.
  frame.p_data = const_cast<std::uint8_t*>(item.payload.data());
  frame.line_stride_in_bytes = static_cast<int>(format.strideBytes);
  frame.p_metadata = nullptr;
  frame.timestamp = 0;
  error.clear();
  return true;
}

bool convertAudio(const MediaQueueItem& item, std::vector<float>& buffer, std::string& error) {
  const std::uint64_t channels = item.audioFormat.channels;
  const std::uint64_t bytes = item.payload.size();
  if (channels == 0 || bytes % (channels * 2) != 0) {
    error = kAudioSizeMismatch;
    return false;
  }
  const std::uint64_t frames = bytes / (channels * 2);
  // The frame carries the sample count, the channel count and the plane stride (samples x 4) as
  // int, so each must fit; a bound of 2^31 samples alone would let the stride wrap.
  if (frames > kIntMax / sizeof(float) || channels > kIntMax) {
    error = kAudioTooLarge;
    return false;
  }
  buffer.resize(static_cast<std::size_t>(channels * frames));
  const std::uint8_t* in = item.payload.data();
  float* out = buffer.data();
  constexpr float kScale = 1.0f / 32768.0f;
  if (channels == 2) {
    // The route's layout: one pass that writes both planes.
    float* left = out;
    float* right = out + frames;
    for (std::uint64_t i = 0; i < frames; ++i) {
      std::int16_t pair[2];
      std::memcpy(pair, in + i * 4, sizeof pair);  // little-endian host; no alignment assumed
      left[i] = static_cast<float>(pair[0]) * kScale;
      right[i] = static_cast<float>(pair[1]) * kScale;
    }
  } else {
    for (std::uint64_t c = 0; c < channels; ++c) {
      float* plane = out + c * frames;
      for (std::uint64_t i = 0; i < frames; ++i) {
        std::int16_t sample;
        std::memcpy(&sample, in + 2 * (i * channels + c), sizeof sample);
        plane[i] = static_cast<float>(sample) * kScale;
      }
    }
  }
  error.clear();
  return true;
}

bool send(NdiRuntime& runtime, const MediaQueueItem& item, std::string& error) {
  if (runtime.sender == nullptr || runtime.table == nullptr) {
    error = kSenderNotOpen;
    return false;
  }
  if (item.kind == MediaKind::audio) {
    const AudioDescriptor& format = item.audioFormat;
    if (format.sampleFormat != "S16LE") {
      error = kOnlyS16le;
      return false;
    }
    if (!convertAudio(item, runtime.conversionBuffer, error)) {
      return false;
    }
    if (format.sampleRate > kIntMax) {
      error = kAudioTooLarge;
      return false;
    }
    const std::uint64_t frames = item.payload.size() / (std::uint64_t{format.channels} * 2);
    ndi::AudioFrameV3 frame{};
    frame.sample_rate = static_cast<int>(format.sampleRate);
    frame.no_channels = static_cast<int>(format.channels);
    frame.no_samples = static_cast<int>(frames);
    frame.timecode = static_cast<std::int64_t>(item.ptsNs / 100);
    frame.FourCC = ndi::kFourCcFltp;
    frame.p_data = reinterpret_cast<std::uint8_t*>(runtime.conversionBuffer.data());
    frame.channel_stride_in_bytes = static_cast<int>(frames * sizeof(float));
    frame.p_metadata = nullptr;
    frame.timestamp = 0;
    entryAs<ndi::SendAudioV3Fn>(*runtime.table, ndi::kEntrySendAudioV3)(runtime.sender, &frame);
    error.clear();
    return true;
  }
  ndi::VideoFrameV2 frame{};
  if (!prepareVideoFrame(item, frame, error)) {
    return false;
  }
  // The call gives no result: one that returns counts as sent.
  entryAs<ndi::SendVideoV2Fn>(*runtime.table, ndi::kEntrySendVideoV2)(runtime.sender, &frame);
  error.clear();
  return true;
}

}  // namespace NdiSender

}  // namespace kestova::output_ndi
