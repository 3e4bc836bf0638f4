#pragma once
// Internal to the platform layer: reading window properties of other programs without trusting
// them. A property is used only when its type and format are the ones expected; anything else is
// treated as absent.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestova::platform::x11 {

struct RawProperty {
  Atom type = None;
  int format = 0;
  // format 8: the bytes; format 16 / 32: one entry per item (Xlib widens items to long).
  std::vector<unsigned char> bytes;
  std::vector<unsigned long> items;
  bool truncated = false;  // the property is longer than was read
};

// Reads at most `maxBytes` of a property (any type). None when the window has no such property
// or the read fails (a BadWindow is absorbed by the caller's ErrorTrap).
std::optional<RawProperty> readProperty(Display* display, Window window, Atom property,
                                        long maxBytes);

// The items of a format-32 property of type `type` holding between `minItems` and `maxItems`
// items; none otherwise.
std::optional<std::vector<unsigned long>> readCardinals(Display* display, Window window,
                                                        Atom property, Atom type,
                                                        std::size_t minItems,
                                                        std::size_t maxItems);

// A window title as valid UTF-8 from _NET_WM_NAME (UTF8_STRING, format 8), else WM_NAME (any
// text encoding Xlib converts: STRING, UTF8_STRING, COMPOUND_TEXT). Empty when neither is usable.
std::string readTitle(Display* display, Window window, Atom netWmName, Atom utf8String);

// True when the server's X-Resource extension tells the process of a client (version 1.2 on).
bool serverKnowsClientProcesses(Display* display);

// The process that created `window`: as the server knows it (when `serverKnowsClientProcesses`
// said so), else the window's own _NET_WM_PID claim (`netWmPid` is that atom); 0 when neither
// gives one that fits a process id. X errors (a window destroyed meanwhile) are absorbed.
std::uint32_t windowProcessId(Display* display, Window window, bool serverKnowsClientProcesses,
                              Atom netWmPid);

}  // namespace kestova::platform::x11
