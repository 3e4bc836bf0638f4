#include "kestova/video_sink/video_sink.hpp"

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/video/gstvideosink.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "kestova/platform/x11_window.hpp"
#include "kestova/video_sink/letterbox.hpp"
#include "kestova/video_sink/window_picture.hpp"

namespace kestova::video_sink {

namespace {

// The X image sink's structures are private to its plugin, so the subclass is registered at run
// time with the parent's sizes, and its own state lives in instance-private data.
GType gParentType = G_TYPE_INVALID;
GstElementClass* gParentClass = nullptr;
GstVideoOverlayInterface* gParentOverlay = nullptr;
gint gPrivateOffset = 0;
guint gPresentSignal = 0;

enum { kPropertyEmitPresent = 1 };

constexpr const char* kSinkCaps =
    "video/x-raw, format=(string){ NV12, BGRA, BGRx, RGBx, xRGB, xBGR, RGBA, ARGB, ABGR, I420 }, "
    "width=(int)[ 1, 32767 ], height=(int)[ 1, 32767 ], framerate=(fraction)[ 0/1, MAX ]";

struct BufferUnref {
  void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;
struct PoolUnref {
  void operator()(GstBufferPool* pool) const {
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
  }
};
using PoolPtr = std::unique_ptr<GstBufferPool, PoolUnref>;
struct ConverterFree {
  void operator()(GstVideoConverter* converter) const { gst_video_converter_free(converter); }
};
using ConverterPtr = std::unique_ptr<GstVideoConverter, ConverterFree>;
struct CapsUnref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

struct SinkState {
  std::atomic<bool> emitPresent{false};
  std::atomic<bool> handleEvents{true};

  // Everything below is guarded by drawLock, which also serialises every call into the parent's
  // drawing (caps, geometry, show_frame): the streaming thread and the watch thread both draw.
  std::mutex drawLock;
  GstVideoInfo input{};
  bool haveInput = false;
  GstVideoInfo output{};
  bool haveOutput = false;
  platform::WindowWatch::Size outputFor{};    // the window size `output` was made for
  platform::WindowWatch::Size parentKnows{};  // the window size the parent read last
  // NV12 and BGRA pictures into a BGRx or BGRA screen go through the platform's exact converters;
  // anything else through GStreamer's converter.
  WindowPicture picture;
  ConverterPtr converter;
  PoolPtr pool;         // the parent's XImage buffers, drawn without a further copy
  BufferPtr lastInput;  // redrawn at a new size or on expose
  // The window-sized picture `lastInput` became at the current output. A next input of the same
  // bytes (a still or black route) is shown from it again instead of converted again.
  BufferPtr lastPicture;

