// /proc records of other processes carry a command name that the process chose itself: any bytes
// but NUL, blanks and parentheses included. The readers must never fail on what they are given,
// and the name must never change the figures read from the rest of the record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestova/platform/process.hpp"

namespace kp = kestova::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Any bytes as a whole record or a status text: an answer or none, never a crash.
  (void)kp::cpuTimeFromStatText(bytes, 100);
  (void)kp::startTimeFromStatText(bytes);
  (void)kp::memoryFromStatusText(bytes);
  (void)kp::memoryUseFromStatusText(bytes);

  // The same bytes as the command name of a well-formed record (the kernel writes no NUL and
  // ends the name with the record's last ')').
  if (bytes.find('\0') == std::string_view::npos) {
    const std::string record = "4242 (" + std::string(bytes) +
                               ") S 1 4242 4242 0 -1 4194560 100 0 7 0 250 30 0 0 20 0 3 0 "
                               "987654 1000 200 18446744073709551615\n";
    const auto time = kp::cpuTimeFromStatText(record, 100);
    const auto start = kp::startTimeFromStatText(record);
    if (!time || time->userNs != 2'500'000'000 || time->systemNs != 300'000'000 || !start ||
        *start != 987654) {
      std::abort();
    }
  }

  // As a name line of a status text, the fields after it are still read as they are.
  if (bytes.find('\n') == std::string_view::npos) {
    const std::string status = "Name:\t" + std::string(bytes) +
                               "\nVmHWM:\t 8 kB\nVmRSS:\t 7 kB\nRssAnon:\t 3 kB\nVmSwap:\t 1 kB\n";
    const auto use = kp::memoryUseFromStatusText(status);
    const auto memory = kp::memoryFromStatusText(status);
    if (!use || use->residentBytes != 7 * 1024 || use->privateBytes != 4 * 1024 || !memory ||
        memory->residentBytes != 7 * 1024 || memory->peakResidentBytes != 8 * 1024) {
      std::abort();
    }
  }
  return 0;
}
