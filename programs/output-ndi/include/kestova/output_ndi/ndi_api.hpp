#pragma once
// Our own declarations of the few NDI 6 runtime entry points and structures the adapter uses.
// The runtime is a vendor library loaded at run time; nothing of its SDK is included or copied.
// The stub runtime of tools/ndi-runtime-stub is built from this same header, so the adapter and
// the stub always agree; agreement with the vendor's runtime is a claim of this header alone.
//
// Layout rules: fields in the order below; `int` for sizes, rates, strides, FourCC and frame
// format, `float` for the aspect ratio, 64-bit integers for timecodes and timestamps, pointers
// for the rest. A FourCC is its four ASCII bytes in memory order.

#include <cstdint>

namespace kestova::output_ndi::ndi {

constexpr int fourCc(char a, char b, char c, char d) {
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24));
}

inline constexpr int kFourCcNv12 = fourCc('N', 'V', '1', '2');
inline constexpr int kFourCcBgra = fourCc('B', 'G', 'R', 'A');
inline constexpr int kFourCcFltp = fourCc('F', 'L', 'T', 'p');
inline constexpr int kFrameFormatProgressive = 1;

struct SendCreateSettings {  // NDIlib_send_create_t
  const char* p_ndi_name;
  const char* p_groups;
  bool clock_video;
  bool clock_audio;
};

struct VideoFrameV2 {  // NDIlib_video_frame_v2_t
  int xres;
  int yres;
  int FourCC;
  int frame_rate_N;
  int frame_rate_D;
  float picture_aspect_ratio;
  int frame_format_type;
  std::int64_t timecode;
  std::uint8_t* p_data;
  int line_stride_in_bytes;
  const char* p_metadata;
  std::int64_t timestamp;
};

struct AudioFrameV3 {  // NDIlib_audio_frame_v3_t
  int sample_rate;
  int no_channels;
  int no_samples;
  std::int64_t timecode;
  int FourCC;
  std::uint8_t* p_data;
  int channel_stride_in_bytes;
  const char* p_metadata;
  std::int64_t timestamp;
};

using SendInstance = void*;
using InitializeFn = bool (*)();
using DestroyFn = void (*)();
using SendCreateFn = SendInstance (*)(const SendCreateSettings*);
using SendDestroyFn = void (*)(SendInstance);
using SendVideoV2Fn = void (*)(SendInstance, const VideoFrameV2*);
using SendAudioV3Fn = void (*)(SendInstance, const AudioFrameV3*);

// Positions in the runtime's function table (NDIlib_v6) of the entries we call.
inline constexpr int kEntryInitialize = 0;
inline constexpr int kEntryDestroy = 1;
inline constexpr int kEntrySendCreate = 8;
inline constexpr int kEntrySendDestroy = 9;
inline constexpr int kEntrySendVideoV2 = 50;
inline constexpr int kEntrySendAudioV3 = 96;
inline constexpr int kMinimumTableEntries = 97;

// The table as an array of entries; each is cast to its type above before it is called.
using TableEntry = void (*)();
struct FunctionTable {
  TableEntry entries[kMinimumTableEntries];
};

// The one symbol the adapter looks up in the library.
inline constexpr const char* kLoadSymbol = "NDIlib_v6_load";
using LoadFn = const FunctionTable* (*)();

// The library file, in $NDI_RUNTIME_DIR_V6 first, then by name through the loader's search.
inline constexpr const char* kLibraryFileName = "libndi.so.6";

}  // namespace kestova::output_ndi::ndi