  // The window being watched; its thread is joined before the watch goes.
  std::unique_ptr<platform::WindowWatch> watch;
  std::thread watcher;
  std::atomic<bool> stopWatching{false};
};

SinkState* stateOf(gpointer instance) {
  return *static_cast<SinkState**>(G_STRUCT_MEMBER_P(instance, gPrivateOffset));
}

GstBaseSinkClass* parentBaseSink() { return GST_BASE_SINK_CLASS(gParentClass); }
GstVideoSinkClass* parentVideoSink() { return GST_VIDEO_SINK_CLASS(gParentClass); }

// The screen format the parent draws, from its caps once it knows the display.
GstVideoFormat screenFormat(GstBaseSink* sink) {
  GstVideoFormat format = GST_VIDEO_FORMAT_BGRx;
  if (parentBaseSink()->get_caps == nullptr) {
    return format;
  }
  CapsPtr caps(parentBaseSink()->get_caps(sink, nullptr));
  if (!caps) {
    return format;
  }
  for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
    const gchar* name = gst_structure_get_string(gst_caps_get_structure(caps.get(), i), "format");
    if (name != nullptr) {
      const GstVideoFormat found = gst_video_format_from_string(name);
      if (found != GST_VIDEO_FORMAT_UNKNOWN) {
        return found;
      }
    }
  }
  return format;
}

void dropConverters(SinkState& state) {
  state.lastPicture.reset();
  state.picture.reset();
  state.converter.reset();
}

bool isScreenBgra(GstVideoFormat format) {
  // Bytes B, G, R, then alpha or padding: what the platform converters write.
  return format == GST_VIDEO_FORMAT_BGRx || format == GST_VIDEO_FORMAT_BGRA;
}

// Prepares the window picture (the platform's exact converters) for the input and an output
// picture of the screen's format when it takes them: NV12 of a BT.601 or BT.709 matrix at studio
// or full range, or BGRA, into BGRx or BGRA. False leaves the picture to GStreamer's converter.
// Under drawLock.
bool configureWindowPicture(SinkState& state, const GstVideoInfo& output) {
  if (!isScreenBgra(GST_VIDEO_INFO_FORMAT(&output))) {
    return false;
  }
  PictureLayout layout;
  const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&state.input);
  if (format == GST_VIDEO_FORMAT_NV12) {
    const GstVideoColorimetry& colour = GST_VIDEO_INFO_COLORIMETRY(&state.input);
    if (colour.matrix == GST_VIDEO_COLOR_MATRIX_BT709) {
      layout.matrix = platform::YcbcrMatrix::bt709;
    } else if (colour.matrix == GST_VIDEO_COLOR_MATRIX_BT601) {
      layout.matrix = platform::YcbcrMatrix::bt601;
    } else {
      return false;
    }
    if (colour.range == GST_VIDEO_COLOR_RANGE_16_235) {
      layout.range = platform::NominalRange::studio;
    } else if (colour.range == GST_VIDEO_COLOR_RANGE_0_255) {
      layout.range = platform::NominalRange::full;
    } else {
      return false;
    }
    layout.format = PictureFormat::nv12;
  } else if (isScreenBgra(format)) {
    layout.format = PictureFormat::bgra;
  } else {
    return false;
  }
  layout.width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&state.input));
  layout.height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&state.input));
  layout.parNumerator = static_cast<std::uint32_t>(GST_VIDEO_INFO_PAR_N(&state.input));
  layout.parDenominator = static_cast<std::uint32_t>(GST_VIDEO_INFO_PAR_D(&state.input));
  return state.picture.configure(layout, static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&output)),
                                 static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&output)));
}

// Converts the mapped input into the mapped window-sized picture. Under drawLock.
bool convertPicture(SinkState& state, const GstVideoFrame& source, GstVideoFrame& target) {
  if (state.picture.configured()) {
    PicturePlanes planes;
    for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&source) && plane < 2; ++plane) {
      planes.data[plane] =
          static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&source, plane));
      planes.stride[plane] =
          static_cast<std::uint32_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&source, plane));
    }
    return state.picture.draw(
        planes, {static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&target, 0)),
                 static_cast<std::uint32_t>(GST_VIDEO_FRAME_WIDTH(&target)),
                 static_cast<std::uint32_t>(GST_VIDEO_FRAME_HEIGHT(&target)),
                 static_cast<std::uint32_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&target, 0))});
  }
  gst_video_converter_frame(state.converter.get(), &source, &target);
  return true;
}

