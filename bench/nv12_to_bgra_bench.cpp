// The NV12-to-BGRA conversion of the Program Thru presenter and of the output window's video
// sink on one thread, in one run with its speed peer, libyuv:
// - 1920x1080 and 3840x2160 shown 1:1, each matrix and range, against NV12ToARGBMatrix with the
//   libyuv constants of the same matrix and range (I601, JPEG, H709, F709). Target: at least 80 %
//   of libyuv's speed.
// - 1920x1080 into a 960x540 output, against NV12ToARGBMatrix at 1920x1080 followed by a bilinear
//   ARGBScale to 960x540 (what a program built on libyuv would do). Target: at least its speed.
// - The output window at the size the Core opens it, 640x360, from the 1080p and 720p routes, and
//   1080p enlarged to 2560x1440: against the same conversion and scale (target: at least its
//   speed), and for reference against libyuv's NV12Scale followed by NV12ToARGBMatrix at the
//   window's size (scaling the planes before converting, as the converter now does) and against
//   GStreamer's own converter (GstVideoConverter, bilinear, into BGRx: what the video sink used
//   before the platform's converter drew its pictures).
// - For reference: every converter path of this CPU at 1080p 1:1 and into 960x540, the pillarbox
//   of a 1920x540 window, and 1080p stretched to 3840x2160.
// The input planes have the pitch of the device's NV12 textures, as the presenter reads them.
// libyuv's studio-range matrices round their blue coefficient down to 2.0 where this converter
// keeps 2.018 (BT.601) and 2.112 (BT.709): the comparison is of speed only.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_report.hpp"
#include "kestova/platform/shared_gpu.hpp"

#if defined(KESTOVA_HAVE_GSTREAMER)
#include <gst/gst.h>
#include <gst/video/video.h>
#endif

#if defined(KESTOVA_HAVE_LIBYUV)
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#endif

namespace kp = kestova::platform;
using kestova::bench::Comparison;
using kestova::bench::reportFrames;

namespace {

// An NV12 picture whose bytes differ from their neighbours, at the texture pitch.
struct Source {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pitch;
  std::vector<std::uint8_t> bytes;

  Source(std::uint32_t w, std::uint32_t h)
      : width(w),
        height(h),
        pitch(kp::textureRowPitch(kp::PixelFormat::nv12, w)),
        bytes(std::size_t{pitch} * (h + h / 2)) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    }
  }
  const std::uint8_t* luma() const { return bytes.data(); }
  const std::uint8_t* chroma() const { return bytes.data() + std::size_t{pitch} * height; }
  kp::Nv12ConstImageView view() const { return {luma(), pitch, chroma(), pitch, width, height}; }
};

struct Output {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> bytes;

  Output(std::uint32_t w, std::uint32_t h) : width(w), height(h), bytes(std::size_t{w} * h * 4) {}
  kp::BgraMutableImageView view() { return {bytes.data(), width, height, width * 4}; }
};

struct ColourSpace {
  kp::YcbcrMatrix matrix;
  kp::NominalRange range;
  const char* name;
};
const ColourSpace kColourSpaces[] = {
    {kp::YcbcrMatrix::bt601, kp::NominalRange::studio, "bt601_studio"},
    {kp::YcbcrMatrix::bt601, kp::NominalRange::full, "bt601_full"},
    {kp::YcbcrMatrix::bt709, kp::NominalRange::studio, "bt709_studio"},
    {kp::YcbcrMatrix::bt709, kp::NominalRange::full, "bt709_full"},
};

