#pragma once
// Files of the run's output folder that could not be written.
//
// In Input Adapter mode the folder's files (the WAV recording, the NV12 sample, the CSV files and
// the two summaries) are diagnostics beside the live program: a full disk must never cost the
// program its pictures or its sound, nor the run its verdict. A file that cannot be written is
// given up alone, and the run says so once: which file and why, in the system's own words.

#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>

namespace poc {

struct OutputFileFailure {
  std::filesystem::path file;
  std::string text;   // the run's own text for it ("writing captured WAV failed")
  std::string cause;  // the system's words ("No space left on device"); may be empty
};

// "<text> (<file>: <cause>)". The file is left out when the text already ends with it ("cannot
// create result file: <path> (<cause>)"), the cause when there is none.
std::string describeOutputFileFailure(const OutputFileFailure& failure);

// Told of each file that could not be written; set only where the run goes on without the file.
using OutputFileFailureReport = std::function<void(const OutputFileFailure&)>;

// Writes "output file error: " + the description and a line feed to `out` the first time a file
// fails, and nothing for later failures of the same file. Safe from any thread.
class OutputFileReporter {
 public:
  explicit OutputFileReporter(std::ostream& out) : out_(out) {}
  void report(const OutputFileFailure& failure);
  // Whether `file` was reported.
  bool failed(const std::filesystem::path& file) const;
  // The reporter as a callback; it must outlive the callback.
  OutputFileFailureReport callback() {
    return [this](const OutputFileFailure& failure) { report(failure); };
  }

 private:
  std::ostream& out_;
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> reported_;
};

}  // namespace poc
