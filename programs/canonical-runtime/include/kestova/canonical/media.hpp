#pragma once
// The media packet protocol and loopback transport, as the canonical runtime uses them.

#include "kestova/media/helpers.hpp"
#include "kestova/media/packet.hpp"
#include "kestova/media/shared_payload.hpp"
#include "kestova/media/transport.hpp"

namespace kestova::canonical {

using media::MediaPacket;
using media::MediaPacketType;
using media::MediaStream;
using media::SharedMediaPacket;
using media::SharedPayload;

// NV12 pictures of the canonical stream and of the 1280x720 routes.
inline constexpr std::uint32_t kCanonicalWidth = 1920;
inline constexpr std::uint32_t kCanonicalHeight = 1080;
inline constexpr std::uint32_t kLiveWidth = 1280;
inline constexpr std::uint32_t kLiveHeight = 720;
inline constexpr std::size_t kCanonicalPictureBytes = 1920u * 1080u * 3u / 2u;  // 3,110,400
inline constexpr std::size_t kLivePictureBytes = 1280u * 720u * 3u / 2u;        // 1,382,400
// One 24/1 tick of 48000 Hz stereo S16LE: 2000 frames of 4 bytes.
inline constexpr std::size_t kTickAudioBytes = 8000;

}  // namespace kestova::canonical
