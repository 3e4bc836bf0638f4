#pragma once
// A frame or refresh rate as the exact pair the system passes around (60000/1001, 60/1, 24/1).
// Pairs are kept unreduced: 120/2 stays 120/2, as the display or the command line gave it.

#include <cstdint>
#include <string>

namespace poc {

struct FrameRate {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;

  friend bool operator==(const FrameRate&, const FrameRate&) = default;
};

// "numerator/denominator" in plain decimal.
std::string formatFrameRate(const FrameRate& rate);

// numerator / denominator in double precision (a zero denominator gives infinity or NaN, as the
// division does; callers check the pair first where that matters).
double frameRateToDouble(const FrameRate& rate);

}  // namespace poc
