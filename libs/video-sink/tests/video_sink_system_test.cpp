// The project video sink in a real window of a private X server: pictures of any size end up
// scaled into the window with their shape kept, in both input formats, and every drawn picture is
// reported once.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/videooverlay.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/x11_window.hpp"
#include "kestova/video_sink/letterbox.hpp"
#include "kestova/video_sink/video_sink.hpp"

namespace kestova::video_sink {
namespace {

// Larger than every window the tests open, so the picture has to be scaled down to fit. Both sides
// are even, as the half-size chroma plane of NV12 needs.
constexpr std::uint32_t kFrameWidth = 1920;
constexpr std::uint32_t kFrameHeight = 1080;
// Red left of this column, blue from it on. Not the middle: a centred crop of a half-and-half
// frame would look exactly like the scaled frame, while a crop of this one shows no red at all.
constexpr std::uint32_t kSplit = 480;

enum class Format { nv12, bgra };

const char* formatName(Format format) { return format == Format::nv12 ? "NV12" : "BGRA"; }

// Rows are packed without padding: 7680 bytes each for BGRA, 1920 for either NV12 plane. That is
// GStreamer's default layout for this size, which matters because the buffers are pushed with no
// video meta to describe strides.
std::vector<std::uint8_t> makeFrame(Format format) {
  std::vector<std::uint8_t> bytes;
  if (format == Format::bgra) {
    bytes.resize(std::size_t{kFrameWidth} * kFrameHeight * 4);
    for (std::uint32_t y = 0; y < kFrameHeight; ++y) {
      for (std::uint32_t x = 0; x < kFrameWidth; ++x) {
        // Bytes lie in the order blue, green, red, alpha, so red goes into index 2.
        std::uint8_t* pixel = &bytes[(std::size_t{y} * kFrameWidth + x) * 4];
        const bool red = x < kSplit;
        pixel[0] = red ? 0 : 255;
        pixel[1] = 0;
        pixel[2] = red ? 255 : 0;
        pixel[3] = 255;
      }
    }
    return bytes;
  }
  // BT.709 studio range: red is Y 63 Cb 102 Cr 240, blue Y 32 Cb 240 Cr 118.
  const std::size_t lumaSize = std::size_t{kFrameWidth} * kFrameHeight;
  // One full-size luma plane plus interleaved chroma at half its size: 2,073,600 + 1,036,800 =
  // 3,110,400 bytes.
  bytes.resize(lumaSize * 3 / 2);
  for (std::uint32_t y = 0; y < kFrameHeight; ++y) {
    for (std::uint32_t x = 0; x < kFrameWidth; ++x) {
      bytes[std::size_t{y} * kFrameWidth + x] = x < kSplit ? 63 : 32;
    }
  }
  for (std::uint32_t y = 0; y < kFrameHeight / 2; ++y) {
    for (std::uint32_t x = 0; x < kFrameWidth / 2; ++x) {
      // A Cb/Cr pair covers two columns and two rows, so a chroma row is again kFrameWidth bytes
      // long. Pair 239 covers columns 478 and 479 and is red, pair 240 starts at 480 and is blue;
      // an even kSplit keeps any pair from straddling the edge.
      std::uint8_t* chroma = &bytes[lumaSize + std::size_t{y} * kFrameWidth + 2 * x];
      const bool red = 2 * x < kSplit;
      chroma[0] = red ? 102 : 240;
      chroma[1] = red ? 240 : 118;
    }
  }
  return bytes;
}

// A window of the test's own on the shared Xvfb, mapped before any sink draws into it.
struct TestWindow {
  // Declared before the window so that it is destroyed after it.
  std::unique_ptr<platform::WindowLoop> loop;
  std::unique_ptr<platform::OwnWindow> window;
  bool mapped = false;
  // Nothing sets this back to false, so it tells only that some resize has been seen since the
  // struct was made.
  bool resized = false;