// Sets the parent up for pictures of the window's size (or the input's own size when there is
// no window to watch) and builds the converter that letterboxes into them. Under drawLock.
bool prepareOutput(GstBaseSink* sink, SinkState& state) {
  if (!state.haveInput) {
    return false;
  }
  platform::WindowWatch::Size size{};
  if (state.watch) {
    size = state.watch->size();
  }
  if (size.width == 0 || size.height == 0) {
    size = {static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&state.input)),
            static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&state.input))};
  }
  if (state.haveOutput && state.outputFor == size) {
    return true;
  }
  state.haveOutput = false;
  dropConverters(state);
  state.pool.reset();

  GstVideoInfo output;
  gst_video_info_set_format(&output, screenFormat(sink), size.width, size.height);
  GST_VIDEO_INFO_FPS_N(&output) = GST_VIDEO_INFO_FPS_N(&state.input);
  GST_VIDEO_INFO_FPS_D(&output) = GST_VIDEO_INFO_FPS_D(&state.input);
  CapsPtr caps(gst_video_info_to_caps(&output));
  if (!caps || !parentBaseSink()->set_caps(sink, caps.get())) {
    GST_ELEMENT_ERROR(sink, CORE, NEGOTIATION,
                      ("the X image sink refused %ux%u pictures", size.width, size.height),
                      (nullptr));
    return false;
  }
  if (state.watch && !(state.parentKnows == size) && gParentOverlay->expose != nullptr) {
    // The parent reads a foreign window's size only on expose (it redraws its last picture
    // then); at a stale size it would crop or misplace the new picture.
    gParentOverlay->expose(GST_VIDEO_OVERLAY(sink));
    state.parentKnows = size;
  }
  // Draw straight into the parent's XImage buffers when it offers them.
  if (parentBaseSink()->propose_allocation != nullptr) {
    GstQuery* query = gst_query_new_allocation(caps.get(), TRUE);
    if (parentBaseSink()->propose_allocation(sink, query) &&
        gst_query_get_n_allocation_pools(query) > 0) {
      GstBufferPool* pool = nullptr;
      gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, nullptr, nullptr);
      if (pool != nullptr) {
        GstStructure* config = gst_buffer_pool_get_config(pool);
        gst_buffer_pool_config_set_params(config, caps.get(),
                                          static_cast<guint>(GST_VIDEO_INFO_SIZE(&output)), 2, 0);
        if (gst_buffer_pool_set_config(pool, config) && gst_buffer_pool_set_active(pool, TRUE)) {
          state.pool.reset(pool);
        } else {
          gst_object_unref(pool);
        }
      }
    }
    gst_query_unref(query);
  }

  if (!configureWindowPicture(state, output)) {
    const Rect rect = letterbox(static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&state.input)),
                                static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&state.input)),
                                static_cast<std::uint32_t>(GST_VIDEO_INFO_PAR_N(&state.input)),
                                static_cast<std::uint32_t>(GST_VIDEO_INFO_PAR_D(&state.input)),
                                size.width, size.height);
    GstStructure* options = gst_structure_new(
        "options", GST_VIDEO_CONVERTER_OPT_DEST_X, G_TYPE_INT, static_cast<gint>(rect.x),
        GST_VIDEO_CONVERTER_OPT_DEST_Y, G_TYPE_INT, static_cast<gint>(rect.y),
        GST_VIDEO_CONVERTER_OPT_DEST_WIDTH, G_TYPE_INT, static_cast<gint>(rect.width),
        GST_VIDEO_CONVERTER_OPT_DEST_HEIGHT, G_TYPE_INT, static_cast<gint>(rect.height),
        GST_VIDEO_CONVERTER_OPT_FILL_BORDER, G_TYPE_BOOLEAN, TRUE,
        GST_VIDEO_CONVERTER_OPT_BORDER_ARGB, G_TYPE_UINT, 0xFF000000u, nullptr);
    state.converter.reset(gst_video_converter_new(&state.input, &output, options));
  }
  if (!state.picture.configured() && !state.converter) {
    GST_ELEMENT_ERROR(sink, CORE, NEGOTIATION, ("no conversion to the screen format"), (nullptr));
    return false;
  }
  state.output = output;
  state.outputFor = size;
  state.haveOutput = true;
  return true;
}

