// SSE2, AVX2 and AVX-512 versions of the NV12-to-BGRA kernels.

#include "nv12_to_bgra.hpp"

namespace kestova::platform::detail {

const Nv12Kernels* nv12Sse2Kernels() { return nullptr; }
const Nv12Kernels* nv12Avx2Kernels() { return nullptr; }
const Nv12Kernels* nv12Avx512Kernels() { return nullptr; }

}  // namespace kestova::platform::detail
