#pragma once
// X servers for tests, each started by the test program that needs it (nothing is expected to
// run before the tests; a lone `ctest -R` works).
//
// - `XvfbServer`: a virtual framebuffer on a free display number, found by -displayfd, so any
//   number of test programs run side by side. Its modes report no refresh rate (0/1).
// - `OpenboxSession`: the window manager every test that needs one uses (a reparenting manager
//   that publishes _NET_CLIENT_LIST).
//
// Servers end with their owner (and with the test process, through a parent-death signal).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestova/platform/process.hpp"

namespace kestova::testing {

class XvfbServer {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    // Further server arguments, for example {"-extension", "MIT-SHM"} to run without one.
    std::vector<std::string> extraArguments;
  };
  // Starts the server and waits until it accepts clients; check running() (and error()).
  XvfbServer() : XvfbServer(Options{}) {}
  explicit XvfbServer(Options options);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return !display_.empty(); }
  // ":N", for DISPLAY or an explicit display name.
  const std::string& display() const { return display_; }
  // Why the server did not start (empty when it did).
  const std::string& error() const { return error_; }

 private:
  std::optional<platform::Process> process_;
  std::string folder_;
  std::string display_;
  std::string error_;
};

// One Xvfb at 1920x1080x24 for the whole test program, started at first use. DISPLAY of the test
// process is left alone: pass display() to the code under test and to children.
XvfbServer& sharedXvfb();

class OpenboxSession {
 public:
  // Starts openbox on `display` and waits until it manages windows (it has announced itself
  // through _NET_SUPPORTING_WM_CHECK before that).
  explicit OpenboxSession(const std::string& display);
  ~OpenboxSession();
  OpenboxSession(const OpenboxSession&) = delete;
  OpenboxSession& operator=(const OpenboxSession&) = delete;

  bool running() const { return running_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<platform::Process> process_;
  std::string folder_;
  bool running_ = false;
  std::string error_;
};

}  // namespace kestova::testing
