/*
 * Reduces measurement samples to summary figures and prints them as JSON. Marker records become
 * signed audio/video offsets in milliseconds, a form that computeStatistics accepts. Its result
 * goes to writeStatistics, which sends every figure except the count through formatJsonNumber. The
 * functions share no state, and non-finite samples are dropped before anything is sorted or
 * summed.
 */
#include "kestova/input_adapter/measurement_statistics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace poc {

namespace {

// Turns the one-based rank ceil(count * fraction) into an index: 10 samples at 0.95 give 9.5, rank
// 10, index 9. The count must not be zero, or count - 1 wraps.
std::size_t nearestRankIndex(std::size_t count, double fraction) {
  const double rank = std::ceil(static_cast<double>(count) * fraction);
  const std::size_t index = rank >= 1.0 ? static_cast<std::size_t>(rank) - 1 : 0;
  return std::min(count - 1, index);
}

// The pairing window in 100 ns units, truncated; saturates instead of overflowing the integer.
std::int64_t windowUnits(double windowMs) {
  const double units = windowMs * 10000.0;
  // Negated so that NaN also lands here; no distance is <= -1, so nothing pairs.
  if (!(units >= 0.0)) {
    return -1;
  }
  if (units >= 9.2e18) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(units);
}

}  // namespace

Statistics computeStatistics(std::vector<double> values) {
  // NaN would break the ordering std::sort relies on, so count covers finite samples only.
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  Statistics result;
  result.count = values.size();
  if (values.empty()) {
    return result;
  }
  std::sort(values.begin(), values.end());
  double sum = 0.0;
  for (const double v : values) {
    sum += v;
  }
  result.min = values.front();
  result.max = values.back();
  result.mean = sum / static_cast<double>(values.size());
  result.p95 = values[nearestRankIndex(values.size(), 0.95)];
  result.p99 = values[nearestRankIndex(values.size(), 0.99)];
  return result;
}

// Each video marker, in input order, takes the nearest unused audio marker. The offset is positive
// when video comes later: video 1050000 and audio 1000000 give 5.0 ms.
std::vector<double> pairAvSyncMarkers(const std::vector<MarkerRecord>& markers, double windowMs) {
  std::vector<std::int64_t> audio;
  std::vector<std::int64_t> video;
  for (const MarkerRecord& marker : markers) {
    if (marker.kind == "audio_rise") {
      audio.push_back(marker.qpc_100ns);
    } else if (marker.kind == "video_rise") {
      video.push_back(marker.qpc_100ns);
    }
  }
  const std::int64_t window = windowUnits(windowMs);
  std::vector<bool> used(audio.size(), false);
  std::vector<double> offsets;
  for (const std::int64_t v : video) {
    // Differences in 128 bits: two extreme times cannot overflow the distance.
    std::size_t best = audio.size();
    __int128 bestDistance = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      if (used[i]) {
        continue;
      }
      __int128 distance = static_cast<__int128>(v) - audio[i];
      if (distance < 0) {
        distance = -distance;
      }
      // The strict comparison keeps the earlier entry on a tie.
      if (best == audio.size() || distance < bestDistance) {
        best = i;
        bestDistance = distance;
      }
    }
    // Audio outside the window stays unused, so a later video marker can still claim it.
    if (best != audio.size() && bestDistance <= window) {
      used[best] = true;
      offsets.push_back(static_cast<double>(static_cast<__int128>(v) - audio[best]) / 10000.0);
    }
  }
  return offsets;
}

double amplitudeToDbfs(double amplitude) {
  // Silence has no finite level; formatJsonNumber writes the infinity as null.
  if (!std::isfinite(amplitude) || amplitude <= 0.0) {
    return -std::numeric_limits<double>::infinity();
  }
  return 20.0 * std::log10(amplitude);
}

std::string formatJsonNumber(double value, int decimals) {
  if (!std::isfinite(value)) {
    return "null";
  }
  // The largest double in fixed notation has 309 digits before the point.
  char buffer[512];
  // With at most 100 decimals, sign, digits and point need 411 characters, so the buffer suffices.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                    std::clamp(decimals, 0, 100));
  return std::string(buffer, result.ptr);
}

void writeStatistics(std::ostream& out, const Statistics& statistics, int indent) {
  const std::string pad(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  // The opening brace is not padded and no newline follows the closing one, so the object can sit
  // after a key.
  out << "{\n" << pad << "  \"count\": " << statistics.count;
  const std::pair<const char*, double> members[] = {{"min", statistics.min},
                                                    {"mean", statistics.mean},
                                                    {"p95", statistics.p95},
                                                    {"p99", statistics.p99},
                                                    {"max", statistics.max}};
  for (const auto& [name, value] : members) {
    out << ",\n" << pad << "  \"" << name << "\": " << formatJsonNumber(value, 6);
  }
  out << "\n" << pad << "}";
}

}  // namespace poc
