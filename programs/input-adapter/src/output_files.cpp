/*
 * Words output file failures and writes the first one for each file to a stream; a mutex guards
 * the set of reported files, which failed() also consults.
 */
#include "kestova/input_adapter/output_files.hpp"

namespace poc {

std::string describeOutputFileFailure(const OutputFileFailure& failure) {
  const std::string file = failure.file.string();
  const bool named =
      !file.empty() && failure.text.size() >= file.size() &&
      failure.text.compare(failure.text.size() - file.size(), file.size(), file) == 0;
  // The path is left out when the text already ends with it: "cannot open a.wav" with cause "disk
  // full" gives "cannot open a.wav (disk full)".
  std::string detail = named ? std::string() : file;
  if (!failure.cause.empty()) {
    detail += detail.empty() ? failure.cause : ": " + failure.cause;
  }
  return detail.empty() ? failure.text : failure.text + " (" + detail + ")";
}

void OutputFileReporter::report(const OutputFileFailure& failure) {
  std::lock_guard lock(mutex_);
  if (!reported_.insert(failure.file).second) {
    return;
  }
  // One write of the whole line, so that it never mixes with another thread's output.
  out_ << ("output file error: " + describeOutputFileFailure(failure) + "\n") << std::flush;
}

bool OutputFileReporter::failed(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  return reported_.count(file) != 0;
}

}  // namespace poc