// Ours: a processor for the sizes (the target as the presenter fits it), one path.
void convertOurs(benchmark::State& state, std::uint32_t inW, std::uint32_t inH, std::uint32_t outW,
                 std::uint32_t outH, const ColourSpace& space, kp::ConverterPath path) {
  const Source source(inW, inH);
  Output output(outW, outH);
  auto device = kp::GpuDevice::create();
  kp::Nv12ToBgraDesc desc;
  desc.inputWidth = inW;
  desc.inputHeight = inH;
  desc.outputWidth = outW;
  desc.outputHeight = outH;
  desc.target = kp::fitRectangle(inW, inH, outW, outH);
  desc.matrix = space.matrix;
  desc.range = space.range;
  auto processor = device ? device->createNv12ToBgraProcessor(desc) : nullptr;
  if (!processor) {
    state.SkipWithError("no processor");
    return;
  }
  for (auto _ : state) {
    if (processor->convert(source.view(), output.view(), path) != kp::kGpuOk) {
      state.SkipWithError("convert failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  reportFrames(state, output.bytes.size());
  state.SetLabel(std::string(kp::converterPathName(path)));
}

#if defined(KESTOVA_HAVE_LIBYUV)
const libyuv::YuvConstants* libyuvConstants(const ColourSpace& space) {
  const bool studio = space.range == kp::NominalRange::studio;
  if (space.matrix == kp::YcbcrMatrix::bt709) {
    return studio ? &libyuv::kYuvH709Constants : &libyuv::kYuvF709Constants;
  }
  return studio ? &libyuv::kYuvI601Constants : &libyuv::kYuvJPEGConstants;
}

// libyuv at 1:1.
void convertLibyuv(benchmark::State& state, std::uint32_t width, std::uint32_t height,
                   const ColourSpace& space) {
  const Source source(width, height);
  Output output(width, height);
  const libyuv::YuvConstants* constants = libyuvConstants(space);
  for (auto _ : state) {
    libyuv::NV12ToARGBMatrix(source.luma(), static_cast<int>(source.pitch), source.chroma(),
                             static_cast<int>(source.pitch), output.bytes.data(),
                             static_cast<int>(width * 4), constants, static_cast<int>(width),
                             static_cast<int>(height));
    benchmark::ClobberMemory();
  }
  reportFrames(state, output.bytes.size());
}

// libyuv into a smaller output: convert at the source size, then scale bilinearly.
void convertAndScaleLibyuv(benchmark::State& state, std::uint32_t inW, std::uint32_t inH,
                           std::uint32_t outW, std::uint32_t outH, const ColourSpace& space) {
  const Source source(inW, inH);
  Output full(inW, inH);
  Output output(outW, outH);
  const libyuv::YuvConstants* constants = libyuvConstants(space);
  for (auto _ : state) {
    libyuv::NV12ToARGBMatrix(source.luma(), static_cast<int>(source.pitch), source.chroma(),
                             static_cast<int>(source.pitch), full.bytes.data(),
                             static_cast<int>(inW * 4), constants, static_cast<int>(inW),
                             static_cast<int>(inH));
    libyuv::ARGBScale(full.bytes.data(), static_cast<int>(inW * 4), static_cast<int>(inW),
                      static_cast<int>(inH), output.bytes.data(), static_cast<int>(outW * 4),
                      static_cast<int>(outW), static_cast<int>(outH), libyuv::kFilterBilinear);
    benchmark::ClobberMemory();
  }
  reportFrames(state, output.bytes.size());
}

// libyuv into the window as its users scale NV12: both planes scaled (bilinear), then converted
// at the window's size.
void scaleAndConvertLibyuv(benchmark::State& state, std::uint32_t inW, std::uint32_t inH,
                           std::uint32_t outW, std::uint32_t outH) {
  const Source source(inW, inH);
  const std::uint32_t chromaPitch = (outW + 1) / 2 * 2;
  std::vector<std::uint8_t> luma(std::size_t{outW} * outH);
  std::vector<std::uint8_t> chroma(std::size_t{chromaPitch} * ((outH + 1) / 2));
  Output output(outW, outH);
  for (auto _ : state) {
    libyuv::NV12Scale(source.luma(), static_cast<int>(source.pitch), source.chroma(),
                      static_cast<int>(source.pitch), static_cast<int>(inW), static_cast<int>(inH),
                      luma.data(), static_cast<int>(outW), chroma.data(),
                      static_cast<int>(chromaPitch), static_cast<int>(outW), static_cast<int>(outH),
                      libyuv::kFilterBilinear);
    libyuv::NV12ToARGBMatrix(luma.data(), static_cast<int>(outW), chroma.data(),
                             static_cast<int>(chromaPitch), output.bytes.data(),
                             static_cast<int>(outW * 4), &libyuv::kYuvH709Constants,
                             static_cast<int>(outW), static_cast<int>(outH));
    benchmark::ClobberMemory();
  }
  reportFrames(state, output.bytes.size());
}
#endif

#if defined(KESTOVA_HAVE_GSTREAMER)
// GStreamer's converter, NV12 (BT.709 studio range) into a BGRx picture of the window's size with
// bilinear scaling, on one thread.
void convertGstreamer(benchmark::State& state, std::uint32_t inW, std::uint32_t inH,
                      std::uint32_t outW, std::uint32_t outH) {
  gst_init(nullptr, nullptr);
  const Source source(inW, inH);
  Output output(outW, outH);
  GstVideoInfo in;
  gst_video_info_set_format(&in, GST_VIDEO_FORMAT_NV12, inW, inH);
  gst_video_colorimetry_from_string(&GST_VIDEO_INFO_COLORIMETRY(&in), "bt709");
  in.stride[0] = in.stride[1] = static_cast<gint>(source.pitch);
  in.offset[1] = std::size_t{source.pitch} * inH;
  GstVideoInfo out;
  gst_video_info_set_format(&out, GST_VIDEO_FORMAT_BGRx, outW, outH);
  GstVideoConverter* converter = gst_video_converter_new(
      &in, &out,
      gst_structure_new("options", GST_VIDEO_CONVERTER_OPT_RESAMPLER_METHOD,
                        GST_TYPE_VIDEO_RESAMPLER_METHOD, GST_VIDEO_RESAMPLER_METHOD_LINEAR,
                        GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT, 1u, nullptr));
  if (converter == nullptr) {
    state.SkipWithError("no GStreamer converter");
    return;
  }
  GstVideoFrame inFrame{};
  GstVideoFrame outFrame{};
  inFrame.info = in;
  inFrame.data[0] = const_cast<std::uint8_t*>(source.luma());
  inFrame.data[1] = const_cast<std::uint8_t*>(source.chroma());
  outFrame.info = out;
  outFrame.data[0] = output.bytes.data();
  for (auto _ : state) {
    gst_video_converter_frame(converter, &inFrame, &outFrame);
    benchmark::ClobberMemory();
  }
  gst_video_converter_free(converter);
  reportFrames(state, output.bytes.size());
}
#endif

void registerBenchmark(const std::string& name, std::function<void(benchmark::State&)> body) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(body))
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(1.0);
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
  const char* name;
};

}  // namespace

