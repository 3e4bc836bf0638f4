#pragma once
// The launcher's window-control mode: find the output window's top-level window (by handle or by
// its process), check that it belongs to kestova-output-window, then find, show (place at the
// top-right corner of the primary work area), hide or close it, and print its handle.
//
// Exit codes: 0 with the handle and a line feed on standard output; 3 with no output when the
// target does not exist; every other failure is raised as a std::runtime_error for the entry's
// handler (exit code 1).
//
// Numbers on the command line are strict: no sign, no blank, nothing left over; a value that does
// not fit its option is an error or names no window, never a wrapped or truncated value.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::component_worker {

inline constexpr int kWindowNotFoundExitCode = 3;
inline constexpr std::string_view kOutputWindowProgram = "kestova-output-window";

// The primary monitor's work area; right and bottom are exclusive.
struct WorkAreaRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// What window control needs of the window system, so the command's rules can be tried without a
// display. A handle above 0xFFFFFFFF never reaches it.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The first listed top-level window of the process; none when it has none (yet).
  virtual std::optional<std::uint64_t> findProcessWindow(std::uint32_t processId) = 0;
  virtual bool windowExists(std::uint64_t window) = 0;
  // The image path of the process that owns the window; empty when unknown or unreadable.
  virtual std::string ownerImagePath(std::uint64_t window) = 0;
  virtual bool setTitle(std::uint64_t window, const std::string& title) = 0;
  virtual std::optional<WorkAreaRect> primaryWorkArea() = 0;
  virtual bool moveResize(std::uint64_t window, int x, int y, std::uint32_t width,
                          std::uint32_t height) = 0;
  virtual void show(std::uint64_t window) = 0;
  virtual void hide(std::uint64_t window) = 0;
  virtual bool requestClose(std::uint64_t window) = 0;
  // Pause between two searches for a process's window.
  virtual void pause() = 0;
};

// The value of option `name` among `arguments` (the launcher's arguments after its name:
// "--window-control", the action, the options). Only arguments from the third to the second to
// last are looked at, the first exact match wins and its value is the next argument. Empty when
// the option is missing or fewer than four arguments were given.
std::string findOptionValue(const std::vector<std::string>& arguments, std::string_view name);

// A number with automatic base: decimal, "0x"/"0X" hexadecimal, a leading 0 octal. The whole
// text must be digits of that base (no sign, no blank). A value beyond 64 bits saturates at the
// largest one, so it fails every range check instead of wrapping. Raises "<name> is required"
// for an empty value and "<name> is invalid" for anything else that is not a number.
std::uint64_t parseUnsignedOption(std::string_view value, std::string_view name);

// True when `imagePath` (a process's executable path) names kestova-output-window, in any letter
// case, also when the file was replaced on disk since (" (deleted)"). Empty: false.
bool isOutputWindowImage(std::string_view imagePath);

// Runs window control on `arguments` (starting with "--window-control"); the handle goes to
// `out`. Returns 0 or 3; raises on every other failure.
int runWindowControl(const std::vector<std::string>& arguments, WindowSystem& windows,
                     std::ostream& out);

// The window system of the X display named by DISPLAY.
std::unique_ptr<WindowSystem> openDisplayWindowSystem();

}  // namespace kestova::component_worker
