// A stand-in for the NDI 6 runtime, built as libndi.so.6 from the adapter's own declarations. It
// publishes nothing: each call appends one JSON line describing what it was given to the file
// named by NDI_STUB_RECORD, so tests (and a person) can see exactly what the adapter sent.
//
// Environment, read at every call:
// - NDI_STUB_RECORD: the record file (one line appended per call; nothing when unset or empty);
// - NDI_STUB_FAIL: "initialize" (initialize gives false), "null_table" (the load entry gives no
//   table), "send_create" (sender creation gives null) or "missing_audio_entry" (the table lacks
//   the audio send entry, as an older or broken runtime might);
// - NDI_STUB_SEND_DELAY_MS: milliseconds each video or audio send sleeps before it returns.
//
// The library keeps no state between calls apart from the senders it handed out: the loader may
// keep it mapped across a close and a reopen, so a second load must behave like the first.
// Built twice from this file: once with the load entry, once without it (KESTOVA_NDI_STUB_NO_LOAD)
// for the adapter's missing-symbol path.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "kestova/media/helpers.hpp"
#include "kestova/output_ndi/ndi_api.hpp"
#include "kestova/platform/file_io.hpp"

namespace ndi = kestova::output_ndi::ndi;

namespace {

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

bool failureRequested(std::string_view what) { return environment("NDI_STUB_FAIL") == what; }

void record(const std::string& line) {
  const std::string_view path = environment("NDI_STUB_RECORD");
  if (path.empty()) {
    return;
  }
  // One append per call, whole line at once, so records of concurrent calls never interleave.
  kestova::platform::appendToFile(std::string(path), line + "\n");
}

std::string jsonString(const char* text) {
  if (text == nullptr) {
    return "null";
  }
  return "\"" + kestova::media::escapeJsonString(text) + "\"";
}

std::string jsonBool(bool value) { return value ? "true" : "false"; }

// Floats with the 9 significant digits that read back as the same float; JSON has no NaN or
// infinity.
std::string jsonFloat(float value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

std::string fourCcText(int fourCc) {
  const auto bits = static_cast<std::uint32_t>(fourCc);
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    text.push_back(static_cast<char>((bits >> shift) & 0xFFu));
  }
  return "\"" + kestova::media::escapeJsonString(text) + "\"";
}

void sendDelay() {
  const std::string value(environment("NDI_STUB_SEND_DELAY_MS"));
  if (value.empty()) {
    return;
  }
  const unsigned long milliseconds = std::strtoul(value.c_str(), nullptr, 10);
  if (milliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

// What a sender handle points at. The magic shows a handle that was never ours or was destroyed
// (the sanitizer run also sees the freed memory).
struct StubSender {
  static constexpr std::uint64_t kMagic = 0x5244534E494454ull;
  std::uint64_t magic = kMagic;
};

bool isLiveSender(ndi::SendInstance instance) {
  return instance != nullptr && static_cast<const StubSender*>(instance)->magic == StubSender::kMagic;
}

bool stubInitialize() {
  record(R"({"call":"initialize"})");
  return !failureRequested("initialize");
}

void stubDestroy() { record(R"({"call":"destroy"})"); }

ndi::SendInstance stubSendCreate(const ndi::SendCreateSettings* settings) {
  if (settings == nullptr) {
    record(R"({"call":"send_create","settings":null})");
  } else {
    record(std::string(R"({"call":"send_create","name":)") + jsonString(settings->p_ndi_name) +
           ",\"groups\":" + jsonString(settings->p_groups) +
           ",\"clock_video\":" + jsonBool(settings->clock_video) +
           ",\"clock_audio\":" + jsonBool(settings->clock_audio) + "}");
  }
  if (failureRequested("send_create")) {
    return nullptr;
  }
  return new StubSender;
}

void stubSendDestroy(ndi::SendInstance instance) {
  record(std::string(R"({"call":"send_destroy","valid":)") + jsonBool(isLiveSender(instance)) + "}");
  if (isLiveSender(instance)) {
    auto* sender = static_cast<StubSender*>(instance);
    sender->magic = 0;
    delete sender;
  }
}

// Bytes of a frame as the adapter lays it out: NV12 is the Y plane then the interleaved UV plane
// of half the rows, both at the line stride; BGRA is one plane.
std::uint64_t videoFrameBytes(const ndi::VideoFrameV2& frame) {
  if (frame.yres <= 0 || frame.line_stride_in_bytes <= 0) {
    return 0;
  }
  const auto rows = static_cast<std::uint64_t>(frame.yres);
  const auto stride = static_cast<std::uint64_t>(frame.line_stride_in_bytes);
  if (frame.FourCC == ndi::kFourCcNv12) {
    return stride * rows + stride * (rows / 2);
  }
  return stride * rows;
}

void stubSendVideo(ndi::SendInstance instance, const ndi::VideoFrameV2* frame) {
  sendDelay();
  if (frame == nullptr) {
    record(R"({"call":"video","frame":null})");
    return;
  }
  const std::uint64_t bytes = frame->p_data != nullptr ? videoFrameBytes(*frame) : 0;
  const std::uint32_t crc = bytes > 0 ? kestova::media::crc32(frame->p_data, bytes) : 0;
  record(std::string(R"({"call":"video","valid":)") + jsonBool(isLiveSender(instance)) +
         ",\"xres\":" + std::to_string(frame->xres) + ",\"yres\":" + std::to_string(frame->yres) +
         ",\"fourcc\":" + fourCcText(frame->FourCC) +
         ",\"frame_rate_n\":" + std::to_string(frame->frame_rate_N) +
         ",\"frame_rate_d\":" + std::to_string(frame->frame_rate_D) +
         ",\"aspect\":" + jsonFloat(frame->picture_aspect_ratio) +
         ",\"format\":" + std::to_string(frame->frame_format_type) +
         ",\"timecode\":" + std::to_string(frame->timecode) +
         ",\"stride\":" + std::to_string(frame->line_stride_in_bytes) +
         ",\"data\":" + jsonBool(frame->p_data != nullptr) + ",\"bytes\":" + std::to_string(bytes) +
         ",\"crc32\":" + std::to_string(crc) + ",\"metadata\":" + jsonString(frame->p_metadata) +
         ",\"timestamp\":" + std::to_string(frame->timestamp) + "}");
}

// The first samples of each plane are enough to see the layout (planar, scaled to [-1, 1)).
constexpr int kSamplesRecordedPerPlane = 4;

void stubSendAudio(ndi::SendInstance instance, const ndi::AudioFrameV3* frame) {
  sendDelay();
  if (frame == nullptr) {
    record(R"({"call":"audio","frame":null})");
    return;
  }
  std::string planes = "[";
  if (frame->p_data != nullptr && frame->FourCC == ndi::kFourCcFltp) {
    const int shown = frame->no_samples < kSamplesRecordedPerPlane ? frame->no_samples
                                                                   : kSamplesRecordedPerPlane;
    for (int channel = 0; channel < frame->no_channels; ++channel) {
      const std::uint8_t* plane =
          frame->p_data + static_cast<std::int64_t>(channel) * frame->channel_stride_in_bytes;
      const auto* samples = reinterpret_cast<const float*>(plane);
      planes += channel == 0 ? "[" : ",[";
      for (int i = 0; i < shown; ++i) {
        planes += (i == 0 ? "" : ",") + jsonFloat(samples[i]);
      }
      planes += "]";
    }
  }
  planes += "]";
  record(std::string(R"({"call":"audio","valid":)") + jsonBool(isLiveSender(instance)) +
         ",\"sample_rate\":" + std::to_string(frame->sample_rate) +
         ",\"channels\":" + std::to_string(frame->no_channels) +
         ",\"samples\":" + std::to_string(frame->no_samples) +
         ",\"fourcc\":" + fourCcText(frame->FourCC) +
         ",\"stride\":" + std::to_string(frame->channel_stride_in_bytes) +
         ",\"timecode\":" + std::to_string(frame->timecode) + ",\"first_samples\":" + planes +
         ",\"metadata\":" + jsonString(frame->p_metadata) +
         ",\"timestamp\":" + std::to_string(frame->timestamp) + "}");
}

template <typename Fn>
ndi::TableEntry entry(Fn function) {
  return reinterpret_cast<ndi::TableEntry>(function);
}

// Filled once when the library is mapped and never changed, so a library that stays mapped
// across reloads hands out the same tables every time.
ndi::FunctionTable makeTable(bool withAudio) {
  ndi::FunctionTable table{};
  table.entries[ndi::kEntryInitialize] = entry(&stubInitialize);
  table.entries[ndi::kEntryDestroy] = entry(&stubDestroy);
  table.entries[ndi::kEntrySendCreate] = entry(&stubSendCreate);
  table.entries[ndi::kEntrySendDestroy] = entry(&stubSendDestroy);
  table.entries[ndi::kEntrySendVideoV2] = entry(&stubSendVideo);
  if (withAudio) {
    table.entries[ndi::kEntrySendAudioV3] = entry(&stubSendAudio);
  }
  return table;
}
const ndi::FunctionTable kTable = makeTable(true);
const ndi::FunctionTable kTableWithoutAudio = makeTable(false);

}  // namespace

#ifndef KESTOVA_NDI_STUB_NO_LOAD
extern "C" __attribute__((visibility("default"))) const ndi::FunctionTable* NDIlib_v6_load() {
  record(R"({"call":"v6_load"})");
  if (failureRequested("null_table")) {
    return nullptr;
  }
  return failureRequested("missing_audio_entry") ? &kTableWithoutAudio : &kTable;
}
#else
// Something must be exported for the library to be a plausible runtime without the entry.
extern "C" __attribute__((visibility("default"))) int NDIlib_stub_without_load() { return 0; }
#endif
