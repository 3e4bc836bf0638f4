#pragma once
// The project's video sink, a GStreamer element registered under kFactoryName.
//
// Rules every user can rely on:
// - It is GStreamer's X image sink (`ximagesink`) underneath: still a GstBaseSink / GstVideoSink
//   that implements GstVideoOverlay, embedded in a window with
//   gst_video_overlay_set_window_handle, and with all of its properties (display, sync, qos ...).
// - It accepts NV12, BGRA (and the screen's own RGB formats) at any size, and draws each picture
//   converted to the screen's format and scaled to the window's current client size with the
//   picture's shape kept: centred, black bars where the shapes differ, never cropped. A window
//   resized while no picture arrives is redrawn at its new size.
// - A buffer that holds the very bytes of the one drawn before (the same memory, or read-only
//   memory over the same storage, with the same layout) is put into the window again from the
//   picture it became, without a second conversion: a still or black route costs no conversion.
// - The window's size, exposes and destruction are followed over an X connection of the sink's
//   own (platform `WindowWatch`); the window's owner need not forward anything.
// - Boolean property "emit-present" (default false). When it is true the action-less signal
//   "present" (no arguments besides the element) is emitted once per buffer after its picture has
//   reached the window, on the streaming thread (a preroll buffer rendered again once playing is
//   not drawn or reported twice), and after every redraw of the last
//   picture caused by an expose or a resize, on the sink's watch thread. Handlers must not block
//   for long and must not change the sink's state.
// - gst_video_overlay_handle_events(false) stops the redraws on expose; the X image sink's own
//   event handling is never used (it would redraw at a stale size).

#include <string>

namespace kestova::video_sink {

inline constexpr const char* kFactoryName = "kestovavideosink";

// Registers the element; call after gst_init and before the first gst_parse_launch that names it.
// Thread-safe, and later calls return the first call's result. False with `error` set when the
// X image sink plugin is missing (package gstreamer1.0-x).
bool registerVideoSink(std::string* error = nullptr);

}  // namespace kestova::video_sink