// Whether two memories hold the same bytes because they are the same memory, or two read-only
// memories over the same bytes (a producer that hands out one stored picture again).
bool sameBytes(GstMemory* a, GstMemory* b) {
  if (a == b) {
    return true;
  }
  if (!GST_MEMORY_IS_READONLY(a) || !GST_MEMORY_IS_READONLY(b)) {
    return false;
  }
  GstMapInfo first;
  GstMapInfo second;
  if (!gst_memory_map(a, &first, GST_MAP_READ)) {
    return false;
  }
  bool same = false;
  if (gst_memory_map(b, &second, GST_MAP_READ)) {
    same = first.data == second.data && first.size == second.size;
    gst_memory_unmap(b, &second);
  }
  gst_memory_unmap(a, &first);
  return same;
}

// Whether `input` holds the bytes of `previous` without reading them: the same memories, or
// read-only memories over the same storage. `previous` is still held, so its memory cannot have
// been reused for other bytes. (Comparing the bytes themselves would cost more than converting a
// window-sized picture.) Under drawLock.
bool sameMemory(GstBuffer* previous, GstBuffer* input) {
  if (previous == input) {
    return true;
  }
  const guint count = gst_buffer_n_memory(input);
  if (count == 0 || count != gst_buffer_n_memory(previous) ||
      gst_buffer_get_size(input) != gst_buffer_get_size(previous)) {
    return false;
  }
  for (guint i = 0; i < count; ++i) {
    if (!sameBytes(gst_buffer_peek_memory(previous, i), gst_buffer_peek_memory(input, i))) {
      return false;
    }
  }
  // The same bytes laid out alike: the planes at the same offsets and strides.
  const GstVideoMeta* before = gst_buffer_get_video_meta(previous);
  const GstVideoMeta* now = gst_buffer_get_video_meta(input);
  if (before == nullptr || now == nullptr) {
    return before == now;
  }
  if (before->format != now->format || before->width != now->width ||
      before->height != now->height || before->n_planes != now->n_planes) {
    return false;
  }
  for (guint plane = 0; plane < now->n_planes; ++plane) {
    if (before->offset[plane] != now->offset[plane] ||
        before->stride[plane] != now->stride[plane]) {
      return false;
    }
  }
  return true;
}

// Converts `input` into a window-sized picture and hands it to the parent. `previous` is the
// input drawn last (null when there is none or the stream changed since): when the input holds
// its very bytes, the picture it became is put into the window again, which shows exactly what a
// new conversion would. Under drawLock.
GstFlowReturn drawPicture(GstBaseSink* sink, SinkState& state, GstBuffer* input,
                          GstBuffer* previous) {
  if (!prepareOutput(sink, state)) {
    return GST_FLOW_NOT_NEGOTIATED;
  }
  if (state.lastPicture && previous != nullptr && sameMemory(previous, input)) {
    BufferPtr again(gst_buffer_ref(state.lastPicture.get()));
    return parentVideoSink()->show_frame(GST_VIDEO_SINK(sink), again.get());
  }
  state.lastPicture.reset();
  GstBuffer* raw = nullptr;
  if (!state.pool ||
      gst_buffer_pool_acquire_buffer(state.pool.get(), &raw, nullptr) != GST_FLOW_OK) {
    raw = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&state.output), nullptr);
  }
  if (raw == nullptr) {
    GST_ELEMENT_ERROR(sink, RESOURCE, NO_SPACE_LEFT, ("no memory for a picture"), (nullptr));
    return GST_FLOW_ERROR;
  }
  BufferPtr picture(raw);
  GstVideoFrame source;
  GstVideoFrame target;
  if (!gst_video_frame_map(&source, &state.input, input, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(sink, STREAM, FORMAT, ("a buffer does not match its caps"), (nullptr));
    return GST_FLOW_ERROR;
  }
  if (!gst_video_frame_map(&target, &state.output, picture.get(), GST_MAP_WRITE)) {
    gst_video_frame_unmap(&source);
    GST_ELEMENT_ERROR(sink, RESOURCE, WRITE, ("cannot write a picture"), (nullptr));
    return GST_FLOW_ERROR;
  }
  const bool converted = convertPicture(state, source, target);
  gst_video_frame_unmap(&target);
  gst_video_frame_unmap(&source);
  if (!converted) {
    GST_ELEMENT_ERROR(sink, STREAM, FORMAT, ("a picture does not fit its converter"), (nullptr));
    return GST_FLOW_ERROR;
  }
  GST_BUFFER_PTS(picture.get()) = GST_BUFFER_PTS(input);
  GST_BUFFER_DURATION(picture.get()) = GST_BUFFER_DURATION(input);
  const GstFlowReturn flow = parentVideoSink()->show_frame(GST_VIDEO_SINK(sink), picture.get());
  if (flow == GST_FLOW_OK) {
    state.lastPicture = std::move(picture);
  }
  return flow;
}