  // Returns true only once the window is mapped, and false if the loop or window cannot be made or
  // the mapping takes longer than the 20 seconds of dispatchUntil().
  bool open(const std::string& display, std::uint32_t width, std::uint32_t height) {
    loop = platform::WindowLoop::open(display);
    if (!loop) {
      return false;
    }
    platform::WindowSpec spec;
    spec.title = "video sink test";
    spec.width = width;
    spec.height = height;
    platform::WindowHandlers handlers;
    // Both handlers capture this, so the struct must stay at its address while the window can call
    // them.
    handlers.mapped = [this](bool isMapped) { mapped = isMapped; };
    handlers.resized = [this](std::uint32_t, std::uint32_t) { resized = true; };
    window = loop->createWindow(spec, std::move(handlers));
    if (!window) {
      return false;
    }
    return dispatchUntil([this] { return mapped; });
  }
  template <typename Done>
  bool dispatchUntil(Done done) {
    // Times are in nanoseconds: 20 seconds overall, handed to the loop in slices of at most 50 ms
    // so that done() is asked again regularly. The min() keeps the last slice from running past
    // the deadline.
    const std::int64_t deadline = platform::nowNs() + 20'000'000'000;
    while (!done() && platform::nowNs() < deadline) {
      loop->dispatchUntil(std::min(deadline, platform::nowNs() + 50'000'000));
    }
    // Asked once more, so a condition met during the last slice still counts.
    return done();
  }
  // Handles whatever the server has already sent (the window's own expose repaints).
  void drain() {
    // A deadline of the present moment asks for what is already pending, and the loop ends at the
    // first call that dispatches nothing.
    while (loop->dispatchUntil(platform::nowNs()) == platform::WindowLoop::Dispatch::dispatched) {
    }
  }
};

// appsrc ! kestovavideosink, embedded in a window.
class SinkPipeline {
 public:
  SinkPipeline(const std::string& display, std::uint64_t windowId, Format format) {
    GError* error = nullptr;
    // With sync=false the sink draws buffers as they arrive and does not wait for their
    // timestamps.
    pipeline_ = gst_parse_launch(
        "appsrc name=src format=time ! kestovavideosink name=sink sync=false", &error);
    // source_ and sink_ are still null after this return, so callers must check error() before
    // pushing anything.
    if (error != nullptr) {
      error_ = error->message;
      g_error_free(error);
      return;
    }
    // gst_bin_get_by_name() returns a new reference to each element, which the destructor gives
    // back.
    source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    g_object_set(sink_, "display", display.c_str(), "emit-present", TRUE, nullptr);
    // The unary plus turns the lambda into the plain function pointer that GObject's C interface
    // calls. A handler runs on the thread that emits the signal, hence the atomic counter.
    g_signal_connect(sink_, "present", G_CALLBACK(+[](GstElement*, gpointer counter) {
                       static_cast<std::atomic<int>*>(counter)->fetch_add(1);
                     }),
                     &presents_);
    // The colorimetry has to agree with the BT.709 values makeFrame() writes, or NV12 red and blue
    // would come out as different colours. The rate of 24 matches the timestamps set when pushing.
    GstCaps* caps = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, formatName(format), "width", G_TYPE_INT,
        static_cast<int>(kFrameWidth), "height", G_TYPE_INT, static_cast<int>(kFrameHeight),
        "framerate", GST_TYPE_FRACTION, 24, 1, "colorimetry", G_TYPE_STRING, "bt709", nullptr);
    gst_app_src_set_caps(GST_APP_SRC(source_), caps);
    gst_caps_unref(caps);
    // The window handle is set before the state change, so that the sink finds it when it starts
    // and has no reason to open a window of its own.
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink_), static_cast<guintptr>(windowId));
    gst_video_overlay_handle_events(GST_VIDEO_OVERLAY(sink_), TRUE);
    // Only an outright failure counts: an asynchronous change is normal here, because the sink
    // completes it when the first buffer arrives.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      error_ = "the pipeline did not start";
    }
  }
  ~SinkPipeline() {
    if (pipeline_ != nullptr) {
      // Stopping comes first, since elements must be in the NULL state before their last reference
      // goes, and the signal handler writes to presents_ in this object.
      gst_element_set_state(pipeline_, GST_STATE_NULL);
    }
    for (GstElement* element : {source_, sink_, pipeline_}) {
      if (element != nullptr) {
        gst_object_unref(element);
      }
    }
  }
  const std::string& error() const { return error_; }
  int presents() const { return presents_.load(); }

  // Copies the frame, so the caller may change or free its bytes afterwards. The index gives the
  // timestamp: index 1 is 1,000,000,000 / 24 = 41,666,666 ns. appsrc takes over the buffer, so
  // nothing is unreferenced here.
  bool push(const std::vector<std::uint8_t>& frame, int index) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, frame.size(), nullptr);
    gst_buffer_fill(buffer, 0, frame.data(), frame.size());
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(index) * GST_SECOND / 24;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 24;
    return gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) == GST_FLOW_OK;
  }
  // A buffer over `frame`'s own bytes, read-only, as a producer that hands out one stored
  // picture again pushes it (`frame` outlives the pipeline's use of it).
  bool pushShared(const std::vector<std::uint8_t>& frame, int index) {
    // The const_cast only satisfies the signature; the read-only flag keeps elements from mapping
    // the memory for writing. With no destroy callback, releasing the buffer leaves the bytes to
    // the vector that owns them.
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(frame.data()), frame.size(), 0,
        frame.size(), nullptr, nullptr);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(index) * GST_SECOND / 24;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 24;
    return gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) == GST_FLOW_OK;
  }
  // Waits (on the state, with a generous bound) for `count` presents; false on a bus error.
  bool waitForPresents(int count) {
    const std::int64_t deadline = platform::nowNs() + 20'000'000'000;
    while (presents() < count && platform::nowNs() < deadline && busError().empty()) {
      platform::sleepForMs(5);
    }
    // More presents than asked for also pass, so a test that needs an exact number compares
    // presents() itself.
    return presents() >= count;
  }
  // Ends the stream and waits until the sink has taken everything before the end.
  bool finish() {
    gst_app_src_end_of_stream(GST_APP_SRC(source_));
    GstBus* bus = gst_element_get_bus(pipeline_);
    // An error ends the wait early and a timeout leaves message null; both give false.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool eos = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr) {
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    return eos;
  }
  // Takes the first error off the bus without waiting and returns its text, or an empty string if
  // there is none. The message is consumed, so a second call does not report it again. Other
  // messages popped on the way are discarded, an end of stream included, so polling with this
  // belongs before finish().
  std::string busError() {
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    std::string text;
    if (message != nullptr) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      text = error != nullptr ? error->message : "error";
      if (error != nullptr) {
        g_error_free(error);
      }
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    return text;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* source_ = nullptr;
  GstElement* sink_ = nullptr;
  std::atomic<int> presents_{0};
  std::string error_;
};

