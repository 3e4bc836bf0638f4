#include "kestova/platform/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kestova::platform {

bool isTerminal(int descriptor) { return descriptor >= 0 && ::isatty(descriptor) == 1; }

bool isTerminal(StandardStream stream) { return isTerminal(static_cast<int>(stream)); }

bool reopenClosedStandardDescriptors() {
  bool allOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lowest free number is taken, which is `fd` itself when the lower ones are open (they
    // are, in this order); dup2 covers the case where it is not.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      allOpen = false;
      continue;
    }
    if (opened != fd) {
      const bool moved = ::dup2(opened, fd) == fd;
      ::close(opened);
      allOpen = allOpen && moved;
    }
  }
  return allOpen;
}

bool writeStandardStream(StandardStream stream, std::string_view bytes) {
  if (stream == StandardStream::input) {
    return false;
  }
  const int fd = static_cast<int>(stream);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace kestova::platform
