/*
 * Turns a frame rate into its fraction text, unreduced (30000/1001 stays that way), or into a
 * double quotient.
 */
#include "kestova/common/frame_rate.hpp"

namespace poc {

std::string formatFrameRate(const FrameRate& rate) {
  return std::to_string(rate.numerator) + "/" + std::to_string(rate.denominator);
}

double frameRateToDouble(const FrameRate& rate) {
  return static_cast<double>(rate.numerator) / static_cast<double>(rate.denominator);
}

}  // namespace poc