enum class Colour { red, blue, black, other };

// The limits leave room for small conversion and scaling errors. An even blend of red and blue,
// about 128 in both channels, matches none of the three colours and gives other. The caller keeps
// x and y inside the image.
Colour colourAt(const platform::BgraImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* pixel = &image.pixels[y * image.stride + x * 4];
  const int blue = pixel[0];
  const int green = pixel[1];
  const int red = pixel[2];
  if (red > 200 && green < 60 && blue < 60) {
    return Colour::red;
  }
  if (blue > 200 && green < 60 && red < 60) {
    return Colour::blue;
  }
  if (red < 30 && green < 30 && blue < 30) {
    return Colour::black;
  }
  return Colour::other;
}

// The picture lies where letterbox() puts it: red at its left edge, blue at its right edge (so
// nothing was cropped), the split at a quarter of its width, black bars outside.
void expectLetterboxed(const platform::BgraImage& image) {
  const Rect rect = letterbox(kFrameWidth, kFrameHeight, 1, 1, image.width, image.height);
  // A failed assertion here leaves this helper, not the test that called it.
  ASSERT_GT(rect.width, 8u);
  const std::uint32_t middle = rect.y + rect.height / 2;
  // In a 640x480 window the rectangle is {0, 60, 640, 360}, so middle is 240 and splitX is 640 *
  // 480 / 1920 = 160. The samples then fall at columns 2, 156, 164 and 637, a few pixels away from
  // the edges where scaling blends colours.
  const std::uint32_t splitX = rect.x + rect.width * kSplit / kFrameWidth;
  EXPECT_EQ(colourAt(image, rect.x + 2, middle), Colour::red) << "left edge";
  EXPECT_EQ(colourAt(image, splitX - 4, middle), Colour::red) << "just left of the split";
  EXPECT_EQ(colourAt(image, splitX + 4, middle), Colour::blue) << "just right of the split";
  EXPECT_EQ(colourAt(image, rect.x + rect.width - 3, middle), Colour::blue) << "right edge";
  EXPECT_EQ(colourAt(image, rect.x + 2, rect.y + 2), Colour::red) << "top left corner";
  EXPECT_EQ(colourAt(image, rect.x + rect.width - 3, rect.y + rect.height - 3), Colour::blue)
      << "bottom right corner";
  // Samples the centre of each bar: with y = 60 in a height of 480, rows 30 and 449. Bars thinner
  // than 4 pixels are not checked.
  if (rect.y >= 4) {
    EXPECT_EQ(colourAt(image, image.width / 2, rect.y / 2), Colour::black) << "top bar";
    EXPECT_EQ(colourAt(image, image.width / 2, image.height - rect.y / 2 - 1), Colour::black)
        << "bottom bar";
  }
  if (rect.x >= 4) {
    EXPECT_EQ(colourAt(image, rect.x / 2, middle), Colour::black) << "left bar";
    EXPECT_EQ(colourAt(image, image.width - rect.x / 2 - 1, middle), Colour::black) << "right bar";
  }
}