int main(int argc, char** argv) {
  const kp::ConverterPath active = kp::activeConverterPath();
  const ColourSpace& main709 = kColourSpaces[2];
  std::vector<Comparison> comparisons;

  // 1:1, each matrix and range, ours against libyuv.
  for (const Size size : {Size{1920, 1080, "1080p"}, Size{3840, 2160, "2160p"}}) {
    for (const ColourSpace& space : kColourSpaces) {
      const std::string suffix = std::string(size.name) + "_" + space.name;
      registerBenchmark("BM_Ours_" + suffix, [=](benchmark::State& state) {
        convertOurs(state, size.width, size.height, size.width, size.height, space, active);
      });
#if defined(KESTOVA_HAVE_LIBYUV)
      registerBenchmark("BM_Libyuv_" + suffix, [=](benchmark::State& state) {
        convertLibyuv(state, size.width, size.height, space);
      });
#endif
      comparisons.push_back({"BM_Ours_" + suffix, "BM_Libyuv_" + suffix, 0.8});
    }
  }

  // Into 960x540, ours against libyuv's conversion and scale.
  for (const ColourSpace& space : kColourSpaces) {
    const std::string suffix = std::string("1080p_to_540p_") + space.name;
    registerBenchmark("BM_Ours_" + suffix, [=](benchmark::State& state) {
      convertOurs(state, 1920, 1080, 960, 540, space, active);
    });
#if defined(KESTOVA_HAVE_LIBYUV)
    registerBenchmark("BM_LibyuvScaled_" + suffix, [=](benchmark::State& state) {
      convertAndScaleLibyuv(state, 1920, 1080, 960, 540, space);
    });
#endif
    comparisons.push_back({"BM_Ours_" + suffix, "BM_LibyuvScaled_" + suffix, 1.0});
  }

  // Into the output window: the Core's 640x360 from both routes, and 1080p enlarged to 1440p.
  struct WindowCase {
    std::uint32_t inW, inH, outW, outH;
    const char* name;
  };
  for (const WindowCase& c : {WindowCase{1920u, 1080u, 640u, 360u, "1080p_to_640x360"},
                              WindowCase{1280u, 720u, 640u, 360u, "720p_to_640x360"},
                              WindowCase{1920u, 1080u, 2560u, 1440u, "1080p_to_2560x1440"}}) {
    const std::uint32_t inW = c.inW, inH = c.inH, outW = c.outW, outH = c.outH;
    const std::string suffix = c.name;
    registerBenchmark("BM_Window_Ours_" + suffix, [=](benchmark::State& state) {
      convertOurs(state, inW, inH, outW, outH, main709, active);
    });
#if defined(KESTOVA_HAVE_LIBYUV)
    registerBenchmark("BM_Window_LibyuvScaled_" + suffix, [=](benchmark::State& state) {
      convertAndScaleLibyuv(state, inW, inH, outW, outH, main709);
    });
    registerBenchmark("BM_Window_LibyuvNv12Scale_" + suffix, [=](benchmark::State& state) {
      scaleAndConvertLibyuv(state, inW, inH, outW, outH);
    });
#endif
#if defined(KESTOVA_HAVE_GSTREAMER)
    registerBenchmark("BM_Window_Gstreamer_" + suffix, [=](benchmark::State& state) {
      convertGstreamer(state, inW, inH, outW, outH);
    });
#endif
    comparisons.push_back({"BM_Window_Ours_" + suffix, "BM_Window_LibyuvScaled_" + suffix, 1.0});
    comparisons.push_back({"BM_Window_Ours_" + suffix, "BM_Window_LibyuvNv12Scale_" + suffix});
    comparisons.push_back({"BM_Window_Ours_" + suffix, "BM_Window_Gstreamer_" + suffix});
  }

  // For reference: each path, the pillarbox and the 4K stretch.
  for (const kp::ConverterPath path : kp::converterPathsOnThisCpu()) {
    const std::string name(kp::converterPathName(path));
    registerBenchmark("BM_Path_1080p_" + name, [=](benchmark::State& state) {
      convertOurs(state, 1920, 1080, 1920, 1080, main709, path);
    });
    registerBenchmark("BM_Path_1080p_to_540p_" + name, [=](benchmark::State& state) {
      convertOurs(state, 1920, 1080, 960, 540, main709, path);
    });
  }
  registerBenchmark("BM_Ours_1080p_pillarbox_1920x540", [=](benchmark::State& state) {
    convertOurs(state, 1920, 1080, 1920, 540, main709, active);
  });
  registerBenchmark("BM_Ours_1080p_to_2160p", [=](benchmark::State& state) {
    convertOurs(state, 1920, 1080, 3840, 2160, main709, active);
  });

  return kestova::bench::runBenchmarks(argc, argv, std::move(comparisons));
}
