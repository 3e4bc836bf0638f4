#pragma once
// The capture's GPU objects as the Input Adapter hands them around: the device, its immediate
// context and an NV12 texture. They are defined by the platform's shared_gpu module; the Input
// Adapter only passes pointers to them on (the publisher to its Program shared producer), so an
// incomplete type is all it needs. Every Input Adapter header names them through these aliases
// only, which keeps a rename in that module to this one file.

namespace kestova::platform {
class GpuDevice;
class GpuContext;
class GpuTexture;
}  // namespace kestova::platform

namespace poc {

using CaptureDevice = kestova::platform::GpuDevice;
using CaptureContext = kestova::platform::GpuContext;
using CaptureTexture = kestova::platform::GpuTexture;

}  // namespace poc
