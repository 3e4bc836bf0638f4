#pragma once
// Summaries of recorded values for the results documents. Pure functions, safe from any thread.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kestova/input_adapter/measurement_recorder.hpp"

namespace poc {

struct Statistics {
  double min = 0.0;
  double mean = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  double max = 0.0;
  std::uint64_t count = 0;
};

// Drops values that are not finite, then min, mean (summed in ascending order), max and the
// nearest-rank percentiles: p95 at index min(count - 1, ceil(count * 0.95) - 1) of the sorted
// values, p99 likewise. No finite value gives all zeros and count 0.
Statistics computeStatistics(std::vector<double> values);

// Pairs each "video_rise" (in recording order) with the nearest "audio_rise" not yet paired (the
// earlier recorded one on a tie) when it is at most `windowMs` away; returns video minus audio in
// milliseconds for each pair. Other kinds are ignored; a rise without a partner is not counted. A
// window that is negative or NaN pairs nothing.
std::vector<double> pairAvSyncMarkers(const std::vector<MarkerRecord>& markers, double windowMs);

// 20 * log10(amplitude) for a finite amplitude above 0 (1.0 is full scale); minus infinity for 0,
// negative values, infinities and NaN.
double amplitudeToDbfs(double amplitude);

// "null" for a value that is not finite; else fixed notation with exactly `decimals` digits after
// the point (independent of the locale).
std::string formatJsonNumber(double value, int decimals);

// One JSON object with "count" and the five numbers (6 decimals), each member on its own line
// indented by `indent` + 2 spaces; the closing brace is indented by `indent` and not followed by a
// line feed, so the caller continues the line.
void writeStatistics(std::ostream& out, const Statistics& statistics, int indent);

}  // namespace poc
