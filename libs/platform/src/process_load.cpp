// Load sampling of a watched process: a pidfd and the start time recorded at open guard every
// /proc read against an ended, reaped or replaced process.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kestova/platform/errors.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::platform {

namespace {

// The whole of a /proc file (they are generated on read, so a size is never known in advance).
// Empty when it cannot be opened or read.
std::string readWholeProcFile(pid_t pid, const char* name) {
  if (pid <= 0) {
    return {};
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return {};
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The words after the command name: the record's third field onwards. The name is in parentheses
// and may itself hold blanks and parentheses ("x) (y"), so only the last ")" ends it.
std::optional<std::string_view> fieldsAfterCommandName(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return text.substr(close + 1);
}

// The `index`-th blank-separated word (0-based) of `text`.
std::optional<std::string_view> word(std::string_view text, int index) {
  std::size_t position = 0;
  for (int i = 0;; ++i) {
    position = text.find_first_not_of(" \t\n", position);
    if (position == std::string_view::npos) {
      return std::nullopt;
    }
    const std::size_t end = text.find_first_of(" \t\n", position);
    const std::size_t length = (end == std::string_view::npos ? text.size() : end) - position;
    if (i == index) {
      return text.substr(position, length);
    }
    position += length;
  }
}

std::optional<std::uint64_t> unsignedNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// The value of a "Name:   <n> kB" line of a status text, in bytes.
std::optional<std::uint64_t> statusKilobytes(std::string_view text, std::string_view name) {
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t newline = text.find('\n', position);
    std::string_view line = text.substr(
        position, newline == std::string_view::npos ? std::string_view::npos : newline - position);
    position = newline == std::string_view::npos ? text.size() : newline + 1;
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    const std::optional<std::string_view> number = word(line, 0);
    const std::optional<std::string_view> unit = word(line, 1);
    if (!number || !unit || *unit != "kB" || word(line, 2)) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> kilobytes = unsignedNumber(*number);
    if (!kilobytes || *kilobytes > std::numeric_limits<std::uint64_t>::max() / 1024) {
      return std::nullopt;
    }
    return *kilobytes * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> startTimeFromStatText(std::string_view text) {
  const std::optional<std::string_view> fields = fieldsAfterCommandName(text);
  if (!fields) {
    return std::nullopt;
  }
  // Field 22 of the record; the words after the name start at field 3.
  const std::optional<std::string_view> start = word(*fields, 22 - 3);
  return start ? unsignedNumber(*start) : std::nullopt;
}

std::optional<ProcessMemoryUse> memoryUseFromStatusText(std::string_view text) {
  const std::optional<std::uint64_t> resident = statusKilobytes(text, "VmRSS");
  const std::optional<std::uint64_t> anonymous = statusKilobytes(text, "RssAnon");
  const std::optional<std::uint64_t> swapped = statusKilobytes(text, "VmSwap");
  if (!resident || !anonymous || !swapped ||
      *anonymous > std::numeric_limits<std::uint64_t>::max() - *swapped) {
    return std::nullopt;
  }
  return ProcessMemoryUse{*resident, *anonymous + *swapped};
}

std::uint32_t onlineProcessorCount() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 1) {
    return 1;
  }
  return count > static_cast<long>(std::numeric_limits<std::uint32_t>::max())
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(count);
}

std::optional<ProcessLoadProbe> ProcessLoadProbe::open(std::int64_t pid, std::uint32_t* error) {
  std::uint32_t ignored = 0;
  std::uint32_t& code = error != nullptr ? *error : ignored;
  std::optional<ProcessHandle> handle = ProcessHandle::open(pid, &code);
  if (!handle) {
    return std::nullopt;
  }
  // The record read after the pidfd was opened belongs to that process or, when it was reaped in
  // between and the id taken again, to a later one; in that case the pidfd no longer shows it
  // alive and no reading is ever given.
  const std::optional<std::uint64_t> start =
      startTimeFromStatText(readWholeProcFile(handle->pid(), "stat"));
  if (!start) {
    code = kErrorInvalidParameter;
    return std::nullopt;
  }
  ProcessLoadProbe probe;
  probe.handle_ = std::move(*handle);
  probe.startTicks_ = *start;
  code = 0;
  return probe;
}

bool ProcessLoadProbe::stillTheSameProcess() const {
  // Checked after the read: alive now means it was alive, under its own id, while it was read.
  return handle_.alive();
}

std::optional<ProcessCpuTime> ProcessLoadProbe::cpuTime() const {
  const std::string text = readWholeProcFile(handle_.pid(), "stat");
  const std::optional<std::uint64_t> start = startTimeFromStatText(text);
  if (!start || *start != startTicks_) {
    return std::nullopt;
  }
  const std::optional<ProcessCpuTime> time = cpuTimeFromStatText(text, ::sysconf(_SC_CLK_TCK));
  if (!time || !stillTheSameProcess()) {
    return std::nullopt;
  }
  return time;
}

std::optional<ProcessMemoryUse> ProcessLoadProbe::memoryUse() const {
  // The status text carries no start time; the stat record read after it does, and a process
  // alive after both reads was the one read.
  const std::string text = readWholeProcFile(handle_.pid(), "status");
  const std::optional<ProcessMemoryUse> use = memoryUseFromStatusText(text);
  if (!use) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> start =
      startTimeFromStatText(readWholeProcFile(handle_.pid(), "stat"));
  if (!start || *start != startTicks_ || !stillTheSameProcess()) {
    return std::nullopt;
  }
  return use;
}

}  // namespace kestova::platform
