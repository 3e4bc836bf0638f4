#pragma once
// Values that several of the Input Adapter's unit tests share.

#include <cstdint>
#include <limits>

namespace poc::testing {

// The capture clock's tick rate: 10 MHz, as QueryPerformanceFrequency reports it.
inline constexpr std::int64_t kQpcFrequency = 10'000'000;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace poc::testing
