#pragma once
// The GStreamer element behind the "wasapi" and "fake" audio outputs. Both run modes of the
// window build their audio sink from this one choice, so they always play on the same device.
// Texts and documents keep the name "wasapi2sink" for the real output; on this system the sound
// server's own sink plays it.

#include <string_view>

namespace media_poc {

constexpr std::string_view audioSinkFactory(bool wasapiOutput) {
  return wasapiOutput ? "pulsesink" : "fakesink";
}

}  // namespace media_poc