class VideoSink : public ::testing::Test {
 protected:
  // Runs once for the whole suite; the outcome is kept in static members so that SetUp() can
  // report it in each test.
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    std::string error;
    registered_ = registerVideoSink(&error);
    registrationError_ = error;
  }
  void SetUp() override {
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on without
    // the sink or the X server.
    ASSERT_TRUE(registered_) << registrationError_;
    ASSERT_TRUE(testing::sharedXvfb().running()) << testing::sharedXvfb().error();
  }
  static inline bool registered_ = false;
  static inline std::string registrationError_;
};

TEST_F(VideoSink, IsAnXImageSinkWithOverlayAndThePresentProperty) {
  GstElement* sink = gst_element_factory_make(kFactoryName, nullptr);
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(GST_IS_BASE_SINK(sink));
  EXPECT_TRUE(GST_IS_VIDEO_OVERLAY(sink));
  // The sink must derive from the stock ximagesink, not just offer the same interfaces.
  EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(sink), gst_element_factory_get_element_type(
                                                   gst_element_factory_find("ximagesink"))));
  EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "emit-present"), nullptr);
  EXPECT_NE(g_signal_lookup("present", G_OBJECT_TYPE(sink)), 0u);
  gst_object_unref(sink);
  std::string error;
  EXPECT_TRUE(registerVideoSink(&error)) << "a second registration keeps the first";
}

TEST_F(VideoSink, FullHdFrameIsScaledIntoTheWindowNeverCropped) {
  struct Case {
    Format format;
    std::uint32_t windowWidth;
    std::uint32_t windowHeight;
  };
  const Case cases[] = {
      {Format::nv12, 640, 360},  // same shape: fills the window
      {Format::bgra, 640, 360},
      {Format::nv12, 640, 480},  // bars above and below
      {Format::bgra, 800, 300},  // bars left and right
  };
  const std::string& display = testing::sharedXvfb().display();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(formatName(c.format)) + " into " + std::to_string(c.windowWidth) +
                 "x" + std::to_string(c.windowHeight));
    TestWindow window;
    ASSERT_TRUE(window.open(display, c.windowWidth, c.windowHeight));
    // Declared after the window, so the pipeline is stopped and destroyed before the window it
    // draws into.
    SinkPipeline pipeline(display, window.window->id(), c.format);
    ASSERT_TRUE(pipeline.error().empty()) << pipeline.error();
    const std::vector<std::uint8_t> frame = makeFrame(c.format);
    constexpr int kFrames = 3;
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(pipeline.push(frame, i));
    }
    ASSERT_TRUE(pipeline.waitForPresents(kFrames)) << pipeline.busError();
    ASSERT_TRUE(pipeline.finish()) << pipeline.busError();
    // Compared after the end of the stream, when a surplus present would already have been
    // counted; waitForPresents() alone would let it through.
    EXPECT_EQ(pipeline.presents(), kFrames) << "one present per frame";
    const auto image = platform::readWindowPixels(display, window.window->id());
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, c.windowWidth);
    ASSERT_EQ(image->height, c.windowHeight);
    expectLetterboxed(*image);
  }
}

TEST_F(VideoSink, ResizedWindowIsRedrawnAndLaterFramesFitTheNewSize) {
  const std::string& display = testing::sharedXvfb().display();
  TestWindow window;
  ASSERT_TRUE(window.open(display, 640, 360));
  SinkPipeline pipeline(display, window.window->id(), Format::bgra);
  ASSERT_TRUE(pipeline.error().empty()) << pipeline.error();
  const std::vector<std::uint8_t> frame = makeFrame(Format::bgra);
  ASSERT_TRUE(pipeline.push(frame, 0));
  ASSERT_TRUE(pipeline.waitForPresents(1)) << pipeline.busError();

  // No frame arrives after the resize: the sink redraws the last picture at the new size.
  ASSERT_TRUE(window.window->resize(640, 480));
  // The test's own loop has to run for its resize handler to be called; the sink's redraw is
  // awaited separately through the present count.
  ASSERT_TRUE(window.dispatchUntil([&] { return window.resized; }));
  ASSERT_TRUE(pipeline.waitForPresents(2)) << "a redraw at the new size is a present";
  window.drain();

  ASSERT_TRUE(pipeline.push(frame, 1));
  const int before = pipeline.presents();
  ASSERT_TRUE(pipeline.waitForPresents(before + 1)) << pipeline.busError();
  const auto image = platform::readWindowPixels(display, window.window->id());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->height, 480u);
  expectLetterboxed(*image);
  EXPECT_TRUE(pipeline.finish()) << pipeline.busError();
}