void emitPresent(gpointer sink, SinkState& state) {
  if (state.emitPresent.load(std::memory_order_acquire)) {
    g_signal_emit(sink, gPresentSignal, 0);
  }
}

// The watch thread: redraws the last picture when the window is exposed or resized, so the
// window never keeps a stale or wrongly sized picture while no buffers flow (paused, stalled).
void watchWindow(GstBaseSink* sink, SinkState* state) {
  while (!state->stopWatching.load(std::memory_order_acquire)) {
    const platform::WindowWatch::Events events = state->watch->wait(-1);
    if (state->stopWatching.load(std::memory_order_acquire) || events.destroyed) {
      return;
    }
    if (!(events.exposed || events.resized) ||
        !state->handleEvents.load(std::memory_order_acquire)) {
      continue;
    }
    bool drew = false;
    {
      std::lock_guard lock(state->drawLock);
      if (state->lastInput) {
        BufferPtr input(gst_buffer_ref(state->lastInput.get()));
        drew = drawPicture(sink, *state, input.get(), input.get()) == GST_FLOW_OK;
      }
    }
    if (drew) {
      emitPresent(sink, *state);
    }
  }
}

void stopWatch(SinkState& state) {
  if (state.watcher.joinable()) {
    state.stopWatching.store(true, std::memory_order_release);
    state.watch->wake();
    state.watcher.join();
  }
  state.stopWatching.store(false, std::memory_order_release);
  std::lock_guard lock(state.drawLock);
  state.watch.reset();
  state.haveOutput = false;
}

// Drops everything that belongs to the stream (not the window). Under drawLock.
void resetStream(SinkState& state) {
  state.lastInput.reset();
  dropConverters(state);
  state.pool.reset();
  state.haveInput = false;
  state.haveOutput = false;
}

// ---- GstVideoOverlay -----------------------------------------------------------------------

void setWindowHandle(GstVideoOverlay* overlay, guintptr handle) {
  SinkState& state = *stateOf(overlay);
  stopWatch(state);
  gParentOverlay->set_window_handle(overlay, handle);
  if (handle == 0) {
    return;
  }
  gchar* display = nullptr;
  g_object_get(overlay, "display", &display, nullptr);
  auto watch = platform::WindowWatch::open(display != nullptr ? display : "", handle);
  g_free(display);
  std::lock_guard lock(state.drawLock);
  if (gParentOverlay->expose != nullptr) {
    // Makes the parent read the window's size now (it draws nothing without a picture).
    gParentOverlay->expose(overlay);
  }
  state.haveOutput = false;
  state.parentKnows = watch ? watch->size() : platform::WindowWatch::Size{};
  if (!watch) {
    GST_ELEMENT_WARNING(overlay, RESOURCE, NOT_FOUND,
                        ("cannot follow the size of window 0x%" G_GINTPTR_MODIFIER "x", handle),
                        (nullptr));
    return;
  }
  state.watch = std::move(watch);
  state.watcher = std::thread(watchWindow, GST_BASE_SINK(overlay), &state);
}

