#pragma once
// The presenter's graphics on this platform: a software device on the producer's adapter, the
// pool's fences and textures opened by token, a two-image present surface in the presenter window
// and the NV12 to BGRA converter writing straight into the surface's back buffer.

#include <memory>

#include "kestova/output_window/presenter_session.hpp"
#include "kestova/platform/x11_window.hpp"

namespace media_poc {

// Graphics for `window`, which must outlive them. Nothing is made until a pool is opened.
std::unique_ptr<PresenterGraphics> createSharedGpuGraphics(kestova::platform::OwnWindow& window);

}  // namespace media_poc