// A still route hands the sink the same stored bytes again and again: each is still a present
// with the right picture, a different picture in between replaces it, and a resize between two
// of them draws the picture at the new size.
TEST_F(VideoSink, TheSameStoredPictureAgainIsPresentedEachTimeAndAtEachSize) {
  const std::string& display = testing::sharedXvfb().display();
  for (const Format format : {Format::nv12, Format::bgra}) {
    SCOPED_TRACE(formatName(format));
    TestWindow window;
    ASSERT_TRUE(window.open(display, 640, 360));
    SinkPipeline pipeline(display, window.window->id(), format);
    ASSERT_TRUE(pipeline.error().empty()) << pipeline.error();
    const std::vector<std::uint8_t> still = makeFrame(format);
    std::vector<std::uint8_t> black(still.size(), 0);
    if (format == Format::nv12) {
      // Studio range black is luma 16 with neutral chroma 128; leaving the NV12 bytes at zero
      // would give a green tint. For BGRA, zero is already black and only the alpha at bytes 3, 7,
      // 11 and so on needs filling.
      std::fill(black.begin(), black.begin() + kFrameWidth * kFrameHeight, std::uint8_t{16});
      std::fill(black.begin() + kFrameWidth * kFrameHeight, black.end(), std::uint8_t{128});
    } else {
      for (std::size_t at = 3; at < black.size(); at += 4) {
        black[at] = 0xFF;
      }
    }
    auto centre = [&] {
      const auto image = platform::readWindowPixels(display, window.window->id());
      // At a width of 640 this is column 360, well right of the split at 160, so the still shows
      // blue here. An unreadable window gives other, which fails either comparison.
      return image ? colourAt(*image, image->width / 2 + 40, image->height / 2) : Colour::other;
    };
    int index = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pipeline.pushShared(still, index++));
    }
    ASSERT_TRUE(pipeline.waitForPresents(3)) << pipeline.busError();
    auto image = platform::readWindowPixels(display, window.window->id());
    ASSERT_TRUE(image);
    expectLetterboxed(*image);

    // Pushed as a copy in fresh memory, between two buffers that share the still's bytes.
    ASSERT_TRUE(pipeline.push(black, index++));
    ASSERT_TRUE(pipeline.waitForPresents(4)) << pipeline.busError();
    EXPECT_EQ(centre(), Colour::black) << "a different picture replaces the stored one";
    ASSERT_TRUE(pipeline.pushShared(still, index++));
    ASSERT_TRUE(pipeline.waitForPresents(5)) << pipeline.busError();
    EXPECT_EQ(centre(), Colour::blue) << "and the stored one comes back";
    // Exact only because the window has not been resized yet; after that, redraws add to the
    // count.
    EXPECT_EQ(pipeline.presents(), 5) << "one present per buffer";

    ASSERT_TRUE(window.window->resize(640, 480));
    ASSERT_TRUE(window.dispatchUntil([&] { return window.resized; }));
    ASSERT_TRUE(pipeline.waitForPresents(6)) << "the redraw at the new size";
    window.drain();
    // The window manager's exposes may add redraws; the buffer after them is a present too.
    const int redrawn = pipeline.presents();
    ASSERT_TRUE(pipeline.pushShared(still, index++));
    // Ending the stream proves this buffer was taken, whereas a target count could be reached by a
    // further redraw before it is drawn.
    ASSERT_TRUE(pipeline.finish()) << pipeline.busError();
    EXPECT_GE(pipeline.presents(), redrawn + 1);
    image = platform::readWindowPixels(display, window.window->id());
    ASSERT_TRUE(image);
    ASSERT_EQ(image->height, 480u);
    expectLetterboxed(*image);
  }
}

}  // namespace
}  // namespace kestova::video_sink