void expose(GstVideoOverlay* overlay) {
  SinkState& state = *stateOf(overlay);
  bool drew = false;
  {
    std::lock_guard lock(state.drawLock);
    if (state.lastInput) {
      BufferPtr input(gst_buffer_ref(state.lastInput.get()));
      drew = drawPicture(GST_BASE_SINK(overlay), state, input.get(), input.get()) == GST_FLOW_OK;
    }
  }
  if (drew) {
    emitPresent(overlay, state);
  }
}

void handleEvents(GstVideoOverlay* overlay, gboolean handle) {
  stateOf(overlay)->handleEvents.store(handle != FALSE, std::memory_order_release);
}

void overlayInit(gpointer iface, gpointer) {
  auto* overlay = static_cast<GstVideoOverlayInterface*>(iface);
  gParentOverlay = static_cast<GstVideoOverlayInterface*>(g_type_interface_peek_parent(overlay));
  overlay->set_window_handle = setWindowHandle;
  overlay->expose = expose;
  overlay->handle_events = handleEvents;
}

// ---- GstBaseSink / GstVideoSink -------------------------------------------------------------

GstCaps* getCaps(GstBaseSink*, GstCaps* filter) {
  GstCaps* caps = gst_caps_from_string(kSinkCaps);
  if (filter != nullptr) {
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

gboolean setCaps(GstBaseSink* sink, GstCaps* caps) {
  SinkState& state = *stateOf(sink);
  GstVideoInfo input;
  if (!gst_video_info_from_caps(&input, caps)) {
    return FALSE;
  }
  std::lock_guard lock(state.drawLock);
  state.input = input;
  state.haveInput = true;
  state.haveOutput = false;
  state.lastInput.reset();
  state.lastPicture.reset();
  return prepareOutput(sink, state) ? TRUE : FALSE;
}

gboolean proposeAllocation(GstBaseSink*, GstQuery* query) {
  // Upstream writes pictures of its own format into ordinary memory (the parent's XImage pool
  // holds screen-format pictures, which is not what upstream produces).
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return TRUE;
}

GstFlowReturn showFrame(GstVideoSink* videoSink, GstBuffer* buffer) {
  auto* sink = GST_BASE_SINK(videoSink);
  SinkState& state = *stateOf(sink);
  GstFlowReturn flow;
  {
    std::lock_guard lock(state.drawLock);
    // A video sink shows its preroll buffer and then renders the same buffer once playing. That
    // picture is already in the window: drawing it again would only report a second present
    // for one frame. (The held reference keeps the address from being reused by another buffer.)
    if (state.lastInput.get() == buffer && state.haveOutput &&
        (!state.watch || state.watch->size() == state.outputFor)) {
      return GST_FLOW_OK;
    }
    const BufferPtr previous = std::move(state.lastInput);
    state.lastInput.reset(gst_buffer_ref(buffer));
    flow = drawPicture(sink, state, buffer, previous.get());
  }
  if (flow == GST_FLOW_OK) {
    emitPresent(sink, state);
  }
  return flow;
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
  SinkState& state = *stateOf(element);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    std::lock_guard lock(state.drawLock);
    resetStream(state);
  } else if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    // The parent lets go of the window and its display connection now.
    stopWatch(state);
  }
  return gParentClass->change_state(element, transition);
}

