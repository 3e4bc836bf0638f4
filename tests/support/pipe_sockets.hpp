#pragma once
// How many sockets the kernel lists at a local pipe's address: a test's view from outside the
// process of whether a pipe server is listening, and whether it let go of its address.

#include <fstream>
#include <string>

#include "kestova/platform/local_pipe.hpp"

namespace kestova::test {

// Counts the lines of /proc/net/unix that carry exactly the abstract address of `windowsName`:
// the listener and the server's ends of its connections.
inline int socketsAt(const std::string& windowsName) {
  const std::string wanted = "@" + kestova::platform::pipeAddress(windowsName);
  std::ifstream table("/proc/net/unix");
  std::string line;
  int count = 0;
  while (std::getline(table, line)) {
    const auto space = line.rfind(' ');
    if (space != std::string::npos && line.substr(space + 1) == wanted) {
      ++count;
    }
  }
  return count;
}

}  // namespace kestova::test
