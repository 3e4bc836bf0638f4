/*
 * Supplies a complete configuration document as one JSON text constant. Its parts refer to each
 * other by id: both profiles name the input adapter "in", and each consumer names a profile and an
 * output adapter, so an id must be changed at both ends. Adapters w3 and w4 are named by no
 * consumer.
 */
#pragma once
// One valid configuration that the Core's in-process tests start from: both profiles, four output
// adapters (one hidden, silent and on the direct video path), a required live consumer and an
// optional high-quality one.

namespace kestova::core::testing {

// The raw literal ends at the first closing parenthesis followed by a double quote, so the JSON
// must not contain that pair. The queue sizes leave room for several raw NV12 frames of 1.5 bytes
// a pixel: 1280x720 takes 1382400 bytes, so 16777216 holds 12 whole frames, and 1920x1080 takes
// 3110400, so 67108864 holds 21.
inline constexpr const char* kBaseConfiguration = R"({
  "schemaVersion": 1,
  "description": "base",
  "core": {
    "startupDeadlineMilliseconds": 10000,
    "shutdownDeadlineMilliseconds": 5000,
    "state": {"path": "state.json", "publishIntervalMilliseconds": 250},
    "diagnostics": {"path": "events.jsonl", "maxFileBytes": 1048576, "maxFiles": 3}
  },
  "inputAdapters": [{"id": "in", "type": "tcp-raw-av-v2", "settings": {"endpoint": "kestova-input"},
                     "canonicalInput": {"streamId": "program"}}],
  "profiles": [
    {"id": "live", "inputAdapterId": "in",
     "video": {"pixelFormat": "NV12", "width": 1280, "height": 720, "frameRateNumerator": 24,
               "frameRateDenominator": 1, "scanMode": "progressive"},
     "audio": {"sampleFormat": "S16LE", "sampleRate": 48000, "channels": 2, "layout": "stereo"},
     "queue": {"capacityBytes": 16777216, "overflowPolicy": "drop_oldest_video"}},
    {"id": "high-quality", "inputAdapterId": "in",
     "video": {"pixelFormat": "NV12", "width": 1920, "height": 1080, "frameRateNumerator": 24,
               "frameRateDenominator": 1, "scanMode": "progressive"},
     "audio": {"sampleFormat": "S16LE", "sampleRate": 48000, "channels": 2, "layout": "stereo"},
     "queue": {"capacityBytes": 67108864, "overflowPolicy": "reject_newest"}}
  ],
  "outputAdapters": [
    {"id": "w1", "type": "output-window", "settings": {"visible": false}},
    {"id": "w2", "type": "gstreamer-window",
     "settings": {"visible": true, "audioEnabled": false, "directVideoPath": true}},
    {"id": "w3", "type": "output-window", "settings": {"visible": false}},
    {"id": "w4", "type": "output-window", "settings": {"visible": false}}
  ],
  "consumers": [
    {"id": "c-live", "profileId": "live", "outputAdapterId": "w1", "required": true},
    {"id": "c-hq", "profileId": "high-quality", "mode": "standard", "outputAdapterId": "w2",
     "required": false}
  ]
})";

}  // namespace kestova::core::testing