// ---- GObject --------------------------------------------------------------------------------

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  if (id == kPropertyEmitPresent) {
    stateOf(object)->emitPresent.store(g_value_get_boolean(value) != FALSE,
                                       std::memory_order_release);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  if (id == kPropertyEmitPresent) {
    g_value_set_boolean(value, stateOf(object)->emitPresent.load(std::memory_order_acquire));
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void constructed(GObject* object) {
  G_OBJECT_CLASS(gParentClass)->constructed(object);
  // The parent's own X event handling redraws at the size it last read; the watch does it right.
  g_object_set(object, "handle-events", FALSE, "handle-expose", FALSE, nullptr);
}

void finalize(GObject* object) {
  SinkState* state = stateOf(object);
  stopWatch(*state);
  delete state;
  G_OBJECT_CLASS(gParentClass)->finalize(object);
}

void instanceInit(GTypeInstance* instance, gpointer) {
  *static_cast<SinkState**>(G_STRUCT_MEMBER_P(instance, gPrivateOffset)) = new SinkState();
}

void classInit(gpointer klass, gpointer) {
  g_type_class_adjust_private_offset(klass, &gPrivateOffset);
  gParentClass = static_cast<GstElementClass*>(g_type_class_peek_parent(klass));
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = setProperty;
  objectClass->get_property = getProperty;
  objectClass->constructed = constructed;
  objectClass->finalize = finalize;
  g_object_class_install_property(
      objectClass, kPropertyEmitPresent,
      g_param_spec_boolean("emit-present", "Emit present",
                           "Emit the present signal after each picture reached the window", FALSE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gPresentSignal = g_signal_new("present", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                nullptr, nullptr, G_TYPE_NONE, 0);

  auto* elementClass = GST_ELEMENT_CLASS(klass);
  elementClass->change_state = changeState;
  gst_element_class_add_pad_template(
      elementClass,
      gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(kSinkCaps)));
  gst_element_class_set_static_metadata(
      elementClass, "Kestova video sink", "Sink/Video",
      "X image sink that converts and letterboxes into its window and reports each present",
      "Kestova");
  auto* baseClass = GST_BASE_SINK_CLASS(klass);
  baseClass->get_caps = getCaps;
  baseClass->set_caps = setCaps;
  baseClass->propose_allocation = proposeAllocation;
  GST_VIDEO_SINK_CLASS(klass)->show_frame = showFrame;
}

struct Registration {
  bool ok = false;
  std::string error;
};

Registration registerOnce() {
  Registration result;
  GstElementFactory* factory = gst_element_factory_find("ximagesink");
  if (factory == nullptr) {
    result.error = "the GStreamer element ximagesink is not installed (gstreamer1.0-x)";
    return result;
  }
  auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
  gst_object_unref(factory);
  if (loaded == nullptr) {
    result.error = "the GStreamer element ximagesink cannot be loaded";
    return result;
  }
  gParentType = gst_element_factory_get_element_type(loaded);
  gst_object_unref(loaded);
  GTypeQuery parent;
  g_type_query(gParentType, &parent);
  if (parent.type == 0 || !g_type_is_a(gParentType, GST_TYPE_VIDEO_SINK) ||
      !g_type_is_a(gParentType, GST_TYPE_VIDEO_OVERLAY)) {
    result.error = "ximagesink is not a video sink with a video overlay";
    return result;
  }
  // The parent class must be ready before this class copies it.
  g_type_class_ref(gParentType);
  const GTypeInfo info = {static_cast<guint16>(parent.class_size),
                          nullptr,
                          nullptr,
                          classInit,
                          nullptr,
                          nullptr,
                          static_cast<guint16>(parent.instance_size),
                          0,
                          instanceInit,
                          nullptr};
  const GType type =
      g_type_register_static(gParentType, "KestovaVideoSink", &info, static_cast<GTypeFlags>(0));
  gPrivateOffset = g_type_add_instance_private(type, sizeof(SinkState*));
  const GInterfaceInfo overlay = {overlayInit, nullptr, nullptr};
  g_type_add_interface_static(type, GST_TYPE_VIDEO_OVERLAY, &overlay);
  if (!gst_element_register(nullptr, kFactoryName, GST_RANK_NONE, type)) {
    result.error = "cannot register the GStreamer element kestovavideosink";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace

bool registerVideoSink(std::string* error) {
  static const Registration registration = registerOnce();
  if (!registration.ok && error != nullptr) {
    *error = registration.error;
  }
  return registration.ok;
}

}  // namespace kestova::video_sink
